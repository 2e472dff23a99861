/*
 * Turns gitignore rule lines into compiled rules and answers, for an absolute path below a fixed
 * root, whether the last matching rule ignores or whitelists it. `add_line` skips comments, trims
 * trailing spaces, strips "!", a trailing "/" and an anchoring leading "/", then compiles a
 * `Glob`; `build` copies the rules into an immutable `Matcher`. Queries split the path below the
 * root into components and check rules newest first. `matched` then walks the parent directories
 * deepest first, sharing a small memo of directory verdicts across callers.
 */
#include "platform/ignore/matcher.hpp"

#include "platform/base/keyed_hash.hpp"

namespace vorn::platform::ignore {

namespace {

// Drops trailing spaces unless the last of them is escaped by a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = line.size();
  std::size_t space_run = std::string_view::npos;  // start of the current run of spaces
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (space_run == std::string_view::npos) space_run = i;
    } else if (line[i] == '\\') {
      ++i;  // the escaped character, a space included, is kept
      // A backslash as the very last byte leaves the whole line untouched, so compiling it later
      // fails as a dangling escape.
      if (i >= line.size()) return line;
      space_run = std::string_view::npos;
    } else {
      space_run = std::string_view::npos;
    }
  }
  if (space_run != std::string_view::npos) keep = space_run;
  return line.substr(0, keep);
}

}  // namespace

std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::None: return "None";
    case Verdict::Ignore: return "Ignore";
    case Verdict::Whitelist: return "Whitelist";
  }
  return "None";
}

Result<void, RuleError> MatcherBuilder::add_line(std::string_view line) {
  // The "#" test looks at the raw line, so "\#x" is kept and its escape later compiles to a
  // literal "#".
  if (line.empty() || line.front() == '#') return {};
  std::string_view p = trim_trailing_spaces(line);
  if (p.empty()) return {};
  bool whitelist = false;
  if (p.front() == '!') {
    whitelist = true;
    p.remove_prefix(1);
  }
  bool dir_only = false;
  if (!p.empty() && p.back() == '/') {
    dir_only = true;
    p.remove_suffix(1);
  }
  // Any "/" left after removing a trailing one anchors the rule to the root: "a/foo" and "/foo"
  // are matched against the whole path, "foo" only against the last component.
  const bool pathname = p.find('/') != std::string_view::npos;
  if (pathname && p.front() == '/') p.remove_prefix(1);
  auto glob = Glob::compile(p, pathname);
  // The error carries the line as given, before trimming or stripping.
  if (!glob) return Err(RuleError(std::string(line), std::move(glob).error()));
  rules_.push_back(Matcher::Rule{std::move(*glob), whitelist, dir_only, pathname});
  return {};
}

Result<std::shared_ptr<const Matcher>, BuildError> MatcherBuilder::build() const {
  if (root_.empty() || root_.front() != '/' || root_.back() != '/') return Err(BuildError::InvalidRoot{root_});
  auto m = std::make_shared<Matcher>();
  m->root_ = root_;
  m->rules_ = rules_;
  // Each rule counts once, as a whitelist or as an ignore.
  for (const auto& r : rules_) ++(r.whitelist ? m->num_whitelists_ : m->num_ignores_);
  return std::shared_ptr<const Matcher>(std::move(m));
}

bool Matcher::split(std::string_view path, std::vector<std::string_view>& segments) const {
  if (!path.starts_with(root_)) return false;
  path.remove_prefix(root_.size());
  // The root itself yields no components and so no verdict. Example: root "/vorn/" and
  // "/vorn/src/a.log" give {"src", "a.log"}; the views point into the caller's string.
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return true;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

Verdict Matcher::check(std::span<const std::string_view> segments, bool is_dir) const {
  // Walking in reverse makes the last matching rule win. A directory-only rule is skipped for
  // non-directories, and unanchored rules see only the last component.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = *it;
    if (r.dir_only && !is_dir) continue;
    const bool hit = r.pathname ? r.glob.matches_path(segments) : r.glob.matches_name(segments.back());
    if (hit) return r.whitelist ? Verdict::Whitelist : Verdict::Ignore;
  }
  return Verdict::None;
}

Verdict Matcher::matched_path(std::string_view path, bool is_dir) const {
  std::vector<std::string_view> segments;
  if (!split(path, segments)) return Verdict::None;
  return check(segments, is_dir);
}

std::optional<Verdict> Matcher::recall(std::string_view dir) const {
  std::optional<Verdict> known;
  const auto take = [&](const DirVerdict& m) {
    // A slot counts only when its stored directory equals `dir` exactly, so two directories with
    // the same hash never take each other's verdict.
    if (m.dir == dir) known = m.verdict;
    return known.has_value();
  };
  memo_.recall(keyed_hash(dir), kMemoGen, take);
  return known;
}

void Matcher::remember(std::string_view dir, Verdict v) const {
  const auto fill = [&](DirVerdict& m) {
    m.dir.assign(dir);
    m.verdict = v;
  };
  memo_.remember(keyed_hash(dir), kMemoGen, fill);
}

Verdict Matcher::matched(std::string_view path, bool is_dir) const {
  // With no rules every path is None, so the split and the memo are skipped.
  if (rules_.empty()) return Verdict::None;
  std::vector<std::string_view> segments;
  if (!split(path, segments)) return Verdict::None;
  std::span<const std::string_view> view(segments);
  const Verdict own = check(view, is_dir);
  // A single component has no parent below the root left to consult.
  if (own != Verdict::None || view.size() == 1) return own;
  // The rest is the parent's own `matched` as a directory: its verdict, else
  // its parent's, and so on; a remembered directory ends the walk.
  const char* const below_root = path.data() + root_.size();
  // The segments are views into the same buffer as `path`, so `dir_of(n)` spans from just past the
  // root to the end of the nth component: "/vorn/a/x/y/b" gives `dir_of(2)` = "a/x".
  const auto dir_of = [&](std::size_t n) {
    const std::string_view last = view[n - 1];
    return std::string_view(below_root, static_cast<std::size_t>(last.data() + last.size() - below_root));
  };
  Verdict v = Verdict::None;
  for (std::size_t n = view.size() - 1; n > 0; --n) {
    // A memo hit stops the walk, because the remembered value is already that directory's complete
    // result, ancestors included.
    if (std::optional<Verdict> known = recall(dir_of(n))) {
      v = *known;
      break;
    }
    v = check(view.first(n), true);
    if (v != Verdict::None) break;
  }
  // Only the immediate parent is stored, with the verdict found for it through its ancestors, so a
  // sibling finds it at once and a path one level deeper hits it on its second step.
  remember(dir_of(view.size() - 1), v);
  return v;
}

void Matcher::debug_fmt(DebugWriter& w) const {
  w.debug_struct("Matcher")
      .field("root", root_)
      .field("ignores", num_ignores_)
      .field("whitelists", num_whitelists_)
      .finish();
}

}  // namespace vorn::platform::ignore
