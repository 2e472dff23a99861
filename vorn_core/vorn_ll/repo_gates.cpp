// The repositories' gates: made on first use, entered shared or alone, and
// the switch's hold that marks its gate as switching and counts itself.
#include "vorn_core/vorn_ll/repo_gates.hpp"

#include <atomic>
#include <utility>


namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;

std::shared_ptr<RepoGates::RepoGate> RepoGates::write_gate(const std::string& org, const std::string& repo) {
  auto slot = write_gates_.entry(std::pair(org, repo));
  if (!slot.exists()) {
    auto gate = std::make_shared<RepoGate>();
    gate->switches = switches_;
    slot.emplace(std::move(gate));
  }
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
  gate_->switches->begun.fetch_add(1);
}

RepoGates::RepoSwitch::~RepoSwitch() {
  if (!gate_) return;
  gate_->switching.store(false, std::memory_order_release);
  gate_->switches->ended.fetch_add(1);
}

RepoGates::SwitchMark RepoGates::switch_mark() const {
  // Begun first: when the two agree, every switch begun by then had ended.
  const std::uint64_t begun = switches_->begun.load();
  return SwitchMark{begun, switches_->ended.load()};
}

bool RepoGates::no_switch_since(SwitchMark mark) const {
  return mark.quiet() && switches_->begun.load() == mark.begun;
}

}  // namespace vorn::core
