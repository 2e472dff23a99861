/*
 * Tests ignore-rule handling: the built-in rule text and its line splitter, where the global rule
 * file is found from HOME, the account record and an etc directory, and the compiling of global
 * rules. It also tests IgnoreTrackerMap, which keeps one tracker per repository and feeds it each
 * directory's .gitignore and .vornignore blobs. load_dir pulls those blobs through a
 * ReadIgnoreBlob callback; the FakeBlobs double serves and counts the reads and can make them
 * fail. Results are checked through is_ignored and through trace events kept by one process-wide
 * CaptureLayer. The cases cover precedence between global and nested directory rules, failed reads
 * and retries, UTF-8 rejection, and concurrent loads, lookups and clears.
 */
#include "vorn_core/vorn_data/ignore_tracker.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/debug/display.hpp"
#include "platform/rt/tests/run.hpp"
#include "platform/trace/capture_layer.hpp"
#include "platform/base/tests/scratch_dir.hpp"

namespace vorn::core {
namespace {

namespace fs = std::filesystem;
namespace trace = platform::trace;
namespace asio = boost::asio;
using platform::rt::testing::run_awaitable;

// Trace target whose events the helpers read; events under other targets are not seen.
constexpr std::string_view kTarget = "vorn_core::vorn_data";

// ------------------------------------------------------------------ helpers

std::shared_ptr<trace::CaptureLayer> capture() {
  // Installed once per process through the function-local static. Every test shares this layer,
  // and SetUp clears it.
  static auto layer = trace::install_test_capture();
  return layer;
}

// Returns the events under kTarget whose message matches exactly, in the order the layer holds
// them.
std::vector<trace::CapturedEvent> events_named(std::string_view message) {
  std::vector<trace::CapturedEvent> out;
  for (auto& e : capture()->events_for(kTarget)) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

// Returns a pointer into the event's own field list, or nullptr when no field has that name.
const trace::Value* field_of(const trace::CapturedEvent& e, std::string_view name) {
  for (const auto& f : e.fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// A missing field becomes "<missing>", so a failed comparison shows why. Only string, display and
// debug values count as text.
std::string text_of(const trace::Value* v) {
  if (v == nullptr) return "<missing>";
  if (auto s = std::get_if<std::string>(v)) return *s;
  if (auto d = std::get_if<trace::DisplayValue>(v)) return d->text;
  if (auto d = std::get_if<trace::DebugValue>(v)) return d->text;
  return "<not a text>";
}

using ::vorn::platform::testing::ScratchDir;

// Blobs of a fake repository, keyed by an id made from a small number; a
// blob can fail its next reads. Counts reads per blob.
class FakeBlobs {
 public:
  // Ids come from a pre-incremented counter, so the first blob gets make_id(1). Each call stores
  // new content under a new id, even when the text repeats.
  sdk::CommitId add(std::string content) {
    sdk::CommitId id = make_id(++next_);
    contents_[id] = std::move(content);
    return id;
  }
  // The next `times` reads of this id fail; a later call replaces the remaining count.
  void fail_next(const sdk::CommitId& id, int times) { failures_[id] = times; }
  int reads(const sdk::CommitId& id) const {
    auto it = reads_.find(id);
    return it == reads_.end() ? 0 : it->second;
  }
  int total_reads() const {
    int n = 0;
    for (const auto& [id, count] : reads_) n += count;
    return n;
  }

  // The lambda captures this, so FakeBlobs must outlive every load that uses the reader. The read
  // is counted before the suspension, so a failed read counts too. A pending failure is used up
  // before any content is served. An id that was never added throws from contents_.at.
  ReadIgnoreBlob reader() {
    return [this](sdk::CommitId id) -> asio::awaitable<Result<std::string, DataError>> {
      ++reads_[id];
      co_await asio::post(asio::use_awaitable);  // a real read suspends
      if (auto f = failures_.find(id); f != failures_.end() && f->second > 0) {
        --f->second;
        co_return Err(DataError(DataError::RepoNotFound{"acme", "site"}));
      }
      co_return contents_.at(id);
    };
  }

  // Puts the low 16 bits of n into the first two bytes, low byte first, and leaves the rest zero.
  // For example, 258 gives b[0]=2 and b[1]=1.
  static sdk::CommitId make_id(int n) {
    sdk::CommitId::Bytes b{};
    b[0] = static_cast<std::uint8_t>(n);
    b[1] = static_cast<std::uint8_t>(n >> 8);
    return sdk::CommitId(b);
  }

 private:
  int next_ = 0;
  std::map<sdk::CommitId, std::string> contents_;
  std::map<sdk::CommitId, int> failures_;
  std::map<sdk::CommitId, int> reads_;
};

// The rule files of one directory of a fake repository.
struct DirRules {
  // An empty dir is the repository root. An unset optional leaves that file out of the listing; an
  // empty string lists an empty blob.
  std::string dir;
  std::optional<std::string> gitignore;
  std::optional<std::string> vornignore;
};

// Stores the files in `blobs` and loads each directory into `map`.
void load_dirs(IgnoreTrackerMap& map, FakeBlobs& blobs, const std::vector<DirRules>& dirs) {
  // Every listing starts with a README entry whose id was never added, so reading it would throw;
  // the loader has to skip names that are not rule files. .gitignore is always listed before
  // .vornignore.
  for (const auto& d : dirs) {
    std::vector<IgnoreListingEntry> listing{{"README", FakeBlobs::make_id(999)}};
    if (d.gitignore) listing.push_back({".gitignore", blobs.add(*d.gitignore)});
    if (d.vornignore) listing.push_back({".vornignore", blobs.add(*d.vornignore)});
    run_awaitable(map.load_dir("acme", "site", d.dir, listing, blobs.reader()));
  }
}

class IgnoreTrackerTest : public ::testing::Test {
 protected:
  // Clears events left by earlier tests, since the layer is shared by the whole process.
  void SetUp() override {
    ASSERT_NE(capture(), nullptr);
    capture()->clear();
  }
};

// ---------------------------------------------------------- built-in rules

TEST_F(IgnoreTrackerTest, BuiltInTextHasItsExactShape) {
  // 37 rule lines compile to 36 ignores and 2 whitelists: the text's own "!.vornignore" plus the
  // guard the compiler adds. Escaped lines such as "\#*#" do not start with "#", so they count as
  // rules.
  const std::string_view t = kDefaultIgnoreRules;
  EXPECT_EQ(t.size(), 1148u);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 67);
  EXPECT_TRUE(t.ends_with("core\ncore.[0-9]*\n"));
  // The text ends with its last rule line and a single line feed, with no blank line after it.
  EXPECT_FALSE(t.ends_with("\n\n"));
  EXPECT_TRUE(t.starts_with("# Vorn ignore rules. Files matching these patterns are kept in local\n"));
  EXPECT_NE(t.find("\n\n# JetBrains \xE2\x80\x94 per-user workspace files only (project .idea/ is often committed)\n"),
            std::string_view::npos);
  EXPECT_NE(t.find("\n\n# Emacs auto-save, lock, backup\n\\#*#\n.\\#*\n"), std::string_view::npos);

  std::vector<std::string> rules;
  for_each_rule_line(t, [&](std::string_view line) {
    if (!line.empty() && !line.starts_with("#")) rules.emplace_back(line);
  });
  ASSERT_EQ(rules.size(), 37u);
  EXPECT_EQ(rules.front(), "!.vornignore");

  IgnoreMatcher m = compile_global_ignore(t);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->num_ignores(), 36u);
  EXPECT_EQ(m->num_whitelists(), 2u);  // the text's own and the guard
  EXPECT_TRUE(events_named("skipping malformed .vornignore rule").empty());
}

// A line feed ends a line, and a carriage return is dropped only just before one. A final line
// feed adds no empty line, so "" gives nothing and "\n" gives one empty line.
TEST_F(IgnoreTrackerTest, RuleLinesSplitAtLineFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r", {"a\r"}},  // only a carriage return before a line feed goes
      {"\n", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::debug::debug_text(c.text));
    std::vector<std::string> got;
    for_each_rule_line(c.text, [&](std::string_view l) { got.emplace_back(l); });
    EXPECT_EQ(got, c.lines);
  }
}

// ------------------------------------------------- configuration locations

TEST_F(IgnoreTrackerTest, CandidatesFollowHomeThenAccountThenEtc) {
  struct Case {
    std::string name;
    std::optional<std::string> home;
    std::optional<std::string> account;
    std::vector<std::string> expected;
  };
  const std::string etc = "/root-x/etc/vorn/config.toml";
  const std::vector<Case> cases = {
      {"HOME set", "/h", "/acct", {"/h/.config/vorn/config.toml", etc}},
      {"HOME empty", "", "/acct", {"/acct/.config/vorn/config.toml", etc}},
      {"HOME unset", std::nullopt, "/acct", {"/acct/.config/vorn/config.toml", etc}},
      {"HOME unset, account home empty", std::nullopt, "", {etc}},
      {"HOME empty, no account", "", std::nullopt, {etc}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigEnv env{c.home, c.account, "/root-x/etc"};
    std::vector<std::string> got;
    for (const auto& p : config_file_candidates(env)) got.push_back(p.string());
    EXPECT_EQ(got, c.expected);
  }
}

// The environment is shared by the whole process, so HOME is restored at the end; if it was unset
// before, it stays unset. The account home is compared only when getpwuid gives a directory.
TEST_F(IgnoreTrackerTest, FromProcessReadsHomeAndTheAccountRecord) {
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(ConfigEnv::from_process().home, "/some/home");
  ::unsetenv("HOME");
  const ConfigEnv env = ConfigEnv::from_process();
  EXPECT_EQ(env.home, std::nullopt);
  EXPECT_EQ(env.etc_dir, fs::path("/etc"));
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    EXPECT_EQ(env.account_home, std::string(pw->pw_dir));
  }

  if (restore) ::setenv("HOME", restore->c_str(), 1);
}

// --------------------------------------------------------- global rules

TEST_F(IgnoreTrackerTest, GlobalRulesComeFromTheFirstExistingConfiguration) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // below the scratch dir: "home/..." and "etc/..."
    bool home_set;
    std::uint64_t rule_count;
    bool from_disk;
    std::vector<std::pair<std::string, bool>> checks;  // path (file) -> ignored
  };
  const std::string home_cfg = "home/.config/vorn/config.toml";
  const std::string home_ign = "home/.config/vorn/.vornignore";
  const std::string etc_cfg = "etc/vorn/config.toml";
  const std::string etc_ign = "etc/vorn/.vornignore";
  // rule_count adds ignores, whitelists and the guard. The built-ins give 36+2=38, "*.log" gives
  // 1+1=2, an empty file gives only the guard, and "*.log" plus "!keep.log" gives 3. from_disk is
  // false whenever the built-ins are used instead: no configuration, or a .vornignore that is
  // missing, not UTF-8 or a directory.
  const std::vector<Case> cases = {
      {"no configuration anywhere", {}, true, 38, false, {{"a.swp", true}, {"a.log", false}}},
      {"first candidate without a .vornignore; the next one's is not read",
       {{home_cfg, ""}, {etc_cfg, ""}, {etc_ign, "*.log\n"}}, true, 38, false,
       {{"a.swp", true}, {"a.log", false}}},
      {"a .vornignore beside the home configuration", {{home_cfg, ""}, {home_ign, "*.log\n"}}, true, 2, true,
       {{"a.log", true}, {"a.swp", false}}},
      {"an empty .vornignore leaves only the guard", {{home_cfg, ""}, {home_ign, ""}}, true, 1, true,
       {{"a.swp", false}, {"core", false}}},
      {"a lone asterisk and .vornignore rule cannot ignore .vornignore",
       {{home_cfg, ""}, {home_ign, "*\n.vornignore\n"}}, true, 3, true,
       {{".vornignore", false}, {"sub/.vornignore", false}, {"a.txt", true}}},
      {"not UTF-8", {{home_cfg, ""}, {home_ign, "*.log\n\xff\xfe\n"}}, true, 38, false,
       {{"a.swp", true}, {"a.log", false}}},
      {"CRLF line ends", {{home_cfg, ""}, {home_ign, "*.log\r\n!keep.log\r\n"}}, true, 3, true,
       {{"a.log", true}, {"keep.log", false}}},
      {"HOME unset and no account: the /etc candidate", {{etc_cfg, ""}, {etc_ign, "*.tmp"}}, false, 2, true,
       {{"a.tmp", true}, {"a.swp", false}}},
      {"a configuration path that is a directory still counts", {{home_cfg + "/x", ""}, {home_ign, "*.log"}}, true,
       2, true, {{"a.log", true}}},
      {"a .vornignore that is a directory cannot be read", {{home_cfg, ""}, {home_ign + "/x", ""}}, true, 38, false,
       {{"a.swp", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One test runs every case, so events are cleared per case; each case also gets a fresh
    // scratch directory.
    capture()->clear();
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const auto& [rel, content] : c.files) dir.write(rel, content);
    // The account home is never set here, so clearing home_set leaves only the etc candidate.
    ConfigEnv env{c.home_set ? std::optional<std::string>((dir.path() / "home").string()) : std::nullopt,
                  std::nullopt, dir.path() / "etc"};

    GlobalIgnore g = load_global_ignore(env);
    ASSERT_NE(g.matcher, nullptr);
    EXPECT_EQ(g.from_disk, c.from_disk);
    auto info = events_named("compiled global vornignore matcher");
    // Each load emits exactly one Info event, with rule_count then from_disk as its only fields.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, trace::Level::Info);
    ASSERT_EQ(info[0].fields.size(), 2u);
    EXPECT_EQ(info[0].fields[0], trace::field("rule_count", c.rule_count));
    EXPECT_EQ(info[0].fields[1], trace::field("from_disk", c.from_disk));

    IgnoreTracker tracker(g.matcher);
    for (const auto& [path, ignored] : c.checks) {
      SCOPED_TRACE(path);
      EXPECT_EQ(tracker.is_ignored(path, false), ignored);
    }
  }
}

// A configuration link pointing nowhere does not count as existing, so the etc candidate wins. The
// returned path is the .vornignore beside that configuration even though no such file was written.
TEST_F(IgnoreTrackerTest, DanglingConfigurationLinkMovesOnToTheNextCandidate) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "home/.config/vorn");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "home/.config/vorn/config.toml");
  dir.write("home/.config/vorn/.vornignore", "*.home\n");
  dir.write("etc/vorn/config.toml", "");
  ConfigEnv env{(dir.path() / "home").string(), std::nullopt, dir.path() / "etc"};
  EXPECT_EQ(global_ignore_path(env), dir.path() / "etc/vorn/.vornignore");
}

