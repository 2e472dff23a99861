/*
 * Test-side handle on a fake VCS service that runs as a Node child process. start launches the
 * script, reads the three ports from its first JSON line and takes ownership of the child. shared
 * starts one such process per test binary and resets it on each use. Each control method sends one
 * blocking HTTP/1.1 request to the control port through request and expects status 200. freeze and
 * thaw stop and resume the process with signals, so clients see a peer that stops answering while
 * its connections stay open.
 */
#include "sdk/client/tests/fake_service.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

namespace vorn::sdk::test {

Result<std::unique_ptr<FakeService>, std::string> FakeService::start(std::vector<std::string> args) {
  auto child = platform::testing::NodeChild::start("test/fake-service/server.mjs", std::move(args));
  if (!child) return Err(std::move(child).error());
  const nlohmann::json& ports = (*child)->first_line();
  // All three keys are checked before any of them is read below.
  if (!ports.contains("grpc_port") || !ports.contains("control_port") || !ports.contains("rest_port")) {
    return Err("unexpected first line: " + ports.dump());
  }
  std::unique_ptr<FakeService> svc(new FakeService());
  svc->grpc_port_ = ports["grpc_port"].get<std::uint16_t>();
  svc->control_port_ = ports["control_port"].get<std::uint16_t>();
  svc->rest_port_ = ports["rest_port"].get<std::uint16_t>();
  svc->child_ = std::move(*child);
  return svc;
}

FakeService::~FakeService() = default;

// SIGSTOP cannot be caught, so the process halts at once with its sockets open; it stays stopped
// until thaw sends SIGCONT.
void FakeService::freeze() { ::kill(child_->pid(), SIGSTOP); }

void FakeService::thaw() { ::kill(child_->pid(), SIGCONT); }

std::string FakeService::grpc_endpoint() const { return "http://127.0.0.1:" + std::to_string(grpc_port_); }

std::pair<int, std::string> FakeService::request(const std::string& method, const std::string& path,
                                                 const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten-second send and receive timeouts bound each control request, so a service that stops
  // answering cannot block the test indefinitely.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(control_port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    ADD_FAILURE() << "cannot reach the fake service's control endpoint";
    return {0, ""};
  }
  // Connection: close makes the server end the stream, which is what ends the read loop below.
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < req.size()) {
    const ssize_t n = write(fd, req.data() + sent, req.size() - sent);
    // A write error or timeout stops sending; the read below still collects whatever the server
    // answers.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of stream, an error or the receive timeout ends the read.
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // The status is the number after the first space of the status line, and the body is everything
  // after the blank line: "HTTP/1.1 200 OK\r\n...\r\n\r\n[]" gives {200, "[]"}.
  const auto sp = resp.find(' ');
  const auto head_end = resp.find("\r\n\r\n");
  if (sp == std::string::npos || head_end == std::string::npos) {
    ADD_FAILURE() << "malformed control response: " << resp;
    return {0, ""};
  }
  return {std::atoi(resp.c_str() + sp + 1), resp.substr(head_end + 4)};
}

nlohmann::json FakeService::log() {
  auto [status, body] = request("GET", "/log", "");
  EXPECT_EQ(status, 200) << body;
  auto j = nlohmann::json::parse(body, nullptr, false);
  // Unparsable text yields an empty array, so callers see no entries instead of an exception.
  return j.is_discarded() ? nlohmann::json::array() : j;
}

// Each call after the first reuses the same process and resets it first, so a test sees none of
// the plans or rules left by earlier tests.
Result<FakeService*, std::string> FakeService::shared() {
  // Started once per process; a failed start is kept and returned to every later caller.
  static Result<std::unique_ptr<FakeService>, std::string> instance = start();
  if (!instance) return Err(instance.error());
  (*instance)->reset();
  // The service stays owned by the static, so the pointer remains valid until the program exits.
  return instance->get();
}

void FakeService::reset() {
  auto [status, body] = request("POST", "/reset", "");
  EXPECT_EQ(status, 200) << body;
}

void FakeService::plan(const nlohmann::json& plan) {
  auto [status, body] = request("POST", "/plan", plan.dump());
  EXPECT_EQ(status, 200) << body;
}

void FakeService::lose(const nlohmann::json& rule) {
  auto [status, body] = request("POST", "/lose", rule.dump());
  EXPECT_EQ(status, 200) << body;
}

void FakeService::keep_replies() {
  auto [status, body] = request("DELETE", "/lose", "");
  EXPECT_EQ(status, 200) << body;
}

void FakeService::clear_plans() {
  auto [status, body] = request("POST", "/plans/clear", "");
  EXPECT_EQ(status, 200) << body;
}

void FakeService::release() {
  auto [status, body] = request("POST", "/release", "");
  EXPECT_EQ(status, 200) << body;
}

nlohmann::json FakeService::fixture(const nlohmann::json& description) {
  auto [status, body] = request("POST", "/fixture", description.dump());
  EXPECT_EQ(status, 200) << body;
  auto j = nlohmann::json::parse(body, nullptr, false);
  // Unparsable text yields an empty object instead of an exception.
  return j.is_discarded() ? nlohmann::json::object() : j;
}

}  // namespace vorn::sdk::test
