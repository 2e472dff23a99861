// What the inode operations hand out about inodes: the attribute record
// (`InodeAttr`, the leading fields of an `InodeEntry`), the entries of a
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

// The attributes of one inode, field by field the leading fields of its entry.
struct InodeAttr {
  std::optional<std::uint64_t> parent;  // none for the root
  SystemTime crtime;
  SystemTime mtime;
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint16_t perm = 0;  // no file-type bits
  InodeType itype = InodeType::File;

  static InodeAttr of(const InodeEntry& entry);

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const InodeAttr&, const InodeAttr&) = default;
};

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
