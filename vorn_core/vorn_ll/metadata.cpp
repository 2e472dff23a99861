// Per-path metadata (the service's extended attributes): read, write, clear.
// Writes and clears are refused on a read-only mount, like any change.
#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>

#include "platform/base/safe_text.hpp"
#include "platform/base/utf8.hpp"
#include "platform/debug/display.hpp"
#include "platform/trace/trace.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "vorn_core/vorn_ll/changes.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {

// macOS numbering, kept literal.
constexpr std::int32_t kEperm = 1, kE2big = 7, kEio = 5, kEexist = 17, kEinval = 22, kEnotsup = 45, kEnoattr = 93;

// The most bytes of a key a message shows.
constexpr std::size_t kShownKeyBytes = 128;

// A call the service did not answer (silent, unreachable), or whose outcome
// the client could not confirm: it may have been applied.
bool unanswered(const sdk::VcsError& e) {
  const sdk::Status::Code code = e.status().code;
  return code == sdk::Status::Code::DeadlineExceeded || code == sdk::Status::Code::Unavailable ||
         sdk::is_unconfirmed(e.status());
}

// `error` as a failure of `op` on `ctx`'s path: "{op} on {org}/{repo}:{path}: ...".
LlError named(std::string_view op, const RepoContext& ctx, sdk::VcsError error) {
  return LlError(DataError(DataError::Sdk{SdkContext{op, fmt::format("{}/{}:{}", ctx.org, ctx.repo, ctx.path)},
                                          sdk::SdkError(std::move(error))}));
}

// The service's refusal as its error number. A call the service did not
// answer, or whose reply could not be read, is no refusal: it fails naming
// the operation and the failure, as every other call does; a change left
// unanswered is taken back later (`taken_back`), and says so.
LlError refusal(std::string_view op, const RepoContext& ctx, sdk::VcsError e, bool taken_back) {
  // A reply that came but cannot be read (or is larger than this client
  // accepts) is no refusal either: its cause is what the caller needs.
  if (e.status().unreadable_reply) return named(op, ctx, std::move(e));
  if (unanswered(e)) {
    sdk::Status status = e.status();
    if (taken_back) {
      if (!sdk::is_unconfirmed(status)) status.message = fmt::format("{}; {}", status.message, sdk::kUnconfirmed);
      status.message.append(kTakenBackLater);
    }
    return named(op, ctx, sdk::VcsError(std::move(status)));
  }
  return LlError(LlError::Posix{xattr_errno(e.status().code)});
}

using ValueBytes = std::optional<std::vector<std::uint8_t>>;

ValueBytes value_in(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
}

// The entries that take a write back, given what the path held before it
// (`before`) and holds now (`now`): a key goes back only while it holds
// exactly what the write made, so another writer's value since stays.
// `written`: the write's entries; absent for a clear, which made every key
// absent.
std::vector<sdk::XattrChange> setting_back(const std::map<std::string, std::string>& before,
                                           const std::map<std::string, std::string>& now,
                                           const std::optional<std::vector<sdk::XattrChange>>& written) {
  std::vector<sdk::XattrChange> back;
  if (!written) {
    for (const auto& [key, value] : before) {
      if (!now.contains(key)) back.push_back(sdk::XattrChange{key, value_in(before, key), 0});
    }
    return back;
  }
  for (const sdk::XattrChange& made : *written) {
    if (value_in(now, made.name) == made.value)
      back.push_back(sdk::XattrChange{made.name, value_in(before, made.name), 0});
  }
  return back;
}

// The first value of `values` that is not text, as a failure naming its key
// (cut: keys come from the service).
std::optional<LlError> not_text(const std::map<std::string, std::string>& values, const RepoContext& ctx) {
  for (const auto& [key, value] : values) {
    if (!utf8_error_offset(value)) continue;
    std::string name =
        safe_text(key.size() > kShownKeyBytes ? key.substr(0, kShownKeyBytes) + std::string(kCutMark) : key);
    sdk::Status status(sdk::Status::Code::Internal,
                       fmt::format("the value of key '{}' is not text (not UTF-8)", std::move(name)));
    return named("get_xattrs", ctx, sdk::VcsError(std::move(status)));
  }
  return std::nullopt;
}

// Metadata lives only at the service: a read-only mount has nowhere to keep it.
bool read_only(const VornData& data) { return data.access_mode() == AccessMode::ReadOnly; }

trace::Span data_span(std::string_view name, const RepoContext& ctx) {
  return trace::Span::open(name, kDataTarget, trace::Level::Debug,
                           {trace::field("org", ctx.org), trace::field("repo", ctx.repo),
                            trace::field("path", ctx.path)});
}

}  // namespace

std::int32_t xattr_errno(sdk::Status::Code code) {
  using C = sdk::Status::Code;
  switch (code) {
    case C::InvalidArgument:
      return kEinval;
    case C::NotFound:
      return kEnoattr;
    case C::AlreadyExists:
      return kEexist;
    case C::PermissionDenied:
    case C::Unauthenticated:
      return kEperm;
    case C::OutOfRange:
      return kE2big;
    default:
      return kEio;
  }
}

