// Loads the package for a test file. Test hooks (a global object the addon
// installs only when VORN_NAPI_TEST_HOOKS=1 is set at load) are switched on
// by passing { hooks: true } before the first load in the process.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(import.meta.url);

export function loadVorn({ hooks = false } = {}) {
  if (hooks) process.env.VORN_NAPI_TEST_HOOKS = '1';
  const vorn = require(repoRoot);
  return { vorn, hooks: globalThis.__vornNapiTestHooks };
}

export const config = (extra = {}) => ({ org: 'acme', apiKey: 'sk-secret-key', repos: [], ...extra });
