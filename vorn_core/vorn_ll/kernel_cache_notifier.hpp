// `KernelCacheNotifier`: how the inode layer tells its owner to drop state it
// keeps about inodes (the path layer's pins of walked directories). The
// inode layer holds at most one, given to `VornLL::create` as a shared
// handle; without one it makes no calls.
//
// Every call is synchronous, made by the inode operation that causes it,
// from whatever thread runs that operation, and never while the inode layer
// holds a lock of its own: an implementation may release pins (and so evict
// inodes) from inside a call. Implementations must be thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core {

// What the inode layer no longer vouches for.
class InvalidationTarget {
 public:
  // Cached state about one inode.
  struct Inode {
    std::uint64_t addr;
    friend bool operator==(const Inode&, const Inode&) = default;
  };
  // The directory entry `name` under `parent`.
  struct Entry {
    std::string name;
    std::uint64_t parent;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using Variant = std::variant<Inode, Entry>;

  InvalidationTarget(Inode v) : v_(v) {}             // NOLINT: implicit by design
  InvalidationTarget(Entry v) : v_(std::move(v)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  friend bool operator==(const InvalidationTarget&, const InvalidationTarget&) = default;

 private:
  Variant v_;
};

class KernelCacheNotifier {
 public:
  virtual ~KernelCacheNotifier() = default;

  // Cached state about `target` is no longer vouched for.
  virtual void invalidate(InvalidationTarget target) = 0;
  // The inode left the inode layer's tree (its name was forgotten). Called
  // before the inode layer looks at the entry, so the owner may release its
  // own pin of `addr` here.
  virtual void forget_inode(std::uint64_t addr) = 0;
  // A remote participant changed files of the repository; never called with
  // an empty list.
  virtual void remote_repo_changed(std::string org, std::string repo, std::vector<FileChange> changes) = 0;
};

}  // namespace vorn::core
