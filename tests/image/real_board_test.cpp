// The real board's OpenOCD configuration, checked without a probe: OpenOCD's configuration
// stage reads the file and every interface and target script it names, and `shutdown` ends the
// run before `init` would look for the ST-LINK.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "image/firmware_build.hpp"
#include "scratch_dir.hpp"

namespace {

const std::filesystem::path kHw = std::filesystem::path(VORNAK_SOURCE_DIR) / "hw";

// Runs OpenOCD on `config` with `commands` in its configuration stage, then shutdown.
bool openocd(const std::filesystem::path& config, const std::string& commands, std::string& output) {
  return image::run("openocd -f " + image::shell_quoted(config) + " " + commands + " -c shutdown", output);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RealBoard, OpenOcdReadsTheConfigurationAndServesGdbWhereTheInitFileConnects) {
  // `program` is what the flash target runs; gdb_port without a value prints the port.
  std::string output;
  ASSERT_TRUE(openocd(kHw / "openocd.cfg",
                      "-c 'if {[info procs program] eq {}} {error \"no program command\"}' "
                      "-c 'echo \"gdb port [gdb_port]\"'",
                      output))
      << output;
  std::smatch served, dialled;
  const std::string gdbinit = read_file(kHw / "vornak.gdb");
  ASSERT_TRUE(std::regex_search(output, served, std::regex(R"(gdb port (\d+))"))) << output;
  ASSERT_TRUE(std::regex_search(gdbinit, dialled, std::regex(R"(target remote [\w.]*:(\d+))"))) << gdbinit;
  EXPECT_EQ(served[1], dialled[1]);
  EXPECT_EQ(dialled[1], "3333");
}

TEST(RealBoard, ABrokenConfigurationFailsTheCheck) {
  // The same check on a damaged copy must fail, or it proves nothing about the real one.
  const struct {
    const char* what;
    const char* from;
    const char* to;
  } damage[] = {
      {"a misspelt command", "reset_config srst_only", "reset_confg srst_only"},
      {"a target script OpenOCD does not have", "target/stm32f4x.cfg", "target/stm32f4x-none.cfg"},
  };
  const std::string good = read_file(kHw / "openocd.cfg");
  const scratch::Dir scratch;
  for (const auto& d : damage) {
    SCOPED_TRACE(d.what);
    std::string broken = good;
    const std::size_t at = broken.find(d.from);
    ASSERT_NE(at, std::string::npos);
    broken.replace(at, std::string(d.from).size(), d.to);
    const auto path = scratch.path() / "openocd.cfg";
    std::ofstream(path) << broken;
    std::string output;
    EXPECT_FALSE(openocd(path, "", output)) << output;
  }
}

}  // namespace