TEST_F(IgnoreTrackerTest, MalformedGlobalRuleIsSkippedWithAWarning) {
  // The bad class "[oops" is dropped while both rules around it stay, so there are 2 ignores, and
  // one Warn event names the source, the raw line and the parse error.
  IgnoreMatcher m = compile_global_ignore("*.a\n[oops\n*.b\n");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->num_ignores(), 2u);
  IgnoreTracker t(m);
  EXPECT_TRUE(t.is_ignored("x.a", false));
  EXPECT_TRUE(t.is_ignored("x.b", false));

  auto warns = events_named("skipping malformed .vornignore rule");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, trace::Level::Warn);
  EXPECT_EQ(text_of(field_of(warns[0], "source")), "vornignore");
  EXPECT_EQ(text_of(field_of(warns[0], "line")), "[oops");
  EXPECT_EQ(text_of(field_of(warns[0], "err")), R"(unclosed character class in "[oops")");
}

// ------------------------------------------------------ deciding a path

TEST_F(IgnoreTrackerTest, DecisionsOverGlobalAndDirectoryRules) {
  struct Case {
    std::string name;
    std::optional<std::string> global;  // nullopt: the built-in rules
    std::vector<DirRules> dirs;
    std::string path;
    bool is_dir;
    bool ignored;
  };
  // Within one directory the .vornignore rules follow the .gitignore rules and win. A deeper
  // directory's matching rule beats a shallower one, and any directory rule beats the global
  // rules. A global whitelist with nothing to undo ignores nothing. The guard spares .vornignore
  // only from global rules, not from a directory's lone "*". With no final line feed, the two
  // files stay separate lines.
  const std::vector<Case> cases = {
      {"built-in: swap file anywhere", {}, {}, "a/b/notes.txt.swp", false, true},
      {"built-in: core", {}, {}, "core", false, true},
      {"built-in: core.123", {}, {}, "core.123", false, true},
      {"built-in: core.x", {}, {}, "core.x", false, false},
      {"built-in: inside .idea/shelf", {}, {}, ".idea/shelf/a.patch", false, true},
      {"built-in: parent directory named core", {}, {}, "src/core/main.c", false, true},
      {"built-in: a project .idea stays", {}, {}, ".idea/misc.xml", false, false},
      {"built-in: .vornignore itself", {}, {}, ".vornignore", false, false},
      {"gitignore ignores, vornignore whitelists: keep.log", {}, {{"", "*.log\n", "!keep.log\n"}}, "keep.log",
       false, false},
      {"gitignore ignores, vornignore whitelists: other.log", {}, {{"", "*.log\n", "!keep.log\n"}}, "other.log",
       false, true},
      {"subdirectory whitelist beats the global rule", {}, {{"sub", "!*.swp\n", {}}}, "sub/x.swp", false, false},
      {"the global rule still holds elsewhere", {}, {{"sub", "!*.swp\n", {}}}, "x.swp", false, true},
      {"nested negations: deepest directory decides",
       {},
       {{"", "*.o\n", {}}, {"a", "!*.o\n", {}}, {"a/b", "*.o\n", {}}},
       "a/b/c/x.o",
       false,
       true},
      {"nested negations: middle directory decides",
       {},
       {{"", "*.o\n", {}}, {"a", "!*.o\n", {}}, {"a/b", "*.o\n", {}}},
       "a/x.o",
       false,
       false},
      {"nested negations: root directory decides",
       {},
       {{"", "*.o\n", {}}, {"a", "!*.o\n", {}}, {"a/b", "*.o\n", {}}},
       "x.o",
       false,
       true},
      {"per-directory lone asterisk ignores its own .vornignore", {}, {{"d", "*\n", {}}}, "d/.vornignore", false,
       true},
      {"per-directory lone asterisk ignores its own .gitignore", {}, {{"d", "*\n", {}}}, "d/.gitignore", false,
       true},
      {"global lone asterisk spares .vornignore", "*\n", {}, "d/.vornignore", false, false},
      {"global lone asterisk ignores the rest", "*\n", {}, "d/.gitignore", false, true},
      {"global whitelist does not beat nothing", "!x\n", {}, "x", false, false},
      {"CRLF rule file", {}, {{"", "*.tmp\r\n!keep.tmp\r\n", {}}}, "keep.tmp", false, false},
      {"CRLF rule file, other", {}, {{"", "*.tmp\r\n!keep.tmp\r\n", {}}}, "a.tmp", false, true},
      {"no final line feed before .vornignore: last gitignore rule", {}, {{"", "*.a\n*.tmp", "*.b"}}, "x.tmp",
       false, true},
      {"no final line feed before .vornignore: first vornignore rule", {}, {{"", "*.a\n*.tmp", "*.b"}}, "x.b",
       false, true},
      {"directory rule needs a directory", {}, {{"", "out/\n", {}}}, "out", false, false},
      {"directory rule on a directory", {}, {{"", "out/\n", {}}}, "out", true, true},
      {"directory rule through the parent", {}, {{"", "out/\n", {}}}, "out/a/b.txt", false, true},
      {"rules below a directory do not reach above it", {}, {{"sub", "*.txt\n", {}}}, "a.txt", false, false},
      {"anchored rule of a subdirectory", {}, {{"sub", "/top\n", {}}}, "sub/top", false, true},
      {"anchored rule of a subdirectory, deeper", {}, {{"sub", "/top\n", {}}}, "sub/x/top", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh map per case; an unset global selects the built-in text.
    IgnoreTrackerMap map(compile_global_ignore(c.global ? std::string_view(*c.global) : kDefaultIgnoreRules));
    FakeBlobs blobs;
    // Makes the repository's tracker even when a case lists no directories; a repository with no
    // tracker ignores nothing.
    map.tracker("acme", "site");
    load_dirs(map, blobs, c.dirs);
    EXPECT_EQ(map.is_ignored("acme", "site", c.path, c.is_dir), c.ignored);
  }
}

// Deep paths ask only the directories that have rules; shallow ones walk
// every ancestor. Both must give the walk's answer, and a directory whose
// name merely starts like an ancestor's ("ab" beside "a") is not one.
TEST_F(IgnoreTrackerTest, DeepAndShallowPathsAskTheSameAncestors) {
  IgnoreTrackerMap map(compile_global_ignore(kDefaultIgnoreRules));
  FakeBlobs blobs;
  map.tracker("acme", "site");
  load_dirs(map, blobs,
            {{"", "*.log\n", {}}, {"a", "!keep.log\n", {}}, {"a/b", "*.txt\n", {}}, {"ab", "*.md\n", {}},
             {"a/b/c/d", "!x.txt\n", {}}, {"plain", {}, {}}});
  const std::string deep = "c/d/e/f/g/h";
  struct Case {
    std::string path;
    bool ignored;
  };
  // "abc" shares a leading "ab" but gets neither that directory's rule nor the one from "a".
  // "plain" lists no rule files, so the built-in .swp rule decides there.
  const Case cases[] = {
      {"a/b/" + deep + "/x.txt", false},  // a/b/c/d whitelists it
      {"a/b/" + deep + "/y.txt", true},   // a/b
      {"a/b/x.txt", true},
      {"a/x.txt", false},
      {"a/b/" + deep + "/keep.log", false},  // a whitelists it before the root's rule
      {"a/b/" + deep + "/y.log", true},      // the root
      {"ab/" + deep + "/x.md", true},
      {"a/" + deep + "/x.md", false},
      {"abc/" + deep + "/x.txt", false},
      {"plain/" + deep + "/x.swp", true},  // no directory decides: the global rule
      {"x.md", false},
      {"y.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(map.is_ignored("acme", "site", c.path, false), c.ignored);
  }
}

// Lookups in a repository with no tracker answer false. Making another repository's tracker does
// not create one for this repository.
TEST_F(IgnoreTrackerTest, RepositoryNeverListedIgnoresNothing) {
  IgnoreTrackerMap map(compile_global_ignore(kDefaultIgnoreRules));
  EXPECT_FALSE(map.is_ignored("acme", "site", "x.swp", false));
  map.tracker("acme", "other");
  EXPECT_FALSE(map.is_ignored("acme", "site", "x.swp", false));
  EXPECT_TRUE(map.is_ignored("acme", "other", "x.swp", false));
}

// Here load_dir alone creates the tracker, with no call to tracker(). With no global matcher the
// .swp built-ins do not apply.
TEST_F(IgnoreTrackerTest, WithoutAGlobalMatcherOnlyDirectoryRulesCount) {
  IgnoreTrackerMap map(nullptr);
  FakeBlobs blobs;
  load_dirs(map, blobs, {{"", "*.log\n", {}}});
  EXPECT_TRUE(map.is_ignored("acme", "site", "a.log", false));
  EXPECT_FALSE(map.is_ignored("acme", "site", "a.swp", false));
}

// ------------------------------------------------------ loading rules

TEST_F(IgnoreTrackerTest, LoadedRulesReportTheirSize) {
  IgnoreTrackerMap map(nullptr);
  FakeBlobs blobs;
  load_dirs(map, blobs, {{"a/b", "*.a", "*.b\n"}});
  auto loaded = events_named("loaded per-dir ignore rules");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].level, trace::Level::Debug);
  EXPECT_EQ(loaded[0].fields,
            (std::vector<trace::Field>{trace::field("dir_path", "a/b"), trace::field("bytes", std::uint64_t{8})}));
}

