// The repositories' gates: made on first use, entered shared or alone, and
// the switch's hold that marks its gate as switching.
#include "vorn_core/vorn_ll/repo_gates.hpp"

#include <atomic>
#include <utility>

#include "vorn_core/vorn_ll/switch_counts.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;

std::shared_ptr<RepoGates::RepoGate> RepoGates::write_gate(const std::string& org, const std::string& repo) {
  auto slot = write_gates_.entry(std::pair(org, repo));
  if (!slot.exists()) slot.emplace(std::make_shared<RepoGate>());
  return slot.value();
}

asio::awaitable<rt::AsyncReadGuard> RepoGates::enter_write_gate(std::string org, std::string repo, bool alone) {
  std::shared_ptr<RepoGate> gate = write_gate(org, repo);
  if (alone) co_return co_await gate->lock.write();
  co_return co_await gate->lock.read();
}

asio::awaitable<rt::AsyncRwLockGuard> RepoGates::enter_session_view(std::string org, std::string repo, bool moving) {
  std::shared_ptr<RepoGate> gate = write_gate(org, repo);
  if (moving) co_return co_await gate->session_view.write();
  co_return co_await gate->session_view.read();
}

RepoGates::RepoSwitch::RepoSwitch(std::shared_ptr<RepoGate> gate, rt::AsyncWriteGuard held)
    : gate_(std::move(gate)), held_(std::move(held)) {
  gate_->switching.store(true, std::memory_order_release);
  switch_counts::begin();
}

RepoGates::RepoSwitch::~RepoSwitch() {
  if (!gate_) return;
  gate_->switching.store(false, std::memory_order_release);
  switch_counts::end();
}

namespace switch_counts {
namespace {
std::atomic<std::uint64_t> begun{0};
std::atomic<std::uint64_t> ended{0};
}  // namespace

Mark mark() {
  // Begun first: when the two agree, every switch begun by then had ended.
  const std::uint64_t b = begun.load();
  return Mark{b, ended.load()};
}

bool none_since(Mark m) { return m.quiet() && begun.load() == m.begun; }
void begin() { begun.fetch_add(1); }
void end() { ended.fetch_add(1); }
}  // namespace switch_counts

}  // namespace vorn::core
