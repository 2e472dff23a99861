// Test fixture base: one session_server.mjs (rooms of the session server
// package with JS peers, and scripted WebSocket paths) per test suite, with
// helpers to command it, a shared runtime for the connections, and the
// captured events of the multiplayer target.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/tests/node_child.hpp"
#include "platform/debug/display.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/trace/capture_layer.hpp"
#include "vorn_core/errors/data_error.hpp"
#include "vorn_core/vorn_data/mp/session.hpp"

namespace vorn::core::mp::testing {

class SessionServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = platform::testing::NodeChild::start("vorn_core/vorn_data/mp/tests/session_server.mjs");
    ASSERT_TRUE(c) << c.error();
    server_ = c->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(capture(), nullptr);
    capture()->clear();
  }

  static platform::rt::Runtime& io() {
    // OpenSSL first: its exit handler then runs after the runtime's threads
    // have ended, and frees their per-thread state.
    static bool ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
    EXPECT_TRUE(ssl_ready);
    static platform::rt::Runtime r("mp-session-test", 2);
    return r;
  }
  static std::shared_ptr<platform::trace::CaptureLayer> capture() { return platform::trace::install_test_capture(); }

  static std::string base() { return "ws://127.0.0.1:" + std::to_string(server_->first_line()["port"].get<int>()); }

  // Sends one command and returns its answer (bounded wait).
  static nlohmann::json command(const nlohmann::json& cmd) {
    EXPECT_TRUE(server_->write_line(cmd.dump()));
    auto line = server_->read_line(std::chrono::seconds(60));
    EXPECT_TRUE(line) << "no answer to " << cmd.dump();
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
  }

  // Messages of the captured events of the multiplayer target.
  static std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : capture()->events_for(kMpTarget)) out.push_back(e.message);
    return out;
  }
  // Whether any captured event (message or field) contains `text`.
  static bool logged_anywhere(const std::string& text) {
    for (const auto& e : capture()->events()) {
      if (e.message.find(text) != std::string::npos) return true;
      for (const auto& f : e.fields)
        if (platform::debug::debug_text(f).find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The message of an Internal fault, or a note of what the error was.
  static std::string fault_message(const DataError& e) {
    const Fault* f = e.get_if<Fault>();
    if (f == nullptr || f->kind() != Fault::Kind::Internal)
      return "not an internal fault: " + platform::debug::debug_text(e);
    return platform::debug::display_text(f->error());
  }

  // The text of a session error, or a note of what the error was.
  static std::string session_message(const DataError& e) {
    const SessionError* s = e.get_if<SessionError>();
    if (s == nullptr) return "not a session error: " + platform::debug::debug_text(e);
    return platform::debug::display_text(*s);
  }

  static inline platform::testing::NodeChild* server_ = nullptr;
};

}  // namespace vorn::core::mp::testing
