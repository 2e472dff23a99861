// Test helper: the JavaScript document peer (yjs_peer.mjs), one child
// process for the whole test binary. Documents built by the peer come back
// as updates that a `Doc` applies; documents we wrote go to the peer as
// updates and come back as JSON descriptions of the root map "fs" (value
// kinds as the script documents them). Every wait is bounded. One test
// thread only.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/tests/node_child.hpp"
#include "platform/crdt/doc.hpp"

namespace vorn::core::test {

using nlohmann::json;

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Value descriptions of the script.
inline json bytes_v(std::string_view s) { return {{"bytes", to_hex(text_bytes(s))}}; }
inline json any_bytes_v(std::string_view s) { return {{"any_bytes", to_hex(text_bytes(s))}}; }
inline json num_v(double x) { return {{"num", x}}; }
inline json str_v(std::string s) { return {{"str", std::move(s)}}; }
inline json map_v(json fields) { return {{"map", std::move(fields)}}; }
// A file as a peer writes it: binary content and a numeric mode.
inline json file_v(std::string_view content, double mode = 100644) {
  return map_v({{"content", bytes_v(content)}, {"mode", num_v(mode)}});
}

class YjsPeer {
 public:
  // The binary's one peer, started on first use; null (with a test failure)
  // when it cannot start.
  static YjsPeer* get() {
    static std::unique_ptr<YjsPeer> peer = [] {
      auto child = platform::testing::NodeChild::start("vorn_core/vorn_data/mp/tests/yjs_peer.mjs");
      if (!child) {
        ADD_FAILURE() << child.error();
        return std::unique_ptr<YjsPeer>();
      }
      return std::unique_ptr<YjsPeer>(new YjsPeer(std::move(*child)));
    }();
    return peer.get();
  }

  // The reply to `cmd`, or {"error": ..} when none came.
  json call(const json& cmd) {
    if (!child_->write_line(cmd.dump())) return {{"error", "write failed"}};
    auto line = child_->read_line(std::chrono::seconds(60));
    if (!line) return {{"error", "no reply"}};
    return json::parse(*line, nullptr, false);
  }

  // The update of a new document whose "fs" keys are set to `set` (pairs of
  // key and value) in one transaction, then `del` deleted in another.
  std::vector<std::uint8_t> build(const json& set, const json& del = json::array()) {
    json reply = call({{"cmd", "build"}, {"set", set}, {"delete", del}});
    EXPECT_TRUE(reply.contains("update")) << reply.dump();
    return from_hex(reply.value("update", ""));
  }

  // The peer's view of `doc`'s "fs": key -> description.
  json read(platform::crdt::Doc& doc) {
    std::vector<std::uint8_t> update;
    {
      auto t = doc.read();
      update = t.encode_state_as_update(platform::crdt::StateVector());
    }
    json reply = call({{"cmd", "read"}, {"update", to_hex(update)}});
    EXPECT_TRUE(reply.contains("fs")) << reply.dump();
    return reply.value("fs", json::object());
  }

  // An awareness update with one client per state (null: cleared).
  std::vector<std::uint8_t> awareness(const json& states) {
    json reply = call({{"cmd", "awareness"}, {"states", states}});
    EXPECT_TRUE(reply.contains("update")) << reply.dump();
    return from_hex(reply.value("update", ""));
  }

 private:
  explicit YjsPeer(std::unique_ptr<platform::testing::NodeChild> child) : child_(std::move(child)) {}
  std::unique_ptr<platform::testing::NodeChild> child_;
};

// A document holding what the peer built.
inline std::shared_ptr<platform::crdt::Doc> doc_of(const std::vector<std::uint8_t>& update) {
  auto doc = std::make_shared<platform::crdt::Doc>();
  auto applied = doc->apply_update(update);
  EXPECT_TRUE(applied.has_value());
  return doc;
}

}  // namespace vorn::core::test
