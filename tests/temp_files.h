// SPDX-License-Identifier: MIT
#ifndef TESTS_TEMP_FILES_H_
#define TESTS_TEMP_FILES_H_

// A directory of a test's own and the files in it, through std::filesystem
// alone, for the tests that build on every system the program does.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace temp_files {

/// A fresh directory, removed with everything in it when the object goes.
class temp_dir {
 public:
  temp_dir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) std::abort();
    // A name no other test process takes: the clock's count and a try count,
    // made with create_directory, which fails on one that exists.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int i = 0; i < 1000; ++i) {
      const fs::path p = base / ("quenlis_test_" + std::to_string(stamp) + "_" + std::to_string(i));
      if (fs::create_directory(p, ec) && !ec) {
        // Forward slashes on every system: the files that name these paths
        // (mountinfo) read a backslash as the start of an escape.
        path_ = fs::canonical(p, ec).generic_string();
        if (ec) path_ = p.generic_string();
        return;
      }
    }
    std::abort();
  }
  ~temp_dir() {
    std::error_code ec;
    // What cannot be removed is left; the test is over.
    std::filesystem::remove_all(std::filesystem::path(path_), ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  /// The directory's absolute path, with forward slashes.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Makes `path` and every directory on the way to it; true when it is there.
inline bool make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  return !ec && std::filesystem::is_directory(std::filesystem::path(path), ec);
}

/// The whole content of a file; `exists` is false when it cannot be opened.
inline std::string read_file(const std::string& path, bool* exists = nullptr) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (exists != nullptr) *exists = static_cast<bool>(in);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Writes `bytes` as the whole of the file at `path`; true when all went out.
inline bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace temp_files

#endif  // TESTS_TEMP_FILES_H_
