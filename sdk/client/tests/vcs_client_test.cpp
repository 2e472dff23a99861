// The VCS client against the fake service: authentication metadata, retries,
// reply checks, the stream bridge and cancellation.
#include "sdk/client/vcs_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <vector>

#include "platform/trace/capture_layer.hpp"
#include "sdk/client/tests/fake_service.hpp"
#include "sdk/client/tests/vcs_raw_calls.hpp"
#include "sdk/client/tests/vcs_test_support.hpp"
#include "sdk/client/internal/vcs_call.hpp"
#include "sdk/client/vorn_client.hpp"

namespace vorn::sdk {
namespace {

namespace vcs = ::vorn::vcs;
using namespace std::chrono_literals;
using test::base64;
using test::FakeService;
using test::get_commit;
using platform::rt::testing::run_awaitable;

using CommitResult = Result<vcs::GetCommitResponse, Status>;

// Fixture over the fake service: each test queues replies with plan(), runs a call, then checks
// the fake's log of received calls and the warnings captured for kRetryTarget.
class VcsClientService : public test::FakeVcsServiceTest {
 protected:
  // Builds a client for repo "repo-1" with the given key; nullopt means no key, and the first test
  // checks that the authorization entry then arrives empty.
  VcsClient client(std::optional<std::string> key, RetryConfig retry = RetryConfig{}) {
    return make_client("repo-1", std::move(retry), std::move(key));
  }

  // Only events for the retry target are returned, so their count is the number of retries the
  // client made.
  std::vector<platform::trace::CapturedEvent> warnings() const { return capture_->events_for(kRetryTarget); }
};

// Twenty bytes, the object id length the client checks replies against, as the short-id test's
// message "expected 20, got 19" shows.
const std::string kOid(20, 'o');

TEST_F(VcsClientService, EveryCallCarriesTheAuthorizationEntry) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    const char* expected;
  };
  // Key "k" must arrive as "Bearer k"; with no key the entry is still present, with an empty
  // value.
  const Case cases[] = {{"with a key", "k", "Bearer k"}, {"without a key", std::nullopt, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset between cases so that the log size of 1 below counts only this case's call.
    svc_->reset();
    svc_->plan({{"method", "GetCommit"}, {"response", {{"commit", {{"message", "m"}}}}}});
    auto r = run_awaitable(get_commit(client(c.key), kOid));
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    EXPECT_EQ(r->commit().message(), "m");
    auto log = svc_->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GetCommit");
    EXPECT_EQ(log[0]["metadata"]["authorization"], c.expected);
    EXPECT_EQ(log[0]["request"]["repo_id"], "repo-1");
    // Binary ids travel base64-encoded in the request JSON the fake logs.
    EXPECT_EQ(log[0]["request"]["oid"]["value"], base64(kOid));
  }
}

TEST_F(VcsClientService, UnavailableTwiceThenSuccessIsCalledThreeTimes) {
  // Code 14 is gRPC UNAVAILABLE, which the client retries: two such replies, then the planned
  // success, give three calls in all.
  svc_->plan({{"method", "GetCommit"}, {"count", 2}, {"code", 14}, {"message", "down"}});
  svc_->plan({{"method", "GetCommit"}, {"response", {{"commit", {{"message", "ok"}}}}}});
  auto r = run_awaitable(get_commit(client("k"), kOid));
  ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
  EXPECT_EQ(r->commit().message(), "ok");
  auto log = svc_->log();
  EXPECT_EQ(log.size(), 3u);
  // Every retried attempt carries the same authorization entry, not just the first.
  for (const auto& entry : log) EXPECT_EQ(entry["metadata"]["authorization"], "Bearer k");

  auto ws = warnings();
  // One warning per retry and none for the final successful attempt, so two.
  ASSERT_EQ(ws.size(), 2u);
  // Delays lie in 75%..125% (+1 ns) of the 100 ms and 200 ms intervals.
  const std::pair<std::int64_t, std::int64_t> bounds[] = {{75'000'000, 125'000'001}, {150'000'000, 250'000'001}};
  // Bounds grow with each retry: with 25% jitter, a 100 ms interval gives 75,000,000 to
  // 125,000,001 ns and the next, 200 ms, gives 150,000,000 to 250,000,001 ns.
  for (std::size_t i = 0; i < ws.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ws[i].level, platform::trace::Level::Warn);
    EXPECT_EQ(ws[i].message, "retrying gRPC call after transient error");
    ASSERT_EQ(ws[i].fields.size(), 2u);
    EXPECT_EQ(ws[i].fields[0].name, "grpc_code");
    EXPECT_EQ(ws[i].fields[0].value,
              platform::trace::Value(platform::trace::DisplayValue{"The service is currently unavailable"}));
    EXPECT_EQ(ws[i].fields[1].name, "retry_after");
    const auto* text = std::get_if<platform::trace::DebugValue>(&ws[i].fields[1].value);
    ASSERT_NE(text, nullptr);
    // Parse back "<n>ms" / "<n.f>ms".
    ASSERT_GE(text->text.size(), 3u);
    ASSERT_EQ(text->text.substr(text->text.size() - 2), "ms") << text->text;
    // The number before "ms" may carry a fraction; it is scaled to nanoseconds, and the extra ±1
    // absorbs floating-point rounding at the edges.
    const double ms = std::stod(text->text.substr(0, text->text.size() - 2));
    EXPECT_GE(ms * 1e6, static_cast<double>(bounds[i].first) - 1);
    EXPECT_LE(ms * 1e6, static_cast<double>(bounds[i].second) + 1);
  }
}