// Once a directory is loaded, later load_dir calls skip it, even with a different listing. clear
// drops both the rules and the loaded mark, so the next load reads the new blob.
TEST_F(IgnoreTrackerTest, DirectoryIsReadOnceUntilCleared) {
  IgnoreTrackerMap map(nullptr);
  FakeBlobs blobs;
  const sdk::CommitId first = blobs.add("*.one\n");
  const sdk::CommitId second = blobs.add("*.two\n");
  const std::vector<IgnoreListingEntry> before{{".gitignore", first}};
  const std::vector<IgnoreListingEntry> after{{".gitignore", second}};

  run_awaitable(map.load_dir("acme", "site", "", before, blobs.reader()));
  run_awaitable(map.load_dir("acme", "site", "", after, blobs.reader()));  // a changed listing is not read
  EXPECT_EQ(blobs.total_reads(), 1);
  EXPECT_TRUE(map.is_ignored("acme", "site", "x.one", false));
  EXPECT_FALSE(map.is_ignored("acme", "site", "x.two", false));

  map.clear("acme", "site");
  EXPECT_FALSE(map.is_ignored("acme", "site", "x.one", false));
  run_awaitable(map.load_dir("acme", "site", "", after, blobs.reader()));
  EXPECT_EQ(blobs.reads(second), 1);
  EXPECT_FALSE(map.is_ignored("acme", "site", "x.one", false));
  EXPECT_TRUE(map.is_ignored("acme", "site", "x.two", false));
}

