// Creating a file: in the ephemeral heap for an ignored path, otherwise in
// the repository's current change, then bound, entered and opened.
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/errors/heap_error.hpp"
#include "vorn_core/vorn_ll/name_site.hpp"
#include "vorn_core/vorn_ll/names.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

// A new file as made, before it is entered: where its content lives.
struct Names::NewFile {
  InodeBacking backing = InodeBacking::Bare{};
  std::uint64_t size = 0;
  bool content_stored = false;  // made with the caller's content
  // Kept as its clean write buffer, so it is read from here.
  std::optional<sdk::CommitId> keep_blob;
};

asio::awaitable<Result<Created, LlError>> Names::create_file(std::uint64_t parent, std::string name, std::uint32_t mode,
                                                             Bytes content) {
  VORN_CO_TRY(NameSite at, co_await name_site(state_, places_, parent, name));
  const bool executable = (mode & 0111) != 0;
  const std::uint16_t perm = executable ? 0755 : 0644;
  NewFile file;
  if (at.ignored) {
    VORN_CO_TRY(file.backing, make_local_file(parent, at.dir, name, perm));
  } else {
    VORN_CO_TRY(file, co_await store_new_file(parent, at.dir, name, executable, content));
  }
  co_return open_new_file(parent, std::move(name), perm, std::move(file), std::move(content));
}

Result<InodeBacking, LlError> Names::make_local_file(std::uint64_t parent, const RepoContext& ctx,
                                                     const std::string& name, std::uint16_t perm) {
  auto made = state_.ephemeral->new_file({}, perm);
  if (!made) return Err(LlError::from_heap_error(std::move(made).error()));
  auto dir = places_.ensure_ephemeral_parents_or(state_.table.ephemeral_dir_node(parent), ctx.org, ctx.repo, ctx.path);
  if (!dir) {
    trace::event(trace::Level::Error, kLlTarget, "failed to add ephemeral child",
                 {trace::debug_field("e", dir.error())});
  } else if (auto inserted = (*dir)->insert_child(name, *made); !inserted) {
    trace::event(trace::Level::Error, kLlTarget, "failed to add ephemeral child",
                 {trace::debug_field("e", inserted.error())});
  }
  return InodeBacking(InodeBacking::Ephemeral{std::move(*made)});
}

asio::awaitable<Result<Names::NewFile, LlError>> Names::store_new_file(std::uint64_t parent, const RepoContext& ctx,
                                                                       const std::string& name, bool executable,
                                                                       const Bytes& content) {
  VORN_CO_TRY(WriteSite site, co_await sites_.begin_write(parent, ctx.org, ctx.repo));
  ChangeWrite& write = site.write;
  // Made with its content in one step: a file seen empty, then filled,
  // would outlive a write that failed (or a process that died) between.
  const bool in_session = state_.mp_repos.contains(RepoKey(ctx.org, ctx.repo));
  NewFile file;
  file.content_stored = !content.empty();
  file.size = content.size();
  const std::string path = child_path(site.at, name);
  // Made where the directory showed no such name: when another writer's
  // work shown since (with a write of this instance that went on top of
  // it) put one there, the file is not made over it.
  if (sites_.changed_elsewhere_in_call(parent)) {
    VORN_CO_TRY(bool there, co_await lookups_.child_in_tree(site.at, parent, name));
    if (there) co_return Err(changed_since_read("create_file", RepoContext{site.at.org, site.at.repo, path}));
  }
  site.path = path;
  site.journal.push_back(sites_.journal().only_own(
      site.at.org, site.at.repo,
      {Left{path, false, git_blob_id(content), git_file_mode(executable), WriteJournal::held_before(std::nullopt)}},
      WriteJournal::take_back_new(path)));
  auto created =
      co_await write.handle.backend()->create_file(write.change_id, path, content, git_file_mode(executable));
  if (!created) co_return Err(co_await sites_.abandon_write(site, LlError(DataError(std::move(created).error()))));
  VORN_CO_TRY(sdk::CommitId stored, co_await sites_.journal().commit(site));
  sites_.foresee_trees(RepoContext{site.at.org, site.at.repo, path},
                       TreeItem{name, TreeItemTarget::Blob{git_blob_id(content)}, content.size(),
                                git_file_mode(executable), TreeItemKind::File});
  // Re-pointed under the write handle, like a flush.
  VORN_CO_TRY(std::optional<sdk::CommitId> blob,
              co_await sites_.journal().repoint_stored(parent, site.at, name, stored, git_blob_id(content)));
  if (blob) {
    file.backing = InodeBacking::Stored{StoredObject::Blob{*blob}};
    // Read from here, as a written file is; a session's files follow its peers.
    if (file.content_stored && !in_session) file.keep_blob = *blob;
  }
  co_await sites_.catch_up(site.at.org, site.at.repo);
  co_return file;
}

Result<Created, LlError> Names::open_new_file(std::uint64_t parent, std::string name, std::uint16_t perm, NewFile file,
                                              Bytes content) {
  const std::uint64_t addr = state_.table.bind_addr(parent, name);
  // An entry already under the number stays, and its attributes are returned.
  InodeEntry fresh = inodes_.new_entry(parent, addr, std::move(name), InodeType::File, perm, std::move(file.backing));
  fresh.size = file.size;
  auto [entry_pin, inserted] = inodes_.pin_or_insert(std::move(fresh));
  if (inserted && file.keep_blob) {
    // Without room here, reads fetch the stored blob instead.
    (void)state_.wal->put_stored(addr, content, *file.keep_blob);
  }
  VORN_TRY(InodeAttr attr, inodes_.settle_new(parent, addr));
  const std::uint64_t fh = state_.table.draw_fh();
  InodeRef open_pin = inodes_.acquire_inode(addr);
  if (file.content_stored) content.clear();
  return Created{std::move(attr), std::move(entry_pin), std::move(open_pin), fh, file.content_stored,
                 std::move(content)};
}

}  // namespace vorn::core
