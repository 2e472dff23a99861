// Whole-file writes and directory creation against the fake service: a
// scripted sequence run side by side with the same POSIX calls on a real
// directory, concurrent appends, syncs that reach the service before a write returns,
// writes through dangling links, and directory creation.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/base/tests/eventually.hpp"
#include "sdk/client/tests/vcs_writes_support.hpp"
#include "vorn_core/vorn_fs/tests/vorn_fs_test_support.hpp"

namespace vorn::core::testing {
namespace {

namespace fs = std::filesystem;
using platform::debug::display_text;
using platform::testing::eventually;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The error class of an outcome, in POSIX words.
std::string error_class(const FsError& e) {
  if (e.holds<FsError::PathNotFound>()) return "ENOENT";
  if (e.holds<FsError::PathExists>()) return "EEXIST";
  if (e.holds<FsError::IsDirectory>()) return "EISDIR";
  if (e.holds<FsError::NotDirectory>()) return "ENOTDIR";
  return "other: " + display_text(e);
}
// Names the four errno values the script can produce. Any other value shows as "errno N" and
// cannot match an error_class string.
std::string errno_class(int e) {
  switch (e) {
    case ENOENT: return "ENOENT";
    case EEXIST: return "EEXIST";
    case EISDIR: return "EISDIR";
    case ENOTDIR: return "ENOTDIR";
    default: return "errno " + std::to_string(e);
  }
}

// The same operations with POSIX calls below `root`. Whole-file writes make
// missing parents first, as the path layer does; mkdir -p refuses a
// non-directory on the way with ENOTDIR and at the last name with EEXIST,
// as Node's recursive mkdir does.
class Posix {
 public:
  explicit Posix(fs::path root) : root_(std::move(root)) {}

  // Opens with O_TRUNC for a write or O_APPEND for an append, mode 0644. On ENOENT it makes the
  // parents with mkdir_p and retries the open once, returning mkdir_p's own result if that fails.
  // For example, "new/deep/n.txt" fails first, "new/deep" is made, and the second open succeeds.
  std::string write(const std::string& rel, const std::string& data, bool append) {
    const std::string p = at(rel);
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    int fd = ::open(p.c_str(), flags, 0644);
    if (fd < 0 && errno == ENOENT) {
      if (std::string e = mkdir_p(fs::path(rel).parent_path().string()); e != "ok") return e;
      fd = ::open(p.c_str(), flags, 0644);
    }
    if (fd < 0) return errno_class(errno);
    const ssize_t n = ::write(fd, data.data(), data.size());
    // errno is copied before close, because close may change it.
    const int saved = errno;
    ::close(fd);
    // A short write counts as a failure, reported with the errno left by the write.
    return n == static_cast<ssize_t>(data.size()) ? "ok" : errno_class(saved);
  }
  // Opening a directory read-only succeeds on Linux, and the read then fails with EISDIR; that is
  // how "read docs" yields EISDIR. The "bytes " prefix keeps an empty file's result apart from any
  // error name.
  std::string read(const std::string& rel) {
    const int fd = ::open(at(rel).c_str(), O_RDONLY);
    if (fd < 0) return errno_class(errno);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    const int saved = errno;
    ::close(fd);
    return n < 0 ? errno_class(saved) : "bytes " + out;
  }
  std::string mkdir(const std::string& rel, bool recursive) {
    if (recursive) return mkdir_p(rel);
    return ::mkdir(at(rel).c_str(), 0755) == 0 ? "ok" : errno_class(errno);
  }
  // Makes each prefix of rel in turn. EEXIST is accepted only when stat, which follows links,
  // finds a directory. A non-directory gives EEXIST at the last name and ENOTDIR earlier. For
  // "a.txt/sub", the prefix "a.txt" is a file other than rel, so the result is ENOTDIR.
  std::string mkdir_p(const std::string& rel) {
    std::string prefix;
    for (const auto& piece : fs::path(rel)) {
      prefix += (prefix.empty() ? "" : "/") + piece.string();
      if (::mkdir(at(prefix).c_str(), 0755) == 0) continue;
      if (errno != EEXIST) return errno_class(errno);
      struct stat st {};
      if (::stat(at(prefix).c_str(), &st) != 0) return errno_class(errno);
      if (!S_ISDIR(st.st_mode)) return prefix == rel ? "EEXIST" : "ENOTDIR";
    }
    return "ok";
  }
  // The error_code overloads report a missing path or a non-directory through ec instead of
  // throwing. The error's value then goes to errno_class. The set sorts entries so listing order
  // does not matter.
  std::string readdir(const std::string& rel) {
    std::error_code ec;
    std::set<std::string> entries;
    for (fs::directory_iterator it(at(rel), ec), end; !ec && it != end; it.increment(ec)) {
      // is_symlink is checked first because is_directory follows links, so to_docs shows as
      // "link".
      const char* kind = it->is_symlink() ? "link" : it->is_directory() ? "dir" : "file";
      entries.insert(it->path().filename().string() + ":" + kind);
    }
    if (ec) return errno_class(ec.value());
    std::string out = "entries";
    for (const std::string& e : entries) out += " " + e;
    return out;
  }
  // stat follows links, so a dangling link gives ENOENT. Directories are reported without a size,
  // so only files' sizes are compared.
  std::string stat(const std::string& rel) {
    struct stat st {};
    if (::stat(at(rel).c_str(), &st) != 0) return errno_class(errno);
    if (S_ISDIR(st.st_mode)) return "dir";
    return "file " + std::to_string(st.st_size);
  }

