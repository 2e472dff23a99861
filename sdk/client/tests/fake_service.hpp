// Test helper: runs the fake service (test/fake-service/server.mjs: the VCS
// service and the REST API over one model) as a child process (through
// NodeChild). `node` comes from PATH, the script from
// $VORN_SOURCE_DIR (CTest sets it). The service binds 127.0.0.1 on ports the
// system picks; this object reads them from the child's first line, talks to
// the control endpoint over loopback HTTP, and stops the child when
// destroyed (stdin closed, then SIGKILL if it is still there after 5 s).
// Every wait is bounded. Not thread-safe: one test thread uses it.
//
// Example:
//   auto svc = FakeService::start();
//   ASSERT_TRUE(svc.has_value()) << svc.error();
//   svc->plan({{"method", "GetCommit"}, {"count", 2}, {"code", 14}});
//   ... call svc->grpc_endpoint() ...
//   nlohmann::json log = svc->log();
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/base/tests/node_child.hpp"

namespace vorn::sdk::test {

class FakeService {
 public:
  // Starts the service with extra command-line arguments (for example
  // {"--rest-port", "4000"}); the error says what went wrong (no node, no
  // script, no ports line within 20 s).
  static Result<std::unique_ptr<FakeService>, std::string> start(std::vector<std::string> args = {});
  // The process's one service with default arguments, started on first use
  // and reset (model, log, plans and faults) on every call, so each test
  // starts from an empty service without paying for a new process. Lives
  // until the process exits.
  static Result<FakeService*, std::string> shared();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t grpc_port() const { return grpc_port_; }
  // The REST API's port (its control surface is under "/control" there).
  std::uint16_t rest_port() const { return rest_port_; }
  // "http://127.0.0.1:<grpc_port>", the VCS endpoint to configure.
  std::string grpc_endpoint() const;

  // The control endpoint; each fails the current test on an HTTP failure.
  nlohmann::json log();
  void reset();
  void plan(const nlohmann::json& plan);
  // Loses one instance's replies or requests (POST /lose; see the README).
  void lose(const nlohmann::json& rule);
  // Drops every such rule (DELETE /lose).
  void keep_replies();
  // Drops the plans not yet used up; the model stays as it is.
  void clear_plans();
  // Ends every plan's wait now (POST /release): a call held with a long
  // `delay_ms` goes on once the test has seen what happens meanwhile.
  void release();
  // Seeds a repository (POST /fixture); the answer { repoId, commits, changes, .. }.
  nlohmann::json fixture(const nlohmann::json& description);

  // Stops the service's process (SIGSTOP) with its connections open, and
  // lets it go on (SIGCONT). Not for the shared service.
  void freeze();
  void thaw();

 private:
  FakeService() = default;
  // One HTTP/1.1 exchange; returns (status, body).
  std::pair<int, std::string> request(const std::string& method, const std::string& path, const std::string& body);

  std::unique_ptr<platform::testing::NodeChild> child_;  // the service exits with it
  std::uint16_t grpc_port_ = 0;
  std::uint16_t control_port_ = 0;
  std::uint16_t rest_port_ = 0;
};

}  // namespace vorn::sdk::test
