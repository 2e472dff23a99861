/*
 * Loads and evaluates ignore rules at two levels. The global level is a .vornignore beside the
 * first existing config file, or the built-in defaults when none is readable. The per-directory
 * level is each directory's .gitignore and .vornignore blobs. IgnoreTrackerMap keeps one
 * IgnoreTracker per org/repo, and every tracker shares the global matcher. load_dir reads a
 * directory's blobs through a reader the caller supplies, then stores a DirRules holding the
 * texts, a compiled matcher and a bitmask of files that failed to read. is_ignored asks
 * directories from the deepest ancestor up to the root; the first verdict wins, and the global
 * matcher is asked last.
 */
#include "vorn_core/vorn_data/ignore_tracker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <array>

#include "platform/base/utf8.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"

namespace vorn::core {

namespace trace = platform::trace;
using platform::ignore::MatcherBuilder;
using platform::ignore::Verdict;

namespace {

constexpr std::string_view kTarget = "vorn_core::vorn_data";

// Where a text stops being UTF-8.
struct Utf8Error {
  // The number of leading bytes that were valid UTF-8.
  std::size_t valid_up_to;
  // "invalid UTF-8 after N valid bytes".
  void display(std::string& out, bool /*alternate*/) const {
    out += "invalid UTF-8 after " + std::to_string(valid_up_to) + " valid bytes";
  }
};

// nullopt means the whole text is valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view s) {
  if (auto at = utf8_error_offset(s)) return Utf8Error{*at};
  return std::nullopt;
}

// The file's bytes; nullopt when it cannot be opened or read, or is a
// directory (which would otherwise read as empty).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of any child process.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  // If fstat fails, `out` stays nullopt just as it does for a directory.
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
    std::string text;
    char buf[16384];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (n < 0 && errno == EINTR) continue;
      // Any other read error returns nullopt and drops the partial text.
      if (n < 0) break;
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

// Compiled when no readable, valid UTF-8 global file exists.
const std::string_view kDefaultIgnoreRules =
    R"rules(# Vorn ignore rules. Files matching these patterns are kept in local
# ephemeral storage: no blob upload, no tree mutation, no ref update.
# Edit this file to customize. Regenerate defaults with:
#   vorn dump-default-vornignore > ~/.config/vorn/.vornignore

# .vornignore files are configuration, never themselves ignored.
!.vornignore

# Vim swap, backup, undo
*.swp
*.swo
*.swn
*~
.*.sw[a-p]

# Emacs auto-save, lock, backup
\#*#
.\#*
*.elc
.emacs.desktop
.emacs.desktop.lock

# JetBrains — per-user workspace files only (project .idea/ is often committed)
*.iws
.idea/workspace.xml
.idea/tasks.xml
.idea/shelf/
.idea/httpRequests/

# VS Code — crash reports and ephemeral state
*.vsix
.vscode/.ropeproject/
.vscode-server/

# Sublime Text workspace files (project files are often committed)
*.sublime-workspace

# Zed editor
.zed/settings.local.json

# macOS metadata
.DS_Store
.AppleDouble
.LSOverride
._*
.Spotlight-V100
.Trashes
.fseventsd

# Windows metadata
Thumbs.db
ehthumbs.db
Desktop.ini
$RECYCLE.BIN/

# Linux
.Trash-*

# Direnv, nix-direnv
.direnv/

# Version control internals (nested repos)
.hg/

# Core dumps
core
core.[0-9]*
)rules";

// ------------------------------------------------------------ global rules

std::optional<std::filesystem::path> global_ignore_path(const ConfigEnv& env) {
  // The first candidate that stat accepts decides alone. If its directory has no .vornignore, the
  // read fails later and the defaults apply; later candidates are never tried.
  for (const auto& candidate : config_file_candidates(env)) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    if (!candidate.has_parent_path()) return std::nullopt;
    return candidate.parent_path() / ".vornignore";
  }
  return std::nullopt;
}

