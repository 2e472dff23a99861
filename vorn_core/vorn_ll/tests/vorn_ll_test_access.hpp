// The inode layer's tables as tests see them: what a test asserts about
// bindings, entries and handle numbers, or plants to set up a case.
#pragma once

#include <atomic>
#include <cstdint>

#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

struct VornLLTestAccess {
  static InodeTable::Entries& itable(VornLL& ll) { return ll.table().itable_; }
  static InodeTable::NameIndex& name_index(VornLL& ll) { return ll.table().name_index_; }
  static std::atomic<std::uint64_t>& next_fh(VornLL& ll) { return ll.table().next_fh_; }
  static platform::concurrent::ShardedMap<std::uint64_t, InodeTable::KeptAttrs>& kept_attrs(VornLL& ll) {
    return ll.table().kept_attrs_;
  }
};

}  // namespace vorn::core
