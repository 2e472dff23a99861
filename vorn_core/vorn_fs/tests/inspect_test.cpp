// Path inspection against the fake service: existence, attributes with and
// without following a final link, listings, the canonical path, hard links.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "vorn_core/vorn_fs/tests/vorn_fs_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;

// Seeds acme/site with two files, a directory, an executable script, and four links: one to the
// directory, one to a file, one to a missing name, and one to itself.
class InspectTest : public FsFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start({{"a.txt", "alpha\n"},
           {"b.txt", "bee\n"},
           {"docs/x.md", "# x\n"},
           {"docs/y.md", "# why\n"},
           {"run.sh", {{"text", "#!/bin/sh\n"}, {"executable", true}}},
           {"l_docs", {{"symlink", "docs"}}},
           {"l_a", {{"symlink", "a.txt"}}},
           {"dangling", {{"symlink", "nowhere"}}},
           {"loop", {{"symlink", "loop"}}}}));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_awaitable(std::move(task));
  }
  // Gives "kind size octal-perm", for example "file 6 644". Any type that is neither File nor
  // Directory is shown as "link".
  std::string stat_outcome(const std::string& path, bool follow = true) {
    auto attr = follow ? run(fs_->stat(path)) : run(fs_->lstat(path));
    if (!attr) return "error: " + display_text(attr.error());
    const char* kind = attr->itype == InodeType::File        ? "file"
                       : attr->itype == InodeType::Directory ? "dir"
                                                             : "link";
    return std::string(kind) + " " + std::to_string(attr->size) + " " + fmt::format("{:o}", attr->perm);
  }
};

TEST_F(InspectTest, ExistsIsTrueOnlyForWhatResolves) {
  // exists answers false rather than failing for bad input, a dangling or looping link, and a name
  // under a file. A trailing slash after a file still counts as existing.
  const std::map<std::string, bool> cases = {
      {"/", true},
      {"/acme/site/a.txt", true},
      {"/acme/site/a.txt/", true},
      {"/acme/site/l_docs/x.md", true},
      {"/acme/site/l_a", true},
      {"/acme/site/missing", false},
      {"/acme/site/dangling", false},
      {"/acme/site/loop", false},
      {"/acme/site/a.txt/x", false},
      {"relative/path", false},
      {"", false},
      {"/..", false},
  };
  for (const auto& [path, exists] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(run(fs_->exists(path)), exists);
  }
}

