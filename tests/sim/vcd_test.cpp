/*
 * Drives simulated nets while a VcdWriter records them, then compares the file on disk with the
 * expected text. Nets are declared outside the writer's scope, so they outlive it and can still be
 * driven once it has gone. The file is read back only after that scope ends, when the destructor
 * has run.
 */
#include "core/vcd_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "scratch_dir.hpp"

namespace vsim {
namespace {

std::string read_file(const std::string& path) {
  // A file that can't be opened yields an empty string, so it surfaces as a text mismatch in the
  // caller.
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(VcdWriter, WritesHeaderInitialLevelsAndChangesInTimeOrder) {
  const std::string path = scratch::path("vcd_writer_changes.vcd");
  Net tx{"PA2"};
  Net led{"PA5", false};
  const int tx_drv = tx.add_driver();
  const int led_drv = led.add_driver();
  {
    VcdWriter vcd(path);
    vcd.add(tx, "USART2_TX");
    vcd.add(led, "LD2");
    led.drive(led_drv, Drive::High, 0);  // settles before anything runs: an initial level
    tx.drive(tx_drv, Drive::Low, ns(1500));
    led.drive(led_drv, Drive::Low, ns(1500) + 400);  // same nanosecond: same timestamp
    tx.drive(tx_drv, Drive::High, us(10));
    Net late{"PB8"};
    // Changes have already been recorded, so the set of signals is fixed; the expected header
    // accordingly has no SCL.
    EXPECT_THROW(vcd.add(late, "SCL"), std::logic_error);
    // The closing time becomes a last bare timestamp, us(20) giving #20000, though no net changes
    // then.
    vcd.close(us(20));
    EXPECT_FALSE(vcd.is_open());
    // Driven after close, so no #30000 may appear in the file.
    tx.drive(tx_drv, Drive::Low, us(30));
  }
  tx.drive(tx_drv, Drive::High, us(40));  // the writer is gone; its listener must stay quiet

  EXPECT_EQ(read_file(path),
            "$version vornak-sim $end\n"
            "$timescale 1 ns $end\n"
            "$scope module vornak $end\n"
            "$var wire 1 a USART2_TX $end\n"
            "$var wire 1 b LD2 $end\n"
            "$upscope $end\n"
            "$enddefinitions $end\n"
            "#0\n"
            "$dumpvars\n"
            "1a\n"
            "1b\n"
            "$end\n"
            "#1500\n"
            "0a\n"
            "0b\n"
            "#10000\n"
            "1a\n"
            "#20000\n");
}

TEST(VcdWriter, DestructionFlushesAFileThatSawNoChange) {
  const std::string path = scratch::path("vcd_writer_quiet.vcd");
  Net sda{"PB9"};
  {
    VcdWriter vcd(path);
    vcd.add(sda, "SDA");
  }
  const std::string text = read_file(path);
  EXPECT_NE(text.find("$var wire 1 a SDA $end\n"), std::string::npos) << text;
  // The undriven net is expected to read high, hence 1a.
  EXPECT_NE(text.find("$dumpvars\n1a\n$end\n"), std::string::npos) << text;
}

TEST(VcdWriter, RejectsAnUnwritablePathAndBadNames) {
  const std::string bad_path = "/nonexistent-directory/trace.vcd";
  // A try block is used instead of EXPECT_THROW so that the message can be checked for the path.
  try {
    VcdWriter vcd(bad_path);
    FAIL() << "opened " << bad_path;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(bad_path), std::string::npos) << e.what();
  }

  VcdWriter vcd(scratch::path("vcd_writer_names.vcd"));
  Net n{"PA2"};
  // Whitespace separates the fields of a $var line, so a name containing it would split in two.
  for (const char* name : {"", "USART2 TX", "tab\tname"})
    EXPECT_THROW(vcd.add(n, name), std::invalid_argument) << '"' << name << '"';
}

}  // namespace
}  // namespace vsim
