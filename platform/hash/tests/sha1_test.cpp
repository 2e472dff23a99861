// Our SHA-1 (the extensions' path where the CPU has them, and the portable
// one) against known vectors, OpenSSL on every length around the block
// edges, fed in pieces, and git's blob ids.
#include "platform/hash/sha1.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace vorn::platform::hash {
namespace {

std::string hex(const Sha1::Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha1, KnownDigests) {
  struct Case {
    std::string_view input;
    const char* digest;
  };
  for (const Case& c : {Case{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                        Case{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                        Case{"dir:", "81354a82551891ca9645887e4ed318b2010ba20c"},
                        Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                             "84983e441c3bd26ebaae4aa1f95129e5e54670f1"}}) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hex(sha1(bytes_of(c.input))), c.digest);
    EXPECT_EQ(hex(detail::sha1_portable(bytes_of(c.input))), c.digest);
  }
  Sha1 pieces;
  pieces.update(std::string_view("a"));
  pieces.update(bytes_of("bc"));
  EXPECT_EQ(hex(pieces.finish()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, MatchesOpenSslAndGitOnEveryBlockEdge) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> data(1100);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t len = 0; len <= data.size(); len += (len < 300 ? 1 : 97)) {
    SCOPED_TRACE(len);
    const std::span<const std::uint8_t> bytes(data.data(), len);
    Sha1::Digest want{};
    SHA1(bytes.data(), len, want.data());
    EXPECT_EQ(sha1(bytes), want);
    EXPECT_EQ(detail::sha1_portable(bytes), want);
    Sha1 pieces;
    for (std::size_t at = 0; at < len;) {
      const std::size_t n = std::min<std::size_t>(len - at, rng() % 80);
      pieces.update(bytes.subspan(at, n));
      at += n;
    }
    EXPECT_EQ(pieces.finish(), want);
  }
  // A million 'a's (FIPS 180-2's long vector), and `finish` leaves the state running.
  Sha1 million;
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.update(std::string_view(chunk));
  EXPECT_EQ(hex(million.finish()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(hex(million.finish()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // git hash-object of "hello\n" and of no bytes: a "blob <n>\0" header, then the bytes.
  for (const auto& [header, content, id] :
       {std::tuple<std::string_view, std::string_view, const char*>{"blob 6", "hello\n",
                                                                    "ce013625030ba8dba906f756967f9e9ca394464a"},
        {"blob 0", "", "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"}}) {
    Sha1 blob;
    blob.update(header);
    blob.update(std::string_view("\0", 1));
    blob.update(content);
    EXPECT_EQ(hex(blob.finish()), id);
  }
}

}  // namespace
}  // namespace vorn::platform::hash
