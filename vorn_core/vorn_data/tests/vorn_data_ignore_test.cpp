/*
 * Tests the ignore-rule operations of VornData against a fake repository. The fixture stores two
 * rule blobs, builds the data layer, ensures the repository's state and then clears the trace
 * capture. Each test loads a directory listing through get_or_create_ignore_tracker, which reads
 * that listing's rule files from the backend, and then asks is_ignored about paths. Other tests
 * drop the tracker with clear_ignore_tracker or check the warnings and debug spans these calls
 * record.
 */
#include "vorn_core/vorn_data/vorn_data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/trace/capture_layer.hpp"
#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"

namespace vorn::core::testing {
namespace {

namespace trace = platform::trace;

// Copies the characters unchanged, for use as blob contents.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class IgnoreOpsTest : public DataFixture {
 protected:
  void SetUp() override {
    capture_ = trace::install_test_capture();
    ASSERT_NE(capture_, nullptr);
    backend_ = add_repo("site");
    // These two blob IDs match the .gitignore and .vornignore entries of root_listing, so loading
    // the root reads exactly these rules.
    backend_->blobs[oid(0x21)] = bytes("*.log\n");
    backend_->blobs[oid(0x22)] = bytes("!keep.log\n");
    build();
    ensure("site");
    // Drops whatever setup recorded, so each test sees only the events and spans of its own calls.
    capture_->clear();
  }

  // The root's listing: its two rule files among other entries.
  static TreeList root_listing() {
    TreeList entries;
    entries.push_back(TreeItem{"README", TreeItemTarget::Blob{oid(0x30)}, 3, 100644, TreeItemKind::File});
    entries.push_back(TreeItem{".gitignore", TreeItemTarget::Blob{oid(0x21)}, 6, 100644, TreeItemKind::File});
    entries.push_back(TreeItem{".vornignore", TreeItemTarget::Blob{oid(0x22)}, 10, 100644, TreeItemKind::File});
    // A directory entry: loading the root does not read it, so only the two rule files count as
    // blob reads.
    entries.push_back(TreeItem{"src", TreeItemTarget::Tree{oid(0x31)}, 0, 40000, TreeItemKind::Directory});
    return entries;
  }
  void load(std::string dir, TreeList entries) {
    // The result is discarded; tests see its effect through is_ignored and the backend's call
    // counts.
    run_awaitable(data_->get_or_create_ignore_tracker("acme", "site", std::move(dir), std::move(entries)));
  }
  bool ignored(std::string path, bool is_dir = false) {
    return data_->is_ignored("acme", "site", std::move(path), is_dir);
  }

