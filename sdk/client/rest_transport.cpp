/*
 * Runs one HTTP exchange through a pooled libcurl easy handle and turns libcurl's outcome into a
 * response or a RestClientError. perform_http builds the header list, takes a handle from
 * HandlePool, points three callbacks at one Exchange held on its own frame, runs the transfer,
 * detaches what lives on that frame and returns the handle to the pool, and only then classifies
 * the result. The callbacks report through Exchange: on_body enforces the size bound, on_progress
 * polls the cancel flag, and on_ssl_context applies the TLS policy and keeps its error. send_http
 * runs perform_http on the blocking pool and ties coroutine cancellation to the same flag.
 */
#include "sdk/client/rest_transport.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "platform/rt/blocking.hpp"
#include "platform/tls/tls_policy.hpp"

namespace vorn::sdk {
namespace {

namespace asio = boost::asio;

// Idle handles kept for reuse; each keeps its own connection cache.
constexpr std::size_t kMaxIdleHandles = 8;

// libcurl's global init must run before any handle is made; call_once makes concurrent first
// callers wait for a single initialisation.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The process-wide pool of idle easy handles.
class HandlePool {
 public:
  static HandlePool& instance() {
    static auto* pool = new HandlePool();  // never destroyed: handles may be in use at exit
    return *pool;
  }

  // An idle handle reset to libcurl's defaults (its connections kept), or a
  // new one; null when libcurl cannot make one.
  EasyHandle acquire() {
    {
      // The lock is scoped to this block, so curl_easy_init below runs without holding it.
      auto idle = idle_.lock();
      if (!idle->empty()) {
        EasyHandle h = std::move(idle->back());
        idle->pop_back();
        // Clears every option the previous exchange set, so none of its callbacks or data pointers
        // carry over into this one.
        curl_easy_reset(h.get());
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void release(EasyHandle h) {
    auto idle = idle_.lock();
    // With eight handles already idle, a returned handle is not kept: h goes out of scope here and
    // its deleter cleans it up.
    if (idle->size() < kMaxIdleHandles) idle->push_back(std::move(h));
  }

 private:
  platform::concurrent::Guarded<std::vector<EasyHandle>> idle_;
};

// What the callbacks of one exchange share with `perform_http`.
struct Exchange {
  std::string body;
  // Set only by on_body, so perform_http can tell the size bound apart from other write failures.
  bool too_long = false;
  // Null when the caller passed no flag; on_progress then never aborts.
  const std::atomic<bool>* cancel = nullptr;
  // Filled by on_ssl_context when the policy cannot be applied; its message then becomes the only
  // cause reported.
  std::optional<platform::tls::TlsError> tls_error;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // A reply past the bound ends the exchange (the library sees a short write).
  if (size * count > kMaxRestBodyBytes - ex->body.size()) {
    ex->too_long = true;
    return 0;
  }
  ex->body.append(data, size * count);
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, so cancellation is only
  // noticed as often as libcurl calls its progress function.
  return (ex->cancel != nullptr && ex->cancel->load(std::memory_order_relaxed)) ? 1 : 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // libcurl calls this with the context it is about to use for a TLS connection; the verify
  // options set in configure apply alongside the policy.
  auto applied = platform::tls::configure_client_context(static_cast<SSL_CTX*>(ssl_ctx));
  if (applied) return CURLE_OK;
  ex->tls_error = std::move(applied).error();
  // An error code here fails the transfer, and perform_http reports the saved tls_error instead of
  // libcurl's own text.
  return CURLE_SSL_CERTPROBLEM;
}

// Sorts libcurl codes into the classes the retry policy reads: Timeout and Connect are retried by
// is_transient_rest_error, and Other is final.
RestClientError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return RestClientError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return RestClientError::Kind::Connect;
    // A certificate the policy refuses stays refused: retrying only delays
    // the answer.
    case CURLE_PEER_FAILED_VERIFICATION:
    default:
      return RestClientError::Kind::Other;
  }
}

// Sets every option of one exchange; false when libcurl refuses one.
bool configure(CURL* h, const HttpRequest& request, curl_slist* headers, Exchange& ex) {
  bool ok = true;
  // Every option is still attempted after one fails; ok only records whether all of them
  // succeeded.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));  // the URL is sent exactly as built
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context));
  set(curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex));
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex));
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex));
  // Rounded up so that a sub-millisecond limit never becomes 0, which libcurl reads as no limit:
  // 1500 microseconds becomes 2 ms.
  auto millis = [](std::chrono::nanoseconds d) {
    return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
  };
  if (request.timeout.count() > 0) set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(request.timeout)));
  if (request.connect_timeout.count() > 0)
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(request.connect_timeout)));
  // A POST here always has an empty body, given from memory with its size stated as 0.
  if (request.method == rest_api::HttpMethod::Post) {
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L));
  }
  return ok;
}

}  // namespace