// clear puts a new tracker in the map. A handle taken earlier keeps the old rules, and tracker()
// then returns a different instance.
TEST_F(IgnoreTrackerTest, ClearedTrackerHandleStaysUsable) {
  IgnoreTrackerMap map(nullptr);
  FakeBlobs blobs;
  load_dirs(map, blobs, {{"", "*.log\n", {}}});
  std::shared_ptr<IgnoreTracker> held = map.tracker("acme", "site");
  map.clear("acme", "site");
  EXPECT_TRUE(held->is_ignored("a.log", false));
  EXPECT_NE(map.tracker("acme", "site"), held);
}

// Regression: a failed ".gitignore" read dropped the whole directory's load,
// so the ".vornignore" read fine never applied and its files reached the
// service.
TEST_F(IgnoreTrackerTest, FailedReadKeepsTheOtherFileAndRetriesOnlyTheOneThatFailed) {
  // The .gitignore read fails once. That logs one Warn with err, name and dir_path, applies the
  // .vornignore at once, and leaves "sub" unloaded. The second load reads only the .gitignore (2
  // reads against 1) and settles the directory. The third load reads nothing, keeping the total at
  // 3.
  IgnoreTrackerMap map(nullptr);
  FakeBlobs blobs;
  const sdk::CommitId git = blobs.add("*.log");
  const sdk::CommitId vorn = blobs.add("*.tmp\n!keep.log\n");
  blobs.fail_next(git, 1);
  const std::vector<IgnoreListingEntry> listing{{".gitignore", git}, {".vornignore", vorn}};

  run_awaitable(map.load_dir("acme", "site", "sub", listing, blobs.reader()));
  auto warns = events_named("failed to read ignore blob");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, trace::Level::Warn);
  EXPECT_EQ(text_of(field_of(warns[0], "err")), "repo 'acme/site' not found");
  EXPECT_EQ(text_of(field_of(warns[0], "name")), ".gitignore");
  EXPECT_EQ(text_of(field_of(warns[0], "dir_path")), "sub");
  // The file that was read applies at once; the directory is not settled.
  EXPECT_FALSE(map.tracker("acme", "site")->is_loaded("sub"));
  EXPECT_FALSE(map.is_ignored("acme", "site", "sub/a.log", false));
  EXPECT_TRUE(map.is_ignored("acme", "site", "sub/a.tmp", false));

  run_awaitable(map.load_dir("acme", "site", "sub", listing, blobs.reader()));
  EXPECT_EQ(blobs.reads(git), 2);
  EXPECT_EQ(blobs.reads(vorn), 1) << "only the file that failed is read again";
  EXPECT_TRUE(map.tracker("acme", "site")->is_loaded("sub"));
  EXPECT_TRUE(map.is_ignored("acme", "site", "sub/a.log", false));
  EXPECT_TRUE(map.is_ignored("acme", "site", "sub/a.tmp", false));
  // Rebuilt in order: the ".vornignore" rules follow the ".gitignore" rules
  // (a line feed between them) and win where both match.
  EXPECT_FALSE(map.is_ignored("acme", "site", "sub/keep.log", false));

  run_awaitable(map.load_dir("acme", "site", "sub", listing, blobs.reader()));
  EXPECT_EQ(blobs.total_reads(), 3) << "a settled directory is not read again";
}

