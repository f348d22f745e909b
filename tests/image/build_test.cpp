// The host build refreshes the firmware image before anything runs it. The checks build a copy
// of the source tree, so the image that the other tests read is never rebuilt under them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "image/firmware_build.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

// One configured copy for the suite: configuring the host side is the slow part.
class HostBuildOfACopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<scratch::Dir>();
    fs::create_directory(source());
    for (const fs::directory_entry& e : fs::directory_iterator(VORNAK_SOURCE_DIR)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("build") || name == ".git") continue;
      fs::copy(e.path(), source() / name, fs::copy_options::recursive);
    }
    configured_ = image::run("cmake -S " + q(source()) + " -B " + q(host()) +
                                 " -G Ninja -DVORNAK_FIRMWARE_DIR=" + q(firmware()),
                             configure_output_);
  }
  static void TearDownTestSuite() { scratch_.reset(); }
  void SetUp() override { ASSERT_TRUE(configured_) << configure_output_; }

  static fs::path source() { return scratch_->path() / "src"; }
  static fs::path host() { return scratch_->path() / "host"; }
  static fs::path firmware() { return scratch_->path() / "firmware"; }
  static std::string q(const fs::path& p) { return image::shell_quoted(p); }

  static void build_firmware_target() {
    std::string output;
    ASSERT_TRUE(image::run("cmake --build " + q(host()) + " --target firmware", output)) << output;
  }

  static inline std::unique_ptr<scratch::Dir> scratch_;
  static inline bool configured_ = false;
  static inline std::string configure_output_;
};

TEST_F(HostBuildOfACopy, BuildingTheHostOrATestBuildsTheImageFirst) {
  // Every command a target needs, dependencies first: the firmware's build is among them.
  const std::string firmware_build = "--build " + firmware().string();
  for (const char* target : {"all", "board_tests", "image_tests"}) {
    SCOPED_TRACE(std::string("target ") + target);
    std::string commands;
    ASSERT_TRUE(image::run("ninja -C " + q(host()) + " -t commands " + target, commands)) << commands;
    EXPECT_NE(commands.find(firmware_build), std::string::npos) << commands;
  }
}

TEST_F(HostBuildOfACopy, AnEditedApplicationIsRelinkedAndAnUnchangedOneIsNot) {
  const fs::path elf = firmware() / "vornak.elf";
  const fs::path main_cpp = source() / "Core" / "Src" / "main.cpp";
  ASSERT_NO_FATAL_FAILURE(build_firmware_target());
  const auto first = fs::last_write_time(elf);

  ASSERT_NO_FATAL_FAILURE(build_firmware_target());
  EXPECT_EQ(fs::last_write_time(elf), first) << "an unchanged tree relinked the image";

  fs::last_write_time(main_cpp, fs::file_time_type::clock::now());
  ASSERT_NO_FATAL_FAILURE(build_firmware_target());
  EXPECT_GT(fs::last_write_time(elf), first);
  EXPECT_GE(fs::last_write_time(elf), fs::last_write_time(main_cpp));
}

}  // namespace
