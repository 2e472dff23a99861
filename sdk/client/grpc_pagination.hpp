// The generic pager behind the paginated VCS listings: `paginate` turns a
// page call (one unary request for one page) into a lazily fetched stream of
// items. Each page is requested under a retry state of its own (the page's
// token is resent on retry, never the stream from its start); the next page
// is requested only when the consumer asks past the last item of the
// current one. A failure is yielded once, as the last item.
//
// A `PageStream` owns everything it needs (the page call holds its own copy
// of the client handle), so it may outlive the `VcsClient` that made it. It
// is driven by one consumer at a time and completes on the awaiting
// coroutine's executor; it holds no lock and shares no state.
//
// Example:
//   PageStream<vcs::TreeEntry> s = client.list_tree(tree);
//   while (auto item = co_await s.next()) {
//     if (!*item) return item->error();   // the stream has ended
//     use(std::move(**item));
//   }
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "sdk/client/page_guard.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/status.hpp"

namespace vorn::sdk {

// The page selector sent with every call of one stream: the page size (0
// lets the server choose) and the previous reply's `next_page_token` (empty
// on the first page).
struct PageSelector {
  std::uint32_t page_size = 0;
  std::string page_token;
  friend bool operator==(const PageSelector&, const PageSelector&) = default;
};

// One reply of a listing: its items in the reply's order and the token of
// the next page (empty: no more pages).
template <class Item>
struct Page {
  std::vector<Item> items;
  std::string next_page_token;
};

// One attempt at one page: builds its request anew from the selector and
// the listing's own inputs. Called again for every retry.
template <class Item>
using PageCall = std::function<boost::asio::awaitable<Result<Page<Item>, Status>>(PageSelector)>;

// An item of a listing, or the status that ended it.
template <class Item>
using ListItem = Result<Item, Status>;

template <class Item>
class PageStream {
 public:
  PageStream(std::optional<std::uint32_t> page_size, RetryConfig config, PageCall<Item> call,
             RetryEnv env = RetryEnv::system())
      : page_size_(page_size), config_(config), call_(std::move(call)), env_(std::move(env)) {}

  PageStream(PageStream&&) = default;
  PageStream& operator=(PageStream&&) = default;

  // The listing's name in the status that ends a listing the service would
  // never end (a repeated page token, too many pages: DATA_LOSS).
  void set_listing(std::string listing) { listing_ = std::move(listing); }

  // The last instant a retry may begin in the current call (asked at every
  // page): no retry of a page begins past it.
  using Deadline = std::function<std::optional<std::chrono::steady_clock::time_point>()>;
  void set_deadline(Deadline deadline) { deadline_ = std::move(deadline); }

  // The next item; a status (then the stream is over); or nullopt at the
  // end, and on every poll after the end or after a status, without a call.
  // REQUIRES: no other `next` of this stream in progress; the stream
  // outlives the await. Cancelling the awaiting task cancels the call or
  // the retry sleep in flight; the status then comes back as the last item.
  boost::asio::awaitable<std::optional<ListItem<Item>>> next();

 private:
  enum class State : std::uint8_t { NotStarted, HandingOut, Ended };

  // Constant after construction.
  std::optional<std::uint32_t> page_size_;
  RetryConfig config_;
  PageCall<Item> call_;
  RetryEnv env_;
  std::string listing_ = "listing";
  Deadline deadline_;

  PageGuard guard_;
  State state_ = State::NotStarted;
  PageSelector selector_;
  std::vector<Item> items_;  // the current page
  std::size_t next_index_ = 0;
  std::string next_token_;  // of the current page
};

// The stream of a listing; makes no call until it is first polled.
template <class Item>
[[nodiscard]] PageStream<Item> paginate(std::optional<std::uint32_t> page_size, RetryConfig config, PageCall<Item> call,
                          RetryEnv env = RetryEnv::system()) {
  return PageStream<Item>(page_size, config, std::move(call), std::move(env));
}

template <class Item>
boost::asio::awaitable<std::optional<ListItem<Item>>> PageStream<Item>::next() {
  using Out = std::optional<ListItem<Item>>;
  while (true) {
    switch (state_) {
      case State::Ended:
        co_return Out();
      case State::NotStarted:
        selector_ = PageSelector{page_size_.value_or(0), {}};
        break;
      case State::HandingOut:
        if (next_index_ < items_.size()) co_return Out(std::move(items_[next_index_++]));
        items_.clear();
        if (next_token_.empty()) {
          state_ = State::Ended;
          co_return Out();
        }
        if (auto refused = guard_.admit(listing_, next_token_)) {
          state_ = State::Ended;
          co_return Out(Err(Status(Status::Code::DataLoss, std::move(*refused))));
        }
        selector_.page_token = std::move(next_token_);
        next_token_.clear();
        break;
    }
    // A new page: a new retry state, every attempt with the same selector.
    auto attempt = [call = call_, selector = selector_]() { return call(selector); };
    auto loop = retry_grpc_call(config_, std::move(attempt), env_, deadline_ ? deadline_() : std::nullopt);
    auto page = co_await std::move(loop);
    if (!page) {
      state_ = State::Ended;
      co_return Out(Err(std::move(page).error()));
    }
    items_ = std::move(page->items);
    next_index_ = 0;
    next_token_ = std::move(page->next_page_token);
    state_ = State::HandingOut;
  }
}

}  // namespace vorn::sdk
