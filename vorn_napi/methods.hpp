// The 35 methods of `VornFileSystem`: their names in registration order
// (byte-wise ascending), parameter kinds, and the callbacks that convert
// arguments on the JavaScript thread and start the body (method_bodies.cpp).
#pragma once

#include <node_api.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn_napi/promise.hpp"
#include "vorn_napi/registry.hpp"

namespace vorn::napi {

struct Instance;

enum class ArgKind : std::uint8_t { String, Buffer, Double, OptBool, OptString, OptDouble, Object, Any };

enum class MethodId : std::uint8_t {
  appendBytes, appendText, chmod, clearMetadata, cp, createBookmark, currentChange, editChange, exists,
  getAllPaths, getMetadata, link, listBookmarks, listChanges, lstat, mkdir, moveBookmark, mpPeerCount,
  mpSubscribe, mv, newChange, readBytes, readText, readdir, readdirWithFileTypes, readlink, realpath,
  resolvePath, rm, setMetadata, stat, symlink, utimes, writeBytes, writeText,
};

struct MethodSpec {
  std::string_view name;
  MethodId id;
  std::uint8_t count;  // parameters read from the call
  std::array<ArgKind, 4> kinds;
  bool sync = false;
};

// A converted argument: absent (an optional that was undefined or null),
// text, Buffer bytes (copied at the call), number, boolean or metadata.
struct BufferArg {
  std::string bytes;
};
using Metadata = std::map<std::string, std::optional<std::string>>;
using ArgValue = std::variant<std::monostate, std::string, BufferArg, double, bool, Metadata>;

struct MethodCall {
  MethodId id;
  std::vector<ArgValue> args;
};

// The 35 methods, in registration order.
extern const std::array<MethodSpec, 35> kMethods;

// The 36 property records of the class, the constructor among them.
std::vector<PropertyRecord> vorn_file_system_properties();

// The body of a promise method, run on the binding's runtime: the checks a
// body makes before it reaches the path layer, then the path layer.
boost::asio::awaitable<MethodOutcome> run_method_body(std::shared_ptr<Instance> instance, MethodCall call);

}  // namespace vorn::napi
