// The extended-attribute operations of `VcsClient`. Attributes belong to a
// path, not a change: no change id and no `last_op_id` go out.
#include <functional>
#include <string_view>
#include <utility>

#include "platform/base/utf8.hpp"
#include "sdk/client/vcs_call.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/vcs_op_trace.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {
namespace {

namespace asio = boost::asio;
namespace trace = platform::trace;

// g++ 12 destroys temporaries of a co_await expression twice: every awaitable
// here is made in a statement of its own, then awaited.

constexpr std::string_view kNonUtf8Value = "non-UTF-8 xattr value (server contract violated)";

template <class T>
Result<T, VcsError> logged(Result<T, Status> result) {
  if (result) return std::move(*result);
  return vcs_failure(std::move(result).error());
}

asio::awaitable<Result<std::map<std::string, std::string>, VcsError>> get_xattrs_on(VcsClient self,
                                                                                     std::string path) {
  trace::Span span = trace::Span::open("get_xattrs", kVcsTarget, trace::Level::Debug,
                                       {repo_id_field(self.repo_id()), trace::empty_field("path")});
  trace::SpanGuard guard(span);
  std::function<vcs::GetXattrsRequest()> make = [&self, &path] {
    vcs::GetXattrsRequest r;
    r.set_repo_id(self.repo_id());
    r.set_path(path);
    return r;
  };
  auto call = vcs_unary<vcs::GetXattrsRequest, vcs::GetXattrsResponse>(self, "GetXattrs", std::move(make));
  auto reply = co_await std::move(call);
  if (!reply) co_return logged<std::map<std::string, std::string>>(Err(std::move(reply).error()));
  // Checked after the retry loop: the service answered, so this is final.
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : reply->xattrs()) {
    if (utf8_error_offset(value)) {
      co_return logged<std::map<std::string, std::string>>(
          Err(Status(Status::Code::Internal, std::string(kNonUtf8Value))));
    }
    out.emplace(name, value);
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::string>, VcsError>> set_xattrs_on(VcsClient self, std::string path,
                                                                           std::vector<XattrChange> changes) {
  trace::Span span = trace::Span::open("set_xattrs", kVcsTarget, trace::Level::Debug,
                                       {repo_id_field(self.repo_id()), trace::empty_field("path"),
                                        trace::field("n_entries", changes.size())});
  trace::SpanGuard guard(span);
  std::vector<vcs::XattrEntry> entries;
  entries.reserve(changes.size());
  for (XattrChange& change : changes) {
    vcs::XattrEntry& entry = entries.emplace_back();
    entry.set_name(std::move(change.name));
    if (change.value) entry.set_value(std::string(change.value->begin(), change.value->end()));
    entry.set_flags(static_cast<std::int32_t>(static_cast<std::uint32_t>(change.flags)));
  }
  changes.clear();
  std::function<vcs::SetXattrsRequest()> make = [&self, &path, &entries] {
    vcs::SetXattrsRequest r;
    r.set_repo_id(self.repo_id());
    r.set_path(path);
    r.mutable_entries()->Add(entries.begin(), entries.end());
    return r;
  };
  auto call = vcs_unary<vcs::SetXattrsRequest, vcs::SetXattrsResponse>(self, "SetXattrs", std::move(make));
  auto reply = co_await std::move(call);
  if (!reply) co_return logged<std::vector<std::string>>(Err(std::move(reply).error()));
  auto& removed = *reply->mutable_removed();
  co_return std::vector<std::string>(std::make_move_iterator(removed.begin()), std::make_move_iterator(removed.end()));
}

asio::awaitable<Result<bool, VcsError>> clear_xattrs_on(VcsClient self, std::string path) {
  trace::Span span = trace::Span::open("clear_xattrs", kVcsTarget, trace::Level::Debug,
                                       {repo_id_field(self.repo_id()), trace::empty_field("path")});
  trace::SpanGuard guard(span);
  std::function<vcs::ClearXattrsRequest()> make = [&self, &path] {
    vcs::ClearXattrsRequest r;
    r.set_repo_id(self.repo_id());
    r.set_path(path);
    return r;
  };
  auto call =
      vcs_unary<vcs::ClearXattrsRequest, vcs::ClearXattrsResponse>(self, "ClearXattrs", std::move(make));
  auto reply = co_await std::move(call);
  if (!reply) co_return logged<bool>(Err(std::move(reply).error()));
  co_return reply->cleared();
}

}  // namespace

VcsAwaitable<std::map<std::string, std::string>> VcsClient::get_xattrs(std::string_view path) const {
  return get_xattrs_on(*this, std::string(path));
}

VcsAwaitable<std::vector<std::string>> VcsClient::set_xattrs(std::string_view path,
                                                             std::vector<XattrChange> changes) const {
  return set_xattrs_on(*this, std::string(path), std::move(changes));
}

VcsAwaitable<bool> VcsClient::clear_xattrs(std::string_view path) const {
  return clear_xattrs_on(*this, std::string(path));
}

}  // namespace vorn::sdk
