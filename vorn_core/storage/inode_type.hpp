// `InodeType`: the kind of node an inode stands for, with its stable numbers
// (0 file, 1 directory, 2 symbolic link). Shared by the inode layer and the
// ephemeral heap that reports node kinds to it.
#pragma once

#include <cstdint>

#include "platform/debug/debug.hpp"

namespace vorn::core {

enum class InodeType : std::uint8_t { File = 0, Directory = 1, Symlink = 2 };

inline void debug_fmt(platform::debug::DebugWriter& w, InodeType t) {
  switch (t) {
    case InodeType::File: w.write("File"); return;
    case InodeType::Directory: w.write("Directory"); return;
    case InodeType::Symlink: w.write("Symlink"); return;
  }
}

}  // namespace vorn::core