 private:
  // An empty rel names the root itself, as readdir "" needs.
  std::string at(const std::string& rel) const { return rel.empty() ? root_.string() : (root_ / rel).string(); }
  fs::path root_;
};

class FileWritesTest : public FsFixture {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_awaitable(std::move(task));
  }
  // The same mapping for the service side: "" is the repository root /acme/site.
  static std::string path_of(const std::string& rel) { return rel.empty() ? "/acme/site" : "/acme/site/" + rel; }

  // Every helper here returns strings in exactly Posix's formats, so each script step compares the
  // two sides directly.
  std::string write(const std::string& rel, const std::string& data, bool append) {
    auto r = append ? run(fs_->append_file(path_of(rel), bytes_of(data)))
                    : run(fs_->write_file(path_of(rel), bytes_of(data)));
    return r ? "ok" : error_class(r.error());
  }
  std::string read(const std::string& rel) {
    auto r = run(fs_->read(path_of(rel)));
    return r ? "bytes " + text_of(*r) : error_class(r.error());
  }
  std::string mkdir(const std::string& rel, bool recursive) {
    auto r = run(fs_->mkdir(path_of(rel), recursive));
    return r ? "ok" : error_class(r.error());
  }
  std::string readdir(const std::string& rel) {
    auto r = run(fs_->readdir(path_of(rel)));
    if (!r) return error_class(r.error());
    std::set<std::string> entries;
    for (const DirChild& c : *r) {
      const char* kind = c.itype == InodeType::Symlink ? "link" : c.itype == InodeType::Directory ? "dir" : "file";
      entries.insert(c.name + ":" + kind);
    }
    std::string out = "entries";
    for (const std::string& e : entries) out += " " + e;
    return out;
  }
  std::string stat(const std::string& rel) {
    auto r = run(fs_->stat(path_of(rel)));
    if (!r) return error_class(r.error());
    if (r->itype == InodeType::Directory) return "dir";
    return "file " + std::to_string(r->size);
  }

