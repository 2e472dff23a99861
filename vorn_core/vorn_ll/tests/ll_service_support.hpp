// Test support: a VornLL over the production doors to the fake service
// (REST lookup and the single-player backend over gRPC), with organisation
// "acme" (inode 2) and the helpers that read the service's request log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sdk/client/tests/fake_service.hpp"
#include "sdk/client/tests/vcs_test_support.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_support.hpp"

namespace vorn::core::testing {

inline constexpr std::uint64_t kAcmeIno = 2;

inline sdk::ChangeId change_from_hex(const std::string& hex) {
  sdk::ChangeId::Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return sdk::ChangeId(b);
}
inline sdk::CommitId commit_from_hex(const std::string& hex) {
  sdk::CommitId::Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return sdk::CommitId(b);
}
// The base64 text the service's log shows for an ID's bytes.
template <typename Id>
std::string base64_of(const Id& id) {
  return sdk::test::base64(std::string_view(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()));
}

class LlServiceFixture : public LlFixture {
 protected:
  void SetUp() override {
    auto svc = sdk::test::FakeService::shared();
    ASSERT_TRUE(svc.has_value()) << svc.error();
    svc_ = *svc;
  }

  DataServices services() override { return sdk_data_services(); }

  // Builds `ll_` over the service with organisation "acme" and its
  // configured repositories; `adjust` edits the configuration last.
  void build_over_service(std::vector<RepoConfig> repos = {}, AccessMode mode = AccessMode::ReadWrite,
                          const std::function<void(VornFsConfig&)>& adjust = {}) {
    VornFsConfig cfg = config({OrgConfig{"acme", platform::trace::Secret<std::string>("key"), std::move(repos),
                                         std::nullopt}});
    cfg.api_base_url = "http://127.0.0.1:" + std::to_string(svc_->rest_port());
    cfg.vcs_url = svc_->grpc_endpoint();
    cfg.access_mode = mode;
    if (adjust) adjust(cfg);
    notifier_ = std::make_shared<RecordingNotifier>();
    auto built = create(std::move(cfg), notifier_);
    ASSERT_TRUE(built.has_value()) << platform::debug::display_text(built.error());
    ll_ = std::move(*built);
    notifier_->attach(ll_);
  }

  // The gRPC requests of `method` received so far.
  std::vector<nlohmann::json> requests(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const auto& e : svc_->log()) {
      if (e["method"] == method) out.push_back(e["request"]);
    }
    return out;
  }
  std::size_t log_size() { return svc_->log().size(); }
  int calls_of(const std::string& method) { return static_cast<int>(requests(method).size()); }

  sdk::test::FakeService* svc_ = nullptr;  // the process's shared service
};

}  // namespace vorn::core::testing
