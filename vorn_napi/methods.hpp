// The 35 methods of `VornFileSystem`, one table row each: name (rows in
// registration order, byte-wise ascending), parameter kinds, family (which
// body runs it) and the checks its arguments pass before the body; and the
// callbacks that convert arguments on the JavaScript thread and start the
// body (method_bodies.cpp). Adding a method: its `MethodId`, its row, and its
// case in the family's body.
#pragma once

#include <node_api.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/vorn_data/mp/call_waits.hpp"
#include "vorn_napi/binding_error.hpp"
#include "vorn_napi/encoding.hpp"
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

// Which body runs a method (method_families.hpp); Sync for the synchronous
// methods, run on the JavaScript thread.
enum class Family : std::uint8_t { Content, Tree, Inspect, Change, Metadata, Multiplayer, Sync };

// A converted argument: absent (an optional that was undefined or null),
// text, Buffer bytes (copied at the call), number, boolean or metadata; or,
// once the method's checks ran, what they made of it.
struct BufferArg {
  std::string bytes;
};
using Metadata = std::map<std::string, std::optional<std::string>>;
struct FileMode {
  std::uint32_t bits = 0;
};
using FileTime = std::chrono::system_clock::time_point;
using MetadataEntries = std::vector<sdk::XattrChange>;
using ArgValue = std::variant<std::monostate, std::string, BufferArg, double, bool, Metadata, FileMode, FileTime,
                              std::uint64_t, sdk::Rev, sdk::ChangeId, MetadataEntries, encoding::Encoding>;

// A method's checks before its body reaches the file system, in the order
// the method makes them. Each replaces an argument it checked by what it
// made of it, so the body takes typed values and parses nothing again.
using ArgChecks = Result<void, BindingError> (*)(std::vector<ArgValue>& args);

struct MethodSpec {
  std::string_view name;
  MethodId id;
  std::uint8_t count;  // parameters read from the call
  std::array<ArgKind, 4> kinds;
  Family family;
  ArgChecks checks = nullptr;
};

struct MethodCall {
  MethodId id;
  std::vector<ArgValue> args;
};

// The 35 methods, in registration order, which is `MethodId`'s.
extern const std::array<MethodSpec, 35> kMethods;
// The row of `id`.
const MethodSpec& spec_of(MethodId id);

// The 36 property records of the class, the constructor among them.
std::vector<PropertyRecord> vorn_file_system_properties();

// The body of a promise method, run on the binding's runtime: the method's
// checks, then its family's body, holding `places` (see `session_places`).
boost::asio::awaitable<MethodOutcome> run_method_body(std::shared_ptr<Instance> instance, MethodCall call,
                                                      core::mp::CallPlaces places = {});

// The places a call that changes paths takes, as it is made, in the orders
// of the session repositories its paths name; none for other calls.
core::mp::CallPlaces session_places(const Instance& instance, const MethodCall& call);

}  // namespace vorn::napi
