// A gitignore-style matcher: rule lines in gitignore syntax compiled against
// a root directory, asked whether a path below that root is ignored,
// whitelisted (a "!" rule) or neither. Within one check the last matching rule
// decides; `matched` also checks each parent directory of the path up to the
// root and returns the first verdict found. Matching is case-sensitive.
//
// `MatcherBuilder` collects rules (not thread-safe; a short-lived local);
// `build` yields an immutable `Matcher` behind a shared handle, safe to ask
// from any number of threads at once. A matcher remembers the verdicts of a
// few recently asked parent directories (they never change, as its rules
// never do), so that paths made one level deeper at a time cost the same at
// every depth.
//
// Example:
//   MatcherBuilder b("/vorn/");
//   (void)b.add_line("*.log");
//   (void)b.add_line("!keep.log");
//   VORN_TRY(auto m, b.build());
//   m->matched("/vorn/src/a.log", false);   // Verdict::Ignore
//   m->matched("/vorn/keep.log", false);    // Verdict::Whitelist
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/concurrent/slot_memo.hpp"
#include "platform/ignore/glob.hpp"
#include "platform/ignore/rule_error.hpp"

namespace vorn::platform::ignore {

enum class Verdict : std::uint8_t { None, Ignore, Whitelist };

// "None", "Ignore" or "Whitelist".
std::string_view verdict_name(Verdict v);

class Matcher {
 public:
  // The verdict for `path` (absolute, below the root) with `is_dir` telling
  // whether it is a directory; when the path itself gets no verdict, each
  // parent directory below the root is checked as a directory, deepest
  // first. A path outside the root, or the root itself, gets None.
  Verdict matched(std::string_view path, bool is_dir) const;
  // The verdict for `path` alone, without looking at its parents.
  Verdict matched_path(std::string_view path, bool is_dir) const;

  const std::string& root() const { return root_; }
  std::size_t num_ignores() const { return num_ignores_; }
  std::size_t num_whitelists() const { return num_whitelists_; }

  // `Matcher { root: "/vorn/", ignores: 2, whitelists: 1 }`.
  void debug_fmt(DebugWriter& w) const;

 private:
  friend class MatcherBuilder;
  struct Rule {
    Glob glob;
    bool whitelist;
    bool dir_only;
    bool pathname;  // anchored to the root: matched against the whole path
  };

  // `segments` are the path's components below the root, at least one.
  Verdict check(std::span<const std::string_view> segments, bool is_dir) const;
  // Splits the part of `path` below the root; false when it is not below it.
  bool split(std::string_view path, std::vector<std::string_view>& segments) const;

  // The remembered `matched(dir, true)` of a directory (below the root, no
  // trailing "/").
  std::optional<Verdict> recall(std::string_view dir) const;
  void remember(std::string_view dir, Verdict v) const;

  std::string root_;
  std::vector<Rule> rules_;
  std::size_t num_ignores_ = 0;
  std::size_t num_whitelists_ = 0;

  struct DirVerdict {
    std::string dir;
    Verdict verdict = Verdict::None;
  };
  static constexpr std::size_t kMemoSlots = 8;
  // The rules never change, so a remembered verdict never goes stale: one
  // generation for the matcher's life.
  static constexpr std::uint64_t kMemoGen = 1;
  mutable concurrent::SlotMemo<DirVerdict, kMemoSlots> memo_;
};

class MatcherBuilder {
 public:
  // `root`: an absolute directory path ending in "/" ("/vorn/",
  // "/vorn/src/"); checked by `build`.
  explicit MatcherBuilder(std::string root) : root_(std::move(root)) {}

  // Adds one rule line (without its line feed). Blank lines, lines of spaces
  // and lines starting with "#" add no rule and succeed. Unescaped trailing
  // spaces are dropped. A malformed line adds nothing and fails with the
  // matching RuleError; the builder stays usable for the following lines.
  [[nodiscard]] Result<void, RuleError> add_line(std::string_view line);

  // Errors: InvalidRoot when the root does not start and end with "/".
  [[nodiscard]] Result<std::shared_ptr<const Matcher>, BuildError> build() const;

 private:
  std::string root_;
  std::vector<Matcher::Rule> rules_;
};

}  // namespace vorn::platform::ignore
