// `WriteHandle`: the one write in progress on a repository. It holds the
// repository head's lock in upgradable mode for its whole life (writes to a
// repository are serialised, readers of the head carry on) and a copy of the
// repository's backend. `WriteHandle::change_id` gives the change to write
// to, creating one from the head's commit on the first write after a mount;
// `ChangeWrite::snapshot` records the change's state as a new commit in the
// head. Dropping the handle releases the write slot.
//
// Move-only; used by one task at a time. Its coroutines complete on the
// awaiting coroutine's executor.
//
// Example:
//   VORN_CO_TRY(WriteHandle h, co_await data->writeable(org, repo));
//   VORN_CO_TRY(ChangeWrite w, co_await WriteHandle::change_id(std::move(h)));
//   VORN_CO_TRY_VOID(co_await w.handle.backend()->modify_file(w.change_id, path, bytes));
//   VORN_CO_TRY(sdk::CommitId root_tree, co_await w.snapshot());
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/vorn_data/backend.hpp"
#include "vorn_core/errors/data_error.hpp"
#include "vorn_core/vorn_data/repo_state.hpp"

namespace vorn::core {

struct ChangeWrite;

class WriteHandle {
 public:
  WriteHandle(std::shared_ptr<Backend> backend, HeadUpgradableGuard guard)
      : backend_(std::move(backend)), guard_(std::move(guard)) {}
  WriteHandle(WriteHandle&&) noexcept = default;
  WriteHandle& operator=(WriteHandle&&) noexcept = default;

  const std::shared_ptr<Backend>& backend() const { return backend_; }
  bool has_guard() const { return guard_.has_value(); }
  // Takes the guard out (none when it is out already); an operation that
  // needs exclusive access upgrades it, then downgrades and puts it back.
  std::optional<HeadUpgradableGuard> take_guard() { return std::exchange(guard_, std::nullopt); }
  void put_guard(HeadUpgradableGuard guard) { guard_.emplace(std::move(guard)); }

  // Consumes the handle and gives it back with the change to write to. An
  // active head's change is returned without a backend call; otherwise the
  // guard is upgraded (waiting for readers), a change is created on the
  // head's commit (`create_from_commit`), its last operation ID handed to the
  // backend, the head set active on the new change and commit, and the guard
  // downgraded. Errors: Fault "guard missing" (handle dropped); the
  // backend's error (head unchanged, handle and lock released).
  [[nodiscard]] static boost::asio::awaitable<Result<ChangeWrite, DataError>> change_id(WriteHandle handle);

 private:
  std::shared_ptr<Backend> backend_;
  std::optional<HeadUpgradableGuard> guard_;
};

// A write handle with the change it writes to.
struct ChangeWrite {
  WriteHandle handle;
  sdk::ChangeId change_id;

  // Snapshots the change (empty message, one attempt) and, when the head is
  // on this change, stores the new commit in the head under exclusive
  // access; returns the commit. Errors: the backend's snapshot error (head
  // unchanged); Fault "guard missing during snapshot". The handle keeps its
  // guard on every path but the fault.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, DataError>> store();
  // `store`, then the new commit's root tree ID. Errors: those of `store`;
  // the backend's get_commit error (the head already names the new commit).
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, DataError>> snapshot();
  // Deletes `path` (with everything below it) in the change, then snapshots.
  // A failed delete makes no snapshot.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, DataError>> delete_path(std::string path);
};

}  // namespace vorn::core
