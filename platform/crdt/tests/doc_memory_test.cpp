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

namespace {
std::atomic<long long> g_live{0};
}  // namespace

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
  const long long start = g_live.load();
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
  const long long per_edit = (g_live.load() - start) / kEdits;
  // The live files hold about what they held at the start; the rest is the
  // structs of the history (a yjs document keeps about 130 bytes an edit).
  EXPECT_LE(per_edit, 160) << "bytes held per edit";

  // A large value, once replaced, leaves nothing of itself behind.
  const long long before_big = g_live.load();
  {
    WriteTxn t = d.write();
    t.get_or_create_map("fs").get_map(t, key_of(0))->insert(t, "content", Any::bytes(Bytes(8 << 20, 7)));
  }
  // Less the value it replaced (at most kContent + 6 bytes), which the same
  // edit lets go of.
  EXPECT_GE(g_live.load() - before_big, (8 << 20) - static_cast<long long>(2 * kContent));
  {
    WriteTxn t = d.write();
    t.get_or_create_map("fs").get_map(t, key_of(0))->insert(t, "content", Any::bytes(Bytes(16, 7)));
  }
  EXPECT_LE(g_live.load() - before_big, 4096);
}

}  // namespace
}  // namespace vorn::platform::crdt
