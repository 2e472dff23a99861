// Path-layer symlinks and rename: resolution, the checks of the target text,
// then one inode-layer call.
#include <utility>

#include "platform/base/utf8.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

namespace {
// The longest link target accepted, in bytes.
constexpr std::uint64_t kMaxSymlinkTarget = 4096;
constexpr std::string_view kBadTarget = "invalid UTF-8 in symlink target";
}  // namespace

boost::asio::awaitable<Result<std::string, FsError>> VornFs::readlink(std::string path) {
  VORN_CO_TRY(Resolved link, co_await resolve_no_follow(std::move(path)));
  if (link.attr.itype != InodeType::Symlink) co_return Err(FsError(FsError::InvalidArgument{"not a symlink"}));
  auto target = co_await ll_->readlink(link.pin);
  if (!target) co_return Err(FsError(std::move(target).error()));
  std::string text(target->begin(), target->end());
  if (utf8_error_offset(text)) co_return Err(FsError(FsError::InvalidArgument{std::string(kBadTarget)}));
  co_return text;
}

boost::asio::awaitable<Result<void, FsError>> VornFs::symlink_in_gate(std::string target, std::string path) {
  if (utf8_error_offset(target)) co_return Err(FsError(FsError::InvalidArgument{std::string(kBadTarget)}));
  if (target.size() > kMaxSymlinkTarget)
    co_return Err(FsError(FsError::NameTooLong{target.size(), kMaxSymlinkTarget}));
  VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(std::move(path)));
  auto made = co_await ll_->symlink(parent.pin, std::move(parent.name), std::move(target));
  if (!made) co_return Err(FsError(std::move(made).error()));
  co_return Result<void, FsError>{};
}

boost::asio::awaitable<Result<void, FsError>> VornFs::rename_in_gate(std::string from, std::string to) {
  VORN_CO_TRY(ResolvedParent source, co_await resolve_parent(std::move(from)));
  VORN_CO_TRY(ResolvedParent dest, co_await resolve_parent(std::move(to)));
  auto moved = co_await ll_->rename(source.pin, std::move(source.name), dest.pin, std::move(dest.name));
  if (!moved) co_return Err(FsError(std::move(moved).error()));
  co_return Result<void, FsError>{};
}

}  // namespace vorn::core
