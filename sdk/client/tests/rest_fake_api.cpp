/*
 * Test helpers for the REST side of the fake service. A RestFakeApi owns a FakeService started
 * with its REST API on a chosen port, and drives that API's /control endpoints through the same
 * perform_http transport the client uses. Also here are the client factory the tests share, a
 * retry environment whose sleeps return at once, and a finder for a free loopback port.
 */
#include "sdk/client/tests/rest_fake_api.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sdk/client/rest_transport.hpp"
#include "sdk/generated/url.hpp"

namespace vorn::sdk::test {

Result<std::unique_ptr<RestFakeApi>, std::string> RestFakeApi::start(std::uint16_t port) {
  // The port is handed to the service as --rest-port; a start failure is returned as it came.
  auto service = FakeService::start({"--rest-port", std::to_string(port)});
  if (!service) return Err(std::move(service).error());
  return std::unique_ptr<RestFakeApi>(new RestFakeApi(std::move(*service)));
}

std::string RestFakeApi::base_url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1"; }

nlohmann::json RestFakeApi::control(bool post, const std::string& path, const nlohmann::json& body) {
  HttpRequest req;
  req.method = post ? rest_api::HttpMethod::Post : rest_api::HttpMethod::Get;
  req.url = "http://127.0.0.1:" + std::to_string(port()) + "/control" + path;
  // The transport sends no request bodies: the JSON goes in the query.
  if (!body.is_null()) req.url += "?json=" + rest_api::form_urlencode(body.dump());
  auto resp = perform_http(req);
  if (!resp) {
    // ADD_FAILURE is non-fatal: the test goes on, and the caller gets null.
    ADD_FAILURE() << "control request failed: " << resp.error().message;
    return nullptr;
  }
  EXPECT_EQ(resp->status, 200) << resp->body;
  // Parses without exceptions; a body that is not JSON gives null.
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

nlohmann::json RestFakeApi::log() { return control(false, "/log", nullptr); }
void RestFakeApi::reset() { control(true, "/reset", nullptr); }
void RestFakeApi::fault(const nlohmann::json& f) { control(true, "/fault", f); }
nlohmann::json RestFakeApi::fixture(const nlohmann::json& d) { return control(true, "/fixture", d); }

VornClient make_rest_test_client(const std::string& base_url, std::optional<std::string> api_key) {
  VornClientConfig config;
  config.base_url = base_url;
  if (api_key) config.api_key = ApiKey(*api_key);
  // The VCS URL is set to port 1 on loopback; these tests only exercise the REST side.
  config.vcs_url = "http://127.0.0.1:1";
  auto client = VornClient::create(std::move(config));
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

RetryEnv InstantRetryEnv::env() const {
  RetryEnv env = RetryEnv::system();
  // Each sleep records its requested delay in slept, runs on_sleep if one is set, and returns true
  // at once.
  env.sleep = [slept = slept, hook = on_sleep](std::chrono::nanoseconds d) -> boost::asio::awaitable<bool> {
    slept->push_back(d);
    if (hook) hook();
    co_return true;
  };
  return env;
}

std::uint16_t unused_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back. Once the socket is
  // closed, nothing holds the port.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vorn::sdk::test
