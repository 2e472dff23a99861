/*
 * Unwraps a flush error for the inode layer and writes its debug form: a Backend yields its
 * LlError, and a Fault becomes an LlError.
 */
#include "vorn_core/errors/wal_error.hpp"

namespace vorn::core {

LlError WalError::into_ll_error() && {
  // Moved out, since the && overload consumes this WalError.
  if (auto* backend = std::get_if<Backend>(&variant())) return std::move(backend->error);
  return LlError(std::get<Fault>(std::move(variant())));
}

void WalError::debug_fmt(platform::debug::DebugWriter& w) const {
  if (const auto* fault = get_if<Fault>())
    w.debug_tuple("Fault").field(*fault).finish();
  else
    w.debug_tuple("Backend").field(std::get<Backend>(variant()).error).finish();
}

}  // namespace vorn::core
