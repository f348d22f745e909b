/*
 * Builds variants of the firmware image by handing shell commands to the cross compiler recorded
 * in the build's relink directory. An optional extra source is compiled first, then linked through
 * the recorded response file, with the output of both steps gathered in one LinkAttempt. The
 * firmware must already have been built, since the compiler's name and the flags are read from
 * there.
 */
#include "image/firmware_build.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace image {
namespace {

std::filesystem::path relink_dir() { return firmware_dir() / "relink"; }

std::string read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) throw std::runtime_error(path.string() + ": missing (build the firmware first)");
  return line;
}

}  // namespace

std::string shell_quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

bool run(const std::string& command, std::string& output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::array<char, 4096> chunk;
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe)) output += chunk.data();
  // pclose waits for the command and returns its wait status; one killed by a signal counts as
  // failed.
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::filesystem::path firmware_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* override_dir = std::getenv("VORNAK_FIRMWARE_DIR"); override_dir && *override_dir) {
    return override_dir;
  }
  return VORNAK_FIRMWARE_DIR;
}
std::filesystem::path firmware_elf() { return firmware_dir() / "vornak.elf"; }

LinkAttempt Relinker::link_with(std::string_view cxx_source, const std::vector<std::string>& extra_link_args) {
  const std::string compiler = shell_quoted(read_line(relink_dir() / "compiler.txt"));
  // Numbered names keep a later attempt from overwriting the image of an earlier one made by the
  // same Relinker.
  const std::string stem = "attempt" + std::to_string(++attempts_);
  LinkAttempt attempt;
  std::string objects;
  if (!cxx_source.empty()) {
    const auto source = scratch_.path() / (stem + ".cpp");
    const auto object = scratch_.path() / (stem + ".o");
    std::ofstream(source) << cxx_source;
    if (!run(compiler + " @" + shell_quoted(relink_dir() / "compile.rsp") + " -c " + shell_quoted(source) + " -o " +
                 shell_quoted(object),
             attempt.diagnostics)) {
      // A source that fails to compile throws, whereas a failed link is returned with linked
      // false, so callers can examine its diagnostics.
      throw std::runtime_error("extra module does not compile:\n" + attempt.diagnostics);
    }
    objects = " " + shell_quoted(object);
  }
  const auto elf = scratch_.path() / (stem + ".elf");
  std::string command = compiler + " @" + shell_quoted(relink_dir() / "link.rsp") + objects;
  for (const std::string& arg : extra_link_args) command += " " + arg;
  command += " -o " + shell_quoted(elf);
  attempt.linked = run(command, attempt.diagnostics);
  if (attempt.linked) attempt.elf = elf;
  return attempt;
}

LinkAttempt Relinker::link_wrapping(std::string_view function, std::string_view cxx_source) {
  return link_with(cxx_source, {"-fno-lto", "-Wl,--wrap=" + std::string(function)});
}

}  // namespace image