// A blob that is not UTF-8 is skipped for good: the directory still counts as settled, so the
// second load does not read it again. The error reports the length of the valid prefix, 2 for
// "ok". The other file still applies.
TEST_F(IgnoreTrackerTest, NonUtf8RuleFileIsSkippedForGood) {
  IgnoreTrackerMap map(nullptr);
  FakeBlobs blobs;
  const sdk::CommitId git = blobs.add("ok\xc3(\n");
  const sdk::CommitId vorn = blobs.add("*.tmp\n");
  const std::vector<IgnoreListingEntry> listing{{".gitignore", git}, {".vornignore", vorn}};

  run_awaitable(map.load_dir("acme", "site", "", listing, blobs.reader()));
  auto warns = events_named("non-utf8 ignore blob, skipping");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(text_of(field_of(warns[0], "err")), "invalid UTF-8 after 2 valid bytes");
  EXPECT_EQ(text_of(field_of(warns[0], "name")), ".gitignore");
  EXPECT_EQ(text_of(field_of(warns[0], "dir_path")), "");
  EXPECT_TRUE(map.is_ignored("acme", "site", "a.tmp", false));  // the other file still counts

  run_awaitable(map.load_dir("acme", "site", "", listing, blobs.reader()));
  EXPECT_EQ(blobs.reads(git), 1);
}