  // What the service last received as the content of `rel` (a created or
  // modified file in an ApplyOps call), or none.
  std::optional<std::string> stored_content(const std::string& rel) {
    std::optional<std::string> last;
    for (const auto& call : svc_->log()) {
      if (call["method"] != "ApplyOps") continue;
      for (const auto& op : call["request"]["ops"]) {
        for (const char* kind : {"create_file", "modify_file"}) {
          if (!op.contains(kind) || op[kind]["path"] != rel) continue;
          last = sdk::test::unbase64(op[kind].value("inline_content", std::string()));
        }
      }
    }
    return last;
  }
  // The methods the service was called with, from call number `from` on.
  std::vector<std::string> methods(std::size_t from = 0) {
    std::vector<std::string> out;
    const auto log = svc_->log();
    for (std::size_t i = from; i < log.size(); ++i) out.push_back(log[i]["method"]);
    return out;
  }
};

TEST_F(FileWritesTest, AScriptGivesWhatTheSameScriptGivesOnARealDirectory) {
  ASSERT_TRUE(start({{"a.txt", "alpha\n"},
                     {"docs/x.md", "# x\n"},
                     {"to_docs", {{"symlink", "docs"}}},
                     {"dangling", {{"symlink", "gone.txt"}}}}));
  platform::testing::ScratchDir disk("vorn-fs-script");
  ASSERT_FALSE(disk.path().empty());
  disk.write("a.txt", "alpha\n");
  disk.write("docs/x.md", "# x\n");
  fs::create_symlink("docs", disk.path() / "to_docs");
  fs::create_symlink("gone.txt", disk.path() / "dangling");
  Posix posix(disk.path());

  struct Step {
    std::string op;
    std::string rel;
    std::string data;
  };
  // Notable steps: an empty append to an existing file; mkdir -p of paths that already exist;
  // plain mkdir of an existing name; a write, append and read of a directory; writes through
  // to_docs; and an append through dangling, which creates gone.txt and then makes the later stat
  // of dangling succeed.
  const std::vector<Step> script = {
      {"read", "a.txt", ""},
      {"write", "a.txt", "hello\n"},
      {"append", "a.txt", "more\n"},
      {"read", "a.txt", ""},
      {"write", "new/deep/n.txt", "n1\n"},
      {"append", "new/deep/n.txt", "n2\n"},
      {"append", "fresh.txt", "f\n"},
      {"append", "fresh.txt", ""},
      {"mkdir-p", "m1/m2/m3", ""},
      {"mkdir-p", "m1/m2", ""},
      {"mkdir", "m1", ""},
      {"mkdir", "solo", ""},
      {"mkdir", "solo/one", ""},
      {"mkdir", "nope/one", ""},
      {"mkdir-p", "a.txt/sub", ""},
      {"write", "a.txt/x", "y"},
      {"write", "docs", "z"},
      {"append", "docs", "z"},
      {"read", "docs", ""},
      {"read", "missing.txt", ""},
      {"readdir", "a.txt", ""},
      {"readdir", "missing", ""},
      {"readdir", "", ""},
      {"read", "to_docs/x.md", ""},
      {"write", "to_docs/y.md", "y\n"},
      {"readdir", "to_docs", ""},
      {"read", "docs/y.md", ""},
      {"stat", "dangling", ""},
      {"append", "dangling", "d\n"},
      {"read", "gone.txt", ""},
      {"stat", "dangling", ""},
      {"readdir", "new", ""},
      {"readdir", "m1/m2", ""},
      {"readdir", "m1/m2/m3", ""},
      {"read", "new/deep/n.txt", ""},
      {"read", "fresh.txt", ""},
      {"stat", "new/deep/n.txt", ""},
      {"stat", "m1", ""},
      {"stat", "gone", ""},
      {"write", "empty.txt", ""},
      {"stat", "empty.txt", ""},
      {"write", "a.txt", ""},
      {"read", "a.txt", ""},
      {"append", "a.txt", "again\n"},
      {"read", "a.txt", ""},
      {"readdir", "", ""},
  };
  // Any op not named in the branches is treated as stat.
  for (const Step& s : script) {
    SCOPED_TRACE(s.op + " " + s.rel);
    std::string ours, theirs;
    if (s.op == "write" || s.op == "append") {
      ours = write(s.rel, s.data, s.op == "append");
      theirs = posix.write(s.rel, s.data, s.op == "append");
    } else if (s.op == "read") {
      ours = read(s.rel);
      theirs = posix.read(s.rel);
    } else if (s.op == "mkdir" || s.op == "mkdir-p") {
      ours = mkdir(s.rel, s.op == "mkdir-p");
      theirs = posix.mkdir(s.rel, s.op == "mkdir-p");
    } else if (s.op == "readdir") {
      ours = readdir(s.rel);
      theirs = posix.readdir(s.rel);
    } else {
      ours = stat(s.rel);
      theirs = posix.stat(s.rel);
    }
    EXPECT_EQ(ours, theirs);
  }
  // Every whole-file write reached the service before it returned.
  EXPECT_EQ(stored_content("a.txt"), "again\n");
  // The service holds both lines, so the append sent the file's whole content and not just the
  // added bytes.
  EXPECT_EQ(stored_content("new/deep/n.txt"), "n1\nn2\n");
  EXPECT_EQ(stored_content("fresh.txt"), "f\n");
  EXPECT_EQ(stored_content("empty.txt"), "");
  EXPECT_EQ(stored_content("docs/y.md"), "y\n");
  EXPECT_EQ(stored_content("gone.txt"), "d\n");
}

// The paths are an existing file and one whose parent directories the appends themselves must
// make.
TEST_F(FileWritesTest, ConcurrentAppendsKeepEveryLine) {
  ASSERT_TRUE(start({{"log.txt", "start\n"}}));
  constexpr int kAppends = 16;
  for (const std::string rel : {"log.txt", "made/by/appends.txt"}) {
    SCOPED_TRACE(rel);
    std::vector<platform::rt::JoinHandle<Result<void, FsError>>> tasks;
    for (int i = 0; i < kAppends; ++i) {
      // All sixteen appends are spawned before any is joined, so they may interleave.
      tasks.push_back(runtime_->spawn(fs_->append_file(path_of(rel), bytes_of("line " + std::to_string(i) + "\n"))));
    }
    for (auto& task : tasks) {
      // The outer Result reports the join itself, and the inner one reports the append's own
      // outcome.
      Result<Result<void, FsError>, platform::rt::JoinError> joined = run(std::move(task).join());
      ASSERT_TRUE(joined.has_value());
      EXPECT_TRUE(joined->has_value()) << display_text(joined->error());
    }
    // A multiset is used because the appends' order is not fixed, but each line must appear
    // exactly once.
    std::multiset<std::string> expected;
    if (rel == "log.txt") expected.insert("start");
    for (int i = 0; i < kAppends; ++i) expected.insert("line " + std::to_string(i));

    // Splits the text at each '\n'. If bytes follow the last newline, at stops short of the end
    // and the test reports a torn line.
    auto lines_of = [](const std::string& text) {
      std::multiset<std::string> out;
      std::size_t at = 0;
      for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        out.insert(text.substr(at, nl - at));
      }
      EXPECT_EQ(at, text.size()) << "a torn line";
      return out;
    };
    auto bytes = run(fs_->read(path_of(rel)));
    ASSERT_TRUE(bytes.has_value()) << display_text(bytes.error());
    EXPECT_EQ(lines_of(text_of(*bytes)), expected);
    // The service's last stored content must also hold every line, not only the local read.
    auto stored = stored_content(rel);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(lines_of(*stored), expected);
  }
}

