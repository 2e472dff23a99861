// A bounded, deterministic mutation fuzzer over the update decoder and the
// integration behind it (g++ has no libFuzzer). Each mutated update either
// applies or fails; a failure must leave the document exactly as it was.
// VORN_CRDT_FUZZ_ITERS sets the number of mutations (a longer run on demand).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/crdt/doc.hpp"
#include "platform/crdt/update.hpp"
#include "platform/crdt/tests/test_bytes.hpp"

namespace vorn::platform::crdt {
namespace {

using testing::hex;
using testing::unhex;

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  Doc a(3), b(9);
  auto sub = a.observe_update_v1([&](const UpdateEvent& ev) { out.emplace_back(ev.update.begin(), ev.update.end()); });
  {
    WriteTxn t = a.write();
    MapRef fs = t.get_or_create_map("fs");
    MapRef f = fs.insert_map(t, "a.txt");
    f.insert(t, "content", Any::bytes({1, 2, 3}));
    f.insert(t, "mode", Any::integer(100644));
    fs.insert(t, "obj", Any{AnyObject{{"k", Any{AnyArray{Any::number(1.5), Any::string("s")}}}}});
  }
  {
    WriteTxn t = a.write();
    MapRef fs = t.get_or_create_map("fs");
    fs.remove(t, "a.txt");
    fs.insert(t, "x", Any::number(0.1));
  }
  {
    WriteTxn t = b.write();
    t.get_or_create_map("fs").insert(t, "x", Any::string("concurrent"));
  }
  out.push_back(b.read().encode_state_as_update(StateVector{}));
  out.push_back(a.read().encode_state_as_update(StateVector{}));
  // Hand-made structs of every content kind, GC and Skip.
  for (const char* h : {"0103070000050a020101017403" "00", "010107000201017402013109756e646566696e6564" "00",
                        "0101070004010174" "04f09f9880" "00", "010107000601017401620474727565" "00",
                        "010107000701017403" "0170" "00", "01010700090101740367756907f" "00",
                        "0102070028010174016b017d01a8070001017d0200", "0101070581070401" "00"})
    out.push_back(unhex(h));
  return out;
}

Bytes mutate(Bytes b, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int edits = 1 + static_cast<int>(pick(3));
  for (int e = 0; e < edits; ++e) {
    switch (pick(6)) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(pick(256));
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), static_cast<std::uint8_t>(pick(256)));
        break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())));
        break;
      case 4:
        if (!b.empty()) b.resize(pick(b.size()));
        break;
      case 5:  // a huge var-uint where a small one was
        if (!b.empty()) {
          std::size_t at = pick(b.size());
          b[at] = 0xff;
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at) + 1, {0xff, 0xff, 0x0f});
        }
        break;
    }
  }
  return b;
}

TEST(DecoderFuzz, MutatedUpdatesApplyOrFailWithoutChange) {
  int iters = 4000;
  if (const char* env = std::getenv("VORN_CRDT_FUZZ_ITERS")) iters = std::atoi(env);
  std::vector<Bytes> corpus = seeds();
  std::mt19937 rng(20261213);
  auto doc = std::make_unique<Doc>(77);
  int applied = 0, failed = 0;
  for (int i = 0; i < iters; ++i) {
    if (i % 64 == 0) {
      doc = std::make_unique<Doc>(77);
      WriteTxn t = doc->write();
      t.get_or_create_map("fs").insert(t, "mine", Any::number(1));
    }
    Bytes input = mutate(corpus[static_cast<std::size_t>(i) % corpus.size()], rng);
    if (auto u = Update::decode(input)) (void)u->encode();
    Bytes before = doc->read().encode_state_as_update(StateVector{});
    auto r = doc->apply_update(input);
    if (r) {
      ++applied;
      // Whatever it holds now must still encode into something it can read.
      Bytes state = doc->read().encode_state_as_update(StateVector{});
      ASSERT_TRUE(Update::decode(state)) << hex(input);
    } else {
      ++failed;
      ASSERT_EQ(hex(doc->read().encode_state_as_update(StateVector{})), hex(before)) << hex(input);
    }
  }
  RecordProperty("applied", applied);
  RecordProperty("failed", failed);
  EXPECT_GT(applied, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace vorn::platform::crdt
