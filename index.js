'use strict';
// Loads the native module built by CMake. The build directory is
// $VORN_BUILD_DIR (relative to this package, or absolute) and defaults to
// "build"; the addon is <build dir>/vorn_napi/vorn.node.
//
// Node exports its own OpenSSL, c-ares, nghttp2 and zlib. Loaded with
// RTLD_DEEPBIND, the addon and the libraries it brings (gRPC, libcurl, the
// system's OpenSSL) bind to each other before they bind to Node's copies.
// AddressSanitizer's runtime refuses RTLD_DEEPBIND, so a sanitizer run
// (its runtime preloaded) loads the addon plainly.
const os = require('node:os');
const path = require('node:path');

const buildDir = path.resolve(__dirname, process.env.VORN_BUILD_DIR || 'build');
const file = path.join(buildDir, 'vorn_napi', 'vorn.node');
const { RTLD_NOW, RTLD_DEEPBIND } = os.constants.dlopen;
const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');
const native = { exports: {} };
process.dlopen(native, file, sanitized ? RTLD_NOW : RTLD_NOW | RTLD_DEEPBIND);

module.exports = {
  VornFileSystem: native.exports.VornFileSystem,
  MpSubscription: native.exports.MpSubscription,
  RwMode: native.exports.RwMode,
};
