// SpBackend's whole-blob read: the SDK stream, cut off past the bound.
#include <fmt/format.h>

#include <utility>

#include "sdk/client/vcs_client.hpp"
#include "vorn_core/vorn_data/sp_backend.hpp"

namespace vorn::core {

Backend::Op<Bytes> SpBackend::get_whole_blob(sdk::CommitId blob, std::uint64_t max_bytes) {
  auto call = vcs_->get_blob(blob, 0, 0, max_bytes);
  auto bytes = co_await std::move(call);
  if (!bytes) {
    co_return Err(
        BackendError{SdkContext{"get_blob", fmt::format("{}", blob)}, sdk::SdkError(std::move(bytes).error())});
  }
  co_return std::move(*bytes);
}

}  // namespace vorn::core
