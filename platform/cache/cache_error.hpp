// Errors of the cache platform, as values.
//
// `CacheError`: a disk-tier operation failed in the operating system. Display
// "disk cache: {operation}: {os text} (os error {n})"; debug
// `CacheError { operation: "..", os_error: n }`.
//
// `FetchError<E>`: the outcome of a failed get-or-fetch: the loader's own
// error (`Loader`), delivered unchanged to every waiter, or `Aborted` when the
// load ended without a result (the loader threw, or its task was destroyed
// before finishing). Display: the loader error's display text, or
// "cache fetch ended without a result". Debug `Loader(<E debug>)` / `Aborted`.
// Plain values: copyable, safe on any thread.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/base/one_of.hpp"
#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::platform::cache {

struct CacheError {
  std::string operation;  // what was being done, e.g. "writing block 3"
  int os_error = 0;       // errno value

  static CacheError from_errno(std::string operation, int code) { return CacheError{std::move(operation), code}; }

  void display(std::string& out, bool /*alternate*/) const {
    fmt::format_to(std::back_inserter(out), "disk cache: {}: {} (os error {})", operation, std::strerror(os_error),
                   os_error);
  }
  void debug_fmt(debug::DebugWriter& w) const {
    w.debug_struct("CacheError").field("operation", operation).field("os_error", os_error).finish();
  }
  friend bool operator==(const CacheError&, const CacheError&) = default;
};

struct FetchAborted {
  friend bool operator==(const FetchAborted&, const FetchAborted&) = default;
};

template <class E>
class FetchError : public OneOf<FetchError<E>, Alternatives<E, FetchAborted>> {
  using Base = OneOf<FetchError<E>, Alternatives<E, FetchAborted>>;

 public:
  static FetchError loader(E e) { return FetchError(Base(std::move(e))); }
  static FetchError aborted() { return FetchError(Base(FetchAborted{})); }

  bool is_loader() const { return this->template holds<E>(); }
  bool is_aborted() const { return this->template holds<FetchAborted>(); }
  // REQUIRES: is_loader().
  const E& loader_error() const { return std::get<E>(this->variant()); }

  void display(std::string& out, bool alternate) const {
    if (is_aborted()) {
      out += "cache fetch ended without a result";
    } else if constexpr (debug::Displayable<E>) {
      loader_error().display(out, alternate);
    } else {
      out += "cache fetch failed";
    }
  }
  void debug_fmt(debug::DebugWriter& w) const {
    if (is_aborted())
      w.write("Aborted");
    else
      w.debug_tuple("Loader").field(loader_error()).finish();
  }

 private:
  explicit FetchError(Base b) : Base(std::move(b)) {}
};

}  // namespace vorn::platform::cache