TEST_F(FileWritesTest, AnEmptyWriteToAnExistingFileIsStoredBeforeItReturns) {
  ASSERT_TRUE(start({{"a.txt", "alpha\n"}}));
  const std::size_t before = svc_->log().size();
  ASSERT_TRUE(run(fs_->write_file("/acme/site/a.txt", {})).has_value());
  EXPECT_EQ(stored_content("a.txt"), "");
  // The emptied content went out and the change was snapshotted after it.
  const auto calls = methods(before);
  // SnapshotChange is searched only from the ApplyOps onward, so the snapshot must come after the
  // content was sent.
  const auto sent = std::find(calls.begin(), calls.end(), "ApplyOps");
  ASSERT_NE(sent, calls.end());
  EXPECT_NE(std::find(sent, calls.end(), "SnapshotChange"), calls.end());
  // "bytes " with nothing after it is the emptied file.
  EXPECT_EQ(read("a.txt"), "bytes ");
}

// Local storage that fills up while a file is rewritten: the write is
// stored whole or rejected with the old content intact, and no emptied
// buffer reaches the service afterwards.
TEST_F(FileWritesTest, ARewriteOnFullLocalStorageNeverEmptiesTheFile) {
  // Mounting needs root, and the test is skipped if the mount itself fails.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path mnt = tmp_.path() / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  // Unmount is declared only after a successful mount, and its destructor detaches the mount even
  // when a later ASSERT returns early.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  serve({{"a.txt", "old content\n"}});
  VornFsConfig cfg = config();
  // The WAL lives on the 1 MiB tmpfs, in heap chunks of 256 KiB.
  cfg.wal.dir = mnt / "wal";
  cfg.wal.heap_chunk_size = 256 * 1024;
  auto built = create(std::move(cfg));
  ASSERT_TRUE(built.has_value()) << display_text(built.error());
  fs_ = std::move(*built);
  ASSERT_EQ(read("a.txt"), "bytes old content\n");

  // 3 << 20 is 3 MiB, three times the mount's size.
  const std::string big(3 << 20, 'b');
  auto written = run(fs_->write_file(path_of("a.txt"), bytes_of(big)));
  // Either outcome is accepted. A successful write must leave the new content, and a failed one
  // must leave the old.
  const std::string want = written ? big : "old content\n";
  // Whatever a background flush would send has gone.
  EXPECT_TRUE(eventually([&] { return peer(fs_->ll()).file_wal()->dirty_inodes().empty(); }));
  // Sizes are compared. If the service got no new content, its copy is still the old text.
  EXPECT_EQ(stored_content("a.txt").value_or("old content\n").size(), want.size());
  auto now = run(fs_->read(path_of("a.txt")));
  ASSERT_TRUE(now.has_value()) << display_text(now.error());
  EXPECT_EQ(text_of(*now).size(), want.size());
}

