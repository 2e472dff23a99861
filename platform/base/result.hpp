// Errors as values: `Result<T, E>` and the early-return helpers that stand in
// for the monadic operations g++ 12's std::expected lacks.
//
//   Result<int, MyError> parse(std::string_view s);
//   Result<int, MyError> twice(std::string_view s) {
//     VORN_TRY(int v, parse(s));       // returns the error if parse failed
//     return v * 2;
//   }
//   awaitable<Result<int, E>> f() { VORN_CO_TRY(int v, co_await g()); co_return v; }
//
// VORN_TRY_VOID / VORN_CO_TRY_VOID do the same for Result<void, E>.
#pragma once

#include <expected>
#include <utility>

namespace vorn {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> Err(E&& e) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

}  // namespace vorn

#define VORN_CONCAT_INNER(a, b) a##b
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)

#define VORN_TRY_IMPL(tmp, decl, expr)                   \
  auto tmp = (expr);                                     \
  if (!tmp.has_value()) return ::std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()

#define VORN_TRY(decl, expr) VORN_TRY_IMPL(VORN_CONCAT(vorn_try_, __LINE__), decl, expr)

#define VORN_TRY_VOID(expr)                                                    \
  do {                                                                         \
    auto vorn_try_v = (expr);                                                  \
    if (!vorn_try_v.has_value()) return ::std::unexpected(std::move(vorn_try_v).error()); \
  } while (0)

#define VORN_CO_TRY_IMPL(tmp, decl, expr)                   \
  auto tmp = (expr);                                        \
  if (!tmp.has_value()) co_return ::std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()

#define VORN_CO_TRY(decl, expr) VORN_CO_TRY_IMPL(VORN_CONCAT(vorn_co_try_, __LINE__), decl, expr)

#define VORN_CO_TRY_VOID(expr)                                                    \
  do {                                                                            \
    auto vorn_try_v = (expr);                                                     \
    if (!vorn_try_v.has_value()) co_return ::std::unexpected(std::move(vorn_try_v).error()); \
  } while (0)
