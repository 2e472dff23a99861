// Test support for the read, listing and bookmark operations: a fixture over
// the shared fake-service one (vcs_test_support.hpp), and small helpers for
// the fake's JSON (ids in base64) and for the failure events.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/trace/capture_layer.hpp"
#include "sdk/client/tests/vcs_test_support.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/internal/vcs_op_trace.hpp"
#include "sdk/client/vcs_read_types.hpp"

namespace vorn::sdk::test {

// Ids whose every byte is `fill`, and their wire forms in the fake's JSON.
inline CommitId commit_of(std::uint8_t fill) {
  CommitId::Bytes b;
  b.fill(fill);
  return CommitId(b);
}
inline ChangeId change_of(std::uint8_t fill) {
  ChangeId::Bytes b;
  b.fill(fill);
  return ChangeId(b);
}
inline nlohmann::json oid_json(std::uint8_t fill) {
  return {{"value", base64(std::string(CommitId::kSize, static_cast<char>(fill)))}};
}
inline nlohmann::json change_id_json(std::uint8_t fill) {
  return {{"value", base64(std::string(ChangeId::kSize, static_cast<char>(fill)))}};
}

// The DEBUG failure event as an operation logs it.
struct FailureEvent {
  std::vector<std::string> spans;  // the span chain, outermost first
  std::string error;               // the `error` field: the VcsError's debug text
  friend bool operator==(const FailureEvent&, const FailureEvent&) = default;
  friend void PrintTo(const FailureEvent& e, std::ostream* os) {
    *os << "{spans: [";
    for (const auto& s : e.spans) *os << s << " ";
    *os << "], error: " << e.error << "}";
  }
};

// Each test gets a fresh fake service and an empty capture.
class VcsReadsService : public FakeVcsServiceTest {
 protected:
  // A client of repository "repo-1". Retries are quick unless a test asks
  // for other settings.
  VcsClient client(std::optional<RetryConfig> retry = std::nullopt) {
    if (!retry) {
      retry = RetryConfig{};
      retry->initial_interval = std::chrono::milliseconds(5);
      retry->max_interval = std::chrono::milliseconds(20);
    }
    return make_client("repo-1", *retry, "k");
  }

  // The calls the fake received, as (method, request).
  nlohmann::json calls() { return svc_->log(); }

  // Asserts every event of the VCS target is a well-formed failure event
  // and returns them in order.
  std::vector<FailureEvent> failure_events() const {
    std::vector<FailureEvent> out;
    for (const auto& e : capture_->events_for(kVcsTarget)) {
      EXPECT_EQ(e.level, platform::trace::Level::Debug);
      EXPECT_EQ(e.fields.size(), 1u);
      if (e.fields.size() != 1) continue;
      EXPECT_EQ(e.fields[0].name, "error");
      const auto* text = std::get_if<platform::trace::DebugValue>(&e.fields[0].value);
      EXPECT_NE(text, nullptr);
      out.push_back({e.spans, text ? text->text : std::string()});
    }
    return out;
  }

  // The debug text an operation logs for `status`.
  static std::string error_text(const Status& status) { return platform::debug::debug_text(VcsError(status)); }

  std::vector<platform::trace::CapturedEvent> retry_warnings() const { return capture_->events_for(kRetryTarget); }
};

}  // namespace vorn::sdk::test
