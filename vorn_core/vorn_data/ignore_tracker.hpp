// Ignore rules of mounted repositories: which paths stay local and never
// reach the service.
//
// - The global rules: a `.vornignore` beside the first existing
//   configuration file, else the built-in rules, always followed by the guard
//   rule "!.vornignore"; compiled once into an immutable matcher.
// - `IgnoreTracker`: one repository's per-directory rules, read lazily from
//   the ".gitignore" and ".vornignore" blobs of its tree, and the decision for
//   a path (deepest directory with a verdict first, then the global rules).
// - `IgnoreTrackerMap`: the trackers by (organisation, repository).
//
// Trackers are shared by handle and thread-safe; lookups are synchronous and
// never wait for a load in progress. Loading awaits only the blob reader it is
// given and completes on the awaiting coroutine's executor; no lock is held
// across that await. Diagnostics use the target `vorn_core::vorn_data`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/keyed_hash.hpp"
#include "platform/base/result.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/ignore/matcher.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/config/config_env.hpp"
#include "vorn_core/errors/data_error.hpp"

namespace vorn::core {

// An immutable compiled matcher, shared by handle; null when absent.
using IgnoreMatcher = std::shared_ptr<const platform::ignore::Matcher>;

// Root of every ignore matcher; the paths handed to matchers are this prefix
// followed by the repository-relative path.
inline constexpr std::string_view kIgnoreRoot = "/vorn/";

// The built-in global rules (gitignore syntax, UTF-8, LF line ends).
extern const std::string_view kDefaultIgnoreRules;

// ------------------------------------------------------------ global rules

// ".vornignore" beside the first candidate whose status can be read
// (following links, whatever kind of file it is); nullopt when none can. The
// configuration file itself is never read.
std::optional<std::filesystem::path> global_ignore_path(const ConfigEnv& env);

// Splits `text` into rule lines: at line feeds, dropping a carriage return
// right before a line feed; a last line without a line feed counts, and a
// final line feed adds no empty line.
void for_each_rule_line(std::string_view text, const std::function<void(std::string_view)>& fn);

// Adds every line of `text` to `builder`; a malformed line is left out with
// WARN "skipping malformed .vornignore rule" (source, line, err) and the
// following lines still count.
void add_ignore_rules(platform::ignore::MatcherBuilder& builder, std::string_view text, std::string_view source);

// Compiles the global rules `text` with the guard "!.vornignore" last, rooted
// at kIgnoreRoot. Null (after WARN "failed to compile global vornignore; no
// rules active") when the build fails.
IgnoreMatcher compile_global_ignore(std::string_view text);

struct GlobalIgnore {
  IgnoreMatcher matcher;  // null when compilation failed
  bool from_disk = false; // whether the global file was read and used
};

// Reads the global ignore file (falling back to the built-in rules, silently,
// when there is none, it cannot be read or it is not UTF-8; an empty file
// counts as read), compiles it and emits INFO "compiled global vornignore
// matcher" (rule_count, from_disk). Never fails.
GlobalIgnore load_global_ignore(const ConfigEnv& env);

// ------------------------------------------------------- per-directory rules

// (organisation, repository).
using RepoKey = std::pair<std::string, std::string>;

// One entry of a directory listing, as far as ignore rules care: its name and,
// when its object is a blob ID, that ID (nullopt for a tree or a conflict).
struct IgnoreListingEntry {
  std::string_view name;
  std::optional<sdk::CommitId> blob;
};

// The rule files of one directory: for each of ".gitignore" and
// ".vornignore", the blob of the first listing entry of that exact name, or
// nullopt when there is none or that first entry is not a blob.
struct IgnoreFiles {
  std::optional<sdk::CommitId> gitignore;
  std::optional<sdk::CommitId> vornignore;
};
IgnoreFiles select_ignore_files(std::span<const IgnoreListingEntry> listing);

// Reads a whole blob of the repository (the data layer's blob read).
using ReadIgnoreBlob = std::function<boost::asio::awaitable<Result<std::string, DataError>>(sdk::CommitId)>;

class IgnoreTracker {
 public:
  // `global`: the global matcher, or null when there is none.
  explicit IgnoreTracker(IgnoreMatcher global) : global_(std::move(global)) {}

