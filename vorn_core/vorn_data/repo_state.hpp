// Where one mounted repository stands: `RepoHead` (the change and commit the
// file system works on) behind `HeadLock`, an asynchronous read-write lock
// with an upgradable mode, and `RepoState` (the repository's backend and
// head handles).
//
// `HeadLock` is shared by handle (`HeadLock::create`); every guard keeps it
// alive. The head is readable through any guard and writable only through
// exclusive access (a write guard, or an upgradable guard after `upgrade()`).
// Modes: shared for readers of the head, upgradable for the one write handle
// of the repository (writes serialised while reads go on), exclusive while
// the head changes. Thread-safe; waits resume on the awaiting coroutine's
// executor and honour cancellation (operation_aborted, as Asio does).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/rt/async_rwlock.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/errors/data_error.hpp"
#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core {

struct RepoHead {
  // True when `change_id` names a change this file system edits; false when
  // the head only names the revision the repository was mounted at.
  bool active = false;
  sdk::ChangeId change_id;
  // Its tree is the repository's root tree.
  sdk::CommitId commit_id;

  // "RepoHead { active: false, change_id: ChangeId(..), commit_id: CommitId(..) }"
  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const RepoHead&, const RepoHead&) = default;
};

class HeadLock;

// Shared access to the head.
class [[nodiscard]] HeadReadGuard {
 public:
  const RepoHead& operator*() const { return *head_; }
  const RepoHead* operator->() const { return head_; }

 private:
  friend class HeadLock;
  HeadReadGuard(std::shared_ptr<HeadLock> lock, platform::rt::AsyncRwLockGuard g);
  std::shared_ptr<HeadLock> lock_;
  platform::rt::AsyncRwLockGuard guard_;
  const RepoHead* head_;
};

// Exclusive access to the head.
class [[nodiscard]] HeadWriteGuard {
 public:
  RepoHead& operator*() const { return *head_; }
  RepoHead* operator->() const { return head_; }

 private:
  friend class HeadLock;
  HeadWriteGuard(std::shared_ptr<HeadLock> lock, platform::rt::AsyncRwLockGuard g);
  std::shared_ptr<HeadLock> lock_;
  platform::rt::AsyncRwLockGuard guard_;
  RepoHead* head_;
};

// The upgradable slot: reads the head at any time, changes it only while
// upgraded. Dropping it releases the slot (and exclusive access, if held).
class [[nodiscard]] HeadUpgradableGuard {
 public:
  HeadUpgradableGuard(HeadUpgradableGuard&&) noexcept = default;
  HeadUpgradableGuard& operator=(HeadUpgradableGuard&&) noexcept = default;

  const RepoHead& head() const { return *head_; }
  // Exclusive access, waiting until every reader has left (readers arriving
  // meanwhile wait). Returns false when the guard is already upgraded.
  [[nodiscard]] boost::asio::awaitable<bool> upgrade() { return guard_.upgrade(); }
  // Back to the upgradable slot; false when the guard is not upgraded.
  bool downgrade() { return guard_.downgrade(); }
  bool upgraded() const { return guard_.is_upgraded(); }
  // The head to change; null unless upgraded.
  RepoHead* head_mut() const { return guard_.is_upgraded() ? head_ : nullptr; }

 private:
  friend class HeadLock;
  HeadUpgradableGuard(std::shared_ptr<HeadLock> lock, platform::rt::AsyncRwLockGuard g);
  std::shared_ptr<HeadLock> lock_;
  platform::rt::AsyncRwLockGuard guard_;
  RepoHead* head_;
};

class HeadLock : public std::enable_shared_from_this<HeadLock> {
 public:
  // A new, unlocked head.
  static std::shared_ptr<HeadLock> create(RepoHead initial);
  HeadLock(const HeadLock&) = delete;
  HeadLock& operator=(const HeadLock&) = delete;

  [[nodiscard]] boost::asio::awaitable<HeadReadGuard> read();
  [[nodiscard]] boost::asio::awaitable<HeadUpgradableGuard> upgradable();
  [[nodiscard]] boost::asio::awaitable<HeadWriteGuard> write();
  // None when the mode cannot be had without waiting.
  [[nodiscard]] std::optional<HeadReadGuard> try_read();
  [[nodiscard]] std::optional<HeadUpgradableGuard> try_upgradable();
  [[nodiscard]] std::optional<HeadWriteGuard> try_write();

 private:
  friend class HeadReadGuard;
  friend class HeadWriteGuard;
  friend class HeadUpgradableGuard;
  explicit HeadLock(RepoHead initial) : head_(initial) {}

  platform::rt::AsyncRwLock lock_;
  RepoHead head_;  // guarded by lock_: read under any mode, written only under exclusive access
};

// One repository in use. Copies share the handles.
struct RepoState {
  // Serves the repository: a single-player backend, or a multiplayer one
  // after a multiplayer attach.
  std::shared_ptr<Backend> backend;
  std::shared_ptr<HeadLock> head;
  // The single-player backend that serves the repository whenever no
  // multiplayer session is attached (the same handle as `backend` then).
  std::shared_ptr<Backend> single_player;
};

// The head of `state` in each mode, waited for within the calling task's
// call. Another writer may hold it for long (a settling outside any call
// keeps it while the service refuses, and a switch queued behind that holds
// up the readers after it), so a wait still going when the call's bound
// ends (`Backend::call_end`) fails, the step having sent nothing. Outside a
// bounded call it waits as long as it takes. `org` and `repo` name the
// repository in the error. Error: Data, DEADLINE_EXCEEDED "the call's time
// limit was spent before the writes ahead of it in this repository ended".
[[nodiscard]] boost::asio::awaitable<Result<HeadReadGuard, DataError>> head_read(const RepoState& state,
                                                                                 const std::string& org,
                                                                                 const std::string& repo);
[[nodiscard]] boost::asio::awaitable<Result<HeadUpgradableGuard, DataError>> head_upgradable(const RepoState& state,
                                                                                             const std::string& org,
                                                                                             const std::string& repo);
[[nodiscard]] boost::asio::awaitable<Result<HeadWriteGuard, DataError>> head_write(const RepoState& state,
                                                                                   const std::string& org,
                                                                                   const std::string& repo);

// A call of repository `org`/`repo` whose limit (`Backend::call_end`) was
// spent while it waited for the writes ahead of it: the wait's refusal
// above, the call having done nothing.
DataError turn_not_reached(const std::string& org, const std::string& repo);

}  // namespace vorn::core
