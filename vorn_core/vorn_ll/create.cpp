// Creating a file: in the ephemeral heap for an ignored path, otherwise in
// the repository's current change, then bound, entered and opened.
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/errors/heap_error.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

asio::awaitable<Result<VornLL::Created, LlError>> VornLL::create(std::uint64_t parent, std::string name,
                                                                 std::uint32_t mode, Bytes content,
                                                                 std::optional<CallMade> made) {
  if (parent == kRootIno || table_.is_org(parent)) co_return Err(LlError(LlError::OutsideRepoInterior{parent}));
  {
    std::optional<InodeEntry> p = table_.entry(parent);
    if (p && p->detached) co_return Err(LlError(LlError::Stale{parent}));
  }
  VORN_CO_TRY(RepoContext ctx, walk_to_repo_root(parent));
  const std::string child_path = ctx.path.empty() ? name : ctx.path + "/" + name;
  co_await parent_ignore_context(ctx.org, ctx.repo, ctx.path, parent);
  const bool ignored = vorn_data_->is_ignored(ctx.org, ctx.repo, child_path, false);

  const bool executable = (mode & 0111) != 0;
  const std::uint16_t perm = executable ? 0755 : 0644;
  InodeBacking backing = InodeBacking::Bare{};
  bool content_stored = false;
  std::uint64_t size = 0;
  std::optional<sdk::CommitId> keep_blob;
  if (ignored) {
    auto made = ephemeral_->new_file({}, perm);
    if (!made) co_return Err(LlError::from_heap_error(std::move(made).error()));
    auto dir = ensure_ephemeral_parents_or(table_.ephemeral_dir_node(parent), ctx.org, ctx.repo, ctx.path);
    if (!dir) {
      trace::event(trace::Level::Error, kLlTarget, "failed to add ephemeral child", {trace::debug_field("e", dir.error())});
    } else if (auto inserted = (*dir)->insert_child(name, *made); !inserted) {
      trace::event(trace::Level::Error, kLlTarget, "failed to add ephemeral child",
                   {trace::debug_field("e", inserted.error())});
    }
    backing = InodeBacking::Ephemeral{std::move(*made)};
  } else {
    VORN_CO_TRY(WriteSite site, co_await begin_write(parent, ctx.org, ctx.repo, made));
    ChangeWrite& write = site.write;
    // Made with its content in one step: a file seen empty, then filled,
    // would outlive a write that failed (or a process that died) between.
    const bool in_session = mp_repos_.contains(RepoKey(ctx.org, ctx.repo));
    content_stored = !content.empty();
    size = content.size();
    const std::string path = VornLL::child_path(site.at, name);
    site.journal.push_back(journal_.only_own(site.at.org, site.at.repo,
                                    {Left{path, false, WriteJournal::blob_id(content), git_file_mode(executable), WriteJournal::held_before(std::nullopt)}},
                                    WriteJournal::take_back_new(path)));
    auto made = co_await write.handle.backend()->create_file(write.change_id, path, content, git_file_mode(executable));
    if (!made) co_return Err(co_await journal_.abandon(site, LlError(DataError(std::move(made).error()))));
    VORN_CO_TRY(sdk::CommitId stored, co_await journal_.commit(site));
    // Re-pointed under the write handle, like a flush.
    VORN_CO_TRY(std::optional<sdk::CommitId> blob, co_await journal_.repoint_stored(parent, site.at, name, stored, WriteJournal::blob_id(content)));
    if (blob) {
      backing = InodeBacking::Stored{StoredObject::Blob{*blob}};
      // Read from here, as a written file is; a session's files follow its peers.
      if (content_stored && !in_session) keep_blob = *blob;
    }
  }

  const std::uint64_t addr = co_await table_.assign_addr(parent, name);
  // An entry already under the number stays, and its attributes are returned.
  InodeEntry fresh = new_entry(parent, addr, std::move(name), InodeType::File, perm, std::move(backing));
  fresh.size = size;
  auto [entry_pin, inserted] = pin_or_insert(std::move(fresh));
  if (inserted && keep_blob) {
    // Without room here, reads fetch the stored blob instead.
    if (std::shared_ptr<WriteWal> wal = file_wal()) (void)wal->put_stored(addr, content, *keep_blob);
  }
  VORN_CO_TRY(InodeAttr attr, co_await settle_new(parent, addr));
  const std::uint64_t fh = table_.next_fh_.fetch_add(1);
  InodeRef open_pin = acquire_inode(addr);
  if (content_stored) content.clear();
  co_return Created{std::move(attr), std::move(entry_pin), std::move(open_pin), fh, content_stored,
                    std::move(content)};
}

}  // namespace vorn::core