TEST_F(IgnoreTrackerTest, Utf8CheckRejectsMalformedSequences) {
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
  };
  // One bad sequence anywhere rejects the whole file, so the "*.x" line before it does not apply
  // and exactly one skip warning is logged.
  const std::vector<Case> cases = {
      {"ascii", "abc", true},
      {"two, three and four bytes", "\xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated", "a\xe2\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IgnoreTrackerMap map(nullptr);
    FakeBlobs blobs;
    load_dirs(map, blobs, {{"", "*.x\n" + c.bytes + "\n", {}}});
    EXPECT_EQ(map.is_ignored("acme", "site", "a.x", false), c.valid);
    EXPECT_EQ(events_named("non-utf8 ignore blob, skipping").size(), c.valid ? 0u : 1u);
    capture()->clear();
  }
}

TEST_F(IgnoreTrackerTest, OnlyTheFirstEntryOfEachNameCounts) {
  FakeBlobs blobs;
  const sdk::CommitId later = blobs.add("*.log\n");
  const sdk::CommitId vorn = blobs.add("*.tmp\n");
  // Only the first entry of each name counts, even when it has no blob, so the later duplicate is
  // never read. An entry without a blob leaves that file out with no read and no warning.
  const std::vector<IgnoreListingEntry> listing{
      {".gitignore", std::nullopt},  // a tree or a conflict
      {".gitignore", later},
      {".GITIGNORE", later},
      {".vornignore", vorn},
  };
  IgnoreFiles files = select_ignore_files(listing);
  EXPECT_EQ(files.gitignore, std::nullopt);
  EXPECT_EQ(files.vornignore, vorn);

  IgnoreTrackerMap map(nullptr);
  run_awaitable(map.load_dir("acme", "site", "", listing, blobs.reader()));
  EXPECT_EQ(blobs.reads(later), 0);
  EXPECT_FALSE(map.is_ignored("acme", "site", "a.log", false));
  EXPECT_TRUE(map.is_ignored("acme", "site", "a.tmp", false));
  EXPECT_TRUE(events_named("failed to read ignore blob").empty());
  EXPECT_TRUE(events_named("non-utf8 ignore blob, skipping").empty());
}

