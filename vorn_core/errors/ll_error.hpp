// `LlError`: the inode layer's error. Its own variants (inode numbers in
// decimal, static texts for Unsupported and InvalidArgument), plus a
// data-layer failure (`DataError`, shown unchanged) and a `Fault`.
// `internal_fault` builds the inode layer's internal faults with the raising
// code's location.
//
// A plain value (copies share a fault's boxed error object); safe to move
// between threads.
//
// Example:
//   return Err(LlError(LlError::PathNotFound{parent, std::string(name)}));
//   return Err(internal_fault("read called on a directory inode"));
//   VORN_CO_TRY(auto state, co_await data.repo_state(org, repo));  // DataError -> LlError
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/one_of.hpp"
#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"
#include "vorn_core/errors/fault.hpp"
#include "vorn_core/errors/data_error.hpp"

namespace vorn::core {

class HeapError;

// The alternatives, named through LlError (`LlError::Stale`).
struct LlErrorKinds {
  struct NotRepoInterior {
    std::uint64_t addr;
  };
  struct OutsideRepoInterior {
    std::uint64_t addr;
  };
  struct PathNotFound {
    std::uint64_t parent;
    std::string name;
  };
  struct NotEmpty {
    std::uint64_t parent;
    std::string name;
  };
  struct SymlinkLoop {};
  struct IsDirectory {
    std::uint64_t addr;
  };
  struct NotDirectory {
    std::uint64_t addr;
  };
  // `what` names the operation; must point at static storage.
  struct Unsupported {
    std::string_view what;
  };
  struct Posix {
    std::int32_t code;  // an errno value of the mounted platform, kept literal
  };
  struct NotMounted {
    std::string org;
    std::string repo;
  };
  struct Stale {
    std::uint64_t addr;
  };
  // `what` must point at static storage.
  struct InvalidArgument {
    std::string_view what;
  };
  // The service holds a conflict for the inode whose terms are no conflict:
  // a conflict has one more side than it has bases.
  struct MalformedConflict {
    std::uint64_t addr;
    std::uint64_t sides;
    std::uint64_t bases;
  };
  // A write the repository refused because the paths it names changed
  // under it (a multiplayer session's peer changed them), or because its
  // session ended; nothing of it was applied. `path` is the full path
  // ("/org/repo/...") the refusal names. Shown in the path layer's words.
  struct Refused {
    PathRefusal why;  // never kNone
    std::string path;
  };
  // The last two alternatives are the `Data` and `Fault` variants.
  using Variant = std::variant<NotRepoInterior, OutsideRepoInterior, PathNotFound, NotEmpty, SymlinkLoop, IsDirectory,
                               NotDirectory, Unsupported, Posix, NotMounted, Stale, InvalidArgument, MalformedConflict,
                               Refused, DataError, Fault>;
};

// Any alternative converts implicitly; a DataError or a Fault is moved in
// unchanged (the wrapping rule for data-layer failures).
class LlError : public OneOf<LlError, LlErrorKinds> {
 public:
  using OneOf::OneOf;

  // A heap failure as a fault recorded at `loc`: an I/O failure becomes a
  // System fault carrying the I/O error, a wrong node kind an Internal fault
  // carrying the HeapError itself.
  [[nodiscard]] static LlError from_heap_error(HeapError error,
                                               std::source_location loc = std::source_location::current());

  // One message per variant; `Data` and `Fault` show the inner text unchanged.
  void display(std::string& out, bool alternate) const;
  // `IsDirectory(5)`, `PathNotFound { parent: 5, name: "a.txt" }`,
  // `SymlinkLoop`, `Data(ReadOnly)`, ...
  void debug_fmt(platform::debug::DebugWriter& w) const;
};

// A backend's refusal of an edit of repository `org`/`repo` (a data-layer
// failure whose context names a `PathRefusal`) as `Refused`; any other
// error unchanged.
[[nodiscard]] LlError refused_in_path_terms(LlError cause, std::string_view org, std::string_view repo);

// `LlError` holding an Internal fault with a copy of `message` and the
// raising code's location (the caller's, by default).
[[nodiscard]] LlError internal_fault(std::string_view message,
                                     std::source_location loc = std::source_location::current());

}  // namespace vorn::core
