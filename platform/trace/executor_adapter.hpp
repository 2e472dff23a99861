// `ExecutorAdapter<Adapter, Inner>`: what an executor that wraps another
// shares with every such wrapper: queries go to the inner executor, and
// requirements and preferences are applied to it and the result re-wrapped
// by the adapter (`Adapter<NewInner>`, made by the adapter's
// `rewrap(new_inner)`, which keeps its own state). The adapter supplies
// `execute` and equality.
//
// Example:
//   template <class Inner>
//   class Tagged : public ExecutorAdapter<Tagged, Inner> {
//     template <class I> Tagged<I> rewrap(I inner) const { return {std::move(inner), tag_}; }
//     ...
//   };
#pragma once

#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <type_traits>
#include <utility>

namespace vorn::platform::trace {

template <template <class> class Adapter, class Inner>
class ExecutorAdapter {
 public:
  const Inner& inner_executor() const noexcept { return inner_; }

  template <class P>
    requires boost::asio::can_query<const Inner&, const P&>::value
  auto query(const P& p) const noexcept(boost::asio::is_nothrow_query<const Inner&, const P&>::value) ->
      typename boost::asio::query_result<const Inner&, const P&>::type {
    return boost::asio::query(inner_, p);
  }

  template <class P>
    requires boost::asio::can_require<const Inner&, const P&>::value
  auto require(const P& p) const
      -> Adapter<std::decay_t<typename boost::asio::require_result<const Inner&, const P&>::type>> {
    return self().rewrap(boost::asio::require(inner_, p));
  }

  template <class P>
    requires boost::asio::can_prefer<const Inner&, const P&>::value
  auto prefer(const P& p) const
      -> Adapter<std::decay_t<typename boost::asio::prefer_result<const Inner&, const P&>::type>> {
    return self().rewrap(boost::asio::prefer(inner_, p));
  }

 protected:
  explicit ExecutorAdapter(Inner inner) noexcept : inner_(std::move(inner)) {}
  ExecutorAdapter(const ExecutorAdapter&) noexcept = default;
  ExecutorAdapter(ExecutorAdapter&&) noexcept = default;
  ExecutorAdapter& operator=(const ExecutorAdapter&) noexcept = default;
  ExecutorAdapter& operator=(ExecutorAdapter&&) noexcept = default;
  ~ExecutorAdapter() = default;

  Inner inner_;

 private:
  const Adapter<Inner>& self() const noexcept { return static_cast<const Adapter<Inner>&>(*this); }
};

}  // namespace vorn::platform::trace