// Empty files and absent files both mark the directory loaded. Neither logs the "loaded" event,
// and the global rules still apply beneath them.
TEST_F(IgnoreTrackerTest, EmptyRuleFilesMarkTheDirectoryLoadedWithoutAMatcher) {
  IgnoreTrackerMap map(compile_global_ignore(kDefaultIgnoreRules));
  FakeBlobs blobs;
  load_dirs(map, blobs, {{"d", "", ""}, {"e", {}, {}}});
  auto t = map.tracker("acme", "site");
  EXPECT_TRUE(t->is_loaded("d"));
  EXPECT_TRUE(t->is_loaded("e"));
  EXPECT_TRUE(events_named("loaded per-dir ignore rules").empty());
  EXPECT_TRUE(map.is_ignored("acme", "site", "d/x.swp", false));  // the global rules still apply
}

// A malformed directory rule is dropped without the warning that malformed global rules get, and
// the valid rules after it still apply.
TEST_F(IgnoreTrackerTest, MalformedDirectoryRulesAreDroppedSilently) {
  IgnoreTrackerMap map(nullptr);
  FakeBlobs blobs;
  load_dirs(map, blobs, {{"", "[oops\n*.log\n", {}}});
  EXPECT_TRUE(map.is_ignored("acme", "site", "a.log", false));
  EXPECT_TRUE(events_named("skipping malformed .vornignore rule").empty());
}

