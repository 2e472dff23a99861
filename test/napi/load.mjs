// Loads the package for a test file. Tests that need the test hooks (a
// global object `__vornNapiTestHooks`) load the test build of the addon,
// vorn_test.node from the same build directory, instead of the package: the
// shipped vorn.node has no hooks. A process loads one of the two, never both.
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(import.meta.url);

const buildDir = path.resolve(repoRoot, process.env.VORN_BUILD_DIR || 'build');
export const testAddonPath = path.join(buildDir, 'vorn_napi', 'vorn_test.node');
// As index.js loads vorn.node.
const { RTLD_NOW, RTLD_DEEPBIND } = os.constants.dlopen;
const dlopenFlags = /libasan/.test(process.env.LD_PRELOAD || '') ? RTLD_NOW : RTLD_NOW | RTLD_DEEPBIND;

// An expression, for a child's script, that loads the test addon and yields
// its exports (the hooks are then on globalThis).
export const requireTestAddon =
  `(() => { const m = { exports: {} }; process.dlopen(m, ${JSON.stringify(testAddonPath)}, ${dlopenFlags}); ` +
  'return m.exports; })()';

export function loadVorn({ hooks = false } = {}) {
  if (!hooks) return { vorn: require(repoRoot), hooks: undefined };
  const native = { exports: {} };
  process.dlopen(native, testAddonPath, dlopenFlags);
  const { VornFileSystem, MpSubscription, RwMode } = native.exports;
  return { vorn: { VornFileSystem, MpSubscription, RwMode }, hooks: globalThis.__vornNapiTestHooks };
}

export const config = (extra = {}) => ({ org: 'acme', apiKey: 'sk-secret-key', repos: [], ...extra });
