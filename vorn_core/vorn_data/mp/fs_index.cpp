#include "vorn_core/vorn_data/mp/fs_index.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <variant>

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"

namespace vorn::core {
namespace {

namespace crdt = platform::crdt;
namespace trace = platform::trace;

const crdt::Any* any_of(const std::optional<crdt::Value>& value) {
  return value ? std::get_if<crdt::Any>(&*value) : nullptr;
}

std::uint32_t saturate(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);  // truncates toward zero
}

}  // namespace

// ---------------------------------------------------------------- hashing

struct Sha1::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1;
};

Sha1::Sha1() : ctx_(new Ctx) {}

Sha1::~Sha1() {
  EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void Sha1::update(std::span<const std::uint8_t> bytes) {
  if (ctx_->ok && !bytes.empty()) ctx_->ok = EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) == 1;
}

void Sha1::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

sdk::CommitId Sha1::finish() {
  // OpenSSL fails a SHA-1 only when it cannot allocate; the id is then all
  // zero, which names no content of an index.
  sdk::CommitId::Bytes out{};
  unsigned int len = 0;
  if (ctx_->ok && EVP_DigestFinal_ex(ctx_->md, out.data(), &len) == 1 && len == out.size()) return sdk::CommitId(out);
  return sdk::CommitId();
}

sdk::CommitId sha1_digest(std::span<const std::uint8_t> bytes) {
  Sha1 h;
  h.update(bytes);
  return h.finish();
}

sdk::CommitId dir_oid(std::string_view path) {
  Sha1 h;
  h.update(std::string_view("dir:"));
  h.update(path);
  return h.finish();
}

// ---------------------------------------------------------------- document access

crdt::MapRef fs_map(crdt::Doc& doc) {
  crdt::WriteTxn t = doc.write();
  return t.get_or_create_map("fs");
}

bool is_safe_path_key(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.back() == '/') return false;
  if (key.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::uint32_t read_mode(const std::optional<crdt::Value>& value) {
  const crdt::Any* any = any_of(value);
  if (any == nullptr) return kModeRegular;
  if (const auto* i = std::get_if<std::int64_t>(&any->value)) return static_cast<std::uint32_t>(*i);
  if (const auto* n = std::get_if<crdt::Number>(&any->value)) return saturate(n->value);
  return kModeRegular;
}

crdt::Any mode_value(std::uint32_t mode) { return crdt::Any::number(static_cast<double>(mode)); }

FileEntry file_entry_of(const crdt::Txn& t, const crdt::MapRef& file) {
  FileEntry entry;
  const std::optional<crdt::Value> content = file.get(t, "content");
  if (const crdt::Any* any = any_of(content)) {
    if (const auto* bytes = std::get_if<crdt::Bytes>(&any->value)) entry.content = *bytes;
  }
  entry.mode = read_mode(file.get(t, "mode"));
  const std::optional<crdt::Value> target = file.get(t, "symlink_target");
  if (const crdt::Any* any = any_of(target)) {
    if (const auto* text = std::get_if<std::string>(&any->value)) entry.symlink_target = *text;
  }
  return entry;
}

bool UnsafeKeyLog::first_sighting(std::string_view key) {
  std::lock_guard g(mu_);
  return seen_.emplace(key).second;
}

// ---------------------------------------------------------------- FsIndex

FsIndex FsIndex::empty() {
  FsIndex index;
  const sdk::CommitId root = dir_oid("");
  index.dir_ids.emplace("", root);
  index.dir_paths.emplace(root, "");
  return index;
}

FsIndex FsIndex::build(crdt::Doc& doc, UnsafeKeyLog* warned) {
  crdt::ReadTxn t = doc.read();
  return build(t, warned);
}

FsIndex FsIndex::build(const crdt::Txn& t, UnsafeKeyLog* warned) {
  FsIndex index = empty();
  std::optional<crdt::MapRef> fs = t.get_map("fs");
  if (!fs) return index;
  for (auto& [path, value] : fs->entries(t)) {
    const auto* file = std::get_if<crdt::MapRef>(&value);
    if (file == nullptr) continue;
    if (!is_safe_path_key(path)) {
      if (warned == nullptr || warned->first_sighting(path)) {
        trace::event(trace::Level::Warn, kMpTarget, "mp: skipping unsafe path key", {trace::debug_field("key", path)});
      }
      continue;
    }
    FileEntry entry = file_entry_of(t, *file);
    const sdk::CommitId blob = sha1_digest(entry.content);
    index.blob_ids.insert_or_assign(path, blob);
    index.blob_paths.insert_or_assign(blob, path);
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      std::string dir = path.substr(0, slash);
      if (index.dir_ids.contains(dir)) continue;
      const sdk::CommitId id = dir_oid(dir);
      index.dir_paths.insert_or_assign(id, dir);
      index.dir_ids.emplace(std::move(dir), id);
    }
    index.files.insert_or_assign(std::move(path), std::move(entry));
  }
  return index;
}

// ---------------------------------------------------------------- IndexLock

IndexLock::IndexLock(FsIndex first) : current_(std::move(first)) {}

BuiltIndex IndexLock::build(crdt::Doc& doc) {
  crdt::ReadTxn t = doc.read();
  // Numbered while the document cannot change: a later number always reads
  // a document state at least as new.
  BuiltIndex built;
  built.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  built.index = FsIndex::build(t, &warned_);
  return built;
}

boost::asio::awaitable<IndexLock::ReadGuard> IndexLock::read() {
  platform::rt::AsyncReadGuard guard = co_await lock_.read();
  co_return ReadGuard(std::move(guard), &current_);
}

boost::asio::awaitable<bool> IndexLock::install(BuiltIndex built) {
  {
    platform::rt::AsyncWriteGuard guard = co_await lock_.write();
    if (built.seq < current_seq_) co_return false;
    std::swap(current_, built.index);
    current_seq_ = built.seq;
  }
  // `built.index` now holds the replaced index; it goes with this frame.
  co_return true;
}

}  // namespace vorn::core
