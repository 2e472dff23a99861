// Change and bookmark methods. They name a repository of the instance's
// organisation, resolve no path, and hand their checked arguments to the
// path layer's operation of the same name, converting its result into the
// JavaScript records.
#include "platform/debug/display.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/checks.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

using platform::debug::display_text;

JsChangeInfo change_info(std::string change_id, std::string commit_oid) {
  return JsChangeInfo{std::move(change_id), std::move(commit_oid)};
}

}  // namespace

// Turns the two optional strings in slots 1 and 2 into one `sdk::Rev` in slot 1 and empties slot
// 2. The error is returned when `revision_arg` yields no revision. `run_change_method` reads slot
// 1 with `std::get<sdk::Rev>`, which would throw if this rewrite had not run.
Result<void, BindingError> check_revision(std::vector<ArgValue>& args) {
  VORN_TRY(std::optional<sdk::Rev> rev, revision_arg(opt_string(args[1]), opt_string(args[2])));
  if (!rev) return Err(BindingError::generic("specify either bookmark or changeId"));
  args[1] = std::move(*rev);
  args[2] = std::monostate{};
  return {};
}

// An absent or non-number slot 1 leaves the default of 50. A given number must pass
// `non_negative_finite`. Slot 1 is always rewritten as `std::uint64_t`, the type `listChanges`
// reads.
Result<void, BindingError> check_limit(std::vector<ArgValue>& args) {
  std::uint64_t limit = 50;
  if (const double* given = std::get_if<double>(&args[1])) {
    VORN_TRY(limit, non_negative_finite("limit", *given));
  }
  args[1] = limit;
  return {};
}

// Slot 2 must already hold a string here, since `std::get` throws otherwise. The parsed
// `sdk::ChangeId` replaces it, and `moveBookmark` reads that type.
Result<void, BindingError> check_change_id(std::vector<ArgValue>& args) {
  VORN_TRY(sdk::ChangeId id, change_id_arg(std::get<std::string>(args[2])));
  args[2] = id;
  return {};
}

// Slot 0 is the repository name, and the organisation comes from the instance. Each case awaits
// the path layer's operation and maps its failure through `to_js_error`. It relies on the `check_`
// functions above having rewritten the slots it reads. The `shared_ptr` is taken by value, so the
// coroutine frame keeps the instance alive across each suspension.
boost::asio::awaitable<MethodOutcome> run_change_method(std::shared_ptr<Instance> instance, MethodCall call) {
  core::VornFs& fs = *instance->fs;
  const std::string org = instance->org;
  const std::string repo = std::get<std::string>(call.args[0]);
  switch (call.id) {
    case MethodId::newChange: {
      auto id = co_await fs.new_change(org, repo, std::get<sdk::Rev>(call.args[1]), opt_string(call.args[3]));
      if (!id) co_return Err(to_js_error(id.error()));
      co_return JsResult(JsNewChange{display_text(*id)});
    }
    case MethodId::editChange: {
      // Multiplayer is false unless slot 3 holds a bool that is true, for example when it is
      // absent.
      const bool* multiplayer = std::get_if<bool>(&call.args[3]);
      auto id =
          co_await fs.edit_change(org, repo, std::get<sdk::Rev>(call.args[1]), multiplayer != nullptr && *multiplayer);
      if (!id) co_return Err(to_js_error(id.error()));
      co_return JsResult(JsNewChange{display_text(*id)});
    }
    case MethodId::currentChange: {
      auto head = co_await fs.current_change(org, repo);
      if (!head) co_return Err(to_js_error(head.error()));
      // The pair's first member is the change id and the second is the commit, each rendered as
      // display text.
      co_return JsResult(change_info(display_text(head->first), display_text(head->second)));
    }
    case MethodId::listChanges: {
      const std::uint64_t limit = std::get<std::uint64_t>(call.args[1]);
      // A limit of 0 lists nothing, so nothing is asked.
      if (limit == 0) co_return JsResult(std::vector<JsChangeInfo>{});
      auto listed = co_await fs.list_changes(org, repo, limit);
      if (!listed) co_return Err(to_js_error(listed.error()));
      std::vector<JsChangeInfo> out;
      out.reserve(listed->size());
      for (auto& [change, commit] : *listed) out.push_back(change_info(std::move(change), std::move(commit)));
      co_return JsResult(std::move(out));
    }
    case MethodId::createBookmark: {
      auto done = co_await fs.create_bookmark(org, repo, std::get<std::string>(call.args[1]));
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    case MethodId::moveBookmark: {
      auto done = co_await fs.move_bookmark(org, repo, std::get<std::string>(call.args[1]),
                                            std::get<sdk::ChangeId>(call.args[2]));
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    case MethodId::listBookmarks: {
      auto names = co_await fs.list_bookmarks(org, repo);
      if (!names) co_return Err(to_js_error(names.error()));
      co_return JsResult(std::move(*names));
    }
    // Method ids of other families end here with the `not_in_family` error.
    default:
      co_return Err(not_in_family(call.id));
  }
}

}  // namespace vorn::napi