// Splits on LF and strips one CR before each LF. "a\n\nb" calls fn with "a", "" and "b". "a\n"
// gives only "a", and empty text gives no calls.
void for_each_rule_line(std::string_view text, const std::function<void(std::string_view)>& fn) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

// A malformed line is logged with its source and skipped; the lines after it are still added.
void add_ignore_rules(MatcherBuilder& builder, std::string_view text, std::string_view source) {
  for_each_rule_line(text, [&](std::string_view line) {
    auto added = builder.add_line(line);
    if (!added) {
      trace::event(trace::Level::Warn, kTarget, "skipping malformed .vornignore rule",
                   {trace::field("source", source), trace::field("line", line),
                    trace::display_field("err", added.error())});
    }
  });
}

IgnoreMatcher compile_global_ignore(std::string_view text) {
  MatcherBuilder builder{std::string(kIgnoreRoot)};
  add_ignore_rules(builder, text, "vornignore");
  // The guard rule is added after every rule of the text.
  add_ignore_rules(builder, "!.vornignore\n", "vornignore-guard");
  auto built = builder.build();
  if (!built) {
    trace::event(trace::Level::Warn, kTarget, "failed to compile global vornignore; no rules active",
                 {trace::display_field("err", built.error())});
    // A null matcher makes the global level decide nothing, and rule_count reports 0.
    return nullptr;
  }
  return *std::move(built);
}

GlobalIgnore load_global_ignore(const ConfigEnv& env) {
  std::optional<std::string> from_file;
  if (auto path = global_ignore_path(env)) {
    from_file = read_whole_file(*path);
    // A file that is not valid UTF-8 is treated as absent: the defaults are compiled and from_disk
    // stays false.
    if (from_file && check_utf8(*from_file)) from_file.reset();
  }
  GlobalIgnore out;
  out.from_disk = from_file.has_value();
  out.matcher = compile_global_ignore(from_file ? std::string_view(*from_file) : kDefaultIgnoreRules);
  const std::size_t rule_count = out.matcher ? out.matcher->num_ignores() + out.matcher->num_whitelists() : 0;
  trace::event(trace::Level::Info, kTarget, "compiled global vornignore matcher",
               {trace::field("rule_count", rule_count), trace::field("from_disk", out.from_disk)});
  return out;
}

// ------------------------------------------------------- per-directory rules

IgnoreFiles select_ignore_files(std::span<const IgnoreListingEntry> listing) {
  // The first entry with the name decides, even when it is not a blob and so yields nullopt.
  auto first_blob = [&](std::string_view name) -> std::optional<sdk::CommitId> {
    for (const auto& e : listing) {
      if (e.name == name) return e.blob;
    }
    return std::nullopt;
  };
  return IgnoreFiles{first_blob(".gitignore"), first_blob(".vornignore")};
}

bool IgnoreTracker::is_loaded(std::string_view dir_path) const {
  auto rules = dirs_.get(std::string(dir_path));
  // A directory whose file read failed stays unloaded, so a later load_dir tries it again.
  return rules && (*rules)->unread == 0;
}

IgnoreMatcher IgnoreTracker::dir_matcher(std::string_view dir_path) const {
  auto rules = dirs_.get(std::string(dir_path));
  return rules ? (*rules)->matcher : nullptr;
}

void IgnoreTracker::store(const std::string& dir_path, std::shared_ptr<const DirRules> rules) {
  auto slot = dirs_.entry(dir_path);
  if (rules->matcher) {
    // Recorded before the replacement check below, so a directory counts as ruled once any of its
    // loads built a matcher.
    ruled_.lock()->insert(dir_path);
  }
  if (!slot.exists()) {
    slot.emplace(std::move(rules));
    return;
  }
  // A load that settled more files replaces one that settled fewer (its
  // unread files are a strict subset); otherwise the first stays.
  const std::uint8_t old_unread = slot.value()->unread;
  // Old 0b11 and new 0b01: they differ and 0b01 & ~0b11 is 0, so the new rules replace the old.
  // Old 0b01 and new 0b10: 0b10 & ~0b01 is 0b10, so the first stays.
  if (rules->unread != old_unread && (rules->unread & ~old_unread) == 0) slot.value() = std::move(rules);
}

