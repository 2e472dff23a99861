// Test support for the path layer's name changes: a VornFs over the fake
// service with "acme/site" seeded from a flat file map (and "acme/web"
// beside it), no background uploads, the writes the service received as
// short texts, the repository's tree as the path layer shows it, and
// outcomes as texts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vorn_core/vorn_fs/tests/vorn_fs_test_support.hpp"
#include "vorn_core/vorn_ll/tests/name_ops_texts.hpp"

namespace vorn::core::testing {

using Strings = std::vector<std::string>;

class FsNamesTest : public FsFixture {
 protected:
  // Seeds the service and builds `fs_`; fatal failure when either fails.
  void start(const std::map<std::string, std::string>& files, AccessMode mode = AccessMode::ReadWrite) {
    serve(fixture_files(files));
    if (HasFatalFailure()) return;
    svc_->fixture({{"repo", "acme/web"}, {"id", "r-web"}, {"files", {{"w.txt", "w"}}}});
    VornFsConfig cfg = config();
    cfg.access_mode = mode;
    cfg.wal.flush_idle = std::chrono::hours(1);
    cfg.wal.flush_max_age = std::chrono::hours(1);
    auto built = create(std::move(cfg));
    ASSERT_TRUE(built.has_value()) << platform::debug::display_text(built.error());
    fs_ = std::move(*built);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task,
        std::chrono::steady_clock::duration bound = platform::rt::testing::kRunBound) {
    return run_awaitable(std::move(task), bound);
  }
  // "ok" or "error: " and the display text.
  template <class T>
  static std::string outcome(const Result<T, FsError>& r) {
    return r ? "ok" : "error: " + platform::debug::display_text(r.error());
  }

  Strings writes() { return service_writes(svc_->log()); }
  // What changed the change: a snapshot alone only asks what it holds (a
  // path not found here, or a directory made here, is asked about first).
  Strings file_ops() {
    Strings out = writes();
    std::erase(out, std::string("snapshot"));
    return out;
  }

  // The tree below `root` as the path layer lists and reads it.
  FlatTree tree(const std::string& root = "/acme/site") {
    FlatTree out;
    std::vector<std::string> dirs{""};
    while (!dirs.empty()) {
      const std::string dir = std::move(dirs.back());
      dirs.pop_back();
      auto children = run(fs_->readdir(root + (dir.empty() ? "" : "/" + dir)));
      EXPECT_TRUE(children.has_value()) << dir << ": " << outcome(children);
      if (!children) continue;
      for (const DirChild& c : *children) {
        const std::string rel = dir.empty() ? c.name : dir + "/" + c.name;
        const std::string full = root + "/" + rel;
        if (c.itype == InodeType::Directory) {
          dirs.push_back(rel);
        } else if (c.itype == InodeType::Symlink) {
          auto target = run(fs_->readlink(full));
          out[rel] = "link:" + (target ? *target : outcome(target));
        } else {
          auto bytes = run(fs_->read_file(full));
          out[rel] = "file:" + (bytes ? text_of_bytes(*bytes) : outcome(bytes));
        }
      }
    }
    return out;
  }
};

}  // namespace vorn::core::testing
