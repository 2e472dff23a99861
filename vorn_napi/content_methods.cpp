// File content and attribute methods: whole-file reads and writes, chmod and
// utimes, each one path-layer call; and their argument checks.
#include "vorn_core/vorn_fs/one_state.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/checks.hpp"
#include "vorn_napi/encoding.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the bytes out of a BufferArg; std::get throws std::bad_variant_access when v holds
// anything else.
Bytes bytes_of(ArgValue& v) {
  std::string& held = std::get<BufferArg>(v).bytes;
  return Bytes(held.begin(), held.end());
}

}  // namespace

// Each check_* runs before run_content_method and rewrites args in place, so the std::get calls
// there find the converted types; here args[1] goes from an optional name to an Encoding.
Result<void, BindingError> check_read_text(std::vector<ArgValue>& args) {
  VORN_TRY(encoding::Encoding enc, encoding::lookup(opt_string(args[1])));
  args[1] = enc;
  return {};
}

Result<void, BindingError> check_write_text(std::vector<ArgValue>& args) {
  // args[1] is the text and args[2] the optional encoding name; the text is replaced by the bytes
  // that will be written.
  VORN_TRY(std::string bytes, encoding::string_to_bytes(std::get<std::string>(args[1]), opt_string(args[2])));
  args[1] = BufferArg{std::move(bytes)};
  return {};
}

Result<void, BindingError> check_chmod(std::vector<ArgValue>& args) {
  // A whole st_mode, file-type bits included, is accepted and stored as FileMode bits.
  VORN_TRY(std::uint32_t mode, file_mode(std::get<double>(args[1])));
  args[1] = FileMode{mode};
  return {};
}

Result<void, BindingError> check_utimes(std::vector<ArgValue>& args) {
  // Both times are checked before anything is assigned, so a bad mtime leaves args unchanged.
  VORN_TRY(EpochTime atime, epoch_millis_to_time(std::get<double>(args[1])));
  VORN_TRY(EpochTime mtime, epoch_millis_to_time(std::get<double>(args[2])));
  args[1] = to_system_time(atime);
  args[2] = to_system_time(mtime);
  return {};
}

// The shared_ptr is copied into the coroutine frame, keeping the instance and its fs alive across
// every co_await; args[0] holds the path for every method here.
boost::asio::awaitable<MethodOutcome> run_content_method(std::shared_ptr<Instance> instance, MethodCall call) {
  core::VornFs& fs = *instance->fs;
  std::string path = std::get<std::string>(call.args[0]);
  switch (call.id) {
    case MethodId::readText: {
      const encoding::Encoding enc = std::get<encoding::Encoding>(call.args[1]);
      // Only UTF-8 and ASCII text equals the file's bytes; Latin1, Base64 and Hex produce
      // different text and so go through read_file and bytes_to_string.
      const bool as_text = enc == encoding::Encoding::Utf8 || enc == encoding::Encoding::Ascii;
      if (as_text) {
        // The text is the bytes (a cached blob's own): checked here, made
        // into the string without a copy of ours.
        auto bytes = co_await core::one_state_read(fs, std::move(path), &core::VornFs::read_shared);
        if (!bytes) co_return Err(to_js_error(bytes.error()));
        std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        VORN_CO_TRY(bool ascii, encoding::check_text(view, enc));
        // ascii is true when every byte is below 0x80.
        co_return JsResult(JsText{std::move(*bytes), ascii});
      }
      auto bytes = co_await core::one_state_read(fs, std::move(path), &core::VornFs::read_file);
      if (!bytes) co_return Err(to_js_error(bytes.error()));
      std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      VORN_CO_TRY(std::string text, encoding::bytes_to_string(view, enc));
      co_return JsResult(std::move(text));
    }
    case MethodId::readBytes: {
      auto bytes = co_await core::one_state_read(fs, std::move(path), &core::VornFs::read_shared);
      if (!bytes) co_return Err(to_js_error(bytes.error()));
      if (bytes->sole()) {
        // When sole() holds, the bytes are moved out as a vector and no copy is made;
        // shrink_to_fit drops spare capacity before the buffer takes ownership of them.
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
      // writeBytes and appendBytes need args[1] to arrive already holding a BufferArg, because
      // bytes_of accepts nothing else; the text variants get one from check_write_text.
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
      auto done = co_await fs.chmod(std::move(path), std::get<FileMode>(call.args[1]).bits);
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    case MethodId::utimes: {
      auto done =
          co_await fs.utimes(std::move(path), std::get<FileTime>(call.args[1]), std::get<FileTime>(call.args[2]));
      if (!done) co_return Err(to_js_error(done.error()));
      co_return JsResult(Nothing{});
    }
    default:
      // Any method id outside this family gets the not_in_family error.
      co_return Err(not_in_family(call.id));
  }
}

}  // namespace vorn::napi
