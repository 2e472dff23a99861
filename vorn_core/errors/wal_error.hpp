// `WalError`: the error of flushing a local write buffer: a fault of the
// write-buffer store itself, or the inode layer's failed upload (`Backend`).
// Debug form only (the sweeper logs it). Where the inode layer waits for a
// flush it converts implicitly to `LlError`: a fault stays the same fault,
// `Backend` gives up the LlError it holds.
//
// A plain value; safe to move between threads.
//
// Example:
//   return Err(WalError(WalError::Backend{std::move(ll_error)}));
//   VORN_CO_TRY_VOID(co_await wal.sync(ino));   // in an LlError-returning coroutine
#pragma once

#include <utility>
#include <variant>

#include "platform/base/one_of.hpp"
#include "platform/debug/debug.hpp"
#include "vorn_core/errors/fault.hpp"
#include "vorn_core/errors/ll_error.hpp"

namespace vorn::core {

// The alternatives, named through WalError (`WalError::Backend`).
struct WalErrorKinds {
  struct Backend {
    LlError error;
  };
  // The first alternative is the `Fault` variant.
  using Variant = std::variant<Fault, Backend>;
};

class WalError : public OneOf<WalError, WalErrorKinds> {
 public:
  using OneOf::OneOf;

  // The wrapping rule for a flush the inode layer waited for.
  [[nodiscard]] LlError into_ll_error() &&;
  operator LlError() && { return std::move(*this).into_ll_error(); }  // NOLINT: implicit by design
  operator LlError() const& { return WalError(*this).into_ll_error(); }  // NOLINT: implicit by design

  // `Fault(<fault debug>)` or `Backend(<LlError debug>)`.
  void debug_fmt(platform::debug::DebugWriter& w) const;
};

}  // namespace vorn::core
