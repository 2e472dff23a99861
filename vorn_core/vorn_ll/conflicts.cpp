// Conflict rendering: a conflicted file shows as one text with every
// unresolved region between markers, rendered once per inode and kept in the
// "conflicts" cache.
#include <string>
#include <string_view>
#include <utility>

#include "platform/debug/display.hpp"
#include "platform/merge/merge.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/task_set.hpp"
#include "vorn_core/vorn_ll/content.hpp"

namespace vorn::core {

namespace asio = boost::asio;

namespace {

using TermRead = Result<std::pair<std::size_t, Bytes>, DataError>;

// One term's whole blob, with its place among the terms.
asio::awaitable<TermRead> conflict_term_fetch(std::shared_ptr<VornData> data, std::string org, std::string repo,
                                              sdk::CommitId id, std::size_t index) {
  auto bytes = co_await data->read_blob(std::move(org), std::move(repo), id, 0, 0);
  if (!bytes) co_return Err(std::move(bytes).error());
  co_return std::make_pair(index, std::move(*bytes));
}

// Reads every term at once (sides first, then bases) and renders them.
asio::awaitable<Result<Bytes, DataError>> conflict_content_loader(std::shared_ptr<VornData> data, std::string org,
                                                                  std::string repo, std::vector<sdk::CommitId> adds,
                                                                  std::vector<sdk::CommitId> removes) {
  std::vector<sdk::CommitId> ids = adds;
  ids.insert(ids.end(), removes.begin(), removes.end());
  std::vector<Bytes> terms(ids.size());
  {
    // Leaving the scope early aborts the reads still running.
    platform::rt::TaskSet<TermRead> reads(platform::rt::Runtime::system());
    for (std::size_t i = 0; i < ids.size(); ++i) reads.spawn(conflict_term_fetch(data, org, repo, ids[i], i));
    while (auto joined = co_await reads.next()) {
      if (!*joined) {
        co_return Err(DataError(Fault::internal("conflict term read ended without a result: " +
                                                platform::debug::display_text(joined->error()))));
      }
      TermRead& read = **joined;
      if (!read) co_return Err(std::move(read).error());
      terms[read->first] = std::move(read->second);
    }
  }
  std::vector<std::string_view> views;
  views.reserve(terms.size());
  for (const Bytes& t : terms) views.emplace_back(reinterpret_cast<const char*>(t.data()), t.size());
  const std::span<const std::string_view> all(views);
  auto merged = platform::merge::merge(all.first(adds.size()), all.subspan(adds.size()));
  if (!merged) co_return Err(DataError(Fault::internal(platform::merge::merge_error_text(merged.error()))));
  co_return Bytes(merged->text.begin(), merged->text.end());
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<const Bytes>, LlError>> Content::conflict_content(
    std::uint64_t ino, std::vector<sdk::CommitId> adds, std::vector<sdk::CommitId> removes) {
  VORN_CO_TRY(auto repo, places_.inode_repo(ino));
  // Checked before any read: the service's terms that the merge would refuse.
  if (adds.empty() || adds.size() != removes.size() + 1)
    co_return Err(LlError(LlError::MalformedConflict{ino, adds.size(), removes.size()}));
  auto loader = [data = state_.data, org = std::move(repo.first), name = std::move(repo.second), adds = std::move(adds),
                 removes = std::move(removes)] { return conflict_content_loader(data, org, name, adds, removes); };
  auto rendered = co_await state_.conflicts->get_or_fetch(ino, loader);
  if (!rendered) co_return Err(internal_fault(platform::debug::display_text(rendered.error())));
  co_return std::move(*rendered);
}

}  // namespace vorn::core
