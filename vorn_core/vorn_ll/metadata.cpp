// Per-path metadata (the service's extended attributes): read, write, clear.
// Writes and clears are refused on a read-only mount, like any change.
#include <fmt/format.h>

#include <utility>

#include "platform/trace/trace.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "sdk/client/xattr_status.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {

// macOS numbering, kept literal.
constexpr std::int32_t kEperm = 1, kE2big = 7, kEio = 5, kEexist = 17, kEinval = 22, kEnotsup = 45, kEnoattr = 93;

// The service's refusal as its error number. A call the service did not
// answer (silent, unreachable) is no refusal: it fails naming the operation
// and the service's failure, as every other call does; a change left
// unanswered may still be applied, and says so.
LlError refusal(std::string_view op, const RepoContext& ctx, sdk::VcsError e, bool changes) {
  const sdk::Status::Code code = e.status().code;
  if (code == sdk::Status::Code::DeadlineExceeded || code == sdk::Status::Code::Unavailable) {
    sdk::Status status = e.status();
    if (changes && code == sdk::Status::Code::DeadlineExceeded && !sdk::is_unconfirmed(status)) {
      status.message = fmt::format("{}; {}", status.message, sdk::kUnconfirmed);
    }
    return LlError(DataError(DataError::Sdk{SdkContext{op, fmt::format("{}/{}:{}", ctx.org, ctx.repo, ctx.path)},
                                            sdk::SdkError(sdk::VcsError(std::move(status)))}));
  }
  return LlError(LlError::Posix{VornLL::xattr_errno(code)});
}

// Metadata lives only at the service: a read-only mount has nowhere to keep it.
bool read_only(const VornData& data) { return data.access_mode() == AccessMode::ReadOnly; }

trace::Span data_span(std::string_view name, const RepoContext& ctx) {
  return trace::Span::open(name, kDataTarget, trace::Level::Debug,
                           {trace::field("org", ctx.org), trace::field("repo", ctx.repo),
                            trace::field("path", ctx.path)});
}

}  // namespace

std::int32_t VornLL::xattr_errno(sdk::Status::Code code) {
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

asio::awaitable<Result<VornLL::XattrMap, LlError>> VornLL::get_xattrs(std::uint64_t ino) {
  XattrMap out;
  if (std::optional<RepoContext> ctx = co_await repo_relative_path(ino)) {
    trace::Span span = data_span("VornData::get_xattrs", *ctx);
    trace::SpanGuard entered(span);
    auto got = co_await vorn_data_->get_xattrs(ctx->org, ctx->repo, ctx->path);
    if (!got) co_return Err(LlError(std::move(got).error()));
    if (!*got) {
      // A value the client refused as not UTF-8 cannot become text: EINVAL, not an I/O failure.
      const sdk::Status& status = got->error().status();
      if (status.code == sdk::Status::Code::Internal && status.message == sdk::kNonUtf8XattrValue)
        co_return Err(LlError(LlError::Posix{kEinval}));
      co_return Err(refusal("get_xattrs", *ctx, std::move(got->error()), false));
    }
    for (auto& [key, value] : **got) out.insert_or_assign(key, std::move(value));
  }
  if (std::optional<std::string> org = org_name_of(ino)) out.insert_or_assign("org", std::move(*org));
  if (std::optional<std::string> repo = repo_name_of(ino)) out.insert_or_assign("repo", std::move(*repo));
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>, LlError>> VornLL::set_xattrs(std::uint64_t ino,
                                                                             std::vector<sdk::XattrChange> entries) {
  for (const sdk::XattrChange& e : entries) {
    if (e.name == "org" || e.name == "repo") co_return Err(LlError(LlError::Posix{kEperm}));
  }
  std::optional<RepoContext> ctx = co_await repo_relative_path(ino);
  if (!ctx) co_return Err(LlError(LlError::Posix{kEnotsup}));
  if (read_only(*vorn_data_)) co_return Err(LlError(DataError(DataError::ReadOnly{})));
  trace::Span span = trace::Span::open("VornData::set_xattrs", kDataTarget, trace::Level::Debug,
                                       {trace::field("org", ctx->org), trace::field("repo", ctx->repo),
                                        trace::field("path", ctx->path), trace::field("n_entries", entries.size())});
  trace::SpanGuard entered(span);
  auto set = co_await vorn_data_->set_xattrs(ctx->org, ctx->repo, ctx->path, std::move(entries));
  if (!set) co_return Err(LlError(std::move(set).error()));
  if (!*set) co_return Err(refusal("set_xattrs", *ctx, std::move(set->error()), true));
  co_return std::move(**set);
}

asio::awaitable<Result<bool, LlError>> VornLL::clear_xattrs(std::uint64_t ino) {
  std::optional<RepoContext> ctx = co_await repo_relative_path(ino);
  if (!ctx) co_return Err(LlError(LlError::Posix{kEnotsup}));
  if (read_only(*vorn_data_)) co_return Err(LlError(DataError(DataError::ReadOnly{})));
  trace::Span span = data_span("VornData::clear_xattrs", *ctx);
  trace::SpanGuard entered(span);
  auto cleared = co_await vorn_data_->clear_xattrs(ctx->org, ctx->repo, ctx->path);
  if (!cleared) co_return Err(LlError(std::move(cleared).error()));
  if (!*cleared) co_return Err(refusal("clear_xattrs", *ctx, std::move(cleared->error()), true));
  co_return **cleared;
}

}  // namespace vorn::core
