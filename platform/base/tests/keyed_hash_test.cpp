#include "platform/base/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>

namespace vorn {
namespace {

// Runs this test binary as a child that prints its hash of one name.
std::string child_hash() {
  std::string out;
  const std::string command = "'" + ::testing::internal::GetArgvs()[0] +
                              "' --gtest_also_run_disabled_tests --gtest_filter=KeyedHash.DISABLED_PrintsForAChild"
                              " 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (::fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (line.starts_with("hash=")) out = line.substr(5);
  }
  ::pclose(p);
  return out;
}

// Run only as the child of KeyDiffersBetweenProcesses.
TEST(KeyedHash, DISABLED_PrintsForAChild) {
  std::printf("hash=%zu\n", keyed_hash(std::string_view("src/main.c")));
}

// The key comes from the random source, not a fixed seed: two processes hash
// one name differently, so colliding names cannot be prepared in advance.
TEST(KeyedHash, KeyDiffersBetweenProcesses) {
  const std::string a = child_hash();
  const std::string b = child_hash();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b) << "the hash key is fixed across processes";
}

TEST(KeyedHash, StableWithinAProcessAndSeedsAreIndependent) {
  EXPECT_EQ(keyed_hash(std::string_view("a/b")), KeyedHash{}(std::string("a/b")));
  EXPECT_EQ(keyed_hash(std::uint64_t{42}), KeyedHash{}(std::uint64_t{42}));
  EXPECT_NE(keyed_hash(std::string_view("a/b"), 1), keyed_hash(std::string_view("a/b"), 2));
  EXPECT_NE(KeyedHash{}(std::make_pair(std::string("a"), std::string("b"))),
            KeyedHash{}(std::make_pair(std::string("b"), std::string("a"))));
  std::set<std::size_t> distinct;
  for (std::uint64_t i = 0; i < 1000; ++i) distinct.insert(keyed_hash(i) % 64);
  EXPECT_EQ(distinct.size(), 64u) << "consecutive numbers spread over every shard";
}

// Every byte counts, wherever it sits in a word: each prefix, each one-byte
// change and a trailing zero byte give a hash of their own.
TEST(KeyedHash, EveryByteAndTheLengthCount) {
  const std::string text = "org/repo/some/deeper/path.txt";
  std::set<std::size_t> seen;
  std::size_t made = 0;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const std::string prefix = text.substr(0, n);
    seen.insert(keyed_hash(std::string_view(prefix)));
    seen.insert(keyed_hash(std::string_view(prefix + '\0')));
    made += 2;
    for (std::size_t i = 0; i < n; ++i) {
      std::string changed = prefix;
      changed[i] ^= 1;
      seen.insert(keyed_hash(std::string_view(changed)));
      ++made;
    }
  }
  EXPECT_EQ(seen.size(), made);
}

}  // namespace
}  // namespace vorn
