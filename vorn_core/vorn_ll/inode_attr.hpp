// What the inode operations hand out about inodes besides the attribute
// record (`InodeAttr`, in inode.hpp): the entries of a
// directory listing (`DirEntry`, `DirListing`), and the one open flag the
// inode layer reads.
//
// Plain values, owned by the caller; safe to move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/debug/debug.hpp"
#include "vorn_core/vorn_ll/inode.hpp"

namespace vorn::core {

// The truncate bit of the open flags as the mounted platform numbers it;
// kept literal (the host's O_TRUNC differs). Every other bit is ignored.
inline constexpr std::int32_t kOpenTruncate = 0x400;

// One child of a listed directory: its name and complete attributes.
struct DirEntry {
  std::string name;
  InodeAttr attr;

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// A directory listing: the entries in listing order (never "." or ".."),
// the listed directory's number, and a handle number that identifies the
// listing only (nothing is registered under it, nothing needs releasing).
struct DirListing {
  std::vector<DirEntry> entries;
  std::uint64_t dir = 0;
  std::uint64_t fh = 0;
};

}  // namespace vorn::core
