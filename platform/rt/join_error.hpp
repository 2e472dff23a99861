// `JoinError`: why a spawned task produced no value: it was aborted
// (kCancelled) or it ended with an exception (kPanicked, with its message).
// Plain value; display text "task was cancelled" / "task panicked: {message}".
#pragma once

#include <string>

#include "platform/debug/debug.hpp"

namespace vorn::platform::rt {

struct JoinError {
  enum class Kind { kCancelled, kPanicked };
  Kind kind;
  std::string message;  // empty for kCancelled

  bool is_cancelled() const { return kind == Kind::kCancelled; }
  bool operator==(const JoinError&) const = default;

  void display(std::string& out, bool alternate) const;
  void debug_fmt(debug::DebugWriter& w) const;
};

}  // namespace vorn::platform::rt