TEST_F(FileWritesTest, AWriteThroughADanglingLinkCreatesTheLinksTarget) {
  // The absolute target /acme/site/d1/d2/t.txt is read back as d1/d2/t.txt below the root, so the
  // write must also make d1 and d2.
  ASSERT_TRUE(start({{"l", {{"symlink", "target.txt"}}}, {"deep", {{"symlink", "/acme/site/d1/d2/t.txt"}}}}));
  for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
           {"l", "target.txt"}, {"deep", "d1/d2/t.txt"}}) {
    SCOPED_TRACE(link);
    ASSERT_TRUE(run(fs_->write_file(path_of(link), bytes_of("via " + link))).has_value());
    auto own = run(fs_->lstat(path_of(link)));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->itype, InodeType::Symlink);  // the link stays a link
    EXPECT_EQ(read(target), "bytes via " + link);
    EXPECT_EQ(read(link), "bytes via " + link);
    EXPECT_EQ(stored_content(target), "via " + link);
    // The link's own path is never sent as file content.
    EXPECT_EQ(stored_content(link), std::nullopt);
  }
}

TEST_F(FileWritesTest, DirectoriesAreNeverMadeOverExistingNames) {
  ASSERT_TRUE(start({{"f.txt", "f"}, {"dangling", {{"symlink", "nowhere"}}}, {"flink", {{"symlink", "f.txt"}}},
                     {"loop", {{"symlink", "loop"}}}}));
  struct Case {
    std::string path;
    bool recursive;
    std::string error;
  };
  // A link is never followed to make a directory: a dangling link, a link to itself and a link to
  // a file all count as existing names, or as non-directories on the way.
  const std::vector<Case> cases = {
      {"/acme/site/f.txt", false, "path already exists: /acme/site/f.txt"},
      {"/acme/site/f.txt", true, "path already exists: /acme/site/f.txt"},
      {"/acme/site/f.txt/sub", false, "path is not a directory: /acme/site/f.txt"},
      {"/acme/site/f.txt/sub", true, "path is not a directory: /acme/site/f.txt"},
      {"/acme/site/f.txt/sub/deeper/", true, "path is not a directory: /acme/site/f.txt"},
      {"/acme/site/dangling", false, "path already exists: /acme/site/dangling"},
      {"/acme/site/dangling", true, "path already exists: /acme/site/dangling"},
      {"/acme/site/dangling/sub", true, "path is not a directory: /acme/site/dangling"},
      {"/acme/site/flink/sub", true, "path is not a directory: /acme/site/flink"},
      {"/acme/site/loop", false, "path already exists: /acme/site/loop"},
      {"/acme/site/x/y", false, "path not found: /acme/site/x"},
      {"/acme", false, "path already exists: /acme"},
      {"relative", true, "invalid argument: path must be absolute, got 'relative'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run(fs_->mkdir(c.path, c.recursive));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), c.error);
  }
  // After every refused call, dangling is still a link and its target was not created.
  auto link = run(fs_->lstat("/acme/site/dangling"));
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->itype, InodeType::Symlink);
  EXPECT_FALSE(run(fs_->exists("/acme/site/nowhere")));
}

