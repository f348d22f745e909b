// Artefacts of the firmware build that the image tests read, and a way to relink the image's
// real objects with one extra module through the cross toolchain, exactly as the build links.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_dir.hpp"

namespace image {

// The firmware build directory: the environment variable VORNAK_FIRMWARE_DIR when set, else
// the one the host build was configured with.
std::filesystem::path firmware_dir();
std::filesystem::path firmware_elf();

std::string shell_quoted(const std::filesystem::path& path);
// Runs a shell command; returns whether it exited with 0 and appends its output (stdout and
// stderr) to `output`.
bool run(const std::string& command, std::string& output);

struct LinkAttempt {
  bool linked = false;
  std::string diagnostics;  // everything the compiler and linker printed
  std::filesystem::path elf;  // valid when linked
};

// Links in a scratch directory of its own.
class Relinker {
 public:

  // Compiles `cxx_source` with the image's compile flags into one extra object, then links it
  // after the image's own objects with the image's linker script and libraries, plus
  // `extra_link_args`. An empty source links the image's objects alone.
  LinkAttempt link_with(std::string_view cxx_source, const std::vector<std::string>& extra_link_args = {});
  // A variant of the image: the calls to the platform's `function` reach `__wrap_<function>`
  // in `cxx_source`, which reaches the original as `__real_<function>`. The link is made
  // without link-time optimisation, which would otherwise resolve the call before the wrap can
  // take it; every variant is linked this way, so two variants differ in their wrapper alone.
  LinkAttempt link_wrapping(std::string_view function, std::string_view cxx_source);

 private:
  scratch::Dir scratch_;
  int attempts_ = 0;
};

}  // namespace image
