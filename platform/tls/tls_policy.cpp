/*
 * Implements the client TLS policy on OpenSSL. trust_roots picks the root locations from the
 * environment or from the first system bundle that exists. configure_client_context applies the
 * version, suite, group and signature limits to a context and gives it a fresh X509_STORE loaded
 * from those roots. configure_client_connection sets the server name and the name or address to
 * verify on one SSL. trusted_roots_pem joins the deduplicated PEM of all roots and keeps it in a
 * process-wide Guarded, reused while a stat-based fingerprint of the root files is unchanged.
 */
#include "platform/tls/tls_policy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "platform/concurrent/guarded.hpp"

namespace vorn::platform::tls {
namespace {

// The system's store on the Linux distributions we know; the first that exists wins.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};
// Used only when none of kSystemBundles is a regular file.
constexpr const char* kSystemDir = "/etc/ssl/certs";

// OpenSSL's queued errors as one text (and the queue emptied).
std::string openssl_errors() {
  std::string out;
  // Pops errors oldest first until 0; two errors give "first; second".
  while (unsigned long e = ERR_get_error()) {
    // ERR_error_string_n truncates to fit the buffer.
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

TlsError failure(std::string_view what) {
  std::string detail = openssl_errors();
  // With queued errors the message becomes "what: detail"; without any, just what.
  if (detail.empty()) return TlsError{std::string(what)};
  return TlsError{fmt::format("{}: {}", what, detail)};
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset, as "empty values mean unset" in the tests expects.
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  // Covers IPv4 and IPv6 text; the buffer fits the 16 bytes of an in6_addr. A bracketed "[::1]"
  // must already be stripped by the caller.
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Appends every certificate of the PEM file at `path` not already in `seen`.
[[nodiscard]] Result<void, TlsError> collect_pem(const std::string& path, std::set<std::string>& seen, std::string& out,
                                   bool must_read) {
  // must_read is true for files named directly, so failing to open them is an error; for directory
  // entries it is false, and an unreadable entry is skipped.
  std::unique_ptr<BIO, BioFree> in(BIO_new_file(path.c_str(), "r"));
  if (!in) {
    ERR_clear_error();
    if (!must_read) return {};
    return Err(TlsError{fmt::format("cannot read root certificates from {}", path)});
  }
  std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
  while (true) {
    // The loop ends at the first null result, which includes the end of the input.
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    if (len <= 0) continue;
    // The DER encoding is the identity: the same certificate in two files, or twice in one, gives
    // the same key, so only its first occurrence is written.
    std::string key(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    if (!seen.insert(std::move(key)).second) continue;
    // Output is re-encoded by OpenSSL, not copied from the source text.
    PEM_write_bio_X509(pem.get(), cert.get());
  }
  ERR_clear_error();  // the end of the file reads as a "no start line" error
  char* data = nullptr;
  // n is 0 when every certificate was a duplicate or none was found, and then nothing is appended.
  long n = BIO_get_mem_data(pem.get(), &data);
  if (n > 0) out.append(data, static_cast<std::size_t>(n));
  return {};
}

}  // namespace

// Either variable being set excludes the system store entirely; the other one may be absent.
TrustRoots trust_roots() {
  TrustRoots roots;
  const char* file = env("SSL_CERT_FILE");
  const char* dirs = env("SSL_CERT_DIR");
  if (file != nullptr || dirs != nullptr) {
    if (file != nullptr) roots.files.emplace_back(file);
    if (dirs != nullptr) {
      std::string_view rest(dirs);
      while (!rest.empty()) {
        auto colon = rest.find(':');
        auto part = rest.substr(0, colon);
        if (!part.empty()) roots.dirs.emplace_back(part);
        // npos ends the loop; a trailing colon leaves an empty rest, which also ends it, e.g.
        // "/d2:" yields just "/d2".
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    }
    return roots;
  }
  // ec absorbs errors, so a bundle that cannot be checked counts as missing.
  std::error_code ec;
  for (const char* bundle : kSystemBundles) {
    if (std::filesystem::is_regular_file(bundle, ec)) {
      roots.files.emplace_back(bundle);
      return roots;
    }
  }
  roots.dirs.emplace_back(kSystemDir);
  return roots;
}

Result<void, TlsError> configure_client_context(SSL_CTX* ctx) {
  if (ctx == nullptr) return Err(TlsError{"no TLS context to configure"});
  // Empties the queue so failure() reports only what the calls below queued.
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Err(failure("setting the TLS versions"));
  }
  if (SSL_CTX_set_ciphersuites(ctx, kTls13CipherSuites) != 1) return Err(failure("setting the TLS 1.3 cipher suites"));
  if (SSL_CTX_set_cipher_list(ctx, kTls12CipherList) != 1) return Err(failure("setting the TLS 1.2 cipher suites"));
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return Err(failure("setting the key-exchange groups"));
  if (SSL_CTX_set1_sigalgs_list(ctx, kSignatureSchemes) != 1) return Err(failure("setting the signature schemes"));
  SSL_CTX_set_security_level(ctx, 2);
  // With a null callback, a failed verification aborts the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  // A fresh store holds exactly our roots, whatever the context had before.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return Err(failure("creating the certificate store"));
  // Set before loading, so the store is owned by the context on every error return below.
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it from here
  const TrustRoots roots = trust_roots();
  // Files load first, then directories; the first failure returns at once.
  for (const auto& file : roots.files) {
    if (X509_STORE_load_file(store, file.c_str()) != 1) {
      return Err(failure(fmt::format("loading root certificates from {}", file)));
    }
  }
  for (const auto& dir : roots.dirs) {
    // Registers the directory as a hashed lookup location; certificates in it are found by subject
    // hash when a chain is verified.
    if (X509_STORE_load_path(store, dir.c_str()) != 1) {
      return Err(failure(fmt::format("using the root certificate directory {}", dir)));
    }
  }
  return {};
}

Result<void, TlsError> configure_client_connection(SSL* ssl, std::string_view host_view) {
  if (ssl == nullptr) return Err(TlsError{"no TLS connection to configure"});
  ERR_clear_error();
  std::string host(host_view);
  // "[::1]" becomes "::1", so a bracketed IPv6 host verifies as an address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Err(TlsError{"no host name to verify"});
  // Wildcards such as "w*.example" are rejected; only a whole "*" label matches.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP literal is checked against the certificate's IP addresses, and no server name is sent,
  // since SNI does not carry IP literals.
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return Err(failure(fmt::format("setting the IP address to verify ({})", host)));
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Err(failure(fmt::format("setting the server name ({})", host)));
  }
  // Sets the name the certificate must match; the SNI above only tells the server which
  // certificate to present.
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return Err(failure(fmt::format("setting the host name to verify ({})", host)));
  }
  return {};
}

namespace {

// What the PEM text of `roots` is made from: each file's identity, size and
// modification time, so a changed store is read again.
std::string roots_fingerprint(const TrustRoots& roots) {
  std::string out;
  auto add = [&out](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      out += fmt::format("{}\n-\n", path);
      return;
    }
    out += fmt::format("{}\n{}:{}:{}:{}.{}\n", path, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec);
  };
  for (const auto& file : roots.files) add(file);
  for (const auto& dir : roots.dirs) {
    out += fmt::format("dir {}\n", dir);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) add(entry.path().string());
  }
  return out;
}

Result<std::string, TlsError> read_roots_pem(const TrustRoots& roots) {
  std::set<std::string> seen;
  std::string out;
  for (const auto& file : roots.files) {
    // A root file that cannot be opened ends the read with that error.
    VORN_TRY_VOID(collect_pem(file, seen, out, true));
  }
  for (const auto& dir : roots.dirs) {
    std::error_code ec;
    // ec keeps a missing or unreadable directory from throwing; it then contributes nothing.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      std::error_code ec2;
      if (!entry.is_regular_file(ec2)) continue;  // follows symbolic links
      VORN_TRY_VOID(collect_pem(entry.path().string(), seen, out, false));
    }
  }
  // Roots that yield no certificate at all are an error, not an empty text.
  if (out.empty()) return Err(TlsError{"no trusted root certificates found"});
  return out;
}

}  // namespace

Result<std::string, TlsError> trusted_roots_pem() {
  // Parsing the system bundle costs tens of milliseconds, and every client
  // asks for it: the last result is kept while its files stay the same.
  struct Kept {
    std::string fingerprint;
    std::string pem;
  };
  // One copy shared by all threads; Guarded serialises access.
  static concurrent::Guarded<Kept> kept;
  const TrustRoots roots = trust_roots();
  std::string fingerprint = roots_fingerprint(roots);
  {
    auto k = kept.lock();
    // The lock is held only for the comparison; an empty pem marks the initial state, which never
    // matches.
    if (!k->pem.empty() && k->fingerprint == fingerprint) return k->pem;
  }
  // Parsing runs outside the lock, so concurrent callers may each parse, and the last to store
  // wins. A failure leaves the kept result unchanged.
  VORN_TRY(std::string pem, read_roots_pem(roots));
  auto k = kept.lock();
  k->fingerprint = std::move(fingerprint);
  // Copied, not moved, because pem is also returned.
  k->pem = pem;
  return pem;
}

}  // namespace vorn::platform::tls
