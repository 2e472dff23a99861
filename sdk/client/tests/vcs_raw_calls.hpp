// Test helper: calls of the generated VCS client made directly through
// vcs_unary, under the client's retry policy but without any of VcsClient's
// own operations, so tests see the wire reply as the service sent it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <utility>

#include "platform/base/result.hpp"
#include "sdk/client/internal/vcs_call.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/status.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk::test {

// GetCommit of `oid` (raw bytes) in the client's repository.
inline boost::asio::awaitable<Result<vcs::GetCommitResponse, Status>> get_commit(VcsClient client, std::string oid) {
  std::function<vcs::GetCommitRequest()> make = [repo = client.repo_id(), oid] {
    vcs::GetCommitRequest r;
    r.set_repo_id(repo);
    r.mutable_oid()->set_value(oid);
    return r;
  };
  auto call = vcs_unary<vcs::GetCommitRequest, vcs::GetCommitResponse>(client, "GetCommit", std::move(make));
  co_return co_await std::move(call);
}

}  // namespace vorn::sdk::test
