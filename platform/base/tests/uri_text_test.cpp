/*
 * Checks that `uri_for_display` keeps the scheme, host, port and path. It drops everything up to
 * the last '@' of the authority, and it drops the query and fragment.
 */
#include "platform/base/uri_text.hpp"

#include <gtest/gtest.h>

namespace vorn::platform {
namespace {

TEST(UriForDisplay, DropsUserInformationQueryAndFragment) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  const Case cases[] = {
      {"ws://alice:pa55word@127.0.0.1:9/room?sig=abc123", "ws://127.0.0.1:9/room"},
      {"wss://a@b@host/x#frag", "wss://host/x"},
      {"ws://host/path@not-user?token=t", "ws://host/path@not-user"},
      {"ws://user@host", "ws://host"},
      {"ws://host:80/room", "ws://host:80/room"},
      {"not a uri?secret=1", "not a uri"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(uri_for_display(c.uri), c.shown) << c.uri;
}

}  // namespace
}  // namespace vorn::platform
