// Metadata of the inode layer: the reserved entries, the refusals, the
// status-to-errno table, and a round trip through the fake service.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include "sdk/client/vcs_write_types.hpp"
#include "vorn_core/vorn_ll/tests/ll_service_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;
using platform::rt::testing::run_in_call;
using Code = sdk::Status::Code;

// Records the path of every metadata call and fails each with
// `xattr_failure` when set; a write applies to `xattrs`, then fails with
// `lost_reply` when set (its answer lost).
class XattrBackend : public FakeBackend {
 public:
  // Records the path and the names, then applies the change to the fake's stored values unless
  // `xattr_failure` is set. The base call runs every time, even when this call then fails. With
  // `lost_reply` set, the values are changed and the caller still gets an error, which models a
  // write that landed but whose answer never arrived.
  MetaOp<std::vector<std::string>> set_xattrs(std::string path, std::vector<sdk::XattrChange> entries) override {
    paths.push_back(path);
    // Cleared on each call, so it holds only the names of the most recent write. One test checks
    // the empty case and another checks a single "Org".
    set_names.clear();
    for (const auto& e : entries) set_names.push_back(e.name);
    // A refused write changes nothing. An entry with a value stores it as text, and an entry
    // without a value removes the key.
    if (!xattr_failure) {
      for (const auto& e : entries) {
        if (e.value) xattrs[e.name] = std::string(e.value->begin(), e.value->end());
        else xattrs.erase(e.name);
      }
    }
    // Runs before the failure checks, so the base sees every call, including the ones that end up
    // failing.
    auto r = co_await FakeBackend::set_xattrs(std::move(path), std::move(entries));
    // A refusal wins over a lost reply when both are set.
    if (xattr_failure) co_return Err(*xattr_failure);
    if (lost_reply) co_return Err(*lost_reply);
    // The base's own error passes through unchanged.
    if (!r) co_return r;
    // A fixed one-element answer that the tests compare against, in place of whatever the base
    // returned.
    co_return std::vector<std::string>{"gone"};
  }
  // Only records the path; the stored values and `xattr_failure` are handled by the base.
  MetaOp<std::map<std::string, std::string>> get_xattrs(std::string path) override {
    paths.push_back(path);
    co_return co_await FakeBackend::get_xattrs(std::move(path));
  }
  // On a base error nothing is cleared. Otherwise the stored values are emptied first, and only
  // then does `lost_reply` report failure, so a lost clear has still taken effect.
  MetaOp<bool> clear_xattrs(std::string path) override {
    paths.push_back(path);
    auto r = co_await FakeBackend::clear_xattrs(std::move(path));
    if (!r) co_return r;
    xattrs.clear();
    if (lost_reply) co_return Err(*lost_reply);
    co_return r;
  }
  // The total of the three metadata calls. Tests compare it before and after an action to prove
  // that no request went out.
  int meta_calls() const { return count("get_xattrs") + count("set_xattrs") + count("clear_xattrs"); }

  // Paths in call order, relative to the repository; the repository root appears as "".
  std::vector<std::string> paths;
  std::vector<std::string> set_names;
  // When set, a write is applied and then reported failed with this error.
  std::optional<sdk::VcsError> lost_reply;
};

class MetadataTest : public LlFixture {
 protected:
  // Every test here starts on a read-write mount unless a subclass overrides this.
  void SetUp() override { build_with(AccessMode::ReadWrite); }

  // The backend must be registered under "web" before `create`, and the repository state must be
  // ensured before any metadata call. A repository without state fails with a DataError, as shown
  // further down.
  void build_with(AccessMode mode) {
    backend_ = std::make_shared<XattrBackend>();
    // Every revision resolves to change 1 and commit 1.
    backend_->revs = [](const sdk::Rev&) { return std::make_pair(cid(1), oid(1)); };
    repos_["web"] = backend_;
    VornFsConfig cfg = config({org_config("acme")});
    cfg.access_mode = mode;
    auto built = create(std::move(cfg));
    ASSERT_TRUE(built.has_value()) << display_text(built.error());
    ll_ = std::move(*built);
    auto ensured = run_awaitable(peer(ll_).vorn_data()->ensure_repo_state("acme", "web", sdk::Rev::EmptyRoot{}));
    ASSERT_TRUE(ensured.has_value()) << display_text(ensured.error());
    // Builds the inodes for web, web/docs and web/docs/a.txt, so `file_` reaches the service as
    // "docs/a.txt".
    root_ = add_dir(kAcmeIno, "web");
    dir_ = add_dir(root_, "docs");
    file_ = add_file(dir_, "a.txt");
  }

