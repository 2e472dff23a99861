// The TLS connection policy of every outgoing TLS connection: TLS 1.2 and 1.3
// only, a fixed list of cipher suites, key-exchange groups and signature
// schemes, certificate and host-name verification always on, trusted roots
// from SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's store.
// It is applied per connection context (an OpenSSL SSL_CTX), never process-wide,
// because inside Node the process's OpenSSL belongs to Node.
// Stateless functions; thread-safe as long as the context they configure is
// not in use by another thread while it is configured.
//
// Example (a libcurl or Beast client):
//   SSL_CTX* ctx = ...;            // one per client
//   VORN_TRY_VOID(configure_client_context(ctx));
//   SSL* ssl = SSL_new(ctx);
//   VORN_TRY_VOID(configure_client_connection(ssl, "api.example"));
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"

namespace vorn::platform::tls {

// TLS 1.3 suites, in order of preference.
inline constexpr const char* kTls13CipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// TLS 1.2 suites (OpenSSL names), in order of preference.
inline constexpr const char* kTls12CipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// Key-exchange groups: x25519, secp256r1, secp384r1.
inline constexpr const char* kGroups = "X25519:P-256:P-384";
// Signature schemes accepted from peers, in order of preference.
inline constexpr const char* kSignatureSchemes =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256";

// A failure to set up a TLS context or connection.
struct TlsError {
  std::string message;  // what failed, then OpenSSL's own text when it has one

  void display(std::string& out, bool /*alternate*/) const { out += message; }
  void debug_fmt(debug::DebugWriter& w) const { w.debug_struct("TlsError").field("message", message).finish(); }
  friend bool operator==(const TlsError&, const TlsError&) = default;
};

// Where trusted roots come from.
struct TrustRoots {
  std::vector<std::string> files;  // PEM bundles
  std::vector<std::string> dirs;   // hashed certificate directories

  friend bool operator==(const TrustRoots&, const TrustRoots&) = default;
};

// SSL_CERT_FILE (a file) and SSL_CERT_DIR (directories separated by ':') when
// either is set and not empty; otherwise the system's store (the first
// well-known bundle file that exists, else the certificate directory).
// Reads the environment at every call.
[[nodiscard]] TrustRoots trust_roots();

// Applies the policy to a client context: protocol versions, suites, groups,
// signature schemes, security level 2 (RSA keys of at least 2048 bits),
// peer verification and exactly the roots of `trust_roots()` (no others).
// Errors: TlsError naming the setting OpenSSL refused, or a root file or
// directory it could not load.
[[nodiscard]] Result<void, TlsError> configure_client_context(SSL_CTX* ctx);

// Per connection: the server name to send (not for IP literals) and the name
// (or IP address) the peer's certificate must match. Wildcards match one
// whole label only.
[[nodiscard]] Result<void, TlsError> configure_client_connection(SSL* ssl, std::string_view host);

// The PEM text of every root of `trust_roots()`, for TLS stacks that take
// roots as text (gRPC). Certificates that occur in several files appear once.
// The text is read again only when a file it comes from changed.
// Errors: TlsError when a root file cannot be read or no root is found.
[[nodiscard]] Result<std::string, TlsError> trusted_roots_pem();

}  // namespace vorn::platform::tls
