#include "vorn_core/errors/sdk_context.hpp"

namespace vorn::core {

void SdkContext::display(std::string& out, bool) const {
  out += op;
  out += " on ";
  out += resource;
}

void SdkContext::debug_fmt(platform::debug::DebugWriter& w) const {
  w.debug_struct("SdkContext").field("op", op).field("resource", resource).finish();
}

}  // namespace vorn::core
