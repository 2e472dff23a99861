// Ignore rules of VornData: the per-repository trackers, loading one
// directory's rule files through the blob cache, deciding one path, and
// forgetting a repository's rules after a switch.
#include <string>
#include <utility>
#include <vector>

#include "platform/trace/trace.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

// The first request for an org/repo pair creates its tracker. The body never suspends.
asio::awaitable<std::shared_ptr<IgnoreTracker>> VornData::ignore_tracker(std::string org, std::string repo) {
  co_return ignore_trackers_.tracker(org, repo);
}

bool VornData::ignore_rules_loaded(std::string_view org, std::string_view repo, std::string_view dir_path) const {
  return ignore_trackers_.is_loaded(org, repo, dir_path);
}

// The listing is wrapped in a shared const handle, so both overloads take the same path.
asio::awaitable<void> VornData::get_or_create_ignore_tracker(std::string org, std::string repo, std::string dir_path,
                                                             TreeList entries) {
  auto shared = std::make_shared<const TreeList>(std::move(entries));
  co_await get_or_create_ignore_tracker(std::move(org), std::move(repo), std::move(dir_path), std::move(shared));
}

asio::awaitable<void> VornData::get_or_create_ignore_tracker(std::string org, std::string repo, std::string dir_path,
                                                             std::shared_ptr<const TreeList> entries) {
  trace::Span span = trace::Span::open("VornData::get_or_create_ignore_tracker", kDataTarget, trace::Level::Debug,
                                       {trace::field("org", org), trace::field("repo", repo)});
  trace::SpanGuard entered(span);
  // A loaded directory is left alone: its listing need not be looked at.
  if (ignore_trackers_.is_loaded(org, repo, dir_path)) co_return;
  std::vector<IgnoreListingEntry> listing;
  listing.reserve(entries->size());
  // Only blob targets carry an id. Any other entry is listed with nullopt, so an ignore-file name
  // that is not a blob yields no rules.
  for (const TreeItem& item : *entries) {
    const auto* blob = item.target.get_if<TreeItemTarget::Blob>();
    listing.push_back({item.name, blob ? std::optional<sdk::CommitId>(blob->id) : std::nullopt});
  }
  // The reader holds shared_from_this, which keeps VornData alive for as long as the load may
  // still call it. Blob bytes are copied into a std::string.
  ReadIgnoreBlob read = [self = shared_from_this(), org,
                        repo](sdk::CommitId blob) -> asio::awaitable<Result<std::string, DataError>> {
    VORN_CO_TRY(Bytes bytes, co_await self->read_blob(org, repo, blob, 0, 0));
    co_return std::string(bytes.begin(), bytes.end());
  };
  // `listing` views the names in `entries`: both live until the load ends.
  co_await ignore_trackers_.load_dir(org, repo, std::move(dir_path), listing, std::move(read));
}

// Answers synchronously. A repository with no tracker yet reports nothing as ignored.
bool VornData::is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir) {
  trace::Span span = trace::Span::open("VornData::is_ignored", kDataTarget, trace::Level::Debug,
                                       {trace::field("org", org), trace::field("repo", repo),
                                        trace::field("path", path), trace::field("is_dir", is_dir)});
  trace::SpanGuard entered(span);
  return ignore_trackers_.is_ignored(org, repo, path, is_dir);
}

// Drops the tracker and every rule it loaded. The next ignore_tracker call creates an empty one,
// so each directory has to be loaded again.
asio::awaitable<void> VornData::clear_ignore_tracker(std::string org, std::string repo) {
  trace::Span span = trace::Span::open("VornData::clear_ignore_tracker", kDataTarget, trace::Level::Debug,
                                       {trace::field("org", org), trace::field("repo", repo)});
  trace::SpanGuard entered(span);
  ignore_trackers_.clear(org, repo);
  co_return;
}

}  // namespace vorn::core
