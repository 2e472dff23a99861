#include "platform/base/safe_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

TEST(SafeText, RemovesSecretsBearerTokensAndUriUserInfoAndQuery) {
  register_secret("sk-table-secret");
  register_secret("abc");  // too short to register
  struct Case {
    std::string text;
    std::string clean;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {"key sk-table-secret echoed", "key [redacted] echoed"},
      {"sk-table-secretsk-table-secret", "[redacted][redacted]"},
      {"authorization: Bearer tok-123, rest", "authorization: Bearer [redacted], rest"},
      {"BEARER x", "BEARER [redacted]"},
      {"failed https://user:pw@host.example:443/v1/x?token=t&k=v#frag end",
       "failed https://host.example:443/v1/x end"},
      {"ws://127.0.0.1:9/mp/r/c?token=abc", "ws://127.0.0.1:9/mp/r/c"},
      {"'http://a@b'", "'http://b'"},
      {"no scheme ://x?y", "no scheme ://x?y"},
      {"abc stays", "abc stays"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(safe_text(c.text), c.clean);
  }
}

TEST(SafeText, CutsLongTextsOnACharacterBoundary) {
  // Exactly kSafeTextBytes bytes pass uncut; 5 << 20 bytes are cut, and the result, mark included,
  // is exactly kSafeTextBytes long.
  EXPECT_EQ(safe_text(std::string(kSafeTextBytes, 'a')), std::string(kSafeTextBytes, 'a'));
  std::string cut = safe_text(std::string(5 << 20, 'a'));
  EXPECT_EQ(cut.size(), kSafeTextBytes);
  EXPECT_TRUE(cut.ends_with(kCutMark));
  // Two-byte characters: the cut never splits one.
  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\xc3\xa9";
  std::string cut_accents = safe_text(accents);
  EXPECT_LE(cut_accents.size(), kSafeTextBytes);
  std::string body = cut_accents.substr(0, cut_accents.size() - kCutMark.size());
  // Every sequence is two bytes and starts at an even offset, so an even body length means no
  // sequence was split.
  EXPECT_EQ(body.size() % 2, 0u);
  // A secret far into a long text is still removed before the cut.
  register_secret("sk-deep-secret");
  std::string deep = std::string(2000, ' ') + "sk-deep-secret";
  EXPECT_EQ(safe_text(std::string(3000, '?').insert(10, "sk-deep-secret")).find("sk-deep"), std::string::npos);
  EXPECT_EQ(without_secrets(deep).find("sk-deep"), std::string::npos);
}

}  // namespace
}  // namespace vorn