  std::shared_ptr<trace::CaptureLayer> capture_;
  std::shared_ptr<FakeBackend> backend_;
};

TEST_F(IgnoreOpsTest, RulesLoadThroughTheBlobReadsAndDecidePaths) {
  EXPECT_FALSE(ignored("x.swp")) << "a repository never listed ignores nothing, not even by the global rules";

  load("", root_listing());
  // One read for each rule file; README and src are not read.
  EXPECT_EQ(backend_->count("get_blob"), 2);
  EXPECT_TRUE(ignored("a.log"));
  // A rule loaded at the root also matches paths nested at any depth below it.
  EXPECT_TRUE(ignored("src/deep/a.log"));
  EXPECT_FALSE(ignored("keep.log")) << "the .vornignore rules follow the .gitignore rules";
  EXPECT_TRUE(ignored("x.swp")) << "the global rules apply once the repository has a tracker";
  EXPECT_FALSE(ignored("main.c"));

  load("", root_listing());
  EXPECT_EQ(backend_->count("get_blob"), 2) << "a loaded directory is not read again";
  auto tracker = run_awaitable(data_->ignore_tracker("acme", "site"));
  ASSERT_NE(tracker, nullptr);
  EXPECT_TRUE(tracker->is_loaded(""));
  // Repeated lookups return the same tracker object, not a rebuilt one.
  EXPECT_EQ(tracker, run_awaitable(data_->ignore_tracker("acme", "site")));
  EXPECT_EQ(tracker->global_matcher(), data_->global_ignore());
}

TEST_F(IgnoreOpsTest, ClearingForgetsTheRulesAndTheNextLoadReadsAgain) {
  load("", root_listing());
  auto before = run_awaitable(data_->ignore_tracker("acme", "site"));
  run_awaitable(data_->clear_ignore_tracker("acme", "site"));
  // Once cleared, the repository acts as if it was never listed, so even the global rules stop
  // applying.
  EXPECT_FALSE(ignored("a.log"));
  EXPECT_FALSE(ignored("x.swp"));

  backend_->blobs[oid(0x23)] = bytes("*.tmp\n");
  TreeList changed;
  changed.push_back(TreeItem{".gitignore", TreeItemTarget::Blob{oid(0x23)}, 6, 100644, TreeItemKind::File});
  // The reload reads the new blob 0x23, so the old *.log rule is gone and a new tracker object
  // replaces the old one.
  load("", std::move(changed));
  EXPECT_NE(run_awaitable(data_->ignore_tracker("acme", "site")), before);
  EXPECT_TRUE(ignored("a.tmp"));
  EXPECT_FALSE(ignored("a.log"));
}

TEST_F(IgnoreOpsTest, RuleFilesThatAreNotBlobsOrCannotBeReadContributeNothing) {
  TreeList entries;
  entries.push_back(TreeItem{".gitignore", TreeItemTarget::Tree{oid(0x21)}, 0, 40000, TreeItemKind::Directory});
  // Same name as the tree above, so this entry is skipped and the one blob read is the .vornignore
  // entry.
  entries.push_back(TreeItem{".gitignore", TreeItemTarget::Blob{oid(0x21)}, 6, 100644, TreeItemKind::File});
  entries.push_back(TreeItem{".vornignore", TreeItemTarget::Blob{oid(0x40)}, 4, 100644, TreeItemKind::File});
  load("sub", std::move(entries));  // no blob 0x40: its read fails
  EXPECT_EQ(backend_->count("get_blob"), 1) << "only the first entry of a name counts, and a tree is not read";
  EXPECT_FALSE(ignored("sub/a.log"));
  std::vector<std::string> warned;
  for (const auto& e : capture_->events_for(kDataTarget))
    if (e.level == trace::Level::Warn) warned.push_back(e.message);
  // The failed read leaves one warning and no rules.
  EXPECT_EQ(warned, (std::vector<std::string>{"failed to read ignore blob"}));
}

TEST_F(IgnoreOpsTest, OperationsOpenTheirDebugSpans) {
  // The span checked below has only org and repo fields, so the directory loaded is not recorded.
  load("src", root_listing());
  (void)ignored("src/a.log", false);
  (void)ignored("src", true);
  run_awaitable(data_->clear_ignore_tracker("acme", "site"));

  std::vector<trace::CapturedSpan> ours;
  for (const auto& s : capture_->new_spans())
    if (s.name.find("ignore") != std::string::npos) ours.push_back(s);
  ASSERT_EQ(ours.size(), 4u);
  const trace::Field org = trace::field("org", "acme");
  const trace::Field repo = trace::field("repo", "site");
  EXPECT_EQ(ours[0].name, "VornData::get_or_create_ignore_tracker");
  EXPECT_EQ(ours[0].fields, (std::vector<trace::Field>{org, repo}));
  EXPECT_EQ(ours[1].name, "VornData::is_ignored");
  EXPECT_EQ(ours[1].fields, (std::vector<trace::Field>{org, repo, trace::field("path", "src/a.log"),
                                                       trace::field("is_dir", false)}));
  // The second is_ignored call; only its fields are checked, and they record is_dir as true.
  EXPECT_EQ(ours[2].fields, (std::vector<trace::Field>{org, repo, trace::field("path", "src"),
                                                       trace::field("is_dir", true)}));
  EXPECT_EQ(ours[3].name, "VornData::clear_ignore_tracker");
  EXPECT_EQ(ours[3].fields, (std::vector<trace::Field>{org, repo}));
  // Every ignore span is opened at debug level under the data target.
  for (const auto& s : ours) {
    EXPECT_EQ(s.target, kDataTarget);
    EXPECT_EQ(s.level, trace::Level::Debug);
  }
}

}  // namespace
}  // namespace vorn::core::testing
