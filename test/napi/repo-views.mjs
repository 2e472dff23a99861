// What an instance shows of a repository mounted at `root` ("/org/repo"):
// a file's text (null when there is none) and every file's path, for tests
// that compare instances with each other and with the service.
export const readOrNull = async (vfs, root, file) => ((await vfs.exists(`${root}/${file}`)) ? vfs.readText(`${root}/${file}`) : null);

// The repository's file paths as `vfs` lists them, at any depth, sorted.
export async function listFiles(vfs, root) {
  const names = [];
  const dirs = [''];
  while (dirs.length > 0) {
    const dir = dirs.pop();
    for (const entry of await vfs.readdirWithFileTypes(dir ? `${root}/${dir}` : root)) {
      const rel = dir ? `${dir}/${entry.name}` : entry.name;
      if (entry.isDirectory) dirs.push(rel);
      else names.push(rel);
    }
  }
  return names.sort();
}