std::optional<std::vector<std::string>> IgnoreTracker::ruled_ancestors(std::string_view path) const {
  // "a/b/c" has three ancestors: "", "a" and "a/b". When at least that many directories are ruled,
  // nullopt tells the caller to walk the path instead.
  const std::size_t ancestors = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
  auto ruled = ruled_.lock_shared();
  if (ruled->size() >= ancestors) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& dir : *ruled) {
    // The root ("") is an ancestor of every path. Any other directory must be followed by '/', so
    // "ab" is not an ancestor of "abc/d".
    if (dir.empty() || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/'))
      out.push_back(dir);
  }
  // Ancestors are prefixes of one another: the longest is the deepest.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

bool IgnoreTracker::is_ignored(std::string_view path, bool is_dir) const {
  // Matchers are rooted at kIgnoreRoot, so the path is asked in that same form.
  const std::string matcher_path = std::string(kIgnoreRoot) + std::string(path);
  auto ask = [&](std::string_view dir) -> Verdict {
    IgnoreMatcher m = dir_matcher(dir);
    return m ? m->matched(matcher_path, is_dir) : Verdict::None;
  };
  if (std::optional<std::vector<std::string>> ruled = ruled_ancestors(path)) {
    // The same directories asked in the same order as the walk below, less
    // those that have no rules.
    for (const std::string& dir : *ruled) {
      const Verdict v = ask(dir);
      if (v != Verdict::None) return v == Verdict::Ignore;
    }
    return global_ && global_->matched(matcher_path, is_dir) == Verdict::Ignore;
  }
  // For "a/b/c" this asks "a/b" and then "a". rfind('/', 0) then returns npos and ends the loop. A
  // leading '/' gives end == 0, which stops the loop before end - 1 could wrap around.
  for (std::size_t end = path.rfind('/'); end != std::string_view::npos;
       end = end == 0 ? std::string_view::npos : path.rfind('/', end - 1)) {
    const Verdict v = ask(path.substr(0, end));
    if (v != Verdict::None) return v == Verdict::Ignore;
  }
  const Verdict at_root = ask("");
  if (at_root != Verdict::None) return at_root == Verdict::Ignore;
  // A null global matcher ignores nothing.
  return global_ && global_->matched(matcher_path, is_dir) == Verdict::Ignore;
}

boost::asio::awaitable<void> IgnoreTracker::load_dir(std::string dir_path, IgnoreFiles files,
                                                     ReadIgnoreBlob read_blob) {
  DirRules next;
  // Bit 0 stands for .gitignore and bit 1 for .vornignore, matching the index in `sources`.
  std::uint8_t to_read = 0b11;
  if (auto earlier = dirs_.get(dir_path)) {
    if ((*earlier)->unread == 0) co_return;
    // Keep what an earlier load read; read again only what it could not.
    next.texts = (*earlier)->texts;
    to_read = (*earlier)->unread;
  }
  const std::array<std::pair<std::string_view, std::optional<sdk::CommitId>>, 2> sources{
      {{".gitignore", files.gitignore}, {".vornignore", files.vornignore}}};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const auto& [name, blob] = sources[i];
    // Files that are absent or already settled are skipped. An absent file never sets its unread
    // bit.
    if ((to_read & (1u << i)) == 0 || !blob) continue;
    Result<std::string, DataError> bytes = co_await read_blob(*blob);
    if (!bytes) {
      // The bit makes a later load retry this file. Any text kept from an earlier load is left in
      // place.
      next.unread |= static_cast<std::uint8_t>(1u << i);
      trace::event(trace::Level::Warn, kTarget, "failed to read ignore blob",
                   {trace::display_field("err", bytes.error()), trace::field("name", name),
                    trace::field("dir_path", dir_path)});
      continue;
    }
    // A non-UTF-8 blob is skipped without setting its bit: it counts as settled and is not read
    // again.
    if (auto bad = check_utf8(*bytes)) {
      trace::event(trace::Level::Warn, kTarget, "non-utf8 ignore blob, skipping",
                   {trace::display_field("err", *bad), trace::field("name", name),
                    trace::field("dir_path", dir_path)});
      continue;
    }
    next.texts[i] = std::move(*bytes);
  }
  // Texts are joined with a newline, .gitignore first.
  std::string rules;
  for (const auto& text : next.texts) {
    if (!text) continue;
    if (!rules.empty()) rules += '\n';
    rules += *text;
  }
  if (!rules.empty()) {
    trace::event(trace::Level::Debug, kTarget, "loaded per-dir ignore rules",
                 {trace::field("dir_path", dir_path), trace::field("bytes", rules.size())});
    // The builder is rooted at the directory, so its patterns apply relative to it; the root
    // directory uses kIgnoreRoot alone.
    MatcherBuilder builder(dir_path.empty() ? std::string(kIgnoreRoot) : std::string(kIgnoreRoot) + dir_path + "/");
    // Unlike the global rules, malformed lines here are dropped silently.
    for_each_rule_line(rules, [&](std::string_view line) { (void)builder.add_line(line); });
    auto built = builder.build();
    // A build failure leaves the matcher null, so the directory is stored as having no rules.
    if (built) next.matcher = *std::move(built);
  }
  store(dir_path, std::make_shared<const DirRules>(std::move(next)));
}