  // Each name becomes a set of the one-byte value "v" with a zero third field.
  static std::vector<sdk::XattrChange> entries(std::vector<std::string> names) {
    std::vector<sdk::XattrChange> out;
    for (auto& n : names) out.push_back(sdk::XattrChange{std::move(n), std::vector<std::uint8_t>{'v'}, 0});
    return out;
  }

  std::shared_ptr<XattrBackend> backend_;
  std::uint64_t root_ = 0, dir_ = 0, file_ = 0;
};

TEST(XattrErrno, EveryStatusCodeHasItsErrno) {
  // One row per status code. Codes without a specific mapping share the value 5.
  const std::vector<std::pair<Code, std::int32_t>> table = {
      {Code::Ok, 5},           {Code::Cancelled, 5},         {Code::Unknown, 5},           {Code::InvalidArgument, 22},
      {Code::DeadlineExceeded, 5}, {Code::NotFound, 93},     {Code::AlreadyExists, 17},    {Code::PermissionDenied, 1},
      {Code::ResourceExhausted, 5}, {Code::FailedPrecondition, 5}, {Code::Aborted, 5},     {Code::OutOfRange, 7},
      {Code::Unimplemented, 5},  {Code::Internal, 5},        {Code::Unavailable, 5},       {Code::DataLoss, 5},
      {Code::Unauthenticated, 1},
  };
  // The 17 rows line up with the 0..16 loop in ServiceRefusalsBecomeTheirErrno, so a code missing
  // here would go unchecked.
  ASSERT_EQ(table.size(), 17u);
  for (const auto& [code, errno_value] : table) {
    SCOPED_TRACE(sdk::code_name(code));
    EXPECT_EQ(xattr_errno(code), errno_value);
  }
}

TEST_F(MetadataTest, ReadsCarryTheReservedEntriesOfWhereTheInodeLies) {
  // The service's own "repo" entry is replaced by the reserved one, which takes its value from the
  // inode's repository.
  backend_->xattrs = {{"user.k", "v"}, {"repo", "from the service"}};
  auto file = run_awaitable(ll_->get_xattrs(file_));
  ASSERT_TRUE(file.has_value()) << display_text(file.error());
  EXPECT_EQ(*file, (XattrMap{{"user.k", "v"}, {"org", "acme"}, {"repo", "web"}}));
  EXPECT_EQ(backend_->paths, (std::vector<std::string>{"docs/a.txt"}));

  auto repo_root = run_awaitable(ll_->get_xattrs(root_));
  ASSERT_TRUE(repo_root.has_value());
  // The repository root reaches the service as the empty path.
  EXPECT_EQ(backend_->paths.back(), "");

  // The root inode and the organisation inode are answered locally: the root has no entries and
  // the organisation has only "org". The unchanged call count proves this.
  const int calls = backend_->meta_calls();
  auto root = run_awaitable(ll_->get_xattrs(kRootIno));
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->empty());
  auto org = run_awaitable(ll_->get_xattrs(kAcmeIno));
  ASSERT_TRUE(org.has_value());
  EXPECT_EQ(*org, (XattrMap{{"org", "acme"}}));
  EXPECT_EQ(backend_->meta_calls(), calls);
}

TEST_F(MetadataTest, ServiceRefusalsBecomeTheirErrno) {
  // Walks every code by casting its number. Each of the three operations must turn a refusal into
  // "posix errno N", where N is the value from `xattr_errno`.
  for (int c = 0; c <= 16; ++c) {
    const Code code = static_cast<Code>(c);
    // These two codes mean no answer arrived, which gives a different message. The next test
    // covers them.
    if (code == Code::DeadlineExceeded || code == Code::Unavailable) continue;  // no answer: below
    SCOPED_TRACE(sdk::code_name(code));
    backend_->xattr_failure = sdk::VcsError(sdk::Status(code, "refused"));
    const std::string want = fmt::format("posix errno {}", xattr_errno(code));
    auto got = run_awaitable(ll_->get_xattrs(file_));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(display_text(got.error()), want);
    auto cleared = run_awaitable(ll_->clear_xattrs(file_));
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(display_text(cleared.error()), want);
    auto set = run_awaitable(ll_->set_xattrs(file_, entries({"user.k"})));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(display_text(set.error()), want);
    // The error must be the Posix alternative carrying that number, not just text that reads like
    // one.
    const auto* posix = set.error().get_if<LlError::Posix>();
    ASSERT_NE(posix, nullptr);
    EXPECT_EQ(posix->code, xattr_errno(code));
  }
}

