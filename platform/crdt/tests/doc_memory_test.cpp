// What a document holds over a long session, counted by this binary's own
// operator new and delete (the usable size of every live block), so the
// figures are the document's allocations, not the process's resident memory.
// A document keeps every struct (peers' edits may refer to it) but a
// deleted value's bytes go, and each struct it keeps stays small.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/crdt/doc.hpp"
#include "platform/crdt/item.hpp"

namespace {
std::atomic<long long> g_live{0};
}  // namespace

namespace vorn::platform::crdt {
namespace {
// What the document holds: the heap blocks, and the slabs of its structs.
long long held() { return g_live.load() + static_cast<long long>(item_slab_bytes()); }
}  // namespace
}  // namespace vorn::platform::crdt

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace vorn::platform::crdt {
namespace {

constexpr int kFiles = 85;
constexpr std::size_t kContent = 1024;

std::string key_of(int i) { return "src/components/widgets/file-" + std::to_string(i) + ".txt"; }

void write_file(Doc& d, int i, std::uint8_t fill) {
  WriteTxn t = d.write();
  MapRef file = t.get_or_create_map("fs").insert_map(t, key_of(i));
  file.insert(t, "content", Any::bytes(Bytes(kContent, fill)));
  file.insert(t, "mode", Any::number(100644));
}

// Edits as a busy session makes them: contents rewritten, files removed
// and made again. What stays per edit is a small struct: neither the
// rewritten bytes nor a copy of the file's key.
TEST(DocMemory, ALongSessionKeepsASmallStructPerEditAndNoDeletedBytes) {
  Doc d(1);
  for (int i = 0; i < kFiles; ++i) write_file(d, i, 1);
  const long long start = held();
  constexpr int kEdits = 20000;
  for (int e = 0; e < kEdits; ++e) {
    const int i = (e * 37) % kFiles;
    if (e % 50 == 49) {
      {
        WriteTxn t = d.write();
        t.get_or_create_map("fs").remove(t, key_of(i));
      }
      write_file(d, i, static_cast<std::uint8_t>(e));
    } else {
      WriteTxn t = d.write();
      MapRef fs = t.get_or_create_map("fs");
      fs.get_map(t, key_of(i))->insert(t, "content", Any::bytes(Bytes(kContent + e % 7, static_cast<std::uint8_t>(e))));
    }
  }
  const long long per_edit = (held() - start) / kEdits;
  // The live files hold about what they held at the start; the rest is the
  // structs of the history (a yjs document keeps about 130 bytes an edit).
  EXPECT_LE(per_edit, 160) << "bytes held per edit";

  // A large value, once replaced, leaves nothing of itself behind.
  const long long before_big = held();
  {
    WriteTxn t = d.write();
    t.get_or_create_map("fs").get_map(t, key_of(0))->insert(t, "content", Any::bytes(Bytes(8 << 20, 7)));
  }
  // Less the value it replaced (at most kContent + 6 bytes), which the same
  // edit lets go of.
  EXPECT_GE(held() - before_big, (8 << 20) - static_cast<long long>(2 * kContent));
  {
    WriteTxn t = d.write();
    t.get_or_create_map("fs").get_map(t, key_of(0))->insert(t, "content", Any::bytes(Bytes(16, 7)));
  }
  // (Its struct may have opened a new slab of structs.)
  EXPECT_LE(held() - before_big, (64 << 10) + 4096);
}

// The slabs the structs live in go back to the system with the document:
// a session left keeps none of its history.
TEST(DocMemory, ADocumentsStructsGoBackWithIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "structs are plain heap blocks under AddressSanitizer";
#endif
  const std::size_t before = item_slab_bytes();
  {
    Doc d(2);
    for (int i = 0; i < kFiles; ++i) write_file(d, i, 1);
    for (int e = 0; e < 50000; ++e) {
      WriteTxn t = d.write();
      t.get_or_create_map("fs").get_map(t, key_of(e % kFiles))->insert(t, "mode", Any::number(e));
    }
    EXPECT_GE(item_slab_bytes(), before + 50000 * sizeof(Item));
  }
  // One empty slab may stay, for the next document.
  EXPECT_LE(item_slab_bytes(), before + (64 << 10));
}

}  // namespace
}  // namespace vorn::platform::crdt
