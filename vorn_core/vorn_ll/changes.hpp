// `Changes`: a part of the inode layer (`VornLL`, vorn_ll.hpp): changes,
// bookmarks and the metadata of paths (changes.cpp, metadata.cpp).
//
// A part of `VornLL`, which owns it; it keeps no state of its own (what it
// reads is the layer's `LayerState`), so it may be dropped first. Thread-safe
// as the layer is: it takes no lock of its own. Log target
// `vorn_core::vorn_ll`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/keyed_hash.hpp"
#include "platform/base/result.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "sdk/errors.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/errors/data_error.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/vorn_data/write_handle.hpp"
#include "vorn_core/vorn_ll/content.hpp"
#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/places.hpp"
#include "vorn_core/vorn_ll/remote_updates.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"
#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::core {

using XattrMap = std::unordered_map<std::string, std::string, KeyedHash>;

// The errno (macOS numbering) of a refused metadata call by its status
// code: InvalidArgument 22, NotFound 93, AlreadyExists 17,
// PermissionDenied and Unauthenticated 1, OutOfRange 7, any other 5.
std::int32_t xattr_errno(sdk::Status::Code code);

class Changes {
 public:
  Changes(LayerState& state, Places& places, Inodes& inodes, WriteSites& sites, Content& content,
          RemoteUpdates& remote_updates)
      : state_(state),
        places_(places),
        inodes_(inodes),
        sites_(sites),
        content_(content),
        remote_updates_(remote_updates) {}
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // Makes sure the repository has a state in the data layer: its configured
  // starting revision, else the bookmark the service names as its default
  // (the organisation's repository list is then read). Errors: the data
  // layer's (RepoNotFound, OrgNotFound, Sdk, ...) as Data.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> repo_handle(std::string org, std::string repo);
  // The head's values under its shared lock, whether or not the change is
  // active. `current_rev` gives EmptyRoot for the all-zero change ID.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::Rev, LlError>> current_rev(std::string org, std::string repo);
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<sdk::ChangeId, sdk::CommitId>, LlError>> current_change(
      std::string org, std::string repo);
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, LlError>> current_commit_oid(std::string org,
                                                                                          std::string repo);
  // A new change on top of `rev` through the write handle (so Data(ReadOnly)
  // on a read-only mount, before any backend call), made the active head
  // under exclusive access, then `reset_repo_state`. The new commit's tree is
  // read before the head moves: a backend failure leaves head and inodes
  // alone (the change made at the service stays there, unused).
  [[nodiscard]] boost::asio::awaitable<Result<sdk::ChangeId, LlError>> new_change(std::string org, std::string repo,
                                                                                  sdk::Rev rev,
                                                                                  std::optional<std::string> message);
  // The backend's (change, commit) texts listed from the head's commit; a
  // limit of 0 asks for as many as there are.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>, LlError>> list_changes(
      std::string org, std::string repo, std::uint64_t limit);
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>, LlError>> list_bookmarks(std::string org,
                                                                                                 std::string repo);
  // Both hold the write handle (Data(ReadOnly) on a read-only mount) and
  // resolve `rev` to its commit. `move_bookmark` reads the ref first and
  // sends its update sequence as the expected one, so a bookmark moved in
  // between is refused by the service. Backend failures as Data(Sdk).
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> create_bookmark(std::string org, std::string repo,
                                                                              std::string bookmark, sdk::Rev rev);
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> move_bookmark(std::string org, std::string repo,
                                                                            std::string bookmark, sdk::Rev rev);
  // Switches the repository to the change `rev` names (VornData::edit_change)
  // and resets its inodes; returns the change now edited. With `multiplayer`
  // the repository joins `mp_repos` first (and stays there), and once the
  // reset succeeded the session's remote updates are followed
  // (remote_updates.cpp). Whatever the outcome, a listener of the
  // repository that follows a backend no longer installed is stopped.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::ChangeId, LlError>> edit_change(std::string org, std::string repo,
                                                                                   sdk::Rev rev, bool multiplayer);

  // The service's metadata of the inode's path plus "org" and "repo" for the
  // organisation and repository the inode lies in (replacing service entries
  // of those keys). Outside any repository no request is made (the root
  // gives {}, an organisation {org}). Errors: Data (a value that is not
  // text, naming its key, among them), Posix(errno of the service's status
  // code, `xattr_errno`).
  [[nodiscard]] boost::asio::awaitable<Result<XattrMap, LlError>> get_xattrs(std::uint64_t ino);
  // Sets (value present) or removes keys of the inode's path; returns the
  // names the service removed. A write of the journal with one op: the
  // values it replaces are read first, and one the service left unanswered
  // (it may have been applied) has them set back before anything else goes
  // to the repository. No write handle. Errors: Posix(1) for a key
  // "org" or "repo" (no request), Posix(45) outside any repository,
  // Data(ReadOnly) on a read-only mount (no request), Posix(xattr_errno), Data.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>, LlError>> set_xattrs(
      std::uint64_t ino, std::vector<sdk::XattrChange> entries);
  // Removes all metadata of the inode's path; the service's `cleared` flag.
  // Errors: Posix(45) outside any repository, Data(ReadOnly) on a read-only
  // mount (no request), Posix(xattr_errno), Data.
  [[nodiscard]] boost::asio::awaitable<Result<bool, LlError>> clear_xattrs(std::uint64_t ino);

 private:
  // Sends a metadata write (`send`: the backend's refusal, if any) of the
  // entries `written` (absent: a clear, every key) of `ctx.path` as one op
  // of the journal, as `set_xattrs` says. `op` names it in failures.
  using MetaSend = std::function<boost::asio::awaitable<Result<std::optional<sdk::VcsError>, DataError>>()>;
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> write_metadata(
      std::uint64_t ino, RepoContext ctx, std::string_view op,
      std::optional<std::vector<sdk::XattrChange>> written, MetaSend send);

  // The first steps of both bookmark edits: the repository's state, its
  // write handle and the commit `rev` names.
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<WriteHandle, sdk::CommitId>, LlError>> bookmark_target(
      std::string org, std::string repo, sdk::Rev rev);

  LayerState& state_;
  Places& places_;
  Inodes& inodes_;
  WriteSites& sites_;
  Content& content_;
  RemoteUpdates& remote_updates_;
};

}  // namespace vorn::core
