#include "sdk/client/tests/fake_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vorn::sdk::test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one line from `fd` within `timeout`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

Result<std::unique_ptr<FakeService>, std::string> FakeService::start(std::vector<std::string> args) {
  const char* root = std::getenv("VORN_SOURCE_DIR");
  if (root == nullptr) return Err(std::string("VORN_SOURCE_DIR is not set"));
  const std::string script = std::string(root) + "/test/fake-service/server.mjs";
  if (!std::filesystem::exists(script)) return Err("no fake service at " + script);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return Err(std::string("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<const char*> argv{"node", script.c_str()};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  std::unique_ptr<FakeService> svc(new FakeService());
  svc->stdin_fd_ = in[1];
  svc->stdout_fd_ = out[0];
  if (rc != 0) return Err(std::string("cannot start node: ") + strerror(rc));
  svc->pid_ = pid;

  auto line = read_line(svc->stdout_fd_, std::chrono::seconds(20));
  if (!line) return Err(std::string("the fake service printed no ports line"));
  auto ports = nlohmann::json::parse(*line, nullptr, false);
  if (ports.is_discarded() || !ports.contains("grpc_port") || !ports.contains("control_port") ||
      !ports.contains("rest_port")) {
    return Err("unexpected first line: " + *line);
  }
  svc->grpc_port_ = ports["grpc_port"].get<std::uint16_t>();
  svc->control_port_ = ports["control_port"].get<std::uint16_t>();
  svc->rest_port_ = ports["rest_port"].get<std::uint16_t>();
  return svc;
}

FakeService::~FakeService() {
  if (stdin_fd_ >= 0) close(stdin_fd_);  // the service exits when its stdin ends
  if (pid_ > 0) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::string FakeService::grpc_endpoint() const { return "http://127.0.0.1:" + std::to_string(grpc_port_); }

std::pair<int, std::string> FakeService::request(const std::string& method, const std::string& path,
                                                 const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < req.size()) {
    const ssize_t n = write(fd, req.data() + sent, req.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string resp;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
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
  return j.is_discarded() ? nlohmann::json::array() : j;
}

Result<FakeService*, std::string> FakeService::shared() {
  static Result<std::unique_ptr<FakeService>, std::string> instance = start();
  if (!instance) return Err(instance.error());
  (*instance)->reset();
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

nlohmann::json FakeService::fixture(const nlohmann::json& description) {
  auto [status, body] = request("POST", "/fixture", description.dump());
  EXPECT_EQ(status, 200) << body;
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json::object() : j;
}

}  // namespace vorn::sdk::test
