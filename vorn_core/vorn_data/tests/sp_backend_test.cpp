// The single-player backend against the fake VCS service: one call per
// operation, the error context of every operation, the reply checks, the
// listing collectors (conversion, limits, first failure), the shared
// last-operation counter, and a write/read round trip.
#include "vorn_core/vorn_data/sp_backend.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"
#include "platform/rt/broadcast.hpp"
#include "platform/rt/watch.hpp"
#include "sdk/client/tests/vcs_writes_support.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "vorn/vcs.pb.h"
#include "vorn_core/errors/data_error.hpp"
#include "vorn_core/errors/ll_error.hpp"

namespace vorn::core {
namespace {

using nlohmann::json;
using platform::debug::debug_text;
using platform::debug::display_text;
using sdk::ChangeId;
using sdk::CommitId;
using sdk::Status;
using sdk::test::base64;
using sdk::test::id_from_hex;
using platform::rt::testing::run_awaitable;

// These 40 hex digits are how the expected failure texts below name kCommit.
const std::string kCommitHex = "0123456789abcdef0123456789abcdef01234567";
const CommitId kCommit = id_from_hex<CommitId>(kCommitHex);
const ChangeId kChange = sdk::test::sample_change();
const std::string kChangeText = "zyzxzwzvzuztzszrzqzpzoznzmzlzkyz";  // kChange in reverse hex
// What every call against a service without the repository answers.
const std::string kNoRepo = R"(code: 'Some requested entity was not found', message: "repository not found: repo-1")";

// Ids whose every byte equals fill. Their formatted text is the expected outcome wherever a reply
// carried oid_json(fill) or change_id_json(fill).
CommitId filled_commit(std::uint8_t fill) {
  CommitId::Bytes b;
  b.fill(fill);
  return CommitId(b);
}
ChangeId filled_change(std::uint8_t fill) {
  ChangeId::Bytes b;
  b.fill(fill);
  return ChangeId(b);
}
// The service's JSON form of an id is the kSize raw bytes, each equal to fill, base64-encoded
// under value. A reply carrying oid_json(n) should convert to filled_commit(n).
json oid_json(std::uint8_t fill) { return {{"value", base64(std::string(CommitId::kSize, static_cast<char>(fill)))}}; }
json change_id_json(std::uint8_t fill) {
  return {{"value", base64(std::string(ChangeId::kSize, static_cast<char>(fill)))}};
}

// The failure of an operation, if it failed.
template <class T>
Awaitable<std::optional<BackendError>> error_of(Backend::Op<T> op) {
  // Awaits the operation and keeps only its error, so operations with different success types fit
  // the single Call signature used by the case tables.
  auto result = co_await std::move(op);
  if (result) co_return std::nullopt;
  co_return std::move(result).error();
}

template <class T>
Result<T, BackendError> run(Backend::Op<T> op) {
  // Drives the operation to completion synchronously and returns the whole Result, value or error.
  return run_awaitable(std::move(op));
}

// The text the data layer shows for a backend failure.
std::string shown(BackendError e) { return display_text(DataError(std::move(e))); }

// A missing error becomes the text succeeded, so a case that unexpectedly succeeds fails the
// comparison with a readable value instead of dereferencing nothing.
std::string shown_or_ok(const std::optional<BackendError>& e) { return e ? shown(*e) : "succeeded"; }

class SpBackendTest : public sdk::test::VcsWritesTest {
 protected:
  // Makes a client for the named repository on the fake service. The default repo-1 is the
  // repository the kNoRepo answers name.
  std::shared_ptr<const sdk::VcsClient> vcs(std::string repo = "repo-1") {
    return std::make_shared<const sdk::VcsClient>(client(std::move(repo)));
  }
  // Each call wraps a new client from vcs() in a new SpBackend.
  std::shared_ptr<SpBackend> backend(std::string repo = "repo-1") {
    return std::make_shared<SpBackend>(vcs(std::move(repo)));
  }
};

// These hooks answer without the service. read_range and file_size succeed with an empty optional,
// there are no peers, remote updates or subscription, and call_limit is the client's configured
// unary_attempt.
TEST(SpBackendHooks, AnswerWithoutTheServiceAndDebugTextWrapsTheClient) {
  sdk::VornClientConfig config;
  config.vcs_url = "http://127.0.0.1:9";  // never dialled: the hooks make no call
  sdk::CallLimits limits;
  limits.unary_attempt = std::chrono::seconds(3);
  config.call_limits = limits;
  auto org = sdk::VornClient::create(std::move(config));
  ASSERT_TRUE(org.has_value());
  auto client = std::make_shared<const sdk::VcsClient>(org->vcs_client("repo-1"));
  SpBackend b(client);

  EXPECT_TRUE(b.caches_trees());
  EXPECT_EQ(b.call_limit(), std::chrono::seconds(3));  // the configured one
  EXPECT_EQ(b.peer_count(), 0u);
  EXPECT_FALSE(b.remote_updates().has_value());
  EXPECT_FALSE(b.subscribe().has_value());
  EXPECT_TRUE(b.take_changes().empty());
  auto range = run(b.read_range("a.txt", 0, 10));
  ASSERT_TRUE(range.has_value());
  // The outer Result holds a value but the inner optional is empty: success without data, not a
  // failure.
  EXPECT_FALSE(range->has_value());
  auto size = run(b.file_size("a.txt"));
  ASSERT_TRUE(size.has_value());
  EXPECT_FALSE(size->has_value());

  // The backend's debug text embeds the client's debug text verbatim. The second check pins the
  // prefix and prints the whole text if it fails.
  EXPECT_EQ(debug_text(b), "SpBackend { vcs: " + debug_text(*client) + " }");
  EXPECT_EQ(debug_text(b).rfind("SpBackend { vcs: VcsClient { ", 0), 0u) << debug_text(b);
}

// Every operation against a service without the repository: one call of
// the expected method, and the failure named as the data layer shows it.
TEST_F(SpBackendTest, EachFailureNamesItsOperationAndResource) {
  using Call = std::function<Awaitable<std::optional<BackendError>>(SpBackend&)>;
  // method is the only RPC the fake service may record for the case. shown is the data-layer text:
  // operation name, on, the resource, a colon, then the service status.
  struct Case {
    const char* method;
    Call call;
    std::string shown;
  };
  // Operations keyed by a commit name it by its hex digits, and those keyed by a change name it by
  // kChangeText.
  const std::string on_commit = kCommitHex + ": " + kNoRepo;
  const std::string on_change = std::string(kChangeText) + ": " + kNoRepo;
  // Several operations share one RPC. list_refs and list_bookmarks both send ListRefs, resolve_rev
  // and resolve_ref send ResolveRef, both create calls send CreateChange, and every file edit
  // sends ApplyOps. list_bookmarks names an empty resource, move_path names both paths, and
  // list_changes prefixes from=.
  const Case cases[] = {
      {"GetCommit", [](SpBackend& b) { return error_of(b.get_commit(kCommit)); }, "get_commit on " + on_commit},
      {"ListTree", [](SpBackend& b) { return error_of(b.list_tree(kCommit)); }, "list_tree on " + on_commit},
      {"GetBlob", [](SpBackend& b) { return error_of(b.get_blob(kCommit, 3, 4)); }, "get_blob on " + on_commit},
      {"ResolveRef", [](SpBackend& b) { return error_of(b.resolve_rev(sdk::Rev::Bookmark{"main"})); },
       "resolve_rev on bookmark main: " + kNoRepo},
      {"ListRefs", [](SpBackend& b) { return error_of(b.list_refs("refs/tags/")); },
       "list_refs on prefix=refs/tags/: " + kNoRepo},
      {"ListRefs", [](SpBackend& b) { return error_of(b.list_bookmarks()); }, "list_bookmarks on : " + kNoRepo},
      {"ListChanges", [](SpBackend& b) { return error_of(b.list_changes(kCommit, 5)); },
       "list_changes on from=" + on_commit},
      {"GetChange", [](SpBackend& b) { return error_of(b.get_change(kChange)); }, "get_change on " + on_change},
      {"ResolveRef", [](SpBackend& b) { return error_of(b.resolve_ref("refs/heads/main")); },
       "resolve_ref on refs/heads/main: " + kNoRepo},
      {"CreateChange", [](SpBackend& b) { return error_of(b.create_from_commit(kCommit)); },
       "create_from_commit on " + on_commit},
      {"CreateChange", [](SpBackend& b) { return error_of(b.create_from_rev(sdk::Rev::EmptyRoot{}, "m")); },
       "create_from_rev on the empty root: " + kNoRepo},
      {"ApplyOps", [](SpBackend& b) { return error_of(b.create_file(kChange, "a.txt", {1, 2}, std::nullopt)); },
       "create_file on a.txt: " + kNoRepo},
      {"ApplyOps", [](SpBackend& b) { return error_of(b.modify_file(kChange, "d/a.txt", {1})); },
       "modify_file on d/a.txt: " + kNoRepo},
      {"ApplyOps", [](SpBackend& b) { return error_of(b.delete_path(kChange, "gone")); },
       "delete_path on gone: " + kNoRepo},
      {"ApplyOps", [](SpBackend& b) { return error_of(b.move_path(kChange, "a.txt", "b.txt")); },
       "move_path on a.txt -> b.txt: " + kNoRepo},
      {"ApplyOps", [](SpBackend& b) { return error_of(b.set_symlink(kChange, "link", "a.txt")); },
       "set_symlink on link: " + kNoRepo},
      {"ApplyOps", [](SpBackend& b) { return error_of(b.set_mode(kChange, "run.sh", 100755)); },
       "set_mode on run.sh: " + kNoRepo},
      {"SnapshotChange", [](SpBackend& b) { return error_of(b.snapshot(kChange, std::nullopt)); },
       "snapshot on " + on_change},
      {"UpdateChangeMetadata", [](SpBackend& b) { return error_of(b.update_change_metadata(kChange, "m")); },
       "update_change_metadata on " + on_change},
      {"CreateBookmark", [](SpBackend& b) { return error_of(b.create_bookmark("feature", kCommit)); },
       "create_bookmark on feature: " + kNoRepo},
      {"MoveBookmark", [](SpBackend& b) { return error_of(b.move_bookmark("feature", kCommit, 3)); },
       "move_bookmark on feature: " + kNoRepo},
  };
  auto b = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Clears the recorded calls so that methods() holds only this case's calls.
    svc_->reset();
    std::optional<BackendError> error = run_awaitable(c.call(*b));
    ASSERT_TRUE(error.has_value());
    // The service status stays attached as the error's source, so its NotFound code survives the
    // wrapping into BackendError.
    ASSERT_NE(error->source.vcs(), nullptr);
    EXPECT_EQ(error->source.vcs()->status().code, Status::Code::NotFound);
    EXPECT_EQ(shown(*error), c.shown);
    // Exactly one recorded call means the NotFound answer led to no second RPC.
    EXPECT_EQ(methods(), std::vector<std::string>{c.method});
  }
}

// A path another writer removed: the service's NOT_FOUND naming it is told
// in path terms ("path not found: /org/repo/path") above the backend; a
// NOT_FOUND of something else (the repository) stays the service's.
TEST_F(SpBackendTest, AnEditOfAPathTheServiceNoLongerHoldsIsAPathRefusal) {
  // r1 is seeded on the fake service, unlike the default repo-1 used by backend() below.
  auto vcs = client("r1");
  // The seeded change holds only d/a.txt, so every edit of d/gone.txt targets a path the service
  // does not hold.
  const ChangeId change = seed_change(vcs, {{"d/a.txt", "a\n"}});
  auto b = std::make_shared<SpBackend>(std::make_shared<const sdk::VcsClient>(vcs));
  struct Case {
    const char* what;
    std::function<Awaitable<std::optional<BackendError>>(SpBackend&)> call;
  };
  const Case cases[] = {
      {"modify_file", [&](SpBackend& be) { return error_of(be.modify_file(change, "d/gone.txt", {1})); }},
      {"delete_path", [&](SpBackend& be) { return error_of(be.delete_path(change, "d/gone.txt")); }},
      {"set_mode", [&](SpBackend& be) { return error_of(be.set_mode(change, "d/gone.txt", 100755)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<BackendError> error = run_awaitable(c.call(*b));
    ASSERT_TRUE(error.has_value());
    // The backend marks this NotFound as a path refusal in the error context.
    // refused_in_path_terms then rewrites it into path terms, using the org and repo names passed
    // here.
    EXPECT_EQ(error->context.refusal, PathRefusal::kNotFound);
    EXPECT_EQ(display_text(refused_in_path_terms(LlError(DataError(*error)), "acme", "site")),
              "path not found: /acme/site/d/gone.txt");
  }
  auto other = backend();  // a repository the service does not hold
  // A NotFound that concerns the repository rather than the path sets no refusal, so the service's
  // error is left as it is.
  std::optional<BackendError> missing_repo = run_awaitable(error_of(other->modify_file(change, "d/a.txt", {1})));
  ASSERT_TRUE(missing_repo.has_value());
  EXPECT_EQ(missing_repo->context.refusal, PathRefusal::kNone);
}

TEST_F(SpBackendTest, BackendOpensNoSpanAroundTheClientsOwn) {
  auto b = backend();
  auto error = run_awaitable(error_of(b->get_commit(kCommit)));
  ASSERT_TRUE(error.has_value());
  // Only the client's own get_commit span appears, on the failure and on every event the client
  // logs, so SpBackend adds no span around the call.
  EXPECT_EQ(failure_spans(), std::vector<std::string>{"get_commit"});
  for (const auto& e : capture_->events_for(sdk::test::kVcsTargetName)) {
    EXPECT_EQ(e.spans, std::vector<std::string>{"get_commit"});
  }
}

TEST_F(SpBackendTest, MetadataFailuresAreTheClientsErrorUnchanged) {
  auto b = backend();
  // The status itself, displayed with nothing before it.
  auto set = run_awaitable(b->set_xattrs("a.txt", {sdk::XattrChange{"user.k", std::nullopt, 0}}));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(display_text(set.error()), kNoRepo);
  auto get = run_awaitable(b->get_xattrs("a.txt"));
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(display_text(get.error()), kNoRepo);
  auto clear = run_awaitable(b->clear_xattrs("a.txt"));
  ASSERT_FALSE(clear.has_value());
  EXPECT_EQ(display_text(clear.error()), kNoRepo);
  EXPECT_EQ(clear.error().status().code, Status::Code::NotFound);
  EXPECT_EQ(methods(), (std::vector<std::string>{"SetXattrs", "GetXattrs", "ClearXattrs"}));
}

// What reaches the service: messages only where the caller gave one, and a
// delete that is never recursive.
TEST_F(SpBackendTest, RequestsCarryOnlyWhatTheCallerGave) {
  using Call = std::function<Awaitable<std::optional<BackendError>>(SpBackend&)>;
  struct Case {
    const char* name;
    const char* method;
    Call call;
    std::function<void(const json&)> check;
  };
  // This checks that the field is absent, not merely empty. The empty-message snapshot case
  // expects an empty string to be sent as given.
  auto no_message = [](const json& r) { EXPECT_FALSE(r.contains("message")) << r.dump(); };
  auto message_is = [](std::string m) {
    // A missing field reads as <absent>, so an expected empty message is not satisfied by an
    // omitted one.
    return [m](const json& r) { EXPECT_EQ(r.value("message", "<absent>"), m) << r.dump(); };
  };
  const Case cases[] = {
      {"create_from_commit sends no message", "CreateChange",
       [](SpBackend& b) { return error_of(b.create_from_commit(kCommit)); },
       [&](const json& r) {
         no_message(r);
         // create_from_commit sends the commit as the only parent, as base64 of its raw bytes.
         EXPECT_EQ(r["parent_oids"], json::array({{{"value", base64(sdk::test::unhex(kCommitHex))}}}));
       }},
      {"create_from_rev with a message", "CreateChange",
       [](SpBackend& b) { return error_of(b.create_from_rev(sdk::Rev::EmptyRoot{}, "start")); }, message_is("start")},
      {"create_from_rev without one", "CreateChange",
       [](SpBackend& b) { return error_of(b.create_from_rev(sdk::Rev::EmptyRoot{}, std::nullopt)); }, no_message},
      {"snapshot with a message", "SnapshotChange",
       [](SpBackend& b) { return error_of(b.snapshot(kChange, "snap")); }, message_is("snap")},
      {"snapshot with an empty message keeps it", "SnapshotChange",
       [](SpBackend& b) { return error_of(b.snapshot(kChange, "")); }, message_is("")},
      {"snapshot without one", "SnapshotChange",
       [](SpBackend& b) { return error_of(b.snapshot(kChange, std::nullopt)); }, no_message},
      {"update_change_metadata with a message", "UpdateChangeMetadata",
       [](SpBackend& b) { return error_of(b.update_change_metadata(kChange, "meta")); }, message_is("meta")},
      {"update_change_metadata without one", "UpdateChangeMetadata",
       [](SpBackend& b) { return error_of(b.update_change_metadata(kChange, std::nullopt)); }, no_message},
      {"delete_path is not recursive", "ApplyOps", [](SpBackend& b) { return error_of(b.delete_path(kChange, "dir")); },
       [](const json& r) {
         ASSERT_EQ(r["ops"].size(), 1u) << r.dump();
         EXPECT_EQ(r["ops"][0]["delete_path"]["path"], "dir");
         // An absent recursive reads as false, so this passes whether the field is omitted or sent
         // as false.
         EXPECT_FALSE(r["ops"][0]["delete_path"].value("recursive", false)) << r.dump();
       }},
  };
  auto b = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    auto error = run_awaitable(c.call(*b));
    EXPECT_TRUE(error.has_value());
    // requests() gives the recorded request bodies of one method as JSON, and each case must have
    // sent exactly one.
    auto sent = requests(c.method);
    ASSERT_EQ(sent.size(), 1u);
    c.check(sent[0]);
  }
}

// The counter is the client's: a backend over another handle of the same
// client sends what this one stored.
TEST_F(SpBackendTest, SetLastOpIdReachesTheNextApplyOpsAndSnapshot) {
  // user's client is a copy of shared, and the test asserts that what setter stores is visible
  // through shared and is then sent by user, so the copies reach one counter.
  auto shared = std::make_shared<const sdk::VcsClient>(client());
  SpBackend setter(shared);
  SpBackend user(std::make_shared<const sdk::VcsClient>(*shared));
  struct Case {
    const char* method;
    std::uint64_t id;
    std::function<Awaitable<std::optional<BackendError>>()> call;
  };
  const Case cases[] = {
      {"ApplyOps", 7, [&] { return error_of(user.modify_file(kChange, "a.txt", {1})); }},
      {"SnapshotChange", 9, [&] { return error_of(user.snapshot(kChange, std::nullopt)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    svc_->reset();
    setter.set_last_op_id(c.id);
    // set_last_op_id writes through to the client's atomic counter, readable with load().
    EXPECT_EQ(shared->last_op_id().load(), c.id);
    auto error = run_awaitable(c.call());
    EXPECT_TRUE(error.has_value());
    auto sent = requests(c.method);
    ASSERT_EQ(sent.size(), 1u);
    // The 64-bit id travels as a decimal string in the JSON form of the request, for example 7 as
    // "7".
    EXPECT_EQ(sent[0]["expected_last_op_id"], std::to_string(c.id));
  }
}

TEST_F(SpBackendTest, TreeEntriesConvertByKindInTheServicesOrder) {
  // The entries cover each kind code, a missing kind, an unknown kind 9, a size above 32 bits
  // (12345678901), and entries without target_oid. Sizes are sent as strings.
  const json entries = json::array({
      {{"name", "unset"}, {"mode", 100644}, {"target_oid", oid_json(1)}, {"size_bytes", "5"}},
      {{"name", "file"}, {"mode", 100755}, {"kind", 1}, {"target_oid", oid_json(2)}, {"size_bytes", "12345678901"}},
      {{"name", "dir"}, {"mode", 40000}, {"kind", 2}, {"target_oid", oid_json(3)}},
      {{"name", "sub"}, {"mode", 160000}, {"kind", 3}, {"target_oid", oid_json(4)}},
      {{"name", "link"}, {"mode", 120000}, {"kind", 4}, {"target_oid", oid_json(5)}, {"size_bytes", "5"},
       {"symlink_target", "a.txt"}},
      {{"name", "odd"}, {"mode", 7}, {"kind", 9}, {"target_oid", oid_json(6)}},
      {{"name", "bare-dir"}, {"mode", 40000}, {"kind", 2}},
      {{"name", "bare-link"}, {"mode", 120000}, {"kind", 4}},
  });
  // plan() queues the reply the next ListTree call receives. It is a single page with no
  // next_page_token, so one call is expected.
  svc_->plan({{"method", "ListTree"}, {"response", {{"entries", entries}}}});
  auto items = run(backend()->list_tree(kCommit));
  ASSERT_TRUE(items.has_value()) << shown(items.error());

  using K = TreeItemKind;
  using Tree = TreeItemTarget::Tree;
  using Blob = TreeItemTarget::Blob;
  // A default CommitId is what entries without target_oid are expected to carry.
  const CommitId zero;
  // Conversion follows kind, not mode. Kind 2 gives a Tree target and Directory, and kind 4 gives
  // a Blob and Symlink. Anything else, including kind 3, kind 9 or no kind, gives a Blob and File.
  // An absent size becomes 0, the mode is copied unchanged, and the service's order is kept.
  const std::vector<TreeItem> expected = {
      {"unset", Blob{filled_commit(1)}, 5, 100644, K::File},
      {"file", Blob{filled_commit(2)}, 12345678901ull, 100755, K::File},
      {"dir", Tree{filled_commit(3)}, 0, 40000, K::Directory},
      {"sub", Blob{filled_commit(4)}, 0, 160000, K::File},
      {"link", Blob{filled_commit(5)}, 5, 120000, K::Symlink},
      {"odd", Blob{filled_commit(6)}, 0, 7, K::File},
      {"bare-dir", Tree{zero}, 0, 40000, K::Directory},
      {"bare-link", Blob{zero}, 0, 120000, K::Symlink},
  };
  ASSERT_EQ(items->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ((*items)[i], expected[i]) << debug_text((*items)[i]);
  }
  auto sent = requests("ListTree");
  ASSERT_EQ(sent.size(), 1u);
  // The tree id is sent as base64 of the 20 raw bytes behind kCommitHex.
  EXPECT_EQ(sent[0]["tree_oid"]["value"], base64(sdk::test::unhex(kCommitHex)));
}

// A listing whose second page fails returns the failure alone, and asks
// for nothing after it.
TEST_F(SpBackendTest, ListingFailingOnItsSecondPageReturnsOnlyTheError) {
  using Call = std::function<Awaitable<std::optional<BackendError>>(SpBackend&)>;
  struct Case {
    const char* method;
    json first_page;
    Call call;
    std::string shown;
  };
  // This text is the not-found status with message gone, which is what the code 5 reply planned
  // below is expected to display as.
  const std::string gone = R"(code: 'Some requested entity was not found', message: "gone")";
  const json a_change = {{"id", change_id_json(1)}, {"current_commit_oid", oid_json(1)}};
  const Case cases[] = {
      {"ListTree", {{"entries", json::array({{{"name", "a"}, {"kind", 1}}})}},
       [](SpBackend& b) { return error_of(b.list_tree(kCommit)); }, "list_tree on " + kCommitHex + ": " + gone},
      {"ListRefs", {{"refs", json::array({{{"ref_name", "refs/tags/v1"}}})}},
       [](SpBackend& b) { return error_of(b.list_refs("refs/")); }, "list_refs on prefix=refs/: " + gone},
      {"ListRefs", {{"refs", json::array({{{"ref_name", "refs/heads/main"}}})}},
       [](SpBackend& b) { return error_of(b.list_bookmarks()); }, "list_bookmarks on : " + gone},
      {"ListChanges", {{"changes", json::array({a_change})}},
       [](SpBackend& b) { return error_of(b.list_changes(kCommit, 10)); },
       "list_changes on from=" + kCommitHex + ": " + gone},
  };
  auto b = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    svc_->reset();
    // The first page advertises a next_page_token, so the collector asks again, and the planned
    // second reply is a code 5 failure.
    json page = c.first_page;
    page["next_page_token"] = base64("p2");
    svc_->plan({{"method", c.method}, {"response", page}});
    svc_->plan({{"method", c.method}, {"code", 5}, {"message", "gone"}});
    auto error = run_awaitable(c.call(*b));
    // Items already collected from the first page are dropped. Only the error comes back, prefixed
    // like a single-call failure with the operation and resource.
    EXPECT_EQ(shown_or_ok(error), c.shown);
    // Exactly two calls: collection stops at the first failed page.
    EXPECT_EQ(requests(c.method).size(), 2u);
  }
}

TEST_F(SpBackendTest, ListingsReturnEveryItemInOrder) {
  // Two pages: the first carries a next_page_token and the second has none, which ends the
  // listing.
  svc_->plan({{"method", "ListRefs"},
              {"response",
               {{"refs", json::array({{{"ref_name", "refs/heads/main"}, {"target_oid", oid_json(1)}},
                                      {{"ref_name", "refs/tags/v1"}}})},
                {"next_page_token", base64("p2")}}}});
  svc_->plan({{"method", "ListRefs"}, {"response", {{"refs", json::array({{{"ref_name", "refs/heads/dev"}}})}}}});
  auto b = backend();
  auto refs = run(b->list_refs("refs/"));
  ASSERT_TRUE(refs.has_value()) << shown(refs.error());
  // Refs come back as full names, in service order across both pages, with or without a
  // target_oid.
  EXPECT_EQ(*refs, (std::vector<std::string>{"refs/heads/main", "refs/tags/v1", "refs/heads/dev"}));
  auto sent = requests("ListRefs");
  ASSERT_EQ(sent.size(), 2u);
  // The caller's prefix is sent as given, and later pages are only counted.
  EXPECT_EQ(sent[0]["prefix"], "refs/");

  svc_->reset();
  svc_->plan(
      {{"method", "ListRefs"},
       {"response", {{"refs", json::array({{{"ref_name", "refs/heads/main"}}, {{"ref_name", "refs/heads/x/y"}}})}}}});
  auto bookmarks = run(b->list_bookmarks());
  ASSERT_TRUE(bookmarks.has_value()) << shown(bookmarks.error());
  // list_bookmarks strips refs/heads/ and keeps the rest, slashes included, so refs/heads/x/y
  // becomes x/y.
  EXPECT_EQ(*bookmarks, (std::vector<std::string>{"main", "x/y"}));
}

// Pages of one and two changes: the limit decides how many pages are asked for.
TEST_F(SpBackendTest, ListChangesStopsAskingAtTheLimit) {
  const json page1 = {{"changes", json::array({{{"id", change_id_json(1)}, {"current_commit_oid", oid_json(11)}}})},
                      {"next_page_token", base64("p2")}};
  const json page2 = {{"changes", json::array({{{"id", change_id_json(2)}, {"current_commit_oid", oid_json(12)}},
                                               {{"id", change_id_json(3)}, {"current_commit_oid", oid_json(13)}}})}};
  // Expected pairs are the change id text and commit text, in listing order across both pages.
  const std::pair<std::string, std::string> pairs[] = {
      {fmt::format("{}", filled_change(1)), fmt::format("{}", filled_commit(11))},
      {fmt::format("{}", filled_change(2)), fmt::format("{}", filled_commit(12))},
      {fmt::format("{}", filled_change(3)), fmt::format("{}", filled_commit(13))},
  };
  struct Case {
    std::uint64_t limit;
    std::size_t items;
    std::size_t calls;
  };
  // Each case is a limit, the items expected and the calls expected. Limit 0 makes no call, and
  // limit 1 is met by page 1. Limits 2 and 3 need page 2, with limit 2 taking only its first
  // change. Limit 50 ends when page 2 has no token, giving all 3.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 2}, {50, 3, 2}};
  auto b = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    svc_->reset();
    svc_->plan({{"method", "ListChanges"}, {"response", page1}});
    svc_->plan({{"method", "ListChanges"}, {"response", page2}});
    auto listed = run(b->list_changes(kCommit, c.limit));
    ASSERT_TRUE(listed.has_value()) << shown(listed.error());
    // The first c.items pairs, so limit 2 cuts page 2 after its first change.
    EXPECT_EQ(*listed, (std::vector<std::pair<std::string, std::string>>(pairs, pairs + c.items)));
    auto sent = requests("ListChanges");
    EXPECT_EQ(sent.size(), c.calls);
    // With limit 0 nothing is sent, so there is no request to inspect.
    if (!sent.empty()) {
      EXPECT_EQ(sent[0]["from_oid"]["value"], base64(sdk::test::unhex(kCommitHex)));
    }
  }
}

// Which commit a listed change is at, and the two reply checks.
TEST_F(SpBackendTest, ListChangesTakesEachChangesCommitOrFails) {
  struct Case {
    const char* name;
    json change;
    std::string outcome;  // the commit's hex digits, or the shown failure
  };
  const json id = change_id_json(1);
  // The commit oid embedded in current_commit wins over current_commit_oid, and an embedded commit
  // without an oid falls back to current_commit_oid. The id is checked before the commit, so a
  // change lacking both reports the missing id.
  const Case cases[] = {
      {"embedded commit oid wins over a different current_commit_oid",
       {{"id", id}, {"current_commit", {{"oid", oid_json(2)}}}, {"current_commit_oid", oid_json(3)}},
       fmt::format("{}", filled_commit(2))},
      {"only current_commit_oid",
       {{"id", id}, {"current_commit_oid", oid_json(3)}},
       fmt::format("{}", filled_commit(3))},
      {"embedded commit without oid falls back",
       {{"id", id}, {"current_commit", {{"message", "m"}}}, {"current_commit_oid", oid_json(3)}},
       fmt::format("{}", filled_commit(3))},
      {"no id and no commit reports the id",
       {{"last_op_id", "4"}},
       R"(list_changes on missing id: code: 'Internal error', message: "change missing id")"},
      {"no id but a commit",
       {{"current_commit_oid", oid_json(3)}},
       R"(list_changes on missing id: code: 'Internal error', message: "change missing id")"},
      {"an id but no commit",
       {{"id", id}},
       R"(list_changes on missing commit oid: code: 'Internal error', message: "change missing commit oid")"},
  };
  auto b = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    svc_->plan({{"method", "ListChanges"}, {"response", {{"changes", json::array({c.change})}}}});
    // Every reply here is a single one-change page, so a successful listing must hold exactly one
    // pair, and any other count shows as wrong count.
    auto listed = run(b->list_changes(CommitId(), 10));
    const std::string outcome = listed ? (listed->size() == 1 ? (*listed)[0].second : "wrong count")
                                       : shown(std::move(listed).error());
    EXPECT_EQ(outcome, c.outcome);
  }
}

// The created change's ids, and the order of the checks on them.
TEST_F(SpBackendTest, CreatedChangesAreCheckedInOrder) {
  struct Case {
    const char* name;
    json change;
    std::string outcome;  // debug text of the ChangeIds, or the shown failure
  };
  const json id = change_id_json(1);
  // A success is expected to show as the debug text of ChangeIds built from filled_change(1), the
  // chosen commit and the last op id.
  auto ids = [](std::uint8_t commit, std::uint64_t last_op) {
    return debug_text(ChangeIds{filled_change(1), filled_commit(commit), last_op});
  };
  // The commit is chosen as in listings. last_op_id arrives as a decimal string and is 0 when
  // absent. The id is checked first, and a missing commit has its own message.
  const Case cases[] = {
      {"complete", {{"id", id}, {"current_commit_oid", oid_json(2)}, {"last_op_id", "5"}}, ids(2, 5)},
      {"embedded commit oid wins",
       {{"id", id},
        {"current_commit", {{"oid", oid_json(3)}}},
        {"current_commit_oid", oid_json(2)},
        {"last_op_id", "1"}},
       ids(3, 1)},
      {"absent last_op_id is 0", {{"id", id}, {"current_commit", {{"oid", oid_json(3)}}}}, ids(3, 0)},
      {"no id and no commit reports the id", json::object(),
       R"(create_change on missing id: code: 'Internal error', message: "change has no id")"},
      {"an id but no commit",
       {{"id", id}, {"last_op_id", "5"}},
       R"(create_change on missing commit: code: 'Internal error', message: "missing field in server response")"},
  };
  auto b = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both creating operations answer through the same check.
    for (bool from_rev : {false, true}) {
      SCOPED_TRACE(from_rev ? "create_from_rev" : "create_from_commit");
      svc_->reset();
      svc_->plan({{"method", "CreateChange"}, {"response", {{"change", c.change}}}});
      auto created = from_rev ? run(b->create_from_rev(sdk::Rev::EmptyRoot{}, std::nullopt))
                              : run(b->create_from_commit(kCommit));
      EXPECT_EQ(created ? debug_text(*created) : shown(std::move(created).error()), c.outcome);
    }
  }
}

// Replies that lack the commit the operation returns.
TEST_F(SpBackendTest, RepliesWithoutTheirCommitFailAsInternal) {
  using Call = std::function<Awaitable<std::optional<BackendError>>(SpBackend&)>;
  struct Case {
    const char* method;
    json response;
    Call call;
    std::string shown;
  };
  // Each reply lacks the id its operation returns: GetCommit a tree_oid, SnapshotChange and
  // UpdateChangeMetadata a commit_oid. The check fails the call as Internal, with the operation
  // and resource before it.
  const Case cases[] = {
      {"GetCommit", {{"commit", {{"oid", oid_json(1)}, {"message", "m"}}}},
       [](SpBackend& b) { return error_of(b.get_commit(kCommit)); },
       "get_commit on " + kCommitHex + R"(: code: 'Internal error', message: "commit has no tree OID")"},
      {"SnapshotChange", {{"change_id", change_id_json(1)}, {"evolog_id", "3"}},
       [](SpBackend& b) { return error_of(b.snapshot(kChange, std::nullopt)); },
       "snapshot on " + kChangeText + R"(: code: 'Internal error', message: "snapshot returned no commit OID")"},
      {"UpdateChangeMetadata", {{"change_id", change_id_json(1)}, {"unchanged", true}},
       [](SpBackend& b) { return error_of(b.update_change_metadata(kChange, "m")); },
       "update_change_metadata on " + kChangeText + R"(: code: 'Internal error', message: "missing commit OID")"},
  };
  auto b = backend();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    svc_->reset();
    svc_->plan({{"method", c.method}, {"response", c.response}});
    auto error = run_awaitable(c.call(*b));
    EXPECT_EQ(shown_or_ok(error), c.shown);
    EXPECT_EQ(requests(c.method).size(), 1u) << "a reply check is not retried";
  }

  // With their commit, the same replies succeed.
  svc_->reset();
  // Minimal replies carrying just that field are enough to succeed.
  svc_->plan({{"method", "GetCommit"}, {"response", {{"commit", {{"tree_oid", oid_json(4)}}}}}});
  svc_->plan({{"method", "SnapshotChange"}, {"response", {{"commit_oid", oid_json(5)}}}});
  svc_->plan({{"method", "UpdateChangeMetadata"}, {"response", {{"commit_oid", oid_json(6)}, {"unchanged", true}}}});
  auto tree = run(b->get_commit(kCommit));
  ASSERT_TRUE(tree.has_value()) << shown(tree.error());
  // get_commit yields the commit's tree id (filled_commit(4) from tree_oid), not the commit's own
  // id.
  EXPECT_EQ(*tree, filled_commit(4));
  auto snap = run(b->snapshot(kChange, std::nullopt));
  ASSERT_TRUE(snap.has_value()) << shown(snap.error());
  EXPECT_EQ(*snap, filled_commit(5));
  auto meta = run(b->update_change_metadata(kChange, std::nullopt));
  ASSERT_TRUE(meta.has_value()) << shown(meta.error());
  // update_change_metadata returns the commit paired with the service's unchanged flag.
  EXPECT_EQ(*meta, std::pair(filled_commit(6), true));
}

// Create a change on the seeded commit, write a file, snapshot, and read it
// back through the tree.
TEST_F(SpBackendTest, WrittenFileReadsBackThroughTheTree) {
  // fixture() seeds repo-1 under the name acme/site with a.txt and returns its commit ids as hex,
  // and the one under @ is the base.
  json seeded = svc_->fixture({{"repo", "acme/site"}, {"id", "repo-1"}, {"files", {{"a.txt", "hello"}}}});
  const CommitId base = id_from_hex<CommitId>(seeded["commits"]["@"].get<std::string>());
  auto b = backend();

  auto created = run(b->create_from_commit(base));
  ASSERT_TRUE(created.has_value()) << shown(created.error());
  // The created change's last_op_id is stored before writing, because ApplyOps and SnapshotChange
  // send the counter as expected_last_op_id.
  b->set_last_op_id(created->last_op_id);
  const ChangeId change = created->change_id;

  auto written = run(b->create_file(change, "docs/b.txt", sdk::test::bytes_of("world"), std::nullopt));
  ASSERT_TRUE(written.has_value()) << shown(written.error());
  auto commit = run(b->snapshot(change, std::nullopt));
  ASSERT_TRUE(commit.has_value()) << shown(commit.error());
  // The snapshot yields a new commit, distinct from the seeded base.
  EXPECT_NE(*commit, base);

  auto root = run(b->get_commit(*commit));
  ASSERT_TRUE(root.has_value()) << shown(root.error());
  auto top = run(b->list_tree(*root));
  ASSERT_TRUE(top.has_value()) << shown(top.error());
  // The top level lists a.txt (5 bytes, from the seed) and then the new docs directory, in that
  // order.
  ASSERT_EQ(top->size(), 2u) << debug_text(*top);
  EXPECT_EQ((*top)[0].name, "a.txt");
  EXPECT_EQ((*top)[0].kind, TreeItemKind::File);
  EXPECT_EQ((*top)[0].size, 5u);
  EXPECT_EQ((*top)[0].mode, 100644u);
  EXPECT_EQ((*top)[1].name, "docs");
  EXPECT_EQ((*top)[1].kind, TreeItemKind::Directory);
  // The directory's target is a Tree, whose id is listed next to reach b.txt.
  const auto* docs = (*top)[1].target.get_if<TreeItemTarget::Tree>();
  ASSERT_NE(docs, nullptr);

  auto inner = run(b->list_tree(docs->id));
  ASSERT_TRUE(inner.has_value()) << shown(inner.error());
  ASSERT_EQ(inner->size(), 1u) << debug_text(*inner);
  EXPECT_EQ((*inner)[0].name, "b.txt");
  EXPECT_EQ((*inner)[0].size, 5u);
  const auto* blob = (*inner)[0].target.get_if<TreeItemTarget::Blob>();
  ASSERT_NE(blob, nullptr);

  // Length 0 is expected to return the whole blob. Offset 1 with length 3 returns bytes 1 to 3 of
  // world, which are orl.
  auto whole = run(b->get_blob(blob->id, 0, 0));
  ASSERT_TRUE(whole.has_value()) << shown(whole.error());
  EXPECT_EQ(*whole, sdk::test::bytes_of("world"));
  auto part = run(b->get_blob(blob->id, 1, 3));
  ASSERT_TRUE(part.has_value()) << shown(part.error());
  EXPECT_EQ(*part, sdk::test::bytes_of("orl"));

  // Resolving the change gives back its id with the snapshot commit. Listing from that commit with
  // limit 1 gives exactly that change.
  auto resolved = run(b->resolve_rev(sdk::Rev::Change{change}));
  ASSERT_TRUE(resolved.has_value()) << shown(resolved.error());
  EXPECT_EQ(*resolved, std::pair(change, *commit));
  auto listed = run(b->list_changes(*commit, 1));
  ASSERT_TRUE(listed.has_value()) << shown(listed.error());
  EXPECT_EQ(*listed, (std::vector<std::pair<std::string, std::string>>{
                         {fmt::format("{}", change), fmt::format("{}", *commit)}}));
}

}  // namespace
}  // namespace vorn::core
