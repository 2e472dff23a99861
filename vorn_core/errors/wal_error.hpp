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

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/debug/debug.hpp"
#include "vorn_core/errors/fault.hpp"
#include "vorn_core/errors/ll_error.hpp"

namespace vorn::core {

class WalError {
 public:
  struct Backend {
    LlError error;
  };
  // The first alternative is the `Fault` variant.
  using Variant = std::variant<Fault, Backend>;

  WalError(Fault f) : v_(std::move(f)) {}      // NOLINT: implicit by design
  WalError(Backend b) : v_(std::move(b)) {}    // NOLINT: implicit by design

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // The wrapping rule for a flush the inode layer waited for.
  [[nodiscard]] LlError into_ll_error() &&;
  operator LlError() && { return std::move(*this).into_ll_error(); }  // NOLINT: implicit by design
  operator LlError() const& { return WalError(*this).into_ll_error(); }  // NOLINT: implicit by design

  // `Fault(<fault debug>)` or `Backend(<LlError debug>)`.
  void debug_fmt(platform::debug::DebugWriter& w) const;

 private:
  Variant v_;
};

}  // namespace vorn::core