TEST_F(VcsClientService, FinalStatusesAreNotRetried) {
  // Code 5 is NOT_FOUND, which is final: one call, no warning, and the message is passed through
  // unchanged, quotes included.
  svc_->plan({{"method", "GetCommit"}, {"code", 5}, {"message", "no such commit \"x\""}});
  auto r = run_awaitable(get_commit(client("k"), kOid));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Status::Code::NotFound);
  EXPECT_EQ(r.error().message, "no such commit \"x\"");
  EXPECT_EQ(svc_->log().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(VcsClientService, ReplyWithAShortObjectIdEndsTheCallWithoutARetry) {
  // A 19-byte oid cannot decode; count 1000 keeps the fake giving that reply, so a single logged
  // call shows a decode failure is not retried.
  const nlohmann::json bad = {{"commit", {{"oid", {{"value", base64(std::string(19, 'x'))}}}}}};
  svc_->plan({{"method", "GetCommit"}, {"count", 1000}, {"response", bad}});
  auto failed = run_awaitable(get_commit(client("k"), kOid));
  ASSERT_FALSE(failed.has_value());
  // The decode error names the failing field first, then the enclosing message, then the length
  // check.
  EXPECT_EQ(failed.error(), Status(Status::Code::Internal,
                                   "failed to decode Protobuf message: Commit.oid: GetCommitResponse.commit: "
                                   "OID length mismatch: expected 20, got 19"));
  EXPECT_EQ(svc_->log().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(VcsClientService, NothingListeningFailsUnavailableAfterTheBudget) {
  // A port that was free a moment ago: bind, read it back, close.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // sin_port is left 0, so bind lets the kernel pick a free port; getsockname reads that port
  // back, and closing the socket leaves nothing listening on it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);

  // Short intervals and a 300 ms budget keep the test quick; once the budget is spent, the last
  // Unavailable status is returned.
  RetryConfig quick;
  quick.initial_interval = 10ms;
  quick.max_interval = 50ms;
  quick.max_elapsed_time = 300ms;
  auto c = VornClient::create({.vcs_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)),
                               .retry_config = quick});
  // Creating the client must succeed even though nothing listens on the port.
  ASSERT_TRUE(c.has_value()) << "construction opens no connection";
  auto r = run_awaitable(get_commit(c->vcs_client("repo"), kOid));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Status::Code::Unavailable);
  // How many attempts fit in the budget depends on how long each takes (one
  // slow attempt on a loaded machine may spend it all); every retry there
  // was is logged as one of an unavailable service.
  for (const auto& w : warnings()) {
    EXPECT_EQ(w.message, "retrying gRPC call after transient error");
    ASSERT_FALSE(w.fields.empty());
    EXPECT_EQ(w.fields[0].value,
              platform::trace::Value(platform::trace::DisplayValue{"The service is currently unavailable"}));
  }
}

