// The gRPC library's status as our `Status` value.
// Only the few translation units that talk to gRPC include this header
// (library vorn_sdk_grpc, which links the gRPC C++ library).
// A pure function; safe on any thread.
#pragma once

#include <grpcpp/support/status.h>

#include "sdk/status.hpp"

namespace vorn::sdk {

// Code, message and details carried over; codes outside 0..16 become
// Unknown. The library's status has no metadata and no source.
Status from_grpc(const grpc::Status& status);

}  // namespace vorn::sdk