asio::awaitable<Result<XattrMap, LlError>> Changes::get_xattrs(std::uint64_t ino) {
  XattrMap out;
  if (std::optional<RepoContext> ctx = places_.repo_relative_path(ino)) {
    trace::Span span = data_span("VornData::get_xattrs", *ctx);
    trace::SpanGuard entered(span);
    auto got = co_await state_.data->get_xattrs(ctx->org, ctx->repo, ctx->path);
    if (!got) co_return Err(LlError(std::move(got).error()));
    if (!*got) co_return Err(refusal("get_xattrs", *ctx, std::move(got->error()), false));
    // Values are bytes at the service; one that is not text cannot be shown.
    if (std::optional<LlError> refused = not_text(**got, *ctx)) co_return Err(std::move(*refused));
    for (auto& [key, value] : **got) out.insert_or_assign(key, std::move(value));
  }
  if (std::optional<std::string> org = state_.table.org_name_of(ino)) out.insert_or_assign("org", std::move(*org));
  if (std::optional<std::string> repo = state_.table.repo_name_of(ino)) out.insert_or_assign("repo", std::move(*repo));
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>, LlError>> Changes::set_xattrs(std::uint64_t ino,
                                                                               std::vector<sdk::XattrChange> entries) {
  for (const sdk::XattrChange& e : entries) {
    if (e.name == "org" || e.name == "repo") co_return Err(LlError(LlError::Posix{kEperm}));
  }
  std::optional<RepoContext> ctx = places_.repo_relative_path(ino);
  if (!ctx) co_return Err(LlError(LlError::Posix{kEnotsup}));
  if (read_only(*state_.data)) co_return Err(LlError(DataError(DataError::ReadOnly{})));
  trace::Span span = trace::Span::open("VornData::set_xattrs", kDataTarget, trace::Level::Debug,
                                       {trace::field("org", ctx->org), trace::field("repo", ctx->repo),
                                        trace::field("path", ctx->path), trace::field("n_entries", entries.size())});
  trace::SpanGuard entered(span);
  std::vector<sdk::XattrChange> written = entries;
  std::vector<std::string> removed;
  const MetaSend send = [&]() -> asio::awaitable<Result<std::optional<sdk::VcsError>, DataError>> {
    auto set = co_await state_.data->set_xattrs(ctx->org, ctx->repo, ctx->path, std::move(entries));
    if (!set) co_return Err(std::move(set).error());
    if (!*set) co_return std::optional<sdk::VcsError>(std::move(set->error()));
    removed = std::move(**set);
    co_return std::optional<sdk::VcsError>();
  };
  VORN_CO_TRY_VOID(co_await write_metadata(ino, *ctx, "set_xattrs", std::move(written), send));
  co_return removed;
}

asio::awaitable<Result<bool, LlError>> Changes::clear_xattrs(std::uint64_t ino) {
  std::optional<RepoContext> ctx = places_.repo_relative_path(ino);
  if (!ctx) co_return Err(LlError(LlError::Posix{kEnotsup}));
  if (read_only(*state_.data)) co_return Err(LlError(DataError(DataError::ReadOnly{})));
  trace::Span span = data_span("VornData::clear_xattrs", *ctx);
  trace::SpanGuard entered(span);
  bool cleared = false;
  const MetaSend send = [&]() -> asio::awaitable<Result<std::optional<sdk::VcsError>, DataError>> {
    auto done = co_await state_.data->clear_xattrs(ctx->org, ctx->repo, ctx->path);
    if (!done) co_return Err(std::move(done).error());
    if (!*done) co_return std::optional<sdk::VcsError>(std::move(done->error()));
    cleared = **done;
    co_return std::optional<sdk::VcsError>();
  };
  VORN_CO_TRY_VOID(co_await write_metadata(ino, *ctx, "clear_xattrs", std::nullopt, send));
  co_return cleared;
}

asio::awaitable<Result<void, LlError>> Changes::write_metadata(std::uint64_t ino, RepoContext ctx, std::string_view op,
                                                               std::optional<std::vector<sdk::XattrChange>> written,
                                                               MetaSend send) {
  // Nothing goes to the repository before the writes left unsettled there are.
  if (sites_.journal().unsettled_count(ctx.org, ctx.repo) > 0) {
    VORN_CO_TRY(WriteSite site, co_await sites_.begin_write(ino, ctx.org, ctx.repo));
  }
  // The values it replaces, as the service holds them (bytes): its undoing.
  // Without an answer to that reading the write fails unsent.
  std::optional<std::map<std::string, std::string>> before;
  {
    auto got = co_await state_.data->get_xattrs(ctx.org, ctx.repo, ctx.path);
    if (!got) co_return Err(LlError(std::move(got).error()));
    if (*got) before = std::move(**got);
    else if (unanswered(got->error())) co_return Err(refusal(op, ctx, std::move(got->error()), false));
  }
  VORN_CO_TRY(std::optional<sdk::VcsError> refused, co_await send());
  if (!refused) co_return Result<void, LlError>{};
  if (!unanswered(*refused) || !before) co_return Err(refusal(op, ctx, std::move(*refused), false));
  Undo set_back = [data = state_.data, ctx, before = std::move(*before), written = std::move(written)](
                      ChangeWrite&) -> asio::awaitable<Result<void, LlError>> {
    auto now = co_await data->get_xattrs(ctx.org, ctx.repo, ctx.path);
    if (!now) co_return Err(LlError(std::move(now).error()));
    if (!*now) co_return Err(refusal("get_xattrs", ctx, std::move(now->error()), false));
    std::vector<sdk::XattrChange> back = setting_back(before, **now, written);
    if (back.empty()) co_return Result<void, LlError>{};
    auto set = co_await data->set_xattrs(ctx.org, ctx.repo, ctx.path, std::move(back));
    if (!set) co_return Err(LlError(std::move(set).error()));
    if (!*set) co_return Err(refusal("set_xattrs", ctx, std::move(set->error()), false));
    co_return Result<void, LlError>{};
  };
  LlError reported = refusal(op, ctx, std::move(*refused), true);
  sites_.journal().keep_unanswered(ctx, std::move(set_back), platform::debug::display_text(reported));
  co_return Err(std::move(reported));
}

}  // namespace vorn::core
