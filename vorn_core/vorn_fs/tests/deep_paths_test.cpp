// Deep paths against the fake service: a whole-file write far below the
// repository root asks the service for each directory's listing at most once
// per new tree, and listings already known are not asked again.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vorn_core/vorn_fs/tests/vorn_fs_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class DeepPathsTest : public FsFixture {
 protected:
  // "d0/d1/.../d{depth-1}".
  static std::string chain(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += (i == 0 ? "d" : "/d") + std::to_string(i);
    return out;
  }
  // Requests the service received since the last call, by method.
  std::map<std::string, int> new_calls() {
    const auto log = svc_->log();
    std::map<std::string, int> out;
    for (std::size_t i = seen_; i < log.size(); ++i) out[log[i]["method"].get<std::string>()] += 1;
    seen_ = log.size();
    return out;
  }
  void write(const std::string& path, std::string_view text) {
    auto written = run_awaitable(fs_->write_file(path, bytes_of(text)));
    ASSERT_TRUE(written.has_value()) << display_text(written.error());
  }
  std::string read(const std::string& path) {
    auto bytes = run_awaitable(fs_->read_file(path));
    EXPECT_TRUE(bytes.has_value()) << display_text(bytes.error());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  std::size_t seen_ = 0;
};

TEST_F(DeepPathsTest, AWriteAThousandDirectoriesDownListsEachNewTreeOnce) {
#if defined(__SANITIZE_THREAD__)
  constexpr std::size_t kDepth = 200;  // the instrumented build is ~20x slower
#else
  constexpr std::size_t kDepth = 1000;
#endif
  ASSERT_TRUE(start({{"top.txt", "top\n"}}));
  ASSERT_TRUE(run_awaitable(fs_->readdir("/acme/site")).has_value());
  new_calls();

  const std::string file = "/acme/site/" + chain(kDepth) + "/f.txt";
  // A new file, made with its content in one step: a new tree at every
  // level, each listed once.
  write(file, "first");
  auto first = new_calls();
  EXPECT_EQ(first["ApplyOps"], 1);
  EXPECT_LE(first["ListTree"], static_cast<int>(kDepth + 1));

  // New content: one new tree per level.
  write(file, "second");
  auto second = new_calls();
  EXPECT_EQ(second["ApplyOps"], 1);
  EXPECT_LE(second["ListTree"], static_cast<int>(kDepth + 1));

  // The same content again: every tree is one already listed.
  write(file, "second");
  EXPECT_EQ(new_calls()["ListTree"], 0);
  EXPECT_EQ(read(file), "second");
}

}  // namespace
}  // namespace vorn::core::testing
