#include "platform/rt/start_here.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <cstddef>
#include <functional>

namespace vorn::platform::rt {

namespace {
thread_local detail::StartSite* t_start_site = nullptr;
std::atomic<std::uint64_t> next_start_site{1};

// Functions a start runs on its own thread after the task's first slice: a
// task that keeps handing itself over goes on on the runtime's threads.
constexpr std::size_t kMaxDeferredHere = 64;
}  // namespace

namespace detail {

StartSite* current_start_site() noexcept { return t_start_site; }

StartScope::StartScope(StartSite& site) noexcept : previous_(t_start_site) {
  site.id = next_start_site.fetch_add(1, std::memory_order_relaxed);
  t_start_site = &site;
}

StartScope::~StartScope() { t_start_site = previous_; }

}  // namespace detail

HereStarter::HereStarter(Runtime& runtime)
    : runtime_(runtime), registry_(std::make_shared<detail::TaskRegistry>()) {}

void HereStarter::abort_all() { registry_->abort_all_and_close(); }

void HereStarter::run_deferred(detail::StartSite& site) {
  for (std::size_t i = 0; i < site.deferred.size(); ++i) {
    // Taken out first: running it may defer more, growing the list.
    std::move_only_function<void()> f = std::move(site.deferred[i]);
    if (i < kMaxDeferredHere)
      f();
    else
      boost::asio::post(runtime_.executor(), std::move(f));
  }
  site.deferred.clear();
}

}  // namespace vorn::platform::rt
