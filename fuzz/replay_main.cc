// SPDX-License-Identifier: MIT
// Runs a fuzz target over saved inputs: each argument is a file or a directory of files (read
// recursively, in name order). This is what lets the target build with any compiler, libFuzzer
// or not, and lets the corpus replay as an ordinary test. A failing input traps inside the
// target; the name printed last is the one that did it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path& arg, std::vector<fs::path>& inputs) {
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    for (fs::recursive_directory_iterator it(arg, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) inputs.push_back(it->path());
    }
  } else if (fs::is_regular_file(arg, ec)) {
    inputs.push_back(arg);
  } else {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  // A path's own characters are wide on Windows; its narrow form prints anywhere.
  if (ec) std::fprintf(stderr, "%s: %s\n", arg.string().c_str(), ec.message().c_str());
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) return 1;
  }
  // A replay that finds nothing must not pass as a replay that found no fault.
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIR...: no inputs found\n", argv[0]);
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& path : inputs) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // Exactly the file's size, so the address sanitizer sees a read past its end.
    std::vector<std::uint8_t> bytes(ec ? 0 : size);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) {
      std::fprintf(stderr, "%s: cannot read\n", path.string().c_str());
      return 1;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.string().c_str(), bytes.size());
    static const std::uint8_t none = 0;  // an empty input still gets a valid pointer
    LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
