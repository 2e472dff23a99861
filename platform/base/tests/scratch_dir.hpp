// Test helper: a fresh private directory under the temporary directory,
// removed with everything in it when the object goes. `path()` is empty when
// the directory could not be made (tests assert on it).
//
// Example:
//   ScratchDir dir("vorn-cache-test");
//   ASSERT_FALSE(dir.path().empty());
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vorn::platform::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "vorn-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `content` to the file `rel` below the directory, making its parents.
  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::platform::testing
