// Scratch space for the tests' files. ctest runs every test as a process of its own, in
// parallel, and other checkouts' suites may run on the same machine at the same time: a
// fixed name under the temporary directory lets one process truncate or remove what another
// is still reading, so every file lives in a directory made for its process alone.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace scratch {

// A directory of its own under the temporary directory, removed again with the object.
class Dir {
 public:
  Dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vornak-scratch-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a scratch directory");
    path_ = pattern;
  }
  ~Dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `name` in this process's own directory, which stays until the process ends.
inline std::string path(const std::string& name) {
  static const Dir dir;
  return (dir.path() / name).string();
}

}  // namespace scratch
