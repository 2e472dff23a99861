// `InodeRef`: one pin of an inode of a `VornLL`. While an entry has a pin,
// it stays in the inode table; releasing the last pin of an ordinary entry
// evicts it (`Inodes`, inodes.cpp). Holds the inode layer only weakly,
// through its `Inodes` part.
//
// Pins are counted by `Inodes::pin` alone, which hands the count to a
// handle (whose members are defined beside it, in inodes.cpp). A pin taken
// while the number had no entry counts nothing and releases nothing
// (`counted()` is false). Move-only; destroying or `reset()`ing it releases
// the pin, synchronously, on the calling thread; the release may evict the
// inode and so take the locks of the inode layer, its caches and the
// write-buffer store: never drop a pin while holding one of those locks.
// A single `InodeRef` is not synchronised; distinct ones are independent.
//
// Example:
//   InodeRef pin = ll->acquire_inode(ino);   // from a shared VornLL handle
//   ...                                      // the entry stays while `pin` lives
//   pin.reset();                             // may evict it
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace vorn::core {

class Inodes;

class [[nodiscard]] InodeRef {
 public:
  // An empty handle: pins nothing.
  InodeRef() = default;
  // A handle of `addr` that counts nothing.
  InodeRef(std::weak_ptr<Inodes> inodes, std::uint64_t addr) : InodeRef(std::move(inodes), addr, false) {}
  // Takes over one pin of `addr` that `inodes` has counted (`Inodes::pin`):
  // this handle releases it.
  InodeRef(std::weak_ptr<Inodes> inodes, std::uint64_t addr, std::adopt_lock_t)
      : InodeRef(std::move(inodes), addr, true) {}
  InodeRef(InodeRef&& other) noexcept
      : inodes_(std::move(other.inodes_)), addr_(other.addr_), counted_(std::exchange(other.counted_, false)) {}
  InodeRef& operator=(InodeRef&& other) noexcept;
  InodeRef(const InodeRef&) = delete;
  InodeRef& operator=(const InodeRef&) = delete;
  ~InodeRef() { reset(); }

  // Pins `addr` through `inodes`: nothing is counted when the inode layer is
  // gone or the number has no entry; the handle is returned either way.
  static InodeRef from_weak(std::weak_ptr<Inodes> inodes, std::uint64_t addr);

  // Releases the pin now (the handle becomes empty).
  void reset();

  std::uint64_t addr() const { return addr_; }
  // Whether this handle holds a count of its entry.
  bool counted() const { return counted_; }

 private:
  InodeRef(std::weak_ptr<Inodes> inodes, std::uint64_t addr, bool counted)
      : inodes_(std::move(inodes)), addr_(addr), counted_(counted) {}

  std::weak_ptr<Inodes> inodes_;
  std::uint64_t addr_ = 0;
  bool counted_ = false;
};

}  // namespace vorn::core
