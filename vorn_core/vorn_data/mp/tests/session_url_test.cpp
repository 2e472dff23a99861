#include "vorn_core/vorn_data/mp/session_url.hpp"

#include <gtest/gtest.h>

#include "platform/debug/debug.hpp"

namespace vorn::core::mp {
namespace {

using platform::trace::Secret;

TEST(SessionUrl, TheTokenIsPercentEncodedAndJoinedToTheQuery) {
  struct Case {
    const char* uri;
    const char* token;
    const char* url;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9/s/1", "abc", "ws://127.0.0.1:9/s/1?token=abc"},
      {"wss://mp.example/s/1", "abc", "wss://mp.example/s/1?token=abc"},
      // An existing query keeps its parameters; the token joins with "&".
      {"wss://mp.example/s?room=a", "abc", "wss://mp.example/s?room=a&token=abc"},
      {"wss://mp.example/s?", "abc", "wss://mp.example/s?&token=abc"},
      // Characters that would end or change the query are encoded.
      {"ws://h/s", "a&b=c?d#e f+g/%", "ws://h/s?token=a%26b%3Dc%3Fd%23e%20f%2Bg%2F%25"},
      {"ws://h/s", "AZaz09-._~", "ws://h/s?token=AZaz09-._~"},
      {"ws://h/s", "\xc3\xa9\x01", "ws://h/s?token=%C3%A9%01"},
      {"ws://h/s", "", "ws://h/s?token="},
      // The scheme's letter case does not matter; it is written lowercase.
      {"WSS://mp.example/s", "t", "wss://mp.example/s?token=t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto url = session_url(c.uri, Secret<std::string>(c.token));
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->expose(), c.url);
    // The URL is a secret: its texts never show the token.
    EXPECT_EQ(platform::debug::debug_text(*url), "[redacted]");
  }
}

TEST(SessionUrl, OnlyWebSocketUrisWithoutAFragmentAreAccepted) {
  struct Case {
    const char* uri;
    const char* error;
  };
  const Case cases[] = {
      {"http://mp.example/s", "session URI is not a ws:// or wss:// URL"},
      {"https://mp.example/s", "session URI is not a ws:// or wss:// URL"},
      {"ws:/mp.example/s", "session URI is not a ws:// or wss:// URL"},
      {"wsx://mp.example/s", "session URI is not a ws:// or wss:// URL"},
      {"", "session URI is not a ws:// or wss:// URL"},
      {"mp.example/s", "session URI is not a ws:// or wss:// URL"},
      {"ws://mp.example/s#frag", "session URI has a fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto url = session_url(c.uri, Secret<std::string>("tok"));
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error(), c.error);
  }
}

}  // namespace
}  // namespace vorn::core::mp