TEST_F(InspectTest, StatFollowsAFinalLinkAndLstatDoesNot) {
  struct Case {
    std::string path;
    std::string stat;
    std::string lstat;
  };
  // lstat of a link gives the length of its target text as its size, with 777: "a.txt" is 5,
  // "nowhere" 7 and "loop" 4. run.sh holds 10 bytes and is executable, so it shows 755.
  const std::vector<Case> cases = {
      {"/", "dir 0 755", "dir 0 755"},
      {"/acme/site/a.txt", "file 6 644", "file 6 644"},
      {"/acme/site/a.txt/", "file 6 644", "file 6 644"},
      {"/acme/site/run.sh", "file 10 755", "file 10 755"},
      {"/acme/site/docs", "dir 0 755", "dir 0 755"},
      {"/acme/site/l_a", "file 6 644", "link 5 777"},
      {"/acme/site/l_docs/y.md", "file 6 644", "file 6 644"},
      // ".." applies to the text: the link is never looked at.
      {"/acme/site/l_a/../b.txt", "file 4 644", "file 4 644"},
      {"/acme/site/dangling", "error: path not found: /acme/site/nowhere", "link 7 777"},
      {"/acme/site/loop", "error: symlink loop resolving /acme/site/loop", "link 4 777"},
      {"relative/path", "error: invalid argument: path must be absolute, got 'relative/path'",
       "error: invalid argument: path must be absolute, got 'relative/path'"},
      {"", "error: invalid argument: path must be absolute, got ''",
       "error: invalid argument: path must be absolute, got ''"},
      {"/..", "error: invalid argument: cannot navigate above root directory",
       "error: invalid argument: cannot navigate above root directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(stat_outcome(c.path, true), c.stat);
    EXPECT_EQ(stat_outcome(c.path, false), c.lstat);
  }
}

TEST_F(InspectTest, ListingsGiveTheNamesAndKindsOfADirectory) {
  auto names = run(fs_->readdir_names("/acme/site/l_docs"));  // a link to a directory lists it
  ASSERT_TRUE(names.has_value()) << display_text(names.error());
  // A multiset ignores order but still counts a name given twice.
  EXPECT_EQ(std::multiset<std::string>(names->begin(), names->end()), (std::multiset<std::string>{"x.md", "y.md"}));

  auto typed = run(fs_->readdir("/acme/site/"));
  ASSERT_TRUE(typed.has_value()) << display_text(typed.error());
  std::map<std::string, InodeType> kinds;
  // emplace returns false for a name already seen, which flags a duplicate entry.
  for (const DirChild& c : *typed) EXPECT_TRUE(kinds.emplace(c.name, c.itype).second) << "twice: " << c.name;
  const std::map<std::string, InodeType> expected = {
      {"a.txt", InodeType::File},       {"b.txt", InodeType::File},       {"docs", InodeType::Directory},
      {"run.sh", InodeType::File},      {"l_docs", InodeType::Symlink},   {"l_a", InodeType::Symlink},
      {"dangling", InodeType::Symlink}, {"loop", InodeType::Symlink}};
  EXPECT_EQ(kinds, expected);

  // The order is the inode layer's, the same for both forms.
  auto plain = run(fs_->readdir_names("/acme/site"));
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), typed->size());
  for (std::size_t i = 0; i < plain->size(); ++i) EXPECT_EQ((*plain)[i], (*typed)[i].name);

  auto top = run(fs_->readdir("/"));
  ASSERT_TRUE(top.has_value());
  // The root holds only the seeded organisation.
  EXPECT_EQ(*top, (std::vector<DirChild>{{"acme", InodeType::Directory}}));
}

TEST_F(InspectTest, ListingSomethingElseFailsNamingTheCallersText) {
  struct Case {
    std::string path;
    std::string error;
  };
  // Errors repeat the caller's text with its slashes intact, except a dangling link, which names
  // the path its target resolves to.
  const std::vector<Case> cases = {
      {"/acme/site/a.txt", "path is not a directory: /acme/site/a.txt"},
      {"/acme/site/a.txt/", "path is not a directory: /acme/site/a.txt/"},
      {"/acme/site//l_a", "path is not a directory: /acme/site//l_a"},
      {"/acme/site/dangling", "path not found: /acme/site/nowhere"},
      {"/acme/site/missing", "path not found: /acme/site/missing"},
      {"acme", "invalid argument: path must be absolute, got 'acme'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto names = run(fs_->readdir_names(c.path));
    ASSERT_FALSE(names.has_value());
    EXPECT_EQ(display_text(names.error()), c.error);
    auto typed = run(fs_->readdir(c.path));
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(display_text(typed.error()), c.error);
  }
}

TEST_F(InspectTest, RealpathIsTheWalksResolvedText) {
  // ".." applies to the text before links are followed: "/acme/site/l_docs/../l_a" becomes
  // "/acme/site/l_a", which resolves to a.txt.
  const std::map<std::string, std::string> cases = {
      {"/", "/"},
      {"//acme///site/./docs/", "/acme/site/docs"},
      {"/acme/site/l_docs/../l_a", "/acme/site/a.txt"},
      {"/acme/site/l_docs/x.md", "/acme/site/docs/x.md"},
      {"/acme/site/missing/x", "error: path not found: /acme/site/missing/x"},
      {"/acme/site/loop/x", "error: symlink loop resolving /acme/site/loop/x"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    auto real = run(fs_->realpath(path));
    EXPECT_EQ(real ? *real : "error: " + display_text(real.error()), expected);
  }
}

TEST_F(InspectTest, HardLinksAreNotSupportedWhateverTheArguments) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"/acme/site/a.txt", "/acme/site/new"}, {"missing", ""}, {"", "/.."}}) {
    SCOPED_TRACE(from + " -> " + to);
    // link is not awaited: it refuses at once, before any argument is checked, so even "" and
    // "/.." get Unsupported.
    auto linked = fs_->link(from, to);
    ASSERT_FALSE(linked.has_value());
    ASSERT_NE(linked.error().get_if<FsError::Unsupported>(), nullptr);
    EXPECT_EQ(display_text(linked.error()), "'hard links' is not supported");
  }
}

