/*
 * Formats an SdkContext as "op on resource" for display, and as a debug struct that lists the
 * refusal only when it is not kNone.
 */
#include "vorn_core/errors/sdk_context.hpp"

namespace vorn::core {

void SdkContext::display(std::string& out, bool) const {
  out += op;
  out += " on ";
  out += resource;
}

void SdkContext::debug_fmt(platform::debug::DebugWriter& w) const {
  auto s = w.debug_struct("SdkContext");
  s.field("op", op).field("resource", resource);
  if (refusal != PathRefusal::kNone) s.field("refusal", static_cast<unsigned>(refusal));
  s.finish();
}

}  // namespace vorn::core
