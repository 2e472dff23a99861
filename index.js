'use strict';
// Loads the native module built by CMake. The build directory is
// $VORN_BUILD_DIR (relative to this package, or absolute) and defaults to
// "build"; the addon is <build dir>/vorn_napi/vorn.node.
const path = require('node:path');

const buildDir = path.resolve(__dirname, process.env.VORN_BUILD_DIR || 'build');
const native = require(path.join(buildDir, 'vorn_napi', 'vorn.node'));

module.exports = {
  VornFileSystem: native.VornFileSystem,
  MpSubscription: native.MpSubscription,
  RwMode: native.RwMode,
};