// A file inspected keeps no pin; a directory listed stays in the pin map
// (one pin, however often it is listed), so listing it again finds its entry.
TEST_F(InspectTest, InspectionsLeaveNoPinOfAFileAndOneOfAListedDirectory) {
  ASSERT_TRUE(run(fs_->stat("/acme/site/a.txt")).has_value());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(fs_->readdir_names("/acme/site/docs")).has_value());
    ASSERT_TRUE(run(fs_->readdir("/acme/site/docs")).has_value());
  }
  // stat and the listings above have already run, so any pins they left would show in the counts
  // below.
  auto a = run(fs_->resolve("/acme/site/a.txt"));
  auto docs = run(fs_->resolve("/acme/site/docs"));
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(docs.has_value());
  // stat and resolve leave the file no pin of its own, so the count is the one held by `a`.
  EXPECT_EQ(refcount(a->pin.addr()), 1u);  // only the pin just taken
  EXPECT_FALSE(fs_->pins().contains(a->pin.addr()));
  EXPECT_TRUE(fs_->pins().contains(docs->pin.addr()));
  // Six listings added one map entry, not six.
  EXPECT_EQ(refcount(docs->pin.addr()), 2u);  // the map's and the one just taken
  EXPECT_FALSE(run(fs_->readdir("/acme/site/a.txt")).has_value());
  EXPECT_FALSE(fs_->pins().contains(a->pin.addr())) << "a failed listing keeps nothing";
}

// Texts of the inspections' outcomes, for comparing the two forms.
std::string shown(bool found) { return found ? "true" : "false"; }
template <class T, class F>
std::string shown_result(const Result<T, FsError>& r, F show) {
  return r ? show(*r) : "error: " + display_text(r.error());
}
std::string shown(const Result<InodeAttr, FsError>& r) {
  return shown_result(r, [](const InodeAttr& a) {
    // The type is shown as an integer so that both forms' outcomes compare as plain text.
    return fmt::format("{} {} {} {:o}", a.addr, static_cast<int>(a.itype), a.size, a.perm);
  });
}
std::string shown(const Result<std::vector<std::string>, FsError>& r) {
  return shown_result(r,
                      [](const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, "/")); });
}
std::string shown(const Result<std::vector<DirChild>, FsError>& r) {
  return shown_result(r, [](const std::vector<DirChild>& children) {
    std::string out;
    for (const DirChild& c : children) out += fmt::format("{}:{}/", c.name, static_cast<int>(c.itype));
    return out;
  });
}
std::string shown(const Result<std::string, FsError>& r) {
  return shown_result(r, [](const std::string& p) { return p; });
}

