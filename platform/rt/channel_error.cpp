/*
 * Maps each OneShotError to its text; any value outside the enum also reads "channel empty".
 */
#include "platform/rt/oneshot.hpp"

namespace vorn::platform::rt {

std::string_view oneshot_error_text(OneShotError e) {
  switch (e) {
    case OneShotError::kSenderDropped:
      return "sender dropped";
    case OneShotError::kEmpty:
      return "channel empty";
  }
  return "channel empty";
}

}  // namespace vorn::platform::rt