Result<HttpResponse, RestClientError> perform_http(const HttpRequest& request, const std::atomic<bool>* cancel) {
  global_init_once();
  // Built once because most of the failure paths below share this message.
  const std::string sending = fmt::format("error sending request for url ({})", request.url);

  Slist headers;
  for (const auto& [name, value] : request.headers) {
    // curl_slist_append returns the new head. On null, the old list is still owned by headers and
    // is freed on return.
    curl_slist* next = curl_slist_append(headers.get(), fmt::format("{}: {}", name, value).c_str());
    if (next == nullptr) return Err(RestClientError(sending, {"out of memory"}));
    // Released before reset because the new head already links the old nodes, so reset must not
    // free them.
    headers.release();
    headers.reset(next);
  }
  if (request.method == rest_api::HttpMethod::Post) {
    // An empty body: no content type of libcurl's own either.
    curl_slist* next = curl_slist_append(headers.get(), "Content-Type:");
    if (next == nullptr) return Err(RestClientError(sending, {"out of memory"}));
    headers.release();
    headers.reset(next);
  }

  EasyHandle h = HandlePool::instance().acquire();
  if (!h) return Err(RestClientError(sending, {"cannot create an HTTP handle"}));
  Exchange ex;
  ex.cancel = cancel;
  // libcurl writes its detail text here during the transfer; the buffer lives on this frame, so it
  // is detached before the handle is pooled.
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, detail);
  if (!configure(h.get(), request, headers.get(), ex)) {
    return Err(RestClientError(sending, {"the HTTP library refused a request option"}));
  }

  const CURLcode rc = curl_easy_perform(h.get());
  long status = 0;
  // status stays 0 when no response line arrived; below it chooses between the sending and reading
  // messages.
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // Detach what lives on this frame before the handle goes back to the pool.
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, nullptr);
  HandlePool::instance().release(std::move(h));

  // Any HTTP status, 4xx and 5xx included, counts as success here; the caller interprets it.
  if (rc == CURLE_OK) return HttpResponse{static_cast<std::uint16_t>(status), std::move(ex.body)};

  // Checked first because libcurl reports the refused chunk only as a generic write error.
  if (ex.too_long) {
    return Err(RestClientError("error reading response body",
                               {fmt::format("the REST API's reply is longer than {} bytes", kMaxRestBodyBytes)}));
  }
  // A callback abort counts as cancellation only when the flag is actually set.
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancel != nullptr && cancel->load()) {
    return Err(RestClientError("request cancelled"));
  }
  std::vector<std::string> causes;
  if (ex.tls_error) {
    causes.push_back(ex.tls_error->message);
    return Err(RestClientError(sending, std::move(causes)));
  }
  causes.emplace_back(curl_easy_strerror(rc));
  // libcurl's detail is added only when it says more than its generic text for the code.
  if (detail[0] != '\0' && causes.front() != detail) causes.emplace_back(detail);
  // A status means the response had begun, so the failure happened while reading it.
  if (status != 0) return Err(RestClientError("error reading response body", std::move(causes), kind_of(rc)));
  return Err(RestClientError(sending, std::move(causes), kind_of(rc)));
}

asio::awaitable<Result<HttpResponse, RestClientError>> send_http(HttpRequest request) {
  // Shared by the slot handler and the blocking job, so the flag lives as long as whichever of
  // them holds it last.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    // The handler only sets the flag; the blocking thread sees it at libcurl's next progress
    // callback.
    slot.assign([cancel](asio::cancellation_type) { cancel->store(true, std::memory_order_relaxed); });
  }
  // The job owns the request and a share of the flag, so it needs nothing from this coroutine
  // frame while it runs.
  auto job = [request = std::move(request), cancel] { return perform_http(request, cancel.get()); };
  auto blocking = platform::rt::spawn_blocking(std::move(job));
  auto result = co_await std::move(blocking);
  // Removing the handler means a later cancellation of the task no longer touches this exchange's
  // flag.
  if (slot.is_connected()) slot.clear();
  co_return result;
}

}  // namespace vorn::sdk
