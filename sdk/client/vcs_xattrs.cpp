// The extended-attribute operations of `VcsClient`. Attributes belong to a
// path, not a change: no change id and no `last_op_id` go out.
#include <functional>
#include <string_view>
#include <utility>

#include "platform/base/utf8.hpp"
#include "sdk/client/internal/vcs_call.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/xattr_bytes.hpp"
#include "sdk/client/xattr_status.hpp"
#include "sdk/client/internal/vcs_op_trace.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {
namespace {

namespace asio = boost::asio;
namespace trace = platform::trace;

// g++ 12 destroys temporaries of a co_await expression twice: every awaitable
// here is made in a statement of its own, then awaited.

template <class T>
Result<T, VcsError> logged(Result<T, Status> result) {
  if (result) return std::move(*result);
  return vcs_failure(std::move(result).error());
}

using XattrMap = std::map<std::string, std::string>;

// `text`: a value that is not UTF-8 fails the call; otherwise values are the
// service's bytes as they are.
asio::awaitable<Result<XattrMap, VcsError>> get_xattrs_on(VcsClient self, std::string path, bool text) {
  // Sends one GetXattrs request for the path and turns the reply's name-to-value pairs into a map
  // ordered by name; the span records the path only as an empty field, not its text.
  return vcs_operation<vcs::GetXattrsRequest, vcs::GetXattrsResponse, XattrMap>(
      self,
      {[=] {
         return vcs_span("get_xattrs", {repo_id_field(self.repo_id()), trace::empty_field("path")});
       },
       "GetXattrs"},
      [path = std::move(path)](vcs::GetXattrsRequest& r) { r.set_path(path); },
      [text](vcs::GetXattrsResponse& reply) -> Result<XattrMap, Status> {
        XattrMap out;
        for (const auto& [name, value] : reply.xattrs()) {
          // With text on, the first value that is not valid UTF-8 fails the whole call with
          // INTERNAL and kNonUtf8XattrValue, and the pairs already copied are dropped.
          if (text && utf8_error_offset(value))
            return Err(Status(Status::Code::Internal, std::string(kNonUtf8XattrValue)));
          out.emplace(name, value);
        }
        return out;
      });
}

asio::awaitable<Result<std::vector<std::string>, VcsError>> set_xattrs_on(VcsClient self, std::string path,
                                                                           std::vector<XattrChange> changes) {
  // Kept as a plain count so the span lambda, which captures by copy, records the number of
  // entries without copying the changes.
  const std::size_t n_entries = changes.size();
  std::vector<vcs::XattrEntry> entries;
  entries.reserve(changes.size());
  // Each change becomes one entry in the same order; names are moved out of the vector this
  // coroutine owns.
  for (XattrChange& change : changes) {
    vcs::XattrEntry& entry = entries.emplace_back();
    entry.set_name(std::move(change.name));
    // Only a present value, an empty one included, calls set_value; an absent value leaves the
    // entry's value unset.
    if (change.value) entry.set_value(std::string(change.value->begin(), change.value->end()));
    // Flags 0 to 255 reach the int32 field unchanged and never negative, e.g. 200 goes out as 200.
    entry.set_flags(static_cast<std::int32_t>(static_cast<std::uint32_t>(change.flags)));
  }
  return vcs_operation<vcs::SetXattrsRequest, vcs::SetXattrsResponse, std::vector<std::string>>(
      self, {[=] {
         return vcs_span("set_xattrs", {repo_id_field(self.repo_id()), trace::empty_field("path"),
                                        trace::field("n_entries", n_entries)});
       },
       "SetXattrs"},
      [path = std::move(path), entries = std::move(entries)](vcs::SetXattrsRequest& r) {
        r.set_path(path);
        // Add copies the captured entries, so they stay intact inside the lambda.
        r.mutable_entries()->Add(entries.begin(), entries.end());
      },
      [](vcs::SetXattrsResponse& reply) -> Result<std::vector<std::string>, Status> {
        // The removed names are moved out of the reply, which the lambda receives as mutable, and
        // are kept in the reply's order.
        auto& removed = *reply.mutable_removed();
        return std::vector<std::string>(std::make_move_iterator(removed.begin()),
                                        std::make_move_iterator(removed.end()));
      });
}

asio::awaitable<Result<bool, VcsError>> clear_xattrs_on(VcsClient self, std::string path) {
  return vcs_operation<vcs::ClearXattrsRequest, vcs::ClearXattrsResponse, bool>(
      self, {[=] { return vcs_span("clear_xattrs", {repo_id_field(self.repo_id()), trace::empty_field("path")}); },
       "ClearXattrs"},
      [path = std::move(path)](vcs::ClearXattrsRequest& r) { r.set_path(path); },
      [](vcs::ClearXattrsResponse& reply) -> Result<bool, Status> { return reply.cleared(); });
}

}  // namespace

VcsAwaitable<std::map<std::string, std::string>> VcsClient::get_xattrs(std::string_view path) const {
  // Copies *this and the path into the coroutine's parameters so the work does not depend on the
  // caller's objects once it suspends; text is true, so a non-UTF-8 value fails the call.
  return get_xattrs_on(*this, std::string(path), true);
}

VcsAwaitable<std::map<std::string, std::string>> get_xattr_bytes(const VcsClient& client, std::string_view path) {
  // Text is false, so values come back as the service's raw bytes and none is refused.
  return get_xattrs_on(client, std::string(path), false);
}

VcsAwaitable<std::vector<std::string>> VcsClient::set_xattrs(std::string_view path,
                                                             std::vector<XattrChange> changes) const {
  // The changes are moved into the coroutine, so the caller's vector is consumed.
  return set_xattrs_on(*this, std::string(path), std::move(changes));
}

VcsAwaitable<bool> VcsClient::clear_xattrs(std::string_view path) const {
  return clear_xattrs_on(*this, std::string(path));
}

}  // namespace vorn::sdk