// A call the service did not answer is no refusal: it names the operation
// and the service's failure. A write fails before it is sent when the
// reading of the values it replaces goes unanswered.
TEST_F(MetadataTest, UnansweredCallsNameTheOperationAndTheService) {
  for (const Code code : {Code::DeadlineExceeded, Code::Unavailable}) {
    SCOPED_TRACE(sdk::code_name(code));
    // The backend fails every call with this message, so the reads done ahead of set and clear
    // fail as well.
    backend_->xattr_failure =
        sdk::VcsError(sdk::Status(code, "no answer from the VCS service to SetXattrs within 20s"));
    auto got = run_awaitable(ll_->get_xattrs(file_));
    ASSERT_FALSE(got.has_value());
    auto cleared = run_awaitable(ll_->clear_xattrs(file_));
    ASSERT_FALSE(cleared.has_value());
    auto set = run_awaitable(ll_->set_xattrs(file_, entries({"user.k"})));
    ASSERT_FALSE(set.has_value());
    const std::pair<const char*, std::string> texts[] = {{"get_xattrs", display_text(got.error())},
                                                         {"clear_xattrs", display_text(cleared.error())},
                                                         {"set_xattrs", display_text(set.error())}};
    for (const auto& [op, text] : texts) {
      // The message starts with the operation, then org/repo:path, then the service's text.
      EXPECT_TRUE(text.starts_with(fmt::format("{} on acme/web:docs/a.txt: ", op))) << text;
      EXPECT_NE(text.find("no answer from the VCS service to SetXattrs within 20s"), std::string::npos) << text;
      // No "unconfirmed" marker appears, since no write was sent.
      EXPECT_EQ(text.find(sdk::kUnconfirmed), std::string::npos) << text;
    }
    // Both writes stop at their preceding read, so neither set nor clear is counted.
    EXPECT_EQ(backend_->count("set_xattrs") + backend_->count("clear_xattrs"), 0);
  }
}

// A write whose answer is lost may have been applied: it says so, and the
// values it replaced are set back before anything else goes out.
TEST_F(MetadataTest, AWriteLeftUnansweredIsTakenBack) {
  const std::map<std::string, std::string> before{{"user.k", "old"}, {"user.m", "kept"}};
  // Each write's failure, if any.
  const std::function<std::optional<LlError>()> writes[] = {
      [&]() -> std::optional<LlError> {
        auto set = run_awaitable(ll_->set_xattrs(file_, entries({"user.k", "user.new"})));
        if (set) return std::nullopt;
        return set.error();
      },
      [&]() -> std::optional<LlError> {
        auto cleared = run_awaitable(ll_->clear_xattrs(file_));
        if (cleared) return std::nullopt;
        return cleared.error();
      },
  };
  // Covers four runs: each of the two no-answer codes against each of set and clear.
  for (const Code code : {Code::DeadlineExceeded, Code::Unavailable}) {
    for (const auto& write : writes) {
      SCOPED_TRACE(sdk::code_name(code));
      // Reset each run, because the previous run's take-back or lost write changed the stored
      // values.
      backend_->xattrs = before;
      backend_->lost_reply = sdk::VcsError(sdk::Status(code, "no answer from the VCS service to SetXattrs within 20s"));
      std::optional<LlError> failed = write();
      ASSERT_TRUE(failed.has_value());
      const std::string text = display_text(*failed);
      EXPECT_NE(text.find(fmt::format("{}, and it will be taken back", sdk::kUnconfirmed)), std::string::npos) << text;
      // The fake applied the write even though its answer was lost.
      EXPECT_NE(backend_->xattrs, before);
      // The lost write stays in the journal as one unsettled entry until it is settled.
      EXPECT_EQ(peer(ll_).journal().unsettled_count("acme", "web"), 1u);
      // Cleared so the take-back's own write gets an answer.
      backend_->lost_reply.reset();
      auto settled = run_awaitable(peer(ll_).journal().settle_with_own_handle("acme", "web"));
      ASSERT_TRUE(settled.has_value()) << display_text(settled.error());
      // Settling restored every replaced value and left nothing unsettled.
      EXPECT_EQ(backend_->xattrs, before);
      EXPECT_EQ(peer(ll_).journal().unsettled_count("acme", "web"), 0u);
    }
  }
}

