// Test helper: runs a Node.js script (its path relative to $VORN_SOURCE_DIR)
// as a child process and reads the JSON object it prints as its first line
// (typically the ports it listens on). The child is told to exit by closing
// its stdin when the helper is destroyed, and killed if it has not exited
// within 5 seconds. Scripts that take commands read them from stdin.
// Every wait is bounded. One test thread only.
//
// Example:
//   auto child = NodeChild::start("platform/ws/tests/scripted_server.mjs");
//   ASSERT_TRUE(child) << child.error();
//   int port = (*child)->first_line()["port"];
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.hpp"

extern char** environ;

namespace vorn::platform::testing {

class NodeChild {
 public:
  static Result<std::unique_ptr<NodeChild>, std::string> start(const std::string& script,
                                                              std::vector<std::string> args = {}) {
    const char* root = std::getenv("VORN_SOURCE_DIR");
    if (root == nullptr) return Err(std::string("VORN_SOURCE_DIR is not set"));
    const std::string path = std::string(root) + "/" + script;
    if (!std::filesystem::exists(path)) return Err("no script at " + path);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Err(std::string("pipe failed"));
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return Err(std::string("pipe failed"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<const char*> argv{"node", path.c_str()};
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "node", &actions, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    std::unique_ptr<NodeChild> c(new NodeChild());
    c->stdin_fd_ = in[1];
    c->stdout_fd_ = out[0];
    if (rc != 0) return Err(std::string("cannot start node: ") + std::strerror(rc));
    c->pid_ = pid;
    // Generous: on a loaded machine a script that loads gRPC and protobuf
    // takes several seconds to start; a script that never answers still fails.
    auto line = c->read_line(std::chrono::seconds(90));
    if (!line) return Err("the script printed no first line: " + script);
    c->first_ = nlohmann::json::parse(*line, nullptr, false);
    if (!c->first_.is_object()) return Err("unexpected first line: " + *line);
    return c;
  }

  ~NodeChild() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
  }

  const nlohmann::json& first_line() const { return first_; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a newline to the child's stdin; false when it failed.
  bool write_line(const std::string& line) {
    std::string s = line + "\n";
    std::size_t sent = 0;
    while (sent < s.size()) {
      const ssize_t n = write(stdin_fd_, s.data() + sent, s.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The child's next line of output within `timeout`, or none.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{stdout_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char c;
      if (read(stdout_fd_, &c, 1) <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  NodeChild() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  nlohmann::json first_;
};

}  // namespace vorn::platform::testing
