/*
 * Copies code, message and details from a gRPC status; every other field keeps its default.
 */
#include "sdk/status_grpc.hpp"

namespace vorn::sdk {

Status from_grpc(const grpc::Status& status) {
  Status out;
  out.code = code_from_int(static_cast<int>(status.error_code()));
  out.message = status.error_message();
  out.details = status.error_details();
  return out;
}

}  // namespace vorn::sdk
