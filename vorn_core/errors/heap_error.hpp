// `HeapError`: the error of the ephemeral heap. `Heap` carries the I/O error
// of the memory-mapped heap beneath it (a failed growth, "mmap heap OOM after
// grow", a full disk); `WrongNodeKind` reports an operation applied to a node
// of the wrong kind (writing a directory, inserting into a file).
//
// Header-only so that the inode layer's error can convert from it without
// linking the storage library. A plain copyable value; safe from any thread.
//
// Texts: `Heap` displays the I/O error's own text and debugs as
// `Heap(<io error debug>)`; `WrongNodeKind` displays
// "ephemeral heap: wrong node kind for operation" and debugs as `WrongNodeKind`.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "platform/base/one_of.hpp"
#include "platform/debug/debug.hpp"
#include "vorn_core/errors/io_error.hpp"

namespace vorn::core {

// The alternatives, named through HeapError (`HeapError::Heap`).
struct HeapErrorKinds {
  struct Heap {
    IoError error;
    friend bool operator==(const Heap&, const Heap&) = default;
  };
  struct WrongNodeKind {
    friend bool operator==(const WrongNodeKind&, const WrongNodeKind&) = default;
  };
  using Variant = std::variant<Heap, WrongNodeKind>;
};

class HeapError : public OneOf<HeapError, HeapErrorKinds> {
 public:
  using OneOf::OneOf;
  [[nodiscard]] static HeapError heap(IoError error) { return HeapError(Heap{std::move(error)}); }
  [[nodiscard]] static HeapError wrong_node_kind() { return HeapError(WrongNodeKind{}); }

  bool is_wrong_node_kind() const { return holds<WrongNodeKind>(); }
  // The heap's I/O error for `Heap`; nullptr for `WrongNodeKind`.
  const IoError* io_error() const {
    const auto* h = get_if<Heap>();
    return h ? &h->error : nullptr;
  }

  void display(std::string& out, bool alternate) const {
    if (const auto* h = get_if<Heap>())
      h->error.display(out, alternate);
    else
      out += "ephemeral heap: wrong node kind for operation";
  }
  void debug_fmt(platform::debug::DebugWriter& w) const {
    if (const auto* h = get_if<Heap>())
      w.debug_tuple("Heap").field(h->error).finish();
    else
      w.write("WrongNodeKind");
  }
};

}  // namespace vorn::core
