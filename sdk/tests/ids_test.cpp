/*
 * Tests the SDK's identifier types: ChangeId's 32-letter text form and its parse errors,
 * CommitId's hex form, and debug texts of ids, Rev and parse errors. It also checks ordering and
 * hashing as container keys, and bookmark_ref. Fixed cases pin exact texts, and a seeded random
 * loop checks that bytes and letters round-trip both ways.
 */
#include "sdk/ids.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <unordered_set>

namespace vorn::sdk {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
using platform::debug::kPretty;

// Builds a 16-byte ChangeId: every byte set to fill, then the leading bytes overwritten by prefix
// in order; callers keep prefix to at most 16 values.
ChangeId change_with(std::initializer_list<std::uint8_t> prefix, std::uint8_t fill = 0) {
  ChangeId::Bytes b;
  b.fill(fill);
  std::size_t i = 0;
  for (auto v : prefix) b[i++] = v;
  return ChangeId(b);
}

TEST(ChangeIdText, DisplayWritesHighNibbleFirstFromZDownToK) {
  struct Case {
    ChangeId id;
    std::string want;
  };
  // Each byte becomes two letters, high nibble first, with nibble 0 as 'z' down to 15 as 'k': 0x1f
  // gives "yk" and 0xa5 gives "pu" (10 -> 'p', 5 -> 'u').
  const Case cases[] = {
      {change_with({}), std::string(32, 'z')},
      {change_with({}, 0xff), std::string(32, 'k')},
      {change_with({0x00, 0xff, 0x1f, 0xa5}), "zzkkykpu" + std::string(24, 'z')},
      {change_with({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}),
       "zyxwvutsrqponmlk" + std::string(16, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(display_text(c.id), c.want);
    EXPECT_EQ(fmt::format("{}", c.id), c.want);
  }
}

TEST(ChangeIdText, ParseAcceptsValidTexts) {
  struct Case {
    std::string text;
    ChangeId want;
  };
  const Case cases[] = {
      {std::string(32, 'z'), change_with({})},
      {std::string(32, 'k'), change_with({}, 0xff)},
      {"zzkkykpu" + std::string(24, 'z'), change_with({0x00, 0xff, 0x1f, 0xa5})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ChangeId::from_str(c.text);
    ASSERT_TRUE(got.has_value()) << display_text(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ChangeIdText, ParseReportsLengthBeforeCharactersAndTheFirstOffender) {
  using IC = IdParseError::InvalidCharacter;
  using IL = IdParseError::InvalidLength;
  std::string upper_then_a(32, 'm');
  upper_then_a[5] = 'Q';
  upper_then_a[9] = 'a';
  std::string multibyte = std::string(30, 'k') + "\xc3\x83";  // U+00C3 encoded, 32 bytes in all
  struct Case {
    std::string name;
    std::string text;
    IdParseError want;
    std::string want_text;
  };
  // Length is checked first: the reported got is half the text length rounded down (31 -> 15, 33
  // -> 16, 40 hex digits -> 20), and 31 'A's fail on length before any character check. With the
  // right length the first bad character wins, so 'Q' at 5 is reported rather than 'a' at 9, and a
  // multi-byte character is reported whole.
  const Case cases[] = {
      {"empty", "", IL{16, 0}, "expected 16 bytes, got 0"},
      {"31 letters", std::string(31, 'z'), IL{16, 15}, "expected 16 bytes, got 15"},
      {"33 letters", std::string(33, 'z'), IL{16, 16}, "expected 16 bytes, got 16"},
      {"64 letters", std::string(64, 'z'), IL{16, 32}, "expected 16 bytes, got 32"},
      {"40 hex digits", "000102030405060708090a0b0c0d0e0f10111213", IL{16, 20}, "expected 16 bytes, got 20"},
      {"31 bad characters", std::string(31, 'A'), IL{16, 15}, "expected 16 bytes, got 15"},
      {"upper case at 5 before 'a' at 9", upper_then_a, IC{U'Q'}, "invalid character: Q"},
      {"upper-case Z", "Z" + std::string(31, 'z'), IC{U'Z'}, "invalid character: Z"},
      {"letter just below k", std::string(31, 'k') + "j", IC{U'j'}, "invalid character: j"},
      {"byte just above z", std::string(31, 'k') + "{", IC{U'{'}, "invalid character: {"},
      {"digit", "0" + std::string(31, 'k'), IC{U'0'}, "invalid character: 0"},
      {"space", std::string(16, 'k') + " " + std::string(15, 'k'), IC{U' '}, "invalid character:  "},
      {"line end", std::string(31, 'k') + "\n", IC{U'\n'}, "invalid character: \n"},
      {"multi-byte character", multibyte, IC{U'\u00c3'}, "invalid character: \xc3\x83"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ChangeId::from_str(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_EQ(display_text(got.error()), c.want_text);
  }
}

TEST(ChangeIdText, RandomIdsAndTextsRoundTrip) {
  // A fixed seed keeps the 200 random cases the same on every run.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  // Letters k..z cover all 16 nibble values, so any 32 of them form valid text that must display
  // back unchanged.
  std::uniform_int_distribution<int> letter('k', 'z');
  for (int n = 0; n < 200; ++n) {
    ChangeId::Bytes b;
    for (auto& v : b) v = static_cast<std::uint8_t>(byte(rng));
    ChangeId id(b);
    auto back = ChangeId::from_str(display_text(id));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, id);

    std::string text(32, ' ');
    for (auto& ch : text) ch = static_cast<char>(letter(rng));
    auto parsed = ChangeId::from_str(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(display_text(*parsed), text);
  }
}

TEST(CommitIdText, DisplayIsLowercaseHex) {
  CommitId::Bytes b;
  // Bytes 0..19 in order make the 20-byte id's hex read 00 through 13, two lowercase digits per
  // byte.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(display_text(CommitId(b)), "000102030405060708090a0b0c0d0e0f10111213");
  b.fill(0xab);
  b[19] = 0xf0;
  EXPECT_EQ(display_text(CommitId(b)), "abababababababababababababababababababf0");
  EXPECT_EQ(display_text(CommitId()), std::string(40, '0'));
}

TEST(IdDebugText, BytesAsDecimalLists) {
  EXPECT_EQ(debug_text(change_with({0, 17, 255})), "ChangeId([0, 17, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])");
  EXPECT_EQ(debug_text(CommitId()), "CommitId([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])");
  // Pretty debug puts each list entry on its own line: three prefix bytes, then 13 zeros to fill
  // 16.
  std::string pretty = "ChangeId(\n    [\n        0,\n        17,\n        255,\n";
  for (int i = 0; i < 13; ++i) pretty += "        0,\n";
  pretty += "    ],\n)";
  EXPECT_EQ(debug_text(change_with({0, 17, 255}), kPretty), pretty);
}

TEST(IdDebugText, RevVariants) {
  struct Case {
    Rev rev;
    std::string want;
  };
  // Bookmark names are quoted with escapes, EmptyRoot prints bare, and a Change nests the
  // ChangeId's own debug text.
  const Case cases[] = {
      {Rev::Bookmark{"main"}, R"(Bookmark("main"))"},
      {Rev::Bookmark{"a\"b"}, R"(Bookmark("a\"b"))"},
      {Rev::EmptyRoot{}, "EmptyRoot"},
      {Rev::Change{change_with({}, 1)},
       "Change(ChangeId([1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(debug_text(c.rev), c.want);
  }
  EXPECT_EQ(debug_text(Rev(Rev::Bookmark{"main"}), kPretty), "Bookmark(\n    \"main\",\n)");
}

TEST(IdDebugText, ParseErrors) {
  // Debug shows the character as a quoted char and writes non-ASCII ones as UTF-8, while display
  // writes it without quotes.
  EXPECT_EQ(debug_text(IdParseError(IdParseError::InvalidCharacter{U'Q'})), "InvalidCharacter('Q')");
  EXPECT_EQ(debug_text(IdParseError(IdParseError::InvalidCharacter{U'\u00c3'})), "InvalidCharacter('\xc3\x83')");
  EXPECT_EQ(debug_text(IdParseError(IdParseError::InvalidLength{16, 20})), "InvalidLength { expected: 16, got: 20 }");
}

TEST(IdKeys, OrderFollowsBytesAndEqualIdsHashAlike) {
  // Ids order by bytes from the first: {1, 0xff} sorts before {2, 0x00} because the first byte
  // decides.
  auto low = change_with({1, 0xff});
  auto high = change_with({2, 0x00});
  EXPECT_LT(low, high);
  EXPECT_LT(change_with({}, 0), change_with({}, 1));
  CommitId::Bytes a{}, b{};
  b[19] = 1;
  EXPECT_LT(CommitId(a), CommitId(b));

  // The duplicate high collapses, leaving two entries with low first. The unordered_set likewise
  // relies on std::hash<CommitId> and equality to drop the repeated b.
  std::set<ChangeId> ordered{high, low, high};
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(*ordered.begin(), low);

  std::unordered_set<CommitId> commits{CommitId(a), CommitId(b), CommitId(b)};
  EXPECT_EQ(commits.size(), 2u);
  EXPECT_EQ(std::hash<ChangeId>{}(low), std::hash<ChangeId>{}(change_with({1, 0xff})));
}

TEST(BookmarkRef, PrefixesTheBareName) {
  // The name is only prefixed, not checked: an empty name yields the bare prefix.
  EXPECT_EQ(bookmark_ref("main"), "refs/heads/main");
  EXPECT_EQ(bookmark_ref(""), "refs/heads/");
}

}  // namespace
}  // namespace vorn::sdk
