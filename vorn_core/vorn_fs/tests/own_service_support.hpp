// Test support for the path layer against a fake service of the test's own
// (one it may stop or fault without touching the process's shared one),
// with repository clients of the test's retry policy and call limits.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "sdk/client/tests/fake_service.hpp"
#include "vorn_core/vorn_fs/tests/vorn_fs_test_support.hpp"

namespace vorn::core::testing {

class OwnServiceFsFixture : public FsFixture {
 protected:
  // Starts the service with acme/site holding `files`, then builds `fs_`
  // with `retry` and `limits`; fatal failure when either fails.
  void serve_own(const nlohmann::json& files, const sdk::RetryConfig& retry, const sdk::CallLimits& limits) {
    auto svc = sdk::test::FakeService::start();
    ASSERT_TRUE(svc.has_value()) << svc.error();
    own_ = std::move(*svc);
    svc_ = own_.get();
    svc_->fixture({{"repo", "acme/site"}, {"id", "r-site"}, {"files", files}});
    build_limited(retry, limits);
  }

  // A stopped service goes on, so that it can end.
  void TearDown() override {
    if (own_) own_->thaw();
  }

  static std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

  std::unique_ptr<sdk::test::FakeService> own_;
};

}  // namespace vorn::core::testing