TEST_F(VcsClientService, CancellingTheCallCancelsTheRpc) {
  // The fake holds its reply for 10 s, so within the test only cancellation can end the call.
  svc_->plan({{"method", "GetCommit"}, {"delay_ms", 10000}, {"response", {{"commit", {{"message", "late"}}}}}});
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::optional<CommitResult> result;
  // co_spawn's completion handler; result stays empty if the coroutine never completes.
  auto done = [&](std::exception_ptr e, CommitResult r) {
    EXPECT_FALSE(e);
    result = std::move(r);
  };
  boost::asio::co_spawn(io, get_commit(client("k"), kOid), boost::asio::bind_cancellation_slot(cancel.slot(), done));
  // Cancel once the service has the call (polled, bounded).
  boost::asio::steady_timer poll(io);
  int polls = 0;
  std::function<void(boost::system::error_code)> check = [&](boost::system::error_code) {
    // Emits terminal cancellation once the fake has logged the call, or after 500 polls of 10 ms
    // (about 5 s) so the test cannot hang; io.run() returns when nothing is left pending.
    if (!svc_->log().empty() || ++polls > 500) {
      cancel.emit(boost::asio::cancellation_type::terminal);
      return;
    }
    poll.expires_after(10ms);
    poll.async_wait(check);
  };
  poll.expires_after(10ms);
  poll.async_wait(check);
  io.run();
  // The cancelled call must complete with a Cancelled status, not an exception.
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().code, Status::Code::Cancelled);
}

// GetBlob through the raw stream, without the retry loop; chunks decoded here.
struct BlobRead {
  // Data of each decoded chunk, in arrival order.
  std::vector<std::string> chunks;
  // The final status; it keeps its default value when reading stops at stop_after.
  Status status;
};

// stop_after caps how many chunks are read before the stream is destroyed; the default, SIZE_MAX,
// reads until the final status.
boost::asio::awaitable<BlobRead> read_blob(VcsClient client, std::size_t stop_after = SIZE_MAX) {
  vcs::GetBlobRequest req;
  req.set_repo_id(client.repo_id());
  BlobRead out;
  {
    VcsByteStream stream(co_await boost::asio::this_coro::executor, client.client(), "GetBlob",
                         serialize_request(req));
    while (out.chunks.size() < stop_after) {
      // next() yields either one serialized BlobChunk as a string or the final Status, which ends
      // the loop.
      auto item = co_await stream.next();
      if (auto* bytes = std::get_if<std::string>(&item)) {
        vcs::BlobChunk chunk;
        EXPECT_TRUE(chunk.ParseFromString(*bytes));
        out.chunks.push_back(chunk.data());
        continue;
      }
      out.status = std::get<Status>(item);
      break;
    }
  }  // dropping the stream early cancels the call
  co_return out;
}

TEST_F(VcsClientService, StreamDeliversChunksInOrderThenTheFinalStatus) {
  struct Case {
    const char* name;
    nlohmann::json plan;
    std::vector<std::string> chunks;
    Status::Code code;
  };
  // Three ends: eof after three chunks; code 13 (INTERNAL) after one chunk, which must keep the
  // chunk already received; and an empty stream that still ends Ok.
  const Case cases[] = {
      {"clean end",
       {{"method", "GetBlob"},
        {"chunks", {{{"data", base64("ab")}}, {{"data", base64("cd")}}, {{"data", base64("e")}, {"eof", true}}}}},
       {"ab", "cd", "e"},
       Status::Code::Ok},
      {"failure after some chunks",
       {{"method", "GetBlob"}, {"chunks", {{{"data", base64("ab")}}}}, {"code", 13}, {"message", "boom"}},
       {"ab"},
       Status::Code::Internal},
      {"no chunks", {{"method", "GetBlob"}, {"chunks", nlohmann::json::array()}}, {}, Status::Code::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    svc_->plan(c.plan);
    BlobRead r = run_awaitable(read_blob(client("k")));
    EXPECT_EQ(r.chunks, c.chunks);
    EXPECT_EQ(r.status.code, c.code);
    auto log = svc_->log();
    ASSERT_EQ(log.size(), 1u);
    // The stream call carries the same authorization entry as unary calls.
    EXPECT_EQ(log[0]["metadata"]["authorization"], "Bearer k");
  }
}

TEST_F(VcsClientService, DroppingAStreamEarlyEndsTheCall) {
  nlohmann::json chunks = nlohmann::json::array();
  // Fifty 1000-byte chunks, far more than are read, so the stream is dropped while data is still
  // flowing.
  for (int i = 0; i < 50; ++i) chunks.push_back({{"data", base64(std::string(1000, 'a'))}});
  svc_->plan({{"method", "GetBlob"}, {"chunks", chunks}});
  BlobRead r = run_awaitable(read_blob(client("k"), 2));
  EXPECT_EQ(r.chunks.size(), 2u);
  // The next call on the same channel still works.
  svc_->plan({{"method", "GetCommit"}, {"response", {{"commit", {{"message", "m"}}}}}});
  auto c = run_awaitable(get_commit(client("k"), kOid));
  EXPECT_TRUE(c.has_value());
}

}  // namespace
}  // namespace vorn::sdk
