#include "platform/tls/tls_policy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/base/tests/scoped_env.hpp"
#include "platform/base/tests/scratch_dir.hpp"

namespace vorn::platform::tls {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; the test fails when it does.

std::string read_file(const fs::path& p) {
  // Returns the whole file as text; the tests compare trusted_roots_pem output against these
  // bytes.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using ::vorn::platform::testing::ScopedEnv;

// Gives fd five-second receive and send timeouts, so a blocked accept, read or write returns an
// error instead of hanging the test when the other side never proceeds.
void bound_socket_waits(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// What the client observed. version and cipher stay empty unless SSL_connect succeeded, and
// verify_result keeps X509_V_OK when the TCP connect itself failed.
struct Outcome {
  bool handshake_ok = false;
  long verify_result = X509_V_OK;
  int reason = 0;  // OpenSSL reason code of the client's first error
  std::string version;
  std::string cipher;
};

// One TLS server connection on 127.0.0.1 in a thread, with a test-chosen
// server context, and one client connection made under the policy.
Outcome handshake(const fs::path& cert, const fs::path& key, const std::string& host,
                  const std::function<void(SSL_CTX*)>& restrict_server) {
  // The server presents the chain in cert with key; restrict_server then narrows its versions,
  // suites or groups to force one negotiation outcome.
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(sctx, cert.c_str());
  SSL_CTX_use_PrivateKey_file(sctx, key.c_str(), SSL_FILETYPE_PEM);
  if (restrict_server) restrict_server(sctx);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  socklen_t len = sizeof addr;
  // addr was zeroed, so bind asked for port 0 and the kernel chose a free port; getsockname writes
  // that port back into addr for the client's connect.
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_socket_waits(listener);

  // Serves exactly one connection and echoes one byte, so handshake_ok needs a full round trip
  // over the finished session, not just a completed SSL_connect.
  std::thread server([&] {
    int fd = accept(listener, nullptr, nullptr);
    // A timed-out accept ends the thread, so the join below still returns.
    if (fd < 0) return;
    bound_socket_waits(fd);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      char c;
      if (SSL_read(ssl, &c, 1) == 1) SSL_write(ssl, &c, 1);
    }
    SSL_free(ssl);
    close(fd);
  });

  Outcome out;
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // EXPECT rather than ASSERT: an early return would skip server.join(), and destroying a joinable
  // std::thread calls std::terminate.
  EXPECT_TRUE(configure_client_context(cctx).has_value());
  SSL* ssl = SSL_new(cctx);
  EXPECT_TRUE(configure_client_connection(ssl, host).has_value());
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  bound_socket_waits(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    SSL_set_fd(ssl, fd);
    // Empties the queue so ERR_peek_error below sees the handshake's first error, not one left
    // over from configuration.
    ERR_clear_error();
    if (SSL_connect(ssl) == 1) {
      char c = 'x';
      out.handshake_ok = SSL_write(ssl, &c, 1) == 1 && SSL_read(ssl, &c, 1) == 1;
      out.version = SSL_get_version(ssl);
      out.cipher = SSL_get_cipher_name(ssl);
    } else {
      // For example SSL_R_CERTIFICATE_VERIFY_FAILED when the server's chain or name is rejected,
      // or an alert reason when negotiation fails.
      out.reason = ERR_GET_REASON(ERR_peek_error());
    }
    // Read after failures too: it says why the chain or name was rejected, e.g.
    // X509_V_ERR_HOSTNAME_MISMATCH.
    out.verify_result = SSL_get_verify_result(ssl);
  }
  // Keeps this case's errors out of the next case.
  ERR_clear_error();
  SSL_free(ssl);
  // Closing the client socket before the join lets a server still blocked in SSL_accept or
  // SSL_read return.
  close(fd);
  server.join();
  close(listener);
  SSL_CTX_free(cctx);
  // The server context is freed only after the join, because the server thread's SSL_new uses it.
  SSL_CTX_free(sctx);
  return out;
}

class TlsPolicy : public ::testing::Test {
 protected:
  // The certificates come from the build (scripts/make-test-certs).
  static void SetUpTestSuite() {
    // Read once per suite. ok_ checks only server.crt and stranger.crt; the other files are taken
    // to be present alongside them.
    const char* dir = std::getenv("VORN_TEST_CERTS");
    if (dir != nullptr) dir_ = dir;
    ok_ = dir != nullptr && fs::exists(dir_ / "server.crt") && fs::exists(dir_ / "stranger.crt");
  }
  // Every test fails, rather than skips, when the certificates are missing.
  void SetUp() override { ASSERT_TRUE(ok_) << "no test certificates in $VORN_TEST_CERTS"; }

  static fs::path path(const char* name) { return dir_ / name; }

  static inline fs::path dir_;
  static inline bool ok_ = false;
};

TEST_F(TlsPolicy, VerifiesPeerAndHostAgainstTheConfiguredRoots) {
  struct Case {
    const char* name;
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    const char* server_cert;
    const char* host;
    bool ok;
    long verify_result;
  };
  const std::string ca = path("ca.crt").string();
  const std::string hashed = path("hashed").string();
  // In the SSL_CERT_DIR case a nonexistent entry comes first, showing that a missing directory in
  // the list does not make context setup fail. The last case leaves both variables unset, so the
  // system store is used, and it lacks the test CA.
  const Case cases[] = {
      {"trusted CA from SSL_CERT_FILE", ca, std::nullopt, "server.crt", "localhost", true, X509_V_OK},
      {"IP address in the certificate", ca, std::nullopt, "server.crt", "127.0.0.1", true, X509_V_OK},
      {"trusted CA from SSL_CERT_DIR", std::nullopt, "/nonexistent:" + hashed, "server.crt", "localhost", true,
       X509_V_OK},
      {"wrong host name", ca, std::nullopt, "server.crt", "example.com", false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"wrong IP address", ca, std::nullopt, "server.crt", "127.0.0.2", false, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"unknown CA", ca, std::nullopt, "stranger.crt", "localhost", false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"system store does not know the test CA", std::nullopt, std::nullopt, "server.crt", "localhost", false,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A nullopt value unsets the variable; both are restored when the iteration's scope ends.
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
    Outcome out = handshake(path(c.server_cert), path("server.key"), c.host, nullptr);
    EXPECT_EQ(out.handshake_ok, c.ok);
    EXPECT_EQ(out.verify_result, c.verify_result);
    // Every verification failure surfaces on the client as the same reason; verify_result carries
    // the detail.
    if (!c.ok) {
      EXPECT_EQ(out.reason, SSL_R_CERTIFICATE_VERIFY_FAILED);
    }
  }
}

TEST_F(TlsPolicy, NegotiatesOnlyTheAllowedVersionsSuitesAndGroups) {
  struct Case {
    const char* name;
    std::function<void(SSL_CTX*)> server;
    bool ok;
    int reason;
    const char* version;
    const char* cipher;
  };
  // In the refused cases version and cipher stay empty, because handshake only fills them after a
  // successful SSL_connect.
  const Case cases[] = {
      {"TLS 1.3 picks the first suite", nullptr, true, 0, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
      {"TLS 1.2 picks the first RSA suite",
       [](SSL_CTX* s) { SSL_CTX_set_max_proto_version(s, TLS1_2_VERSION); }, true, 0, "TLSv1.2",
       "ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS 1.3 server that only has ChaCha20",
       [](SSL_CTX* s) { SSL_CTX_set_ciphersuites(s, "TLS_CHACHA20_POLY1305_SHA256"); }, true, 0, "TLSv1.3",
       "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS 1.1 is refused",
       [](SSL_CTX* s) {
         SSL_CTX_set_min_proto_version(s, TLS1_1_VERSION);
         SSL_CTX_set_max_proto_version(s, TLS1_1_VERSION);
         // Security level 0 lets the server's own OpenSSL still offer TLS 1.1, so the refusal
         // comes from the client's minimum of TLS 1.2.
         SSL_CTX_set_cipher_list(s, "DEFAULT:@SECLEVEL=0");
       },
       false, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, "", ""},
      {"TLS 1.2 without forward secrecy is refused",
       [](SSL_CTX* s) {
         SSL_CTX_set_max_proto_version(s, TLS1_2_VERSION);
         // Plain RSA key exchange, absent from kTls12CipherList, so no suite is shared.
         SSL_CTX_set_cipher_list(s, "AES256-GCM-SHA384");
       },
       false, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, "", ""},
      {"TLS 1.2 CBC suite is refused",
       [](SSL_CTX* s) {
         SSL_CTX_set_max_proto_version(s, TLS1_2_VERSION);
         // A CBC suite, absent from kTls12CipherList.
         SSL_CTX_set_cipher_list(s, "ECDHE-RSA-AES128-SHA256");
       },
       false, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, "", ""},
      {"a group outside the list is refused",
       [](SSL_CTX* s) { SSL_CTX_set1_groups_list(s, "ffdhe2048:X448"); }, false,
       SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE, "", ""},
  };
  // Set once for the whole loop: only the test CA is trusted, and SSL_CERT_DIR is unset.
  ScopedEnv file("SSL_CERT_FILE", path("ca.crt").string());
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = handshake(path("server.crt"), path("server.key"), "localhost", c.server);
    EXPECT_EQ(out.handshake_ok, c.ok);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.version, c.version);
    EXPECT_EQ(out.cipher, c.cipher);
  }
}

TEST_F(TlsPolicy, TrustRootsFollowTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> dirs;
    TrustRoots expected;
  };
  // "/d1::/d2:" shows empty parts dropped: {"/d1", "/d2"}. The last case expects the first system
  // bundle, which holds only where that file exists.
  const Case cases[] = {
      {"file only", "/a.pem", std::nullopt, {{"/a.pem"}, {}}},
      {"directories only, empty parts skipped", std::nullopt, "/d1::/d2:", {{}, {"/d1", "/d2"}}},
      {"both", "/a.pem", "/d1", {{"/a.pem"}, {"/d1"}}},
      {"empty values mean unset", "", "", {{"/etc/ssl/certs/ca-certificates.crt"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dirs);
    EXPECT_EQ(trust_roots(), c.expected);
  }
}

TEST_F(TlsPolicy, RootsPemHoldsEachCertificateOnce) {
  platform::testing::ScratchDir scratch("vorn-tls-test");
  const fs::path bundle = scratch.path() / "bundle.pem";
  // The temporary ofstream is flushed and closed at the end of this statement, before anything
  // reads the bundle.
  std::ofstream(bundle) << read_file(path("ca.crt")) << read_file(path("other.crt")) << read_file(path("ca.crt"));
  {
    ScopedEnv file("SSL_CERT_FILE", bundle.string());
    ScopedEnv dir("SSL_CERT_DIR", path("hashed").string());  // the same CA again
    auto pem = trusted_roots_pem();
    ASSERT_TRUE(pem.has_value());
    // The file holds ca, other, ca, and the hashed directory holds ca again; each certificate
    // appears once, in first-seen order.
    EXPECT_EQ(*pem, read_file(path("ca.crt")) + read_file(path("other.crt")));
  }
  {
    ScopedEnv file("SSL_CERT_FILE", path("missing.pem").string());
    ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
    EXPECT_EQ(trusted_roots_pem(), Err(TlsError{"cannot read root certificates from " + path("missing.pem").string()}));
  }
  {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", path("empty-dir").string());
    // Nothing readable as a certificate in the directory means no roots at all.
    EXPECT_EQ(trusted_roots_pem(), Err(TlsError{"no trusted root certificates found"}));
  }
}

TEST_F(TlsPolicy, RootsPemFollowsAChangedBundle) {
  platform::testing::ScratchDir scratch("vorn-tls-test");
  const fs::path bundle = scratch.path() / "bundle.pem";
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  ScopedEnv file("SSL_CERT_FILE", bundle.string());
  std::ofstream(bundle) << read_file(path("ca.crt"));
  EXPECT_EQ(trusted_roots_pem(), read_file(path("ca.crt")));
  // The second call finds the same fingerprint and is served from the kept text.
  EXPECT_EQ(trusted_roots_pem(), read_file(path("ca.crt")));
  // The new content is longer, so the size in the fingerprint changes even if the modification
  // time did not.
  std::ofstream(bundle) << read_file(path("ca.crt")) << read_file(path("other.crt"));
  EXPECT_EQ(trusted_roots_pem(), read_file(path("ca.crt")) + read_file(path("other.crt")));
  fs::remove(bundle);
  // After removal stat fails, the fingerprint changes, and reading fails; the kept text is not
  // returned.
  EXPECT_EQ(trusted_roots_pem(), Err(TlsError{"cannot read root certificates from " + bundle.string()}));
}

TEST_F(TlsPolicy, UnreadableRootFileFailsContextSetup) {
  ScopedEnv file("SSL_CERT_FILE", path("missing.pem").string());
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  auto r = configure_client_context(ctx);
  // Freed before the ASSERT so a failing assertion does not leak the context.
  SSL_CTX_free(ctx);
  ASSERT_FALSE(r.has_value());
  const std::string prefix = "loading root certificates from " + path("missing.pem").string();
  // Only the prefix is compared, because OpenSSL's appended error text is not fixed.
  EXPECT_EQ(r.error().message.substr(0, prefix.size()), prefix);
}

}  // namespace
}  // namespace vorn::platform::tls