TEST_F(FileWritesTest, ConcurrentRecursiveMkdirsOfOnePathAllSucceed) {
  ASSERT_TRUE(start({{"f.txt", "f"}}));
  constexpr int kCallers = 8;
  std::vector<platform::rt::JoinHandle<Result<void, FsError>>> tasks;
  // Eight recursive mkdirs of one path are spawned before any is joined, and each must succeed.
  for (int i = 0; i < kCallers; ++i) tasks.push_back(runtime_->spawn(fs_->mkdir("/acme/site/p/q/r", true)));
  for (auto& task : tasks) {
    Result<Result<void, FsError>, platform::rt::JoinError> joined = run(std::move(task).join());
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->has_value()) << display_text(joined->error());
  }
  // Each level holds a single entry, so the concurrent calls made no duplicates.
  EXPECT_EQ(readdir("p"), "entries q:dir");
  EXPECT_EQ(readdir("p/q"), "entries r:dir");
  EXPECT_EQ(stat("p/q/r"), "dir");
}

TEST_F(FileWritesTest, ARecursiveMkdirKeepsItsLeafPinned) {
  ASSERT_TRUE(start({{"f.txt", "f"}}));
  ASSERT_TRUE(run(fs_->mkdir("/acme/site/a/b/c", true)).has_value());
  auto leaf = run(fs_->resolve("/acme/site/a/b/c"));
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE(fs_->pins().contains(leaf->pin.addr()));
  // Two references: the one in the pins map and the one held by leaf.
  EXPECT_EQ(refcount(leaf->pin.addr()), 2u);  // the map's and this one
  // New directories get mode 0755.
  EXPECT_EQ(leaf->attr.perm, 0755);
}

TEST_F(FileWritesTest, WritingUnderAFileCreatesNothing) {
  ASSERT_TRUE(start({{"f.txt", "f"}}));
  const std::size_t before = svc_->log().size();
  // Covers a name directly under a file and one two levels below it, each by write and by append.
  for (const std::string path : {"/acme/site/f.txt/x", "/acme/site/f.txt/x/y"}) {
    for (const bool append : {false, true}) {
      SCOPED_TRACE(path + (append ? " (append)" : " (write)"));
      auto r = append ? run(fs_->append_file(path, bytes_of("y"))) : run(fs_->write_file(path, bytes_of("y")));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(display_text(r.error()), "path is not a directory: /acme/site/f.txt");
    }
  }
  // No ApplyOps was sent by any of the four refused calls.
  for (const std::string& m : methods(before)) EXPECT_NE(m, "ApplyOps");
  EXPECT_EQ(read("f.txt"), "bytes f");
}

TEST_F(FileWritesTest, WholeFileWritesOfTheRootOrADirectoryFail) {
  ASSERT_TRUE(start({{"d/f.txt", "f"}}));
  for (const std::string path : {"/", "/acme", "/acme/site/d", "/acme/site/d/"}) {
    SCOPED_TRACE(path);
    auto w = run(fs_->write_file(path, bytes_of("x")));
    ASSERT_FALSE(w.has_value());
    // The error text repeats the path as given, trailing slash included.
    EXPECT_EQ(display_text(w.error()), "path is a directory: " + path);
    auto a = run(fs_->append_file(path, bytes_of("x")));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(display_text(a.error()), "path is a directory: " + path);
    auto r = run(fs_->read(path));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), "path is a directory: " + path);
  }
}

}  // namespace
}  // namespace vorn::core::testing
