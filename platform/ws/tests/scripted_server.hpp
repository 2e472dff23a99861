// Test fixture base: one scripted WebSocket server (scripted_server.mjs) per
// test suite, started before its first test and stopped after its last.
// `port(key)` reads a port the server announced ("port", "tls_port",
// "mismatch_port").
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/base/tests/node_child.hpp"

namespace vorn::platform::ws::testing {

class ScriptedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = platform::testing::NodeChild::start("platform/ws/tests/scripted_server.mjs");
    ASSERT_TRUE(c) << c.error();
    server_ = c->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  static std::string port(const char* key) { return std::to_string(server_->first_line()[key].get<int>()); }

  static inline platform::testing::NodeChild* server_ = nullptr;
};

}  // namespace vorn::platform::ws::testing