// A take-back sets a key back only while it holds what the write made:
// another writer's value since stays, and the values the write replaced come
// back as the bytes they were, text or not.
TEST_F(MetadataTest, ATakeBackLeavesAKeyAnotherWriterChangedSince) {
  // Three bytes that are not valid UTF-8, one of them NUL, so the length must be given explicitly.
  const std::string raw("\xff\x00\xc3", 3);
  const std::map<std::string, std::string> before{{"user.k", "old"}, {"user.m", "kept"}, {"user.raw", raw}};
  struct Case {
    const char* name;
    std::function<bool()> write;  // whether it resolved
    std::map<std::string, std::string> after;
  };
  // Set: user.k was "v" and is then overwritten with "theirs", so it stays; user.new still holds
  // the "v" the write made, so it is removed. Clear: user.k is absent after the clear and is then
  // set to "theirs", so it stays; user.m and user.raw come back byte for byte.
  const Case cases[] = {
      {"set", [&] { return run_awaitable(ll_->set_xattrs(file_, entries({"user.k", "user.new"}))).has_value(); },
       {{"user.k", "theirs"}, {"user.m", "kept"}, {"user.raw", raw}}},
      {"clear", [&] { return run_awaitable(ll_->clear_xattrs(file_)).has_value(); },
       {{"user.k", "theirs"}, {"user.m", "kept"}, {"user.raw", raw}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->xattrs = before;
    backend_->lost_reply = sdk::VcsError(sdk::Status(Code::Unavailable, "connection dropped"));
    ASSERT_FALSE(c.write());
    backend_->lost_reply.reset();
    // Changes a key after the lost write and before settling, which stands for another writer.
    backend_->xattrs["user.k"] = "theirs";  // another writer, before the take-back
    auto settled = run_awaitable(peer(ll_).journal().settle_with_own_handle("acme", "web"));
    ASSERT_TRUE(settled.has_value()) << display_text(settled.error());
    EXPECT_EQ(backend_->xattrs, c.after);
  }
}

// A value the service holds that is not text fails the read, naming its key.
TEST_F(MetadataTest, AValueThatIsNotTextIsNamedByItsKey) {
  // The single byte 0xff is not text, so the whole read fails even though "user.ok" is readable.
  backend_->xattrs = {{"user.ok", "text"}, {"user.raw", std::string("\xff", 1)}};
  auto got = run_awaitable(ll_->get_xattrs(file_));
  ASSERT_FALSE(got.has_value());
  const std::string text = display_text(got.error());
  EXPECT_NE(text.find("get_xattrs on acme/web:docs/a.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("the value of key 'user.raw' is not text"), std::string::npos) << text;
}

// A call that waited its turn behind a write left unsettled gives up at
// once, sending nothing, with that write's failure: neither with what the
// last call to find the service silent said, nor after a try of its own. A
// call made later settles the change and goes on.
TEST_F(MetadataTest, ACallMadeBeforeAFailedSettlingGivesUpWithTheWritesFailure) {
  // Taken before the failed write and the failed settling. Passed to `run_in_call` as the call's
  // start time, it makes `create_file` count as made before them.
  const auto made = std::chrono::steady_clock::now();
  backend_->xattrs = {{"user.k", "old"}};
  backend_->lost_reply =
      sdk::VcsError(sdk::Status(Code::DeadlineExceeded, "no answer from the VCS service to SetXattrs within 20s"));
  auto set = run_awaitable(ll_->set_xattrs(file_, entries({"user.k"})));
  ASSERT_FALSE(set.has_value());
  backend_->lost_reply.reset();
  // Another call found the service silent since; the settling meets that.
  backend_->xattr_failure =
      sdk::VcsError(sdk::Status(Code::DeadlineExceeded, "the VCS service's GetBlob stream sent nothing for 20s"));
  auto settled = run_awaitable(peer(ll_).journal().settle_with_own_handle("acme", "web"));
  ASSERT_FALSE(settled.has_value());
  // A settling that fails leaves the entry unsettled.
  ASSERT_EQ(peer(ll_).journal().unsettled_count("acme", "web"), 1u);

  const int sent = backend_->meta_calls();
  // Gives up with the original write's message, not with the settling's "stream sent nothing". It
  // sends nothing and never reaches `create_file`.
  auto waited = run_in_call(ll_->create_file(dir_, "b.txt", 0644, {}), made);
  ASSERT_FALSE(waited.has_value());
  const std::string text = display_text(waited.error());
  EXPECT_NE(text.find("an earlier write to this change is not settled yet"), std::string::npos) << text;
  EXPECT_NE(text.find("no answer from the VCS service to SetXattrs within 20s"), std::string::npos) << text;
  EXPECT_EQ(text.find("stream sent nothing"), std::string::npos) << text;
  EXPECT_EQ(backend_->meta_calls(), sent);
  EXPECT_EQ(backend_->count("create_file"), 0);

  backend_->xattr_failure.reset();
  // Started after the failure with the refusal cleared, so this call settles the entry first and
  // then creates the file.
  auto later = run_in_call(ll_->create_file(dir_, "b.txt", 0644, {}), std::chrono::steady_clock::now());
  ASSERT_TRUE(later.has_value()) << display_text(later.error());
  EXPECT_EQ(peer(ll_).journal().unsettled_count("acme", "web"), 0u);
  // The take-back restored "old", which the lost set had replaced with "v".
  EXPECT_EQ(backend_->xattrs, (std::map<std::string, std::string>{{"user.k", "old"}}));
}

TEST_F(MetadataTest, ReservedKeysAreRefusedBeforeAnyRequest) {
  // "org" and "repo" are refused with errno 1 even when listed beside an ordinary key. On the root
  // inode the refusal comes first, before the root's own errno 45 for writes could apply.
  for (const char* name : {"org", "repo"}) {
    SCOPED_TRACE(name);
    auto set = run_awaitable(ll_->set_xattrs(file_, entries({"user.ok", name})));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(display_text(set.error()), "posix errno 1");
    // Not even the inode's place is looked at.
    auto on_root = run_awaitable(ll_->set_xattrs(kRootIno, entries({name})));
    ASSERT_FALSE(on_root.has_value());
    EXPECT_EQ(display_text(on_root.error()), "posix errno 1");
  }
  // No refusal here sent any request.
  EXPECT_EQ(backend_->meta_calls(), 0);
  // Case matters: "Org" is an ordinary key.
  auto set = run_awaitable(ll_->set_xattrs(file_, entries({"Org"})));
  ASSERT_TRUE(set.has_value()) << display_text(set.error());
  EXPECT_EQ(backend_->set_names, (std::vector<std::string>{"Org"}));
}

TEST_F(MetadataTest, WritesAndClearsOutsideARepositoryAreNotSupported) {
  // Writes and clears on the root and organisation inodes fail with errno 45, while reads of those
  // inodes succeed locally.
  for (std::uint64_t ino : {kRootIno, kAcmeIno}) {
    SCOPED_TRACE(ino);
    auto set = run_awaitable(ll_->set_xattrs(ino, entries({"user.k"})));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(display_text(set.error()), "posix errno 45");
    auto cleared = run_awaitable(ll_->clear_xattrs(ino));
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(display_text(cleared.error()), "posix errno 45");
  }
  EXPECT_EQ(backend_->meta_calls(), 0);
}

TEST_F(MetadataTest, AnEmptyWriteOnTheRepositoryRootIsStillSent) {
  // An empty change list still goes out. The two paths are the read of the values it replaces and
  // then the write itself.
  auto set = run_awaitable(ll_->set_xattrs(root_, {}));
  ASSERT_TRUE(set.has_value()) << display_text(set.error());
  EXPECT_EQ(*set, (std::vector<std::string>{"gone"}));
  // The values it replaces are read first.
  EXPECT_EQ(backend_->paths, (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(backend_->set_names.empty());
  auto cleared = run_awaitable(ll_->clear_xattrs(file_));
  ASSERT_TRUE(cleared.has_value());
  // The clear answers true on success.
  EXPECT_TRUE(*cleared);
}

TEST_F(MetadataTest, ARepositoryWithoutStateIsADataError) {
  // "other" has no backend and no ensured state. The message must start with the given prefix,
  // which the rfind at position 0 checks.
  const std::uint64_t other = add_file(add_dir(kAcmeIno, "other"), "f");
  auto got = run_awaitable(ll_->get_xattrs(other));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().holds<DataError>());
  EXPECT_EQ(display_text(got.error()).rfind("internal vorn bug: repo state not initialized (at ", 0), 0u)
      << display_text(got.error());
}

class ReadOnlyMetadataTest : public MetadataTest {
 protected:
  void SetUp() override { build_with(AccessMode::ReadOnly); }
};

// Metadata lives at the service only: a read-only mount refuses to change
// it, before any request, and still reads it.
TEST_F(ReadOnlyMetadataTest, AReadOnlyMountRefusesMetadataWritesWithoutARequest) {
  auto cleared = run_awaitable(ll_->clear_xattrs(file_));
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(display_text(cleared.error()), "mount is read-only");
  // Both an empty and a non-empty set are refused, so the read-only check comes before the
  // empty-list case that would otherwise still be sent.
  for (const auto& names : {std::vector<std::string>{"user.k"}, std::vector<std::string>{}}) {
    auto set = run_awaitable(ll_->set_xattrs(file_, entries(names)));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(display_text(set.error()), "mount is read-only");
  }
  EXPECT_EQ(backend_->count("clear_xattrs"), 0);
  EXPECT_EQ(backend_->count("set_xattrs"), 0);
  // Reads still work on a read-only mount.
  EXPECT_TRUE(run_awaitable(ll_->get_xattrs(file_)).has_value());
}

class MetadataServiceTest : public LlServiceFixture {};

TEST_F(MetadataServiceTest, WrittenMetadataReadsBackAndNotFoundIs93) {
  // Seeds acme/site on the fake service with one file that already carries "user.old". The layer
  // is built only after seeding.
  svc_->fixture({{"repo", "acme/site"}, {"id", "r-site"}, {"files", {{"a.txt", "one\n"}}},
                 {"xattrs", {{"a.txt", {{"user.old", "x"}}}}}});
  build_over_service();
  auto ensured = run_awaitable(ll_->repo_handle("acme", "site"));
  ASSERT_TRUE(ensured.has_value()) << display_text(ensured.error());
  const std::uint64_t file = add_file(add_dir(kAcmeIno, "site"), "a.txt");

  // A single write that adds "user.new" and removes "user.old", the latter through an entry with
  // no value.
  std::vector<sdk::XattrChange> changes;
  changes.push_back(sdk::XattrChange{"user.new", std::vector<std::uint8_t>{'y'}, 0});
  changes.push_back(sdk::XattrChange{"user.old", std::nullopt, 0});
  auto set = run_awaitable(ll_->set_xattrs(file, std::move(changes)));
  ASSERT_TRUE(set.has_value()) << display_text(set.error());
  // Here the answer lists "user.old", the key this change removed.
  EXPECT_EQ(*set, (std::vector<std::string>{"user.old"}));
  // The service receives the path relative to the repository root.
  EXPECT_EQ(requests("SetXattrs").back()["path"], "a.txt");

  auto got = run_awaitable(ll_->get_xattrs(file));
  ASSERT_TRUE(got.has_value()) << display_text(got.error());
  EXPECT_EQ(*got, (XattrMap{{"user.new", "y"}, {"org", "acme"}, {"repo", "site"}}));

  // A status 5 on the next GetXattrs surfaces as errno 93, the value the table gives NotFound.
  svc_->plan({{"method", "GetXattrs"}, {"code", 5}, {"message", "no such path"}});
  auto missing = run_awaitable(ll_->get_xattrs(file));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(display_text(missing.error()), "posix errno 93");
}

}  // namespace
}  // namespace vorn::core::testing
