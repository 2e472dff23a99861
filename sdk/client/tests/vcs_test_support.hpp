// Test support shared by every VcsClient test: a fixture base that runs a
// fresh fake VCS service and captures trace output for each test, a client
// factory against it, and base64 for the fake's JSON (bytes travel in
// base64). Brings run_awaitable (platform/rt/tests/run.hpp) along for the
// tests. One test thread only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/rt/tests/run.hpp"
#include "platform/trace/capture_layer.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/tests/fake_service.hpp"
#include "sdk/client/vcs_client.hpp"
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

// Each test gets the process's fake service, reset, and an empty capture.
class FakeVcsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = FakeService::shared();
    ASSERT_TRUE(svc.has_value()) << svc.error();
    svc_ = *svc;
    capture_ = platform::trace::install_test_capture();
    ASSERT_NE(capture_, nullptr);
    capture_->clear();
  }

  // A client of `repo` on the fake's gRPC endpoint with `retry`, sending
  // `key` (no key when absent). A failed construction fails the test.
  // `limits`: the time limits of its calls, the defaults when absent.
  VcsClient make_client(std::string repo, RetryConfig retry, std::optional<std::string> key,
                        std::optional<CallLimits> limits = std::nullopt) {
    VornClientConfig config;
    config.vcs_url = svc_->grpc_endpoint();
    if (key) config.api_key = ApiKey(std::move(*key));
    config.retry_config = std::move(retry);
    config.call_limits = limits;
    auto c = VornClient::create(std::move(config));
    EXPECT_TRUE(c.has_value());
    return c->vcs_client(std::move(repo));
  }

  FakeService* svc_ = nullptr;  // the process's shared service
  std::shared_ptr<platform::trace::CaptureLayer> capture_;
};

}  // namespace vorn::sdk::test
