// VornData over the production doors against the fake service: repository
// lookup over REST, the single-player backend over gRPC, reads through the
// caches, listings.
#include "vorn_core/vorn_data/vorn_data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sdk/client/tests/fake_service.hpp"
#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;

class ServiceTest : public ::testing::Test {
 protected:
  // registry_ is handed to the data layer in SetUp. Members are destroyed in reverse order, so
  // data_ goes before registry_.
  ServiceTest() : registry_(quiet_probes()) {}

  void SetUp() override {
    // One fake service serves the whole process; fixture() seeds the repository acme/site with two
    // files.
    auto svc = sdk::test::FakeService::shared();
    ASSERT_TRUE(svc.has_value()) << svc.error();
    svc_ = *svc;
    svc_->fixture({{"repo", "acme/site"},
                   {"id", "r-site"},
                   {"files", {{"a.txt", "hello\n"}, {"docs/b.md", "# b\n"}}}});

    VornFsConfig config = VornFsConfig::defaults();
    // 1 MiB of cache memory.
    config.cache_memory = CacheMemoryConfig::Bytes{1 << 20};
    VornData::Options options;
    options.registry = &registry_;
    options.config_env = ConfigEnv{std::nullopt, std::nullopt, "/nonexistent"};
    options.services = sdk_data_services();
    auto built = run_awaitable(VornData::create(std::move(config), std::move(options)));
    ASSERT_TRUE(built.has_value()) << display_text(built.error());
    data_ = std::move(*built);

    sdk::VornClientConfig client_config;
    // The REST lookup goes to the fake's local port, and VCS calls go to its gRPC endpoint.
    client_config.base_url = "http://127.0.0.1:" + std::to_string(svc_->rest_port()) + "/v1";
    client_config.vcs_url = svc_->grpc_endpoint();
    client_config.api_key = sdk::ApiKey("k");
    auto client = sdk::VornClient::create(std::move(client_config));
    ASSERT_TRUE(client.has_value());
    // Only "acme" is registered, which is why lookups under "other" fail as an unknown
    // organisation.
    data_->add_org_sync("acme", *client, std::nullopt);
  }

  // Counts the entries in the service log whose method matches.
  int calls_of(const std::string& method) {
    const auto log = svc_->log();
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const auto& e) { return e["method"] == method; }));
  }

  // The blob id of `name` in the repository's root tree.
  sdk::CommitId blob_of(const std::string& name) {
    auto root = run_awaitable(data_->resolve_root_tree("acme", "site"));
    EXPECT_TRUE(root.has_value());
    auto listing = run_awaitable(data_->list_tree("acme", "site", *root));
    EXPECT_TRUE(listing.has_value());
    for (const TreeItem& item : *listing) {
      // Assumes the named entry is a blob; get_if gives null for any other kind.
      if (item.name == name) return item.target.get_if<TreeItemTarget::Blob>()->id;
    }
    ADD_FAILURE() << "no " << name << " in the root tree";
    return sdk::CommitId{};
  }

  CacheRegistry registry_;
  sdk::test::FakeService* svc_ = nullptr;  // the process's shared service
  std::shared_ptr<VornData> data_;
};

// Two whole reads and one range read of a.txt cost a single GetBlob request. The range at offset 2
// with length 2 of "hello\n" is "ll", cut from the cached bytes.
TEST_F(ServiceTest, RepositoryOpensFromItsBookmarkAndBlobsAreFetchedOnce) {
  auto ensured = run_awaitable(data_->ensure_repo_state("acme", "site", sdk::Rev::Bookmark{"main"}));
  ASSERT_TRUE(ensured.has_value()) << display_text(ensured.error());

  const sdk::CommitId a = blob_of("a.txt");
  for (int i = 0; i < 2; ++i) {
    auto bytes = run_awaitable(data_->read_blob("acme", "site", a, 0, 0));
    ASSERT_TRUE(bytes.has_value()) << display_text(bytes.error());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello\n");
  }
  auto tail = run_awaitable(data_->read_blob("acme", "site", a, 2, 2));
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(std::string(tail->begin(), tail->end()), "ll");
  EXPECT_EQ(calls_of("GetBlob"), 1);
}

// A missing repository and an unregistered organisation give distinct messages.
TEST_F(ServiceTest, LookupFailuresReadAsTheDataLayerWordsThem) {
  auto missing = run_awaitable(data_->ensure_repo_state("acme", "nope", sdk::Rev::EmptyRoot{}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(display_text(missing.error()), "repo 'acme/nope' not found");

  auto unknown_org = run_awaitable(data_->ensure_repo_state("other", "site", sdk::Rev::EmptyRoot{}));
  ASSERT_FALSE(unknown_org.has_value());
  EXPECT_EQ(display_text(unknown_org.error()), "org 'other' not found");
}

// The service's single repository is listed together with its bookmark, main.
TEST_F(ServiceTest, RepositoriesAreListedWithTheirDefaultBookmark) {
  auto repos = run_awaitable(data_->ls_repos("acme"));
  ASSERT_TRUE(repos.has_value()) << display_text(repos.error());
  ASSERT_EQ(repos->size(), 1u);
  EXPECT_EQ((*repos)[0].first, "site");
  EXPECT_EQ((*repos)[0].second, "main");
}

}  // namespace
}  // namespace vorn::core::testing
