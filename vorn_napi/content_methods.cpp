// File content and attribute methods: whole-file reads and writes through
// the path layer, and chmod / utimes as one attribute change of the inode a
// path resolves to (links followed), pinned only while the change runs.
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/checks.hpp"
#include "vorn_napi/encoding.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(ArgValue& v) {
  std::string& held = std::get<BufferArg>(v).bytes;
  return Bytes(held.begin(), held.end());
}

// One attribute change of what `path` resolves to; the pin goes when it ends.
boost::asio::awaitable<Result<void, core::FsError>> set_attributes(core::VornFs& fs, std::string path,
                                                                   std::optional<std::uint32_t> mode,
                                                                   std::optional<core::SystemTime> atime,
                                                                   std::optional<core::SystemTime> mtime) {
  std::vector<std::string> gated{path};
  core::VornFs::WriteGates gates = co_await fs.enter_write_gates(std::move(gated));
  VORN_CO_TRY(core::Resolved resolved, co_await fs.resolve(std::move(path)));
  auto changed = co_await fs.ll()->setattr(resolved.pin, std::nullopt, mode, atime, mtime);
  if (!changed) co_return Err(core::FsError(std::move(changed).error()));
  co_return Result<void, core::FsError>{};
}

}  // namespace

boost::asio::awaitable<MethodOutcome> run_content_method(std::shared_ptr<Instance> instance, MethodCall call) {
  core::VornFs& fs = *instance->fs;
  std::string path = std::get<std::string>(call.args[0]);
  switch (call.id) {
    case MethodId::readText: {
      std::optional<std::string> name = opt_string(call.args[1]);
      VORN_CO_TRY(encoding::Encoding enc, encoding::lookup(name));
      const bool as_text = enc == encoding::Encoding::Utf8 || enc == encoding::Encoding::Ascii;
      if (as_text) {
        // The text is the bytes (a cached blob's own): checked here, made
        // into the string without a copy of ours.
        auto bytes = co_await fs.read_shared(std::move(path));
        if (!bytes) co_return Err(to_js_error(bytes.error()));
        std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        VORN_CO_TRY(bool ascii, encoding::check_text(view, enc));
        co_return JsResult(JsText{std::move(*bytes), ascii});
      }
      auto bytes = co_await fs.read_file(std::move(path));
      if (!bytes) co_return Err(to_js_error(bytes.error()));
      std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      VORN_CO_TRY(std::string text, encoding::bytes_to_string(view, name));
      co_return JsResult(std::move(text));
    }
    case MethodId::readBytes: {
      auto bytes = co_await fs.read_shared(std::move(path));
      if (!bytes) co_return Err(to_js_error(bytes.error()));
      if (bytes->sole()) {
        std::vector<std::uint8_t> own = std::move(*bytes).into_vector();
        own.shrink_to_fit();
        co_return JsResult(held_buffer(std::move(own)));
      }
      // A Buffer is writable: the cached blob's bytes are copied once, never
      // handed over, so no caller's write reaches the cache or another reader.
      co_return JsResult(copied_buffer(bytes->span()));
    }
    case MethodId::writeText:
    case MethodId::writeBytes:
    case MethodId::appendText:
    case MethodId::appendBytes: {
      const bool append = call.id == MethodId::appendText || call.id == MethodId::appendBytes;
      Result<void, core::FsError> done;
      if (append)
        done = co_await fs.append_file(std::move(path), bytes_of(call.args[1]));
      else
        done = co_await fs.write_file(std::move(path), bytes_of(call.args[1]));
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    case MethodId::chmod: {
      // Checked before the body started.
      std::uint32_t mode = *file_mode(std::get<double>(call.args[1]));
      auto done = co_await set_attributes(fs, std::move(path), mode, std::nullopt, std::nullopt);
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    case MethodId::utimes: {
      // Checked before the body started.
      core::SystemTime atime = to_system_time(*epoch_millis_to_time(std::get<double>(call.args[1])));
      core::SystemTime mtime = to_system_time(*epoch_millis_to_time(std::get<double>(call.args[2])));
      auto done = co_await set_attributes(fs, std::move(path), std::nullopt, atime, mtime);
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    default:
      co_return Err(not_in_family(call.id));
  }
}

}  // namespace vorn::napi
