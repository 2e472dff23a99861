// Test helper: the fake service (see fake_service.hpp) seen from its REST
// API, which binds 127.0.0.1 on the given port (0: the system picks); control
// requests go to the same port under "/control". Every wait is bounded. Not
// thread-safe: one test thread uses it.
//
// Example:
//   auto api = RestFakeApi::start();
//   ASSERT_TRUE(api.has_value()) << api.error();
//   (*api)->fixture({{"repo", "acme/demo"}, {"id", "r1"}, {"files", nlohmann::json::object()}});
//   (*api)->fault({{"route", "get_repo"}, {"status", 503}});
//   ... base URL (*api)->base_url() ...
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "platform/base/result.hpp"
#include "sdk/client/tests/fake_service.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/vorn_client.hpp"

namespace vorn::sdk::test {

class RestFakeApi {
 public:
  // Starts the service; the error says what went wrong.
  static Result<std::unique_ptr<RestFakeApi>, std::string> start(std::uint16_t port = 0);
  RestFakeApi(const RestFakeApi&) = delete;
  RestFakeApi& operator=(const RestFakeApi&) = delete;

  std::uint16_t port() const { return service_->rest_port(); }
  // "http://127.0.0.1:<port>/v1".
  std::string base_url() const;

  // The control surface; each fails the current test on an HTTP failure.
  nlohmann::json log();
  void reset();
  void fault(const nlohmann::json& fault);
  nlohmann::json fixture(const nlohmann::json& description);

 private:
  explicit RestFakeApi(std::unique_ptr<FakeService> service) : service_(std::move(service)) {}
  nlohmann::json control(bool post, const std::string& path, const nlohmann::json& body);

  std::unique_ptr<FakeService> service_;
};

// A fixture base whose suite shares one fake REST API, started before the
// suite's first test and reset (log and faults) before each test.
class RestFakeApiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = RestFakeApi::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    api_ = std::move(*started);
  }
  static void TearDownTestSuite() { api_.reset(); }
  void SetUp() override {
    ASSERT_NE(api_, nullptr);
    api_->reset();
  }

  static inline std::unique_ptr<RestFakeApi> api_;
};

// A VornClient for `base_url` with `api_key` (none when absent) and the
// default retry settings; the VCS endpoint is never used.
VornClient make_rest_test_client(const std::string& base_url, std::optional<std::string> api_key);

// A retry environment that never waits: `sleep` records the delay and
// returns at once (after running `on_sleep`, when given).
struct InstantRetryEnv {
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> slept =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
  std::function<void()> on_sleep;
  RetryEnv env() const;
};

// A loopback port that was free a moment ago (bound, then released).
std::uint16_t unused_loopback_port();

}  // namespace vorn::sdk::test
