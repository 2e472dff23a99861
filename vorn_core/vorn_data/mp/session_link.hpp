// `SessionLink`: whether a multiplayer session's sync loop still runs,
// shared by the loop (which closes it once, when it ends) and the backend,
// whose file edits are refused with kSessionClosed from then on: an edit
// that nothing would carry to the other clients must not look successful.
// Thread-safe (one atomic flag).
#pragma once

#include <atomic>
#include <string_view>

namespace vorn::core::mp {

// The status message of a file edit refused once the sync loop has ended.
inline constexpr std::string_view kSessionClosed = "multiplayer session closed";

// Whether the session's sync loop still runs. Shared by the loop (which
// closes it once, when it ends) and the backend (whose file edits check it).
class SessionLink {
 public:
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // True for the call that closed it.
  bool close() { return !closed_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace vorn::core::mp
