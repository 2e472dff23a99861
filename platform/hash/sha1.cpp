/*
 * Computes SHA-1 digests with a block function picked once at load. It uses the SHA-extension
 * rounds when the CPU reports them and VORN_SHA1_PORTABLE is unset, and the portable rounds
 * otherwise. Sha1 buffers input until it has whole 64-byte blocks and passes runs of whole blocks
 * straight from the caller's bytes to that function. On finish it pads copies of the pending bytes
 * and state, so the running digest can continue. sha1_portable repeats the padding with the
 * portable rounds only, giving tests a second path to compare.
 */
#include "platform/hash/sha1.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vorn::platform::hash {
namespace {

// Called only with n of 1, 5 and 30, so neither shift reaches 32.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Each 64-byte block is read as sixteen big-endian words and widened to eighty by the schedule.
// They then run through four stretches of twenty rounds, each with its own function and constant,
// and the result is added back into h.
void compress_portable(std::uint32_t* h, const std::uint8_t* p, std::size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

#if defined(__x86_64__)
// The SHA extensions: four rounds per instruction. Round group g (0..19)
// takes the message words 4g..4g+3; from g = 4 on they are derived from the
// four groups before.
__attribute__((target("sha,sse4.1"))) void compress_shani(std::uint32_t* h, const std::uint8_t* p,
                                                           std::size_t blocks) {
  // Reverses all 16 bytes of a load, which makes each word big-endian and puts the first word in
  // the top lane.
  const __m128i swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // The instructions keep a in the top lane, so the state words are loaded in reverse order; e
  // lives alone in the top lane of e0.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abcd_saved = abcd;
    const __m128i e_saved = e0;
    __m128i w[4];
    __m128i prev = abcd;  // the state before the previous group
    for (int g = 0; g < 20; ++g) {
      // Only four schedule vectors are kept. Slot g % 4 still holds group g-4 when group g is
      // derived, and the next three slots hold g-3, g-2 and g-1.
      __m128i& msg = w[g % 4];
      if (g < 4) {
        msg = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), swap);
      } else {
        msg = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w[g % 4], w[(g + 1) % 4]), w[(g + 2) % 4]),
                                 w[(g + 3) % 4]);
      }
      // Group 0 adds the block's starting e directly. Later groups derive e from the state before
      // the previous group, which is why prev lags one group behind abcd.
      const __m128i e = g == 0 ? _mm_add_epi32(e0, msg) : _mm_sha1nexte_epu32(prev, msg);
      prev = abcd;
      // The rounds selector must be a compile-time constant, hence one call per case. Five groups
      // of four make the twenty rounds of each function.
      switch (g / 5) {
        case 0: abcd = _mm_sha1rnds4_epu32(abcd, e, 0); break;
        case 1: abcd = _mm_sha1rnds4_epu32(abcd, e, 1); break;
        case 2: abcd = _mm_sha1rnds4_epu32(abcd, e, 2); break;
        default: abcd = _mm_sha1rnds4_epu32(abcd, e, 3); break;
      }
    }
    // Ends the block: the new e comes from the state before the last group plus the block's
    // starting e, and abcd adds its starting value.
    e0 = _mm_sha1nexte_epu32(prev, e_saved);
    abcd = _mm_add_epi32(abcd, abcd_saved);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1b));
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

// Returns false when leaf 1 or leaf 7 cannot be queried. Otherwise it requires SSE4.1, SSSE3 and
// the leaf-7 feature bit that the extension path uses.
bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool sse41 = (c & (1u << 19)) != 0, ssse3 = (c & (1u << 9)) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return sse41 && ssse3 && (b & (1u << 29)) != 0;
}
#endif

// Writes the five words big-endian, four bytes each, filling the 20-byte digest.
Sha1::Digest digest_of(const std::array<std::uint32_t, 5>& h) {
  Sha1::Digest out{};
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
  return out;
}

using Compress = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

Compress pick_compress() {
#if defined(__x86_64__)
  if (std::getenv("VORN_SHA1_PORTABLE") == nullptr && cpu_has_sha()) return compress_shani;
#endif
  return compress_portable;
}

// Chosen once, before any thread can hash.
const Compress compress = pick_compress();

}  // namespace

// The standard's initial hash values, the same five that sha1_portable starts from.
Sha1::Sha1() : h_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

// Between calls block_len_ stays in 0..63. With 60 bytes pending and 100 new ones, 4 complete the
// buffered block, 64 are compressed straight from the input and the last 32 are buffered.
void Sha1::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  total_ += bytes.size();
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  if (block_len_ > 0) {
    const std::size_t take = std::min(n, block_.size() - block_len_);
    std::memcpy(block_.data() + block_len_, p, take);
    block_len_ += take;
    p += take;
    n -= take;
    if (block_len_ < block_.size()) return;
    compress(h_.data(), block_.data(), 1);
    block_len_ = 0;
  }
  if (n >= 64) {
    compress(h_.data(), p, n / 64);
    p += n - n % 64;
    n %= 64;
  }
  if (n > 0) {
    std::memcpy(block_.data(), p, n);
    block_len_ = n;
  }
}

void Sha1::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Padding is built in a local buffer: the pending bytes, 0x80, zeros, and then the bit count
// big-endian in the last eight bytes. One block is enough when at most 55 bytes are pending. From
// 56 on two are needed, since 56 + 1 + 8 = 65 > 64.
Sha1::Digest Sha1::finish() const {
  std::array<std::uint32_t, 5> h = h_;
  std::array<std::uint8_t, 128> tail{};
  std::memcpy(tail.data(), block_.data(), block_len_);
  tail[block_len_] = 0x80;
  const std::size_t len = block_len_ + 1 + 8 <= 64 ? 64 : 128;
  const std::uint64_t bits = total_ * 8;
  for (int i = 0; i < 8; ++i) tail[len - 1 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress(h.data(), tail.data(), len / 64);
  return digest_of(h);
}

namespace detail {
// Uses the same padding as finish, applied to whatever follows the last whole block. With no
// leftover bytes, e.g. exactly 64 bytes of input, the tail is a single block starting with 0x80.
Sha1::Digest sha1_portable(std::span<const std::uint8_t> bytes) {
  std::array<std::uint32_t, 5> h{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const std::size_t full = bytes.size() / 64;
  compress_portable(h.data(), bytes.data(), full);
  std::array<std::uint8_t, 128> tail{};
  const std::size_t rest = bytes.size() % 64;
  if (rest > 0) std::memcpy(tail.data(), bytes.data() + 64 * full, rest);
  tail[rest] = 0x80;
  const std::size_t len = rest + 1 + 8 <= 64 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[len - 1 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress_portable(h.data(), tail.data(), len / 64);
  return digest_of(h);
}
}  // namespace detail

// A fresh Sha1 run over all the bytes, so this goes through the block function chosen at load.
Sha1::Digest sha1(std::span<const std::uint8_t> bytes) {
  Sha1 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace vorn::platform::hash
