// Test support for the path layer: a fixture that builds a VornFs whose
// organisation "acme" lives in the fake service (sdk/client/tests/
// fake_service.hpp), with the working directories in a private TMPDIR and
// the sweeper on a runtime of its own, plus helpers to run its operations.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>

#include "platform/base/tests/scoped_env.hpp"
#include "platform/base/tests/scratch_dir.hpp"
#include "platform/debug/display.hpp"
#include "platform/rt/runtime.hpp"
#include "sdk/client/repo_client.hpp"
#include "sdk/client/tests/fake_service.hpp"
#include "vorn_core/vorn_data/data_services.hpp"
#include "vorn_core/vorn_data/sp_backend.hpp"
#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_peer.hpp"

namespace vorn::core::testing {

class FsFixture : public ::testing::Test {
 protected:
  FsFixture() : registry_(quiet_probes()), tmpdir_env_("TMPDIR", tmp_.path().string()) {}
  ~FsFixture() override {
    // The file system first, then the runtime (which ends the sweeper).
    fs_.reset();
    runtime_.reset();
  }

  // The process's fake service, emptied, with the repository acme/site
  // holding `files` (the fixture format of test/fake-service/vcs-fixture.mjs).
  void serve(const nlohmann::json& files) {
    auto svc = sdk::test::FakeService::shared();
    ASSERT_TRUE(svc.has_value()) << svc.error();
    svc_ = *svc;
    svc_->fixture({{"repo", "acme/site"}, {"id", "r-site"}, {"files", files}});
  }

  // Organisation "acme" with its key; endpoints of the fake service when it runs.
  VornFsConfig config() const {
    VornFsConfig cfg = VornFsConfig::defaults();
    cfg.cache_memory = CacheMemoryConfig::Bytes{64 << 20};  // room for a 10 MiB blob
    if (svc_ != nullptr) {
      cfg.api_base_url = "http://127.0.0.1:" + std::to_string(svc_->rest_port());
      cfg.vcs_url = svc_->grpc_endpoint();
    }
    cfg.set_orgs({OrgConfig{"acme", platform::trace::Secret<std::string>("k"), {}, std::nullopt}});
    return cfg;
  }

  Result<std::shared_ptr<VornFs>, FsError> create(VornFsConfig cfg) {
    VornLL::Options options;
    options.data.registry = &registry_;
    options.data.config_env = ConfigEnv{std::nullopt, std::nullopt, "/nonexistent"};
    options.runtime = runtime_.get();
    return run_awaitable(VornFs::create(std::move(cfg), std::move(options)));
  }

  // Builds `fs_` from config().
  void build() {
    auto built = create(config());
    ASSERT_TRUE(built.has_value()) << platform::debug::display_text(built.error());
    fs_ = std::move(*built);
  }
  // Builds `fs_` on svc_ with repository clients that use `retry` and
  // `limits` instead of the defaults.
  void build_limited(sdk::RetryConfig retry, sdk::CallLimits limits) {
    VornLL::Options options;
    options.data.registry = &registry_;
    options.data.config_env = ConfigEnv{std::nullopt, std::nullopt, "/nonexistent"};
    options.data.services = sdk_data_services();
    // The repository lookup and the organisation's listing both use the
    // policy, so that a call's REST steps share its bound as with one client.
    const auto limited = [rest = svc_->rest_port(), grpc = svc_->grpc_endpoint(), retry, limits]()
        -> Result<sdk::VornClient, sdk::SdkError> {
      sdk::VornClientConfig config;
      config.base_url = "http://127.0.0.1:" + std::to_string(rest) + "/v1";
      config.vcs_url = grpc;
      config.api_key = sdk::ApiKey("k");
      config.retry_config = retry;
      config.call_limits = limits;
      auto client = sdk::VornClient::create(std::move(config));
      if (!client) return Err(sdk::SdkError(sdk::VcsError(sdk::Status(sdk::Status::Code::Internal, "no client"))));
      return std::move(*client);
    };
    options.data.services.open_repo = [limited](sdk::VornClient, std::string org, std::string repo)
        -> boost::asio::awaitable<Result<std::shared_ptr<Backend>, sdk::SdkError>> {
      auto client = limited();
      if (!client) co_return Err(std::move(client).error());
      const sdk::RepoClient repo_client(std::move(*client), std::move(org), std::move(repo));
      auto vcs = co_await repo_client.vcs_client();
      if (!vcs) co_return Err(sdk::SdkError(std::move(vcs).error()));
      co_return std::make_shared<SpBackend>(std::make_shared<const sdk::VcsClient>(std::move(*vcs)));
    };
    options.data.services.list_repos = [limited, list = options.data.services.list_repos](sdk::VornClient,
                                                                                           std::string org)
        -> boost::asio::awaitable<Result<std::vector<RepoEntry>, sdk::SdkError>> {
      auto client = limited();
      if (!client) co_return Err(std::move(client).error());
      auto listed = list(std::move(*client), std::move(org));
      co_return co_await std::move(listed);
    };
    options.runtime = runtime_.get();
    auto built = run_awaitable(VornFs::create(config(), std::move(options)));
    ASSERT_TRUE(built.has_value()) << platform::debug::display_text(built.error());
    fs_ = std::move(*built);
  }

  // serve() and build(); false (with the failure recorded) when either failed.
  [[nodiscard]] bool start(const nlohmann::json& files) {
    serve(files);
    if (!HasFatalFailure()) build();
    return !HasFatalFailure();
  }

  std::uint64_t refcount(std::uint64_t addr) const {
    auto e = peer(fs_->ll()).table().entry(addr);
    return e ? e->refcount : 0;
  }

  CacheRegistry registry_;
  platform::testing::ScratchDir tmp_{"vorn-fs-test"};
  platform::testing::ScopedEnv tmpdir_env_;
  sdk::test::FakeService* svc_ = nullptr;  // the process's shared service, once serve() ran
  std::unique_ptr<platform::rt::Runtime> runtime_ = std::make_unique<platform::rt::Runtime>("fs-test", 2);
  std::shared_ptr<VornFs> fs_;
};

}  // namespace vorn::core::testing
