// `FsError`: the path layer's error, the only error that leaves the file
// system; its display text is the message callers see. It has no debug form.
// Inode-layer failures pass through as `Ll` with no prefix of their own.
//
// A plain value; safe to move between threads.
//
// Example:
//   return Err(FsError(FsError::PathNotFound{std::string(path)}));  // "path not found: /acme/x"
//   VORN_CO_TRY(auto attr, co_await ll.getattr(ino));               // LlError -> FsError::Ll
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/one_of.hpp"
#include "platform/debug/display.hpp"
#include "vorn_core/errors/fault.hpp"
#include "vorn_core/errors/ll_error.hpp"

namespace vorn::core {

// The alternatives, named through FsError (`FsError::PathNotFound`).
struct FsErrorKinds {
  // Path fields hold the path as the operation received or built it.
  struct InvalidPath {
    std::string path;
    std::string_view reason;  // static text
  };
  struct NonUtf8Path {
    std::string path;
  };
  struct PathNotFound {
    std::string path;
  };
  struct PathExists {
    std::string path;
  };
  struct IsDirectory {
    std::string path;
  };
  struct NotDirectory {
    std::string path;
  };
  // A directory that holds entries where an empty one is needed.
  struct NotEmpty {
    std::string path;
  };
  // The path as the caller gave it.
  struct SymlinkLoop {
    std::string path;
  };
  struct InvalidArgument {
    std::string message;
  };
  struct NameTooLong {
    std::uint64_t len;
    std::uint64_t max;
  };
  // `feature` must point at static storage.
  struct Unsupported {
    std::string_view feature;
  };
  // The last two alternatives are the `Ll` and `Fault` variants.
  using Variant = std::variant<InvalidPath, NonUtf8Path, PathNotFound, PathExists, IsDirectory, NotDirectory,
                               NotEmpty, SymlinkLoop, InvalidArgument, NameTooLong, Unsupported, LlError, Fault>;
};

// Any alternative converts implicitly; an LlError is moved in unchanged
// (the wrapping rule for inode-layer failures).
class FsError : public OneOf<FsError, FsErrorKinds> {
 public:
  using OneOf::OneOf;

  // One message per variant; `Ll` and `Fault` show the inner text unchanged.
  void display(std::string& out, bool alternate) const;
};

}  // namespace vorn::core
