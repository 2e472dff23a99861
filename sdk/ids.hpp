// Identifiers of the version-control service: `ChangeId` (16 bytes, shown as
// 32 letters 'k'..'z', "reverse hex"), `CommitId` (20 bytes naming a commit,
// tree or blob, shown as 40 lowercase hex digits), the revision argument
// `Rev`, and `IdParseError`, the failure of parsing a change-id text.
//
// All are plain values: copied freely, no heap storage for the ids, no shared
// state, safe to use from any thread. Both id types are ordered and hashable
// so that they can key maps and caches.
//
// Example:
//   VORN_TRY(ChangeId id, ChangeId::from_str("zzzz...")); // 32 letters
//   fmt::format("{}", id);                                 // the same letters back
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/base/one_of.hpp"
#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::sdk {

using platform::debug::DebugWriter;

// Why a change-id text did not parse. Only the first failure is reported,
// and a wrong length is reported before any bad character.
struct IdParseErrorKinds {
  // The first byte outside 'k'..'z', as the code point equal to its value
  // (the byte 0xC3 is U+00C3).
  struct InvalidCharacter {
    char32_t character;
    friend bool operator==(const InvalidCharacter&, const InvalidCharacter&) = default;
  };
  // Byte counts: `got` is the text's length in bytes divided by two.
  struct InvalidLength {
    std::size_t expected;
    std::size_t got;
    friend bool operator==(const InvalidLength&, const InvalidLength&) = default;
  };
  using Variant = std::variant<InvalidCharacter, InvalidLength>;
};

class IdParseError : public OneOf<IdParseError, IdParseErrorKinds> {
 public:
  using OneOf::OneOf;

  // "invalid character: C" / "expected E bytes, got G".
  void display(std::string& out, bool alternate) const;
  // Writes the text of the InvalidLength variant.
  static void fmt_length(std::string& out, std::size_t expected, std::size_t got);
  // "InvalidCharacter('C')" / "InvalidLength { expected: E, got: G }".
  void debug_fmt(DebugWriter& w) const;
};

// A change's identifier: exactly 16 bytes. Default-constructed it is all zero.
class ChangeId {
 public:
  static constexpr std::size_t kSize = 16;
  using Bytes = std::array<std::uint8_t, kSize>;

  constexpr ChangeId() = default;
  constexpr explicit ChangeId(const Bytes& bytes) : bytes_(bytes) {}

  constexpr const Bytes& bytes() const { return bytes_; }

  // Parses the 32-letter reverse-hex text. Errors: InvalidLength when the
  // text is not 32 bytes long, else InvalidCharacter for the first byte
  // outside 'k'..'z' (no case folding, no trimming).
  [[nodiscard]] static Result<ChangeId, IdParseError> from_str(std::string_view text);

  // The 32 letters: per byte, high nibble then low, nibble v as 'z' - v.
  void display(std::string& out, bool alternate) const;
  // "ChangeId([b0, b1, ...])" with the bytes in decimal.
  void debug_fmt(DebugWriter& w) const;

  friend constexpr auto operator<=>(const ChangeId&, const ChangeId&) = default;

 private:
  Bytes bytes_{};
};

// A commit, tree or blob identifier: exactly 20 bytes. Default-constructed
// it is all zero, the id that stands for the empty root commit.
class CommitId {
 public:
  static constexpr std::size_t kSize = 20;
  using Bytes = std::array<std::uint8_t, kSize>;

  constexpr CommitId() = default;
  constexpr explicit CommitId(const Bytes& bytes) : bytes_(bytes) {}

  constexpr const Bytes& bytes() const { return bytes_; }

  // The 40 lowercase hexadecimal digits.
  void display(std::string& out, bool alternate) const;
  // "CommitId([b0, b1, ...])" with the bytes in decimal.
  void debug_fmt(DebugWriter& w) const;

  friend constexpr auto operator<=>(const CommitId&, const CommitId&) = default;

 private:
  Bytes bytes_{};
};

// Where a change operation starts: a change, a bookmark (its bare name, not
// the ref) or the empty root. Each operation says which variants it takes.
struct RevKinds {
  struct Change {
    ChangeId id;
    friend bool operator==(const Change&, const Change&) = default;
  };
  struct Bookmark {
    std::string name;
    friend bool operator==(const Bookmark&, const Bookmark&) = default;
  };
  struct EmptyRoot {
    friend bool operator==(const EmptyRoot&, const EmptyRoot&) = default;
  };
  using Variant = std::variant<Change, Bookmark, EmptyRoot>;
};

class Rev : public OneOf<Rev, RevKinds> {
 public:
  using OneOf::OneOf;

  // "Change(ChangeId([...]))", "Bookmark(\"main\")" or "EmptyRoot".
  void debug_fmt(DebugWriter& w) const;
};

// Bookmark refs live under this prefix; listings strip it again.
inline constexpr std::string_view kBookmarkRefPrefix = "refs/heads/";

// "refs/heads/{name}". The name is not checked.
std::string bookmark_ref(std::string_view name);

}  // namespace vorn::sdk

namespace vorn::sdk::detail {
std::size_t hash_bytes(const std::uint8_t* data, std::size_t size) noexcept;
}  // namespace vorn::sdk::detail

template <>
struct std::hash<vorn::sdk::ChangeId> {
  std::size_t operator()(const vorn::sdk::ChangeId& id) const noexcept {
    return vorn::sdk::detail::hash_bytes(id.bytes().data(), id.bytes().size());
  }
};

template <>
struct std::hash<vorn::sdk::CommitId> {
  std::size_t operator()(const vorn::sdk::CommitId& id) const noexcept {
    return vorn::sdk::detail::hash_bytes(id.bytes().data(), id.bytes().size());
  }
};