// The reader hands out "*.first" then "*.second" in the order the reads start.
TEST_F(IgnoreTrackerTest, ConcurrentFirstLoadsKeepTheFirstMatcher) {
  IgnoreTrackerMap map(nullptr);
  // Each read returns the next text, so the two loads build different matchers.
  std::vector<std::string> texts{"*.first\n", "*.second\n"};
  int reads = 0;
  ReadIgnoreBlob reader = [&](sdk::CommitId) -> asio::awaitable<Result<std::string, DataError>> {
    std::string text = texts.at(static_cast<std::size_t>(reads++));
    co_await asio::post(asio::use_awaitable);
    co_return text;
  };
  const std::vector<IgnoreListingEntry> listing{{".gitignore", FakeBlobs::make_id(1)}};

  // One io_context runs both loads on this thread. Each read suspends on post, so both start
  // before either stores a matcher. run_for bounds how long the loads may take.
  asio::io_context io;
  auto a = asio::co_spawn(io, map.load_dir("acme", "site", "", listing, reader), asio::use_future);
  auto b = asio::co_spawn(io, map.load_dir("acme", "site", "", listing, reader), asio::use_future);
  io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Both loads read, but the matcher stored first is kept and the later one is discarded.
  EXPECT_EQ(reads, 2);  // both saw the directory unloaded
  EXPECT_TRUE(map.tracker("acme", "site")->is_loaded(""));
  EXPECT_TRUE(map.is_ignored("acme", "site", "x.first", false));
  EXPECT_FALSE(map.is_ignored("acme", "site", "x.second", false));
}

// 32 workers share 4 threads, 50 iterations each, with k = (seed*7+i) % 16; seed 8 at i=9 gives 65
// % 16 = 1, so d1. Seeds 0, 8, 16 and 24 clear at i = 9, 19, 29, 39 and 49. After every load a
// worker checks that d<k> never picks up the neighbour's ".k<k+1>" rule.
TEST_F(IgnoreTrackerTest, LoadsLookupsAndClearsRaceSafelyOnAPool) {
  // Directory d<k> ignores "*.k<k>"; its rule file's blob id is k.
  constexpr int kDirs = 16;
  std::map<sdk::CommitId, std::string> contents;
  for (int k = 0; k < kDirs; ++k) contents[FakeBlobs::make_id(k)] = "*.k" + std::to_string(k) + "\n";
  std::atomic<int> reads{0};
  ReadIgnoreBlob reader = [&contents, &reads](sdk::CommitId id) -> asio::awaitable<Result<std::string, DataError>> {
    reads.fetch_add(1, std::memory_order_relaxed);
    co_await asio::post(asio::use_awaitable);
    co_return contents.at(id);
  };

  IgnoreTrackerMap map(compile_global_ignore(kDefaultIgnoreRules));
  std::atomic<int> wrong{0};
  auto worker = [&](int seed) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      const int k = (seed * 7 + i) % kDirs;
      const std::string dir = "d" + std::to_string(k);
      const std::vector<IgnoreListingEntry> listing{{".gitignore", FakeBlobs::make_id(k)}};
      co_await map.load_dir("acme", "site", dir, listing, reader);
      // A rule of another directory never applies here, whatever state the
      // tracker is in; the global rules always do while a tracker exists.
      if (map.is_ignored("acme", "site", dir + "/x.k" + std::to_string((k + 1) % kDirs), false)) ++wrong;
      if (seed % 8 == 0 && i % 10 == 9) map.clear("acme", "site");
    }
  };

  asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  // Each future is ready when its worker's coroutine finishes on the pool.
  for (int seed = 0; seed < 32; ++seed) done.push_back(asio::co_spawn(pool, worker(seed), asio::use_future));
  for (auto& f : done) EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  pool.join();
  EXPECT_EQ(wrong.load(), 0);

  // Settled afterwards: every directory's own rule holds once loaded.
  map.clear("acme", "site");
  for (int k = 0; k < kDirs; ++k) {
    const std::vector<IgnoreListingEntry> listing{{".gitignore", FakeBlobs::make_id(k)}};
    run_awaitable(map.load_dir("acme", "site", "d" + std::to_string(k), listing, reader));
    EXPECT_TRUE(map.is_ignored("acme", "site", "d" + std::to_string(k) + "/x.k" + std::to_string(k), false));
  }
  // The final reloads alone read 16 blobs, and the pool phase read at least one more, so the total
  // is above kDirs.
  EXPECT_GT(reads.load(), kDirs);
}

}  // namespace
}  // namespace vorn::core
