/*
 * Implements the text and debug forms of the id types, the parsing of change-id text, and the byte
 * hash behind their std::hash specialisations. A ChangeId maps each nibble v to the letter 'z' - v
 * in both directions: display picks the letter from kReverseHex and from_str subtracts the letter
 * from 'z'. IdParseError and Rev print through whichever variant they hold.
 */
#include "sdk/ids.hpp"

#include <fmt/format.h>

#include "platform/base/hex.hpp"
#include "platform/base/utf8.hpp"

namespace vorn::sdk {
namespace {

// Indexed by nibble value: 0 gives 'z' and 15 gives 'k', the same 'z' - v that from_str undoes.
constexpr std::string_view kReverseHex = "zyxwvutsrqponmlk";
template <std::size_t N>
void append_nibbles(std::string& out, const std::array<std::uint8_t, N>& bytes, std::string_view alphabet) {
  // Two characters per byte, so one reservation covers the whole id.
  out.reserve(out.size() + 2 * N);
  for (std::uint8_t b : bytes) append_hex_byte(out, b, alphabet);
}

}  // namespace

void IdParseError::display(std::string& out, bool) const {
  if (const auto* c = std::get_if<InvalidCharacter>(&variant())) {
    out += "invalid character: ";
    append_utf8(out, c->character);
  } else {
    const auto& l = std::get<InvalidLength>(variant());
    fmt_length(out, l.expected, l.got);
  }
}

void IdParseError::fmt_length(std::string& out, std::size_t expected, std::size_t got) {
  fmt::format_to(std::back_inserter(out), "expected {} bytes, got {}", expected, got);
}

void IdParseError::debug_fmt(DebugWriter& w) const {
  if (const auto* c = std::get_if<InvalidCharacter>(&variant())) {
    w.debug_tuple("InvalidCharacter").field(c->character).finish();
  } else {
    const auto& l = std::get<InvalidLength>(variant());
    w.debug_struct("InvalidLength").field("expected", l.expected).field("got", l.got).finish();
  }
}

Result<ChangeId, IdParseError> ChangeId::from_str(std::string_view text) {
  // Length is checked before any character; got is the byte length halved, so a 31-byte text
  // reports got 15.
  if (text.size() != 2 * kSize) return Err(IdParseError(IdParseError::InvalidLength{kSize, text.size() / 2}));
  for (char ch : text) {
    // Bytes of 0x80 and above fail whichever way char is signed; the cast through unsigned char
    // reports them by their byte value.
    if (ch < 'k' || ch > 'z') {
      return Err(IdParseError(IdParseError::InvalidCharacter{static_cast<char32_t>(static_cast<unsigned char>(ch))}));
    }
  }
  Bytes bytes{};
  for (std::size_t i = 0; i < kSize; ++i) {
    // Example: "zk" gives (0 << 4) | 15 = 0x0F.
    bytes[i] = static_cast<std::uint8_t>((('z' - text[2 * i]) << 4) | ('z' - text[2 * i + 1]));
  }
  return ChangeId(bytes);
}

void ChangeId::display(std::string& out, bool) const { append_nibbles(out, bytes_, kReverseHex); }

void ChangeId::debug_fmt(DebugWriter& w) const { w.debug_tuple("ChangeId").field(bytes_).finish(); }

void CommitId::display(std::string& out, bool) const { append_nibbles(out, bytes_, kHexLower); }

void CommitId::debug_fmt(DebugWriter& w) const { w.debug_tuple("CommitId").field(bytes_).finish(); }

void Rev::debug_fmt(DebugWriter& w) const {
  if (const auto* c = std::get_if<Change>(&variant())) {
    w.debug_tuple("Change").field(c->id).finish();
  } else if (const auto* b = std::get_if<Bookmark>(&variant())) {
    w.debug_tuple("Bookmark").field(b->name).finish();
  } else {
    // EmptyRoot is the only variant left after the two tests above.
    w.write("EmptyRoot");
  }
}

std::string bookmark_ref(std::string_view name) {
  std::string ref(kBookmarkRefPrefix);
  ref += name;
  return ref;
}

namespace detail {

// FNV-1a over all bytes: ids are usually random, but a hash over every byte
// stays sound for ids that share a prefix.
std::size_t hash_bytes(const std::uint8_t* data, std::size_t size) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 0x100000001b3ull;
  }
  // Where size_t is 32 bits the cast keeps only the low half of the 64-bit hash.
  return static_cast<std::size_t>(h);
}

}  // namespace detail
}  // namespace vorn::sdk
