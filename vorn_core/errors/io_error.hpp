// `IoError`: an operating-system failure (an errno with its kind and text) or
// a failure of our own described by a kind and a message. It is the error the
// local write storage reports (chunk files, mappings, the region allocator)
// and the error object that a system `Fault` carries for it.
//
// Header-only so that the error layer can carry it without linking storage.
// A plain value: copyable, no shared state, safe to use from any thread.
//
// Texts: an OS error displays "No such file or directory (os error 2)" and
// debugs `Os { code: 2, kind: NotFound, message: "No such file or directory" }`;
// a custom error displays its message and debugs `Custom { kind: Other, error: "..." }`.
#pragma once

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/debug/debug.hpp"

namespace vorn::core {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  InvalidInput,
  StorageFull,
  OutOfMemory,
  Interrupted,
  Other,
  Uncategorized,
};

inline std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  return "Uncategorized";
}

// The kind of a Linux errno value; codes without a kind of their own are Uncategorized.
inline IoErrorKind io_error_kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Uncategorized;
  }
}

class IoError {
 public:
  // The failure of a system call that reported `code` (an errno value).
  [[nodiscard]] static IoError from_errno(int code) {
    return IoError(io_error_kind_of_errno(code), code, std::system_category().message(code));
  }
  // The failure the last system call left in errno.
  [[nodiscard]] static IoError last_os_error() { return from_errno(errno); }
  // A failure of our own with the given kind and message.
  [[nodiscard]] static IoError custom(IoErrorKind kind, std::string message) {
    return IoError(kind, std::nullopt, std::move(message));
  }
  [[nodiscard]] static IoError other(std::string message) { return custom(IoErrorKind::Other, std::move(message)); }

  IoErrorKind kind() const { return kind_; }
  // The errno value of an OS error; none for a custom error.
  std::optional<int> os_code() const { return code_; }
  // The OS's text for the code, or the custom message.
  const std::string& message() const { return message_; }

  void display(std::string& out, bool /*alternate*/) const {
    if (code_)
      fmt::format_to(std::back_inserter(out), "{} (os error {})", message_, *code_);
    else
      out += message_;
  }
  void debug_fmt(platform::debug::DebugWriter& w) const {
    const platform::debug::Raw kind{io_error_kind_name(kind_)};
    if (code_)
      w.debug_struct("Os").field("code", *code_).field("kind", kind).field("message", message_).finish();
    else
      w.debug_struct("Custom").field("kind", kind).field("error", message_).finish();
  }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, std::optional<int> code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  IoErrorKind kind_;
  std::optional<int> code_;
  std::string message_;
};

}  // namespace vorn::core
