// Test helpers for the write side of VcsClient: a fixture over the shared
// fake-service one (vcs_test_support.hpp), request-log filters, and the small
// conversions the tests need (base64 back to bytes, hex ids). One test
// thread only.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace/capture_layer.hpp"
#include "sdk/client/tests/vcs_test_support.hpp"
#include "sdk/client/vcs_client.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk::test {

inline std::string unbase64(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline std::string unhex(std::string_view text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1]));
  return out;
}

template <class Id>
Id id_from_hex(std::string_view text) {
  typename Id::Bytes bytes{};
  const std::string raw = unhex(text);
  for (std::size_t i = 0; i < bytes.size() && i < raw.size(); ++i) bytes[i] = static_cast<std::uint8_t>(raw[i]);
  return Id(bytes);
}

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A ChangeId whose bytes are 1, 2, .. 16.
inline ChangeId sample_change() {
  ChangeId::Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return ChangeId(b);
}

inline const char* kVcsTargetName = "vorn_dev::client::vcs";

class VcsWritesTest : public FakeVcsServiceTest {
 protected:
  // A client of `repo` with retries quick enough for tests.
  VcsClient client(std::string repo = "repo-1") {
    RetryConfig quick;
    quick.initial_interval = std::chrono::milliseconds(1);
    quick.max_interval = std::chrono::milliseconds(5);
    quick.max_elapsed_time = std::chrono::seconds(5);
    return make_client(std::move(repo), quick, "k");
  }

  // A change on top of "main" in repository r1 with `files`, made by `vcs`,
  // whose counter is then at the change's last operation (what the backend
  // hook does).
  ChangeId seed_change(VcsClient& vcs, const nlohmann::json& files = {{"a.txt", "a0\n"}}) {
    svc_->fixture({{"repo", "r1"}, {"files", files}});
    auto created = platform::rt::testing::run_awaitable(vcs.create_from_rev(Rev::Bookmark{"main"}, std::nullopt));
    EXPECT_TRUE(created.has_value());
    if (!created) return ChangeId();
    ChangeId::Bytes bytes{};
    std::copy(created->id().value().begin(), created->id().value().end(), bytes.begin());
    vcs.last_op_id().store(created->last_op_id());
    return ChangeId(bytes);
  }

  // The logged requests of `method`, in order.
  std::vector<nlohmann::json> requests(std::string_view method) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : svc_->log()) {
      if (entry["method"] == method) out.push_back(entry["request"]);
    }
    return out;
  }

  // The methods of every logged call, in order.
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& entry : svc_->log()) out.push_back(entry["method"].get<std::string>());
    return out;
  }

  // The failure events of the VCS client: the innermost span of each.
  std::vector<std::string> failure_spans() {
    std::vector<std::string> out;
    for (const auto& e : capture_->events_for(kVcsTargetName)) {
      if (e.fields.size() == 1 && e.fields[0].name == "error") out.push_back(e.spans.empty() ? "" : e.spans.back());
    }
    return out;
  }

  std::vector<platform::trace::CapturedEvent> retry_warnings() {
    return capture_->events_for("vorn_dev::client::retry");
  }
};

}  // namespace vorn::sdk::test
