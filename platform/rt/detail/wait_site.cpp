/*
 * Defines throw_cancelled, which ends a wait by throwing Asio's operation_aborted as a
 * system_error.
 */
#include "platform/rt/detail/wait_site.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vorn::platform::rt::detail {

void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted, "vorn rt wait");
}

}  // namespace vorn::platform::rt::detail
