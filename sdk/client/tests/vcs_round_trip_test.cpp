// A whole edit against the fake service's stateful model: a change made from
// a bookmark, every file operation, a snapshot, and the tree read back. The
// model refuses a stale `expected_last_op_id`, so the chain of counter values
// is checked by the edits succeeding at all; object ids are checked against
// git's own hashing of the same content.
#include "sdk/client/vcs_client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "sdk/client/tests/vcs_raw_calls.hpp"
#include "sdk/client/tests/vcs_writes_support.hpp"
#include "sdk/client/internal/vcs_call.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {
namespace {

using test::bytes_of;
using test::get_commit;
using test::hex;
using platform::rt::testing::run_awaitable;

// Runs a shell command and returns its standard output without the last
// line feed.
std::string run_command(const std::string& command) {
  // Reads the output in pieces of up to 255 characters and joins them. It strips every trailing
  // line feed, not just one. If `popen` fails, it returns an empty string.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Hashes content with the real git CLI as a reference. It uses a per-process temporary directory
// holding an initialised repository, so `mktree` has a git directory to work in. The destructor
// removes the directory and ignores any error.
class GitOracle {
 public:
  GitOracle() : dir_(std::filesystem::path(::testing::TempDir()) / ("vcs_round_trip_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    run_command("git init -q '" + dir_.string() + "/repo'");
  }
  ~GitOracle() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The blob id `git hash-object` gives `content`.
  std::string blob(const std::string& content) { return hash("git hash-object --stdin", content); }
  // The tree id `git mktree` gives entries in its input form: "<mode> <type> <id>\t<name>" lines.
  std::string tree(const std::string& listing) {
    // `--missing` lets `mktree` accept entries whose blobs were never written to the repository;
    // `blob()` only hashes, without `-w`.
    return hash("git --git-dir='" + dir_.string() + "/repo/.git' mktree --missing", listing);
  }

 private:
  // Writes the input to a file and redirects it into the command, overwriting the previous input
  // on each call.
  std::string hash(const std::string& command, const std::string& input) {
    const auto file = dir_ / "input";
    std::ofstream(file, std::ios::binary) << input;
    return run_command(command + " < '" + file.string() + "'");
  }
  std::filesystem::path dir_;
};

template <class Resp>
using Reply = Result<Resp, Status>;

boost::asio::awaitable<Reply<vcs::ListTreeResponse>> list_tree(VcsClient client, std::string oid) {
  std::function<vcs::ListTreeRequest()> make = [repo = client.repo_id(), oid] {
    vcs::ListTreeRequest r;
    r.set_repo_id(repo);
    r.mutable_tree_oid()->set_value(oid);
    r.set_flag(true);
    r.mutable_page();
    return r;
  };
  auto call = vcs_unary<vcs::ListTreeRequest, vcs::ListTreeResponse>(client, "ListTree", std::move(make));
  co_return co_await std::move(call);
}

// name -> "<mode> <id>" of one tree, as the service lists it.
std::map<std::string, std::string> read_tree(const VcsClient& vcs, const std::string& oid) {
  // Expects the whole tree on one page, with an empty next-page token. The mode goes through
  // `to_string`, so a directory shows as "40000", not git's "040000", and an ordinary file as
  // "100644".
  std::map<std::string, std::string> out;
  auto listed = run_awaitable(list_tree(vcs, oid));
  EXPECT_TRUE(listed.has_value());
  if (!listed) return out;
  EXPECT_TRUE(listed->next_page_token().empty());
  for (const auto& e : listed->entries()) out[e.name()] = std::to_string(e.mode()) + " " + hex(e.target_oid().value());
  return out;
}

class VcsRoundTrip : public test::VcsWritesTest {};

TEST_F(VcsRoundTrip, EditsOnAChangeFromABookmarkSnapshotToGitIdentifiers) {
  svc_->fixture({{"repo", "r1"}, {"files", {{"keep.txt", "keep\n"}, {"old.txt", "old\n"}, {"gone.txt", "bye\n"}}}});
  VcsClient vcs = client("r1");

  auto created = run_awaitable(vcs.create_from_rev(Rev::Bookmark{"main"}, "round trip"));
  ASSERT_TRUE(created.has_value()) << fmt::format("{}", created.error());
  ChangeId::Bytes id_bytes{};
  // The size is checked before the copy so that copying the reply's id bytes cannot overrun the
  // fixed-size array.
  ASSERT_EQ(created->id().value().size(), id_bytes.size());
  std::copy(created->id().value().begin(), created->id().value().end(), id_bytes.begin());
  const ChangeId change(id_bytes);
  vcs.last_op_id().store(created->last_op_id());  // what the backend hook does for a new change

  using Edit = std::function<VcsAwaitable<vcs::ApplyOpsResponse>()>;
  const std::pair<const char*, Edit> edits[] = {
      {"create dir/new.txt", [&] { return vcs.create_file(change, "dir/new.txt", bytes_of("fresh\n"), std::nullopt); }},
      {"create run.sh",
       [&] { return vcs.create_file(change, "run.sh", bytes_of("#!/bin/sh\necho hi\n"), std::nullopt); }},
      {"make run.sh executable", [&] { return vcs.set_mode(change, "run.sh", 100755); }},
      {"modify keep.txt", [&] { return vcs.modify_file(change, "keep.txt", bytes_of("kept, changed\n")); }},
      {"move old.txt", [&] { return vcs.move_path(change, "old.txt", "dir/moved.txt"); }},
      {"delete gone.txt", [&] { return vcs.delete_path(change, "gone.txt", false); }},
      {"link to keep.txt", [&] { return vcs.set_symlink(change, "link", "keep.txt"); }},
  };
  // Each edit must report the counter value it started from as `previous_last_op_id`, and the
  // client must then hold the reply's `last_op_id`. A broken link in this chain would make the
  // model refuse the next edit.
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    const std::uint64_t before = vcs.last_op_id().load();
    auto r = run_awaitable(edit());
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    EXPECT_EQ(r->previous_last_op_id(), before);
    EXPECT_EQ(vcs.last_op_id().load(), r->last_op_id());
  }
  const std::uint64_t last = vcs.last_op_id().load();
  // The snapshot sends the current counter as a JSON string but leaves the client's counter
  // unchanged.
  auto snap = run_awaitable(vcs.snapshot(change, std::nullopt));
  ASSERT_TRUE(snap.has_value()) << fmt::format("{}", snap.error());
  EXPECT_EQ(vcs.last_op_id().load(), last);
  EXPECT_EQ(requests("SnapshotChange").at(0)["expected_last_op_id"], std::to_string(last));

  auto commit = run_awaitable(get_commit(vcs, snap->commit_oid().value()));
  ASSERT_TRUE(commit.has_value());
  const std::string root_oid = commit->commit().tree_oid().value();

  GitOracle git;
  const std::string keep = git.blob("kept, changed\n");
  const std::string run = git.blob("#!/bin/sh\necho hi\n");
  const std::string link = git.blob("keep.txt");
  const std::string fresh = git.blob("fresh\n");
  const std::string moved = git.blob("old\n");
  // If git is absent, `run_command` returns an empty string, so this size check fails with the
  // message instead of comparing empty ids.
  ASSERT_EQ(keep.size(), 40u) << "git is needed as the oracle";
  // `git mktree` input lists entries in name order: "moved.txt" before "new.txt".
  const std::string dir = git.tree("100644 blob " + moved + "\tmoved.txt\n100644 blob " + fresh + "\tnew.txt\n");

  auto root = read_tree(vcs, root_oid);
  EXPECT_EQ(root, (std::map<std::string, std::string>{{"dir", "40000 " + dir},
                                                      {"keep.txt", "100644 " + keep},
                                                      {"link", "120000 " + link},
                                                      {"run.sh", "100755 " + run}}));
  // Git's input form needs "040000 tree" for the directory entry, while the service's listing
  // above shows the same mode as 40000.
  EXPECT_EQ(hex(root_oid), git.tree("040000 tree " + dir + "\tdir\n100644 blob " + keep + "\tkeep.txt\n120000 blob " +
                                    link + "\tlink\n100755 blob " + run + "\trun.sh\n"));
  // The whole edit sequence, snapshot included, leaves no failure span behind.
  EXPECT_TRUE(failure_spans().empty());
}

}  // namespace
}  // namespace vorn::sdk