// ------------------------------------------------------------- tracker map

std::shared_ptr<IgnoreTracker> IgnoreTrackerMap::tracker(std::string_view org, std::string_view repo) {
  auto slot = trackers_.entry(RepoKey{std::string(org), std::string(repo)});
  // Each new tracker is given the map's global matcher.
  return slot.or_insert_with([&] { return std::make_shared<IgnoreTracker>(global_); });
}

boost::asio::awaitable<void> IgnoreTrackerMap::load_dir(std::string_view org, std::string_view repo,
                                                        std::string dir_path,
                                                        std::span<const IgnoreListingEntry> listing,
                                                        ReadIgnoreBlob read_blob) {
  std::shared_ptr<IgnoreTracker> t = tracker(org, repo);
  // The listing is used only here, before the coroutine is returned; only owned values go into its
  // frame.
  IgnoreFiles files = select_ignore_files(listing);
  // The inner lambda takes its parameters by value, so its frame owns the tracker handle, the
  // path, the files and the reader after load_dir returns.
  return [](std::shared_ptr<IgnoreTracker> t, std::string dir_path, IgnoreFiles files,
            ReadIgnoreBlob read_blob) -> boost::asio::awaitable<void> {
    co_await t->load_dir(std::move(dir_path), std::move(files), std::move(read_blob));
  }(std::move(t), std::move(dir_path), std::move(files), std::move(read_blob));
}

bool IgnoreTrackerMap::is_loaded(std::string_view org, std::string_view repo, std::string_view dir_path) const {
  std::optional<std::shared_ptr<IgnoreTracker>> t = trackers_.get(RepoKey{std::string(org), std::string(repo)});
  return t && (*t)->is_loaded(dir_path);
}

bool IgnoreTrackerMap::is_ignored(std::string_view org, std::string_view repo, std::string_view path,
                                  bool is_dir) const {
  std::optional<std::shared_ptr<IgnoreTracker>> t = trackers_.get(RepoKey{std::string(org), std::string(repo)});
  // A repository with no tracker ignores nothing.
  return t && (*t)->is_ignored(path, is_dir);
}

void IgnoreTrackerMap::clear(std::string_view org, std::string_view repo) {
  // The removed handle is dropped here, outside the map's lock.
  (void)trackers_.remove(RepoKey{std::string(org), std::string(repo)});
}

}  // namespace vorn::core