  // Whether `path` (repository-relative, no leading or trailing "/") is
  // ignored: the matchers of its ancestor directories are asked deepest first
  // and the first Ignore or Whitelist decides; when none has a verdict, the
  // global matcher's Ignore counts. Never waits.
  bool is_ignored(std::string_view path, bool is_dir) const;

  // Loads the rules of `dir_path` ("" for the repository root) from `files`
  // through `read_blob`, once: a directory already loaded is left alone. Rule
  // text that is not UTF-8 is skipped for good (WARN "non-utf8 ignore blob,
  // skipping"). A file whose read fails (WARN "failed to read ignore blob")
  // contributes nothing for now while the other file's rules apply at once;
  // the directory stays not loaded and the next load reads only the file
  // that failed, then rebuilds the directory's matcher from both. Concurrent
  // first loads of one directory may both read; the first matcher stored
  // stays unless a later load settled more files. REQUIRES: the tracker
  // outlives the task (the map's `load_dir` holds a handle for it).
  boost::asio::awaitable<void> load_dir(std::string dir_path, IgnoreFiles files, ReadIgnoreBlob read_blob);

  bool is_loaded(std::string_view dir_path) const;
  const IgnoreMatcher& global_matcher() const { return global_; }

 private:
  // What the loads of one directory found. Immutable once stored.
  struct DirRules {
    // ".gitignore" then ".vornignore": the text read; nullopt when that file
    // contributes nothing (absent, not a blob, not UTF-8, or unread).
    std::array<std::optional<std::string>, 2> texts;
    std::uint8_t unread = 0;  // bit i: file i failed to read; 0: the directory is loaded
    IgnoreMatcher matcher;    // built from `texts`; null when they hold no rules
  };

  // Stores `rules` for `dir_path` unless rules that settled as many files
  // are there already.
  void store(const std::string& dir_path, std::shared_ptr<const DirRules> rules);
  IgnoreMatcher dir_matcher(std::string_view dir_path) const;
  // The ancestors of `path` that have rules, deepest first, when there are
  // fewer directories with rules than `path` has ancestors; otherwise
  // nullopt (walking the ancestors is then no dearer).
  std::optional<std::vector<std::string>> ruled_ancestors(std::string_view path) const;

  const IgnoreMatcher global_;
  // A directory's entry is replaced only by one that settled more of its
  // files, and never removed while the tracker lives.
  platform::concurrent::ShardedMap<std::string, std::shared_ptr<const DirRules>, KeyedHash> dirs_;
  // The directories whose stored rules have a matcher, so that a deep path
  // is not looked up once per ancestor (each lookup hashes the whole prefix).
  // Only grows. Lock order: after a `dirs_` slot, never across an await.
  platform::concurrent::Guarded<std::set<std::string>, std::shared_mutex> ruled_;
};

// The trackers of all mounted repositories, by (organisation, repository).
// Thread-safe.
class IgnoreTrackerMap {
 public:
  // `global`: copied into every tracker; null when there is no global matcher.
  explicit IgnoreTrackerMap(IgnoreMatcher global) : global_(std::move(global)) {}

  const IgnoreMatcher& global_ignore() const { return global_; }

  // The repository's tracker, created (empty, with the global matcher) when
  // missing.
  std::shared_ptr<IgnoreTracker> tracker(std::string_view org, std::string_view repo);

  // Loads one directory's rules into the repository's tracker (creating it).
  // `listing` is read before this returns; the returned task owns what it
  // needs.
  boost::asio::awaitable<void> load_dir(std::string_view org, std::string_view repo, std::string dir_path,
                                        std::span<const IgnoreListingEntry> listing, ReadIgnoreBlob read_blob);

  // Whether the repository has a tracker that has loaded `dir_path`.
  bool is_loaded(std::string_view org, std::string_view repo, std::string_view dir_path) const;

  // False (not ignored) when the repository has no tracker: no matcher, not
  // even the global one, is asked.
  bool is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) const;

  // Forgets the repository's rules; the tracker goes away with its last handle.
  void clear(std::string_view org, std::string_view repo);

 private:
  const IgnoreMatcher global_;
  platform::concurrent::ShardedMap<RepoKey, std::shared_ptr<IgnoreTracker>, KeyedHash> trackers_;
};

}  // namespace vorn::core
