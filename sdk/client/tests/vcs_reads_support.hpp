// Test support for the read, listing and bookmark operations: a fixture that
// runs the fake VCS service and captures trace output, and small helpers for
// the fake's JSON (bytes in base64) and for the failure events.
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
#include "sdk/client/tests/async_test_support.hpp"
#include "sdk/client/tests/fake_service.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/vcs_op_trace.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vorn_client.hpp"

namespace vorn::sdk::test {

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = at(i) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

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
class VcsReadsService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = FakeService::start();
    ASSERT_TRUE(svc.has_value()) << svc.error();
    svc_ = std::move(*svc);
    capture_ = platform::trace::install_test_capture();
    ASSERT_NE(capture_, nullptr);
    capture_->clear();
  }

  // A client of repository "repo-1". Retries are quick unless a test asks
  // for other settings.
  VcsClient client(std::optional<RetryConfig> retry = std::nullopt) {
    VornClientConfig config;
    config.vcs_url = svc_->grpc_endpoint();
    config.api_key = ApiKey("k");
    if (!retry) {
      retry = RetryConfig{};
      retry->initial_interval = std::chrono::milliseconds(5);
      retry->max_interval = std::chrono::milliseconds(20);
    }
    config.retry_config = *retry;
    auto c = VornClient::create(std::move(config));
    EXPECT_TRUE(c.has_value());
    return c->vcs_client("repo-1");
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

  std::unique_ptr<FakeService> svc_;
  std::shared_ptr<platform::trace::CaptureLayer> capture_;
};

}  // namespace vorn::sdk::test
