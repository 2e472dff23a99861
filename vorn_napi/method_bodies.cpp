// Bodies of the promise methods: the checks each makes before it reaches the
// file system (encodings, times, revisions, limits, change ids, metadata
// keys), in the order the methods make them, then the body of its family.
#include <fmt/format.h>

#include "platform/debug/display.hpp"
#include "sdk/ids.hpp"
#include "vorn_napi/checks.hpp"
#include "vorn_napi/encoding.hpp"
#include "vorn_napi/fs_factory.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/methods.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

// The checks of a body that come before any file-system call. The text of
// writeText / appendText is replaced by its bytes.
Result<void, BindingError> precheck(MethodCall& call) {
  auto& a = call.args;
  switch (call.id) {
    case MethodId::readText: {
      VORN_TRY(encoding::Encoding enc, encoding::lookup(opt_string(a[1])));
      (void)enc;
      return {};
    }
    case MethodId::writeText:
    case MethodId::appendText: {
      VORN_TRY(std::string bytes, encoding::string_to_bytes(std::get<std::string>(a[1]), opt_string(a[2])));
      a[1] = BufferArg{std::move(bytes)};
      return {};
    }
    case MethodId::chmod: {
      VORN_TRY(std::uint32_t mode, file_mode(std::get<double>(a[1])));
      (void)mode;
      return {};
    }
    case MethodId::utimes: {
      VORN_TRY(EpochTime atime, epoch_millis_to_time(std::get<double>(a[1])));
      VORN_TRY(EpochTime mtime, epoch_millis_to_time(std::get<double>(a[2])));
      (void)atime;
      (void)mtime;
      return {};
    }
    case MethodId::newChange:
    case MethodId::editChange: {
      VORN_TRY(std::optional<sdk::Rev> rev, revision_arg(opt_string(a[1]), opt_string(a[2])));
      if (!rev) return Err(BindingError::generic("specify either bookmark or changeId"));
      return {};
    }
    case MethodId::listChanges:
      if (auto* limit = std::get_if<double>(&a[1])) VORN_TRY_VOID(non_negative_finite("limit", *limit));
      return {};
    case MethodId::moveBookmark: {
      VORN_TRY_VOID(change_id_arg(std::get<std::string>(a[2])));
      return {};
    }
    case MethodId::setMetadata: {
      VORN_TRY(std::vector<sdk::XattrChange> entries, metadata_entries(std::get<Metadata>(a[1])));
      (void)entries;
      return {};
    }
    case MethodId::link:
      return Err(BindingError::generic(fmt::format("'{}' is not supported", "hard links")));
    default:
      return {};
  }
}

enum class Family { Content, Tree, Inspect, Change, Metadata, Multiplayer, Other };

Family family_of(MethodId id) {
  switch (id) {
    case MethodId::readText:
    case MethodId::readBytes:
    case MethodId::writeText:
    case MethodId::writeBytes:
    case MethodId::appendText:
    case MethodId::appendBytes:
    case MethodId::chmod:
    case MethodId::utimes:
      return Family::Content;
    case MethodId::cp:
    case MethodId::rm:
    case MethodId::mv:
    case MethodId::mkdir:
    case MethodId::symlink:
    case MethodId::readlink:
      return Family::Tree;
    case MethodId::stat:
    case MethodId::lstat:
    case MethodId::exists:
    case MethodId::readdir:
    case MethodId::readdirWithFileTypes:
    case MethodId::realpath:
    case MethodId::link:
      return Family::Inspect;
    case MethodId::newChange:
    case MethodId::editChange:
    case MethodId::currentChange:
    case MethodId::listChanges:
    case MethodId::createBookmark:
    case MethodId::moveBookmark:
    case MethodId::listBookmarks:
      return Family::Change;
    case MethodId::getMetadata:
    case MethodId::setMetadata:
    case MethodId::clearMetadata:
      return Family::Metadata;
    case MethodId::mpPeerCount:
      return Family::Multiplayer;
    default:
      return Family::Other;
  }
}

}  // namespace

BindingError to_js_error(const core::FsError& error) {
  return BindingError::generic(platform::debug::display_text(error));
}

Start start_of(MethodId id) { return family_of(id) == Family::Inspect ? Start::Here : Start::Runtime; }

std::optional<platform::rt::Begun<MethodOutcome>> begin_method(const Instance& instance, const MethodCall& call) {
  if (family_of(call.id) != Family::Inspect || call.id == MethodId::link || !instance.fs) return std::nullopt;
  const auto panicked = [](std::string message) {
    return platform::rt::Begun<MethodOutcome>(MethodOutcome(
        Err(panic_error(platform::rt::JoinError{platform::rt::JoinError::Kind::kPanicked, std::move(message)}))));
  };
  try {
    return inspect_begin(instance, call);
  } catch (const std::exception& e) {
    return panicked(e.what());
  } catch (...) {
    return panicked("unknown exception");
  }
}

BindingError not_in_family(MethodId id) {
  return BindingError::generic(
      fmt::format("internal vorn bug: method {} reached the wrong body", static_cast<int>(id)));
}

bool opt_bool(const ArgValue& v) {
  const bool* b = std::get_if<bool>(&v);
  return b != nullptr && *b;
}

std::optional<std::string> opt_string(const ArgValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

boost::asio::awaitable<MethodOutcome> run_method_body(std::shared_ptr<Instance> instance, MethodCall call) {
  if (auto checked = precheck(call); !checked) co_return Err(std::move(checked).error());
  // An instance built by the test hooks' stub factory has no file system.
  if (!instance->fs) co_return Err(path_layer_missing());
  switch (family_of(call.id)) {
    case Family::Content:
      co_return co_await run_content_method(std::move(instance), std::move(call));
    case Family::Tree:
      co_return co_await run_tree_method(std::move(instance), std::move(call));
    case Family::Inspect:
      co_return co_await run_inspect_method(std::move(instance), std::move(call));
    case Family::Change:
      co_return co_await run_change_method(std::move(instance), std::move(call));
    case Family::Metadata:
      co_return co_await run_metadata_method(std::move(instance), std::move(call));
    case Family::Multiplayer:
      co_return co_await run_mp_method(std::move(instance), std::move(call));
    case Family::Other:
      break;
  }
  co_return Err(not_in_family(call.id));
}

}  // namespace vorn::napi
