#include "platform/base/safe_text.hpp"

#include <algorithm>
#include <shared_mutex>
#include <vector>

#include "platform/base/uri_text.hpp"
#include "platform/base/utf8.hpp"
#include "platform/concurrent/guarded.hpp"

namespace vorn {

namespace {

// Longest first.
using Secrets = platform::concurrent::Guarded<std::vector<std::string>, std::shared_mutex>;

Secrets& secrets() {
  // Never destroyed: texts are cleaned during process exit too.
  static Secrets* s = new Secrets();
  return *s;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Where a URI written inside free text ends.
bool ends_uri(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == 0x7f;
}

bool is_token_char(char c) { return !ends_uri(c) && c != ',' && c != ';'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

std::string replace_secrets(std::string_view text) {
  std::string out(text);
  auto texts = secrets().lock_shared();
  for (const std::string& secret : *texts) {
    std::size_t at = 0;
    while ((at = out.find(secret, at)) != std::string::npos) {
      out.replace(at, secret.size(), kSecretMark);
      at += kSecretMark.size();
    }
  }
  return out;
}

// Every "bearer <token>" (any case) with the token replaced.
std::string replace_bearer_tokens(std::string_view text) {
  static constexpr std::string_view kBearer = "bearer ";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (starts_with_nocase(text, i, kBearer)) {
      std::size_t start = i + kBearer.size();
      std::size_t end = start;
      while (end < text.size() && is_token_char(text[end])) ++end;
      out.append(text.substr(i, kBearer.size()));
      if (end > start) out += kSecretMark;
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Every "scheme://[userinfo@]host[path][?query][#fragment]" in free text
// written as scheme, host and path.
std::string strip_uris(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t at = 0;
  while ((at = text.find("://", at)) != std::string_view::npos) {
    std::size_t scheme = at;
    while (scheme > copied && is_scheme_char(text[scheme - 1])) --scheme;
    if (scheme == at) {
      at += 3;
      continue;
    }
    std::size_t end = at + 3;
    while (end < text.size() && !ends_uri(text[end])) ++end;
    out.append(text.substr(copied, scheme - copied));
    out.append(platform::uri_for_display(text.substr(scheme, end - scheme)));
    copied = end;
    at = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

void register_secret(std::string_view secret) {
  if (secret.size() < 4) return;
  auto texts = secrets().lock();
  if (std::find(texts->begin(), texts->end(), secret) != texts->end()) return;
  texts->emplace_back(secret);
  // Longest first, so a secret holding another is replaced whole.
  std::stable_sort(texts->begin(), texts->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string without_secrets(std::string_view text) {
  return strip_uris(replace_bearer_tokens(replace_secrets(text)));
}

std::string safe_text(std::string_view text) {
  // A huge text is cut before it is cleaned, so cleaning costs a bound, not
  // the text; the margin leaves room for what cleaning removes.
  constexpr std::size_t kScan = 64 * kSafeTextBytes;
  std::string clean = without_secrets(text.substr(0, std::min(text.size(), kScan)));
  if (clean.size() <= kSafeTextBytes && text.size() <= kScan) return clean;
  std::size_t keep = std::min(clean.size(), kSafeTextBytes - kCutMark.size());
  // Back off to the start of a UTF-8 sequence that fits whole.
  std::size_t i = 0;
  std::size_t cut = 0;
  while (i < keep) {
    std::size_t len = utf8_sequence_length(clean, i);
    if (len == 0) len = 1;
    if (i + len > keep) break;
    i += len;
    cut = i;
  }
  clean.resize(cut);
  clean += kCutMark;
  return clean;
}

}  // namespace vorn
