// The paginated listings of VcsClient (ListRefs, ListChanges, ListTree) as
// configurations of the generic pager, and the bookmark stream on top of
// the ref listing.
#include <functional>
#include <string>
#include <utility>

#include "sdk/client/internal/vcs_call.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_wire_ids.hpp"

namespace vorn::sdk {

namespace asio = boost::asio;
namespace vcs = ::vorn::vcs;

namespace {

// Every page call here is a free coroutine taking its inputs by value, so a
// page in flight owns what it sends whatever happens to the stream's copy.

void fill_page(const PageSelector& selector, vcs::PageRequest& page) {
  page.set_page_size(selector.page_size);
  page.set_page_token(selector.page_token);
}

// Moves each wire item into the page and then the token, so the reply's field and token are left
// moved-from and must not be read afterwards. `Item` is named at the call because it cannot be
// deduced from `Field`.
template <class Item, class Field>
Page<Item> take_page(Field& items, std::string& next_page_token) {
  Page<Item> page;
  // The field's size is cast for `reserve`, so the move loop below does not reallocate.
  page.items.reserve(static_cast<std::size_t>(items.size()));
  for (auto& item : items) page.items.push_back(std::move(item));
  page.next_page_token = std::move(next_page_token);
  return page;
}

// Builds one ListRefs request from its own copies of the inputs and sends it as one attempt. A
// failed attempt's status is passed on as the page's error, and a reply becomes a `Page` through
// `take_page`.
asio::awaitable<Result<Page<vcs::RefInfo>, Status>> refs_page(VcsServiceClient service, std::string repo_id,
                                                              std::string prefix, PageSelector selector) {
  vcs::ListRefsRequest request;
  request.set_repo_id(std::move(repo_id));
  request.set_prefix(std::move(prefix));
  fill_page(selector, *request.mutable_page());
  // The request is moved into the call, so it is never read again here.
  auto call = vcs_attempt<vcs::ListRefsResponse>(std::move(service), "ListRefs", std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(std::move(reply).error());
  co_return take_page<vcs::RefInfo>(*reply->mutable_refs(), *reply->mutable_next_page_token());
}

asio::awaitable<Result<Page<vcs::Change>, Status>> changes_page(VcsServiceClient service, std::string repo_id,
                                                                CommitId from, PageSelector selector) {
  vcs::ListChangesRequest request;
  request.set_repo_id(std::move(repo_id));
  // The start commit goes into the request's `from_oid` message through the shared id writer.
  write_commit_id(from, *request.mutable_from_oid());
  fill_page(selector, *request.mutable_page());
  auto call = vcs_attempt<vcs::ListChangesResponse>(std::move(service), "ListChanges", std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(std::move(reply).error());
  co_return take_page<vcs::Change>(*reply->mutable_changes(), *reply->mutable_next_page_token());
}

asio::awaitable<Result<Page<vcs::TreeEntry>, Status>> tree_page(VcsServiceClient service, std::string repo_id,
                                                                CommitId tree, PageSelector selector) {
  vcs::ListTreeRequest request;
  request.set_repo_id(std::move(repo_id));
  // The listed tree is named by the same id type and writer as a commit.
  write_commit_id(tree, *request.mutable_tree_oid());
  request.set_flag(true);
  fill_page(selector, *request.mutable_page());
  auto call = vcs_attempt<vcs::ListTreeResponse>(std::move(service), "ListTree", std::move(request));
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(std::move(reply).error());
  co_return take_page<vcs::TreeEntry>(*reply->mutable_entries(), *reply->mutable_next_page_token());
}

}  // namespace

PageStream<vcs::RefInfo> VcsClient::list_refs(std::string_view prefix) const {
  // The prefix is copied out of the `string_view`, which need not outlive the stream. Each page
  // then clones the captured service and takes fresh copies of the repo id and prefix, so no page
  // shares them with the stream or with another page.
  PageCall<vcs::RefInfo> call = [service = client(), repo = repo_id(), prefix = std::string(prefix)](PageSelector s) {
    return refs_page(service.clone(), repo, prefix, std::move(s));
  };
  auto stream = paginate(std::nullopt, retry_config(), std::move(call));
  stream.set_listing("ListRefs");
  // The deadline captures a copy of this client, so the stream may outlive the caller's handle. It
  // asks `last_retry` each time it is called, not once here.
  stream.set_deadline([self = *this] { return self.last_retry(); });
  return stream;
}

// Lists only refs under the bookmark prefix, and `next` strips that prefix from each name.
BookmarkStream VcsClient::list_bookmarks() const { return BookmarkStream(list_refs(kBookmarkRefPrefix)); }

PageStream<vcs::Change> VcsClient::list_changes(CommitId from) const {
  PageCall<vcs::Change> call = [service = client(), repo = repo_id(), from](PageSelector s) {
    return changes_page(service.clone(), repo, from, std::move(s));
  };
  auto stream = paginate(std::nullopt, retry_config(), std::move(call));
  stream.set_listing("ListChanges");
  stream.set_deadline([self = *this] { return self.last_retry(); });
  return stream;
}

PageStream<vcs::TreeEntry> VcsClient::list_tree(CommitId tree) const {
  PageCall<vcs::TreeEntry> call = [service = client(), repo = repo_id(), tree](PageSelector s) {
    return tree_page(service.clone(), repo, tree, std::move(s));
  };
  auto stream = paginate(std::nullopt, retry_config(), std::move(call));
  stream.set_listing("ListTree");
  stream.set_deadline([self = *this] { return self.last_retry(); });
  return stream;
}

asio::awaitable<std::optional<ListItem<std::string>>> BookmarkStream::next() {
  using Out = std::optional<ListItem<std::string>>;
  // An empty `refs_` means the stream already ended or failed, so later calls return nullopt
  // without polling.
  if (!refs_) co_return Out();
  auto poll = refs_->next();
  auto item = co_await std::move(poll);
  if (!item) {
    // Dropping the ref stream at its end makes every later `next` return at once.
    refs_.reset();
    co_return Out();
  }
  if (!*item) {
    // The error is yielded exactly once: the stream is reset first, so the following call reports
    // the end.
    refs_.reset();
    co_return Out(Err(std::move(*item).error()));
  }
  std::string name = std::move(*(*item)->mutable_ref_name());
  // A name made of the prefix followed by "main" comes back as "main". A ref name lacking the
  // prefix is returned whole.
  if (name.starts_with(kBookmarkRefPrefix)) name.erase(0, kBookmarkRefPrefix.size());
  co_return Out(std::move(name));
}

}  // namespace vorn::sdk
