// Change and bookmark methods. They name a repository of the instance's
// organisation, resolve no path, and hand their arguments unchanged to the
// inode layer's operation of the same name (the path layer adds nothing to
// these), converting its result into the JavaScript records.
#include <fmt/format.h>

#include "platform/debug/display.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/checks.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

using platform::debug::display_text;

// The revision of newChange / editChange. REQUIRES: checked by the callback's body.
sdk::Rev checked_revision(const MethodCall& call) {
  auto rev = revision_arg(opt_string(call.args[1]), opt_string(call.args[2]));
  return **rev;
}

JsChangeInfo change_info(std::string change_id, std::string commit_oid) {
  return JsChangeInfo{std::move(change_id), std::move(commit_oid)};
}

}  // namespace

boost::asio::awaitable<MethodOutcome> run_change_method(std::shared_ptr<Instance> instance, MethodCall call) {
  core::VornLL& ll = *instance->fs->ll();
  const std::string org = instance->org;
  const std::string repo = std::get<std::string>(call.args[0]);
  switch (call.id) {
    case MethodId::newChange: {
      auto id = co_await ll.new_change(org, repo, checked_revision(call), opt_string(call.args[3]));
      if (!id) co_return Err(to_js_error(core::FsError(std::move(id).error())));
      co_return JsResult(JsNewChange{display_text(*id)});
    }
    case MethodId::editChange: {
      const bool* multiplayer = std::get_if<bool>(&call.args[3]);
      auto id = co_await ll.edit_change(org, repo, checked_revision(call), multiplayer != nullptr && *multiplayer);
      if (!id) co_return Err(to_js_error(core::FsError(std::move(id).error())));
      co_return JsResult(JsNewChange{display_text(*id)});
    }
    case MethodId::currentChange: {
      auto head = co_await ll.current_change(org, repo);
      if (!head) co_return Err(to_js_error(core::FsError(std::move(head).error())));
      co_return JsResult(change_info(display_text(head->first), display_text(head->second)));
    }
    case MethodId::listChanges: {
      std::uint64_t limit = 50;
      if (const double* given = std::get_if<double>(&call.args[1])) limit = *non_negative_finite("limit", *given);
      // A limit of 0 lists nothing, so nothing is asked.
      if (limit == 0) co_return JsResult(std::vector<JsChangeInfo>{});
      auto listed = co_await ll.list_changes(org, repo, limit);
      if (!listed) co_return Err(to_js_error(core::FsError(std::move(listed).error())));
      std::vector<JsChangeInfo> out;
      out.reserve(listed->size());
      for (auto& [change, commit] : *listed) out.push_back(change_info(std::move(change), std::move(commit)));
      co_return JsResult(std::move(out));
    }
    case MethodId::createBookmark: {
      auto rev = co_await ll.current_rev(org, repo);
      if (!rev) co_return Err(to_js_error(core::FsError(std::move(rev).error())));
      auto done = co_await ll.create_bookmark(org, repo, std::get<std::string>(call.args[1]), std::move(*rev));
      if (!done) co_return Err(to_js_error(core::FsError(std::move(done).error())));
      co_return JsResult(Nothing{});
    }
    case MethodId::moveBookmark: {
      sdk::Rev rev = sdk::Rev::Change{*sdk::ChangeId::from_str(std::get<std::string>(call.args[2]))};
      auto done = co_await ll.move_bookmark(org, repo, std::get<std::string>(call.args[1]), std::move(rev));
      if (!done) co_return Err(to_js_error(core::FsError(std::move(done).error())));
      co_return JsResult(Nothing{});
    }
    case MethodId::listBookmarks: {
      auto names = co_await ll.list_bookmarks(org, repo);
      if (!names) co_return Err(to_js_error(core::FsError(std::move(names).error())));
      co_return JsResult(std::move(*names));
    }
    default:
      co_return Err(BindingError::generic(fmt::format("internal vorn bug: {} is not a change method",
                                                      static_cast<int>(call.id))));
  }
}

}  // namespace vorn::napi