// Begun on the calling thread, an inspection is done there when every step
// is known without waiting, and otherwise goes on from where it stopped:
// what it gives, and what it counts, are what a call awaited from the start
// gives and counts. Warm, only a link (whose target is read) or an
// organisation's listing from the service makes it wait.
TEST_F(InspectTest, AnInspectionBegunHereIsDoneHereWhenWarmAndNeverDoesAStepTwice) {
  struct Case {
    std::string path;
    // True where even warm caches need a wait: reading a link's target, or the organisation's
    // listing from the service.
    bool may_wait = false;  // warm
  };
  const std::vector<Case> cases = {
      {"/"},
      {"/acme", true},
      {"/acme/site"},
      {"/acme/site/a.txt"},
      {"/acme/site/a.txt/"},
      {"/acme/site/docs/"},
      {"/acme/site/docs/x.md"},
      {"/acme/site/missing"},
      {"/acme/site/docs/missing/x"},
      {"/acme/site/a.txt/x"},
      {"/acme/site/l_docs/x.md", true},
      {"/acme/site/l_a", true},
      {"/acme/site/dangling", true},
      {"/acme/site/loop", true},
      {"/acme/site/docs/../b.txt"},
      {"/other"},
      {"relative"},
      {""},
      {"/.."},
  };
  VornData& data = *peer(fs_->ll()).vorn_data();
  // Each form: whether it was done at once, and its outcome as text.
  const auto begun = [&]<class T>(platform::rt::Begun<T> b) {
    const bool ready = std::holds_alternative<T>(b);
    return std::pair<bool, std::string>(ready, shown(run(platform::rt::finish(std::move(b)))));
  };
  const auto forms = [&](const std::string& p) {
    return std::vector<std::pair<bool, std::string>>{
        begun(fs_->exists_begin(p)),        begun(fs_->stat_begin(p)),    begun(fs_->lstat_begin(p)),
        begun(fs_->readdir_names_begin(p)), begun(fs_->readdir_begin(p)), begun(fs_->realpath_begin(p)),
    };
  };
  const auto awaited = [&](const std::string& p) {
    return std::vector<std::string>{shown(run(fs_->exists(p))),        shown(run(fs_->stat(p))),
                                    shown(run(fs_->lstat(p))),         shown(run(fs_->readdir_names(p))),
                                    shown(run(fs_->readdir(p))),       shown(run(fs_->realpath(p)))};
  };
  // The first pass warms the caches and compares outcomes only. The second pass also requires
  // immediate completion unless may_wait, and equal counter changes for both forms.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("pass {}: {}", pass, c.path));
      // Taken before the begun forms, so their outcomes are compared against an awaited run on the
      // same warm state.
      const std::vector<std::string> expected = awaited(c.path);  // the first pass warms the caches here
      const DataCounters before = data.counters();
      const auto got = forms(c.path);
      const DataCounters between = data.counters();
      (void)awaited(c.path);
      const DataCounters after = data.counters();
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].second, expected[i]) << "form " << i;
        if (pass == 1 && !c.may_wait) {
          EXPECT_TRUE(got[i].first) << "form " << i << " waited";
        }
      }
      if (pass == 1) {  // (cold, the prefetcher's reads come in between)
        // Equal hits and misses between the begun forms and the awaited forms show that resuming a
        // begun call repeats no step already done.
        EXPECT_EQ(between.tree_hits - before.tree_hits, after.tree_hits - between.tree_hits);
        EXPECT_EQ(between.tree_misses - before.tree_misses, after.tree_misses - between.tree_misses);
        EXPECT_EQ(between.blob_hits - before.blob_hits, after.blob_hits - between.blob_hits);
      }
    }
  }

  // Warm, a stat through a link reads the repository's listing for the link,
  // the link's target, then the listing of the directory it names, once each.
  const DataCounters before = data.counters();
  auto through = fs_->stat_begin("/acme/site/l_docs/x.md");
  // Holding no result means the call stopped and has steps left to await.
  EXPECT_FALSE((std::holds_alternative<Result<InodeAttr, FsError>>(through))) << "a link's target is read";
  Result<InodeAttr, FsError> x = run(platform::rt::finish(std::move(through)));
  ASSERT_TRUE(x.has_value()) << display_text(x.error());
  // x.md holds "# x\n", 4 bytes.
  EXPECT_EQ(x->size, 4u);
  const DataCounters after = data.counters();
  // Two tree hits (the site listing holding the link, and the docs listing) and one blob hit (the
  // link's target), with no misses.
  EXPECT_EQ(after.tree_hits - before.tree_hits, 2u);
  EXPECT_EQ(after.blob_hits - before.blob_hits, 1u);
  EXPECT_EQ(after.tree_misses, before.tree_misses);
}

}  // namespace
}  // namespace vorn::core::testing
