// Where the local write storage puts its working directories: the process's
// temporary directory, the default write-buffer directory, the write-buffer
// directory for a given configuration, and per-process unique directories.
//
// Pure path computations: nothing here touches the file system. Thread-safe;
// `unique_temp_dir` draws from one process-wide atomic counter shared by all
// prefixes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vorn::core {

// TMPDIR when set and not empty, otherwise "/tmp".
std::filesystem::path temp_dir();

// The temporary directory joined with "vornfs-wal".
std::filesystem::path default_wal_dir();

// Whether `a` and `b` name the same directory component by component: "."
// components, repeated separators and a trailing separator do not count;
// ".." is compared as written. Nothing is resolved on disk.
bool same_directory_name(const std::filesystem::path& a, const std::filesystem::path& b);

// "wal" inside the disk cache directory when `configured` is the default
// directory (`same_directory_name`) and the disk cache has a path;
// `configured` otherwise.
std::filesystem::path resolve_wal_dir(const std::filesystem::path& configured,
                                      const std::optional<std::filesystem::path>& disk_cache_path);

// The temporary directory joined with "{prefix}-{pid}-{n}", where n is the
// next value of the process-wide counter (0 first). Each call gives a new name.
std::filesystem::path unique_temp_dir(std::string_view prefix);

}  // namespace vorn::core
