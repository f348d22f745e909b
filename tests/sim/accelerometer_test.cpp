// The accelerometer part through its bus-facing calls, and its sample series.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scheduler.hpp"
#include "parts/accelerometer.hpp"
#include "parts/csv_samples.hpp"
#include "parts/motion_samples.hpp"
#include "scratch_dir.hpp"

namespace vsim {
namespace {

using Point = Accelerometer::NackPoint;

// One register transaction as the bus presents it to the part, returning every acknowledge
// the part gave (address, register byte, then the data byte or the read address).
struct Transaction {
  std::uint8_t reg;
  bool write = false;
  std::uint8_t value = 0;
};

// Plays one whole transaction and gives up at the first refused byte, so the length of the result
// shows where the refusal fell: {false} is the address, {true, false} the register byte, {true,
// true, false} the data byte or the read address. The stop is sent in every case, which leaves the
// part ready for the next call.
std::vector<bool> run(Accelerometer& a, const Transaction& tx, Time t, std::uint8_t* read_back = nullptr) {
  std::vector<bool> acks;
  a.on_start(false, t);
  acks.push_back(a.on_address(false, t));
  if (acks.back()) acks.push_back(a.on_write(tx.reg, t));
  if (acks.size() == 2 && acks.back()) {
    if (tx.write) {
      acks.push_back(a.on_write(tx.value, t));
    } else {
      // The second start follows without a stop in between, so the register byte just written
      // selects what the read returns.
      a.on_start(true, t);
      acks.push_back(a.on_address(true, t));
      if (acks.back()) {
        const std::uint8_t v = a.on_read(t);
        // The master refuses the byte it has just read, which on I2C ends the read after this
        // single byte.
        a.on_master_ack(false, t);
        if (read_back) *read_back = v;
      }
    }
  }
  a.on_stop(t);
  return acks;
}

// Reads one register through a full transaction. If the part refuses any byte, v keeps its initial
// 0, so tests that care about refusals look at the result of run() instead.
std::uint8_t read_reg(Accelerometer& a, std::uint8_t reg, Time t = 0) {
  std::uint8_t v = 0;
  run(a, {reg}, t, &v);
  return v;
}

// Parses from memory under a fixed name, which is why the messages expected below begin with
// "samples.csv".
CsvSamples parse_csv(const std::string& text) {
  std::istringstream in(text);
  return CsvSamples::parse(in, "samples.csv");
}

TEST(Accelerometer, RegisterPointerAutoIncrementsAndWritesAreLogged) {
  Scheduler sched;
  Accelerometer a(sched);
  EXPECT_EQ(read_reg(a, Accelerometer::kWhoAmI), 0x22);
  a.set_identity(0x21);
  EXPECT_EQ(read_reg(a, Accelerometer::kWhoAmI), 0x21);

  // Two data bytes in one write: the second lands in the next register.
  a.on_start(false, us(1));
  ASSERT_TRUE(a.on_address(false, us(1)));
  ASSERT_TRUE(a.on_write(0x10, us(2)));
  ASSERT_TRUE(a.on_write(0x50, us(3)));
  ASSERT_TRUE(a.on_write(0x51, us(4)));
  a.on_stop(us(5));
  // Each entry carries the time of its own data byte, not that of the start: 0x50 arrives at 3 us
  // for 0x10 and 0x51 at 4 us for 0x11. The register byte 0x10 makes no entry, and neither do the
  // two identity reads above.
  const std::vector<Accelerometer::RegisterWrite> writes = {{us(3), 0x10, 0x50}, {us(4), 0x11, 0x51}};
  EXPECT_EQ(a.writes(), writes);
  EXPECT_EQ(read_reg(a, 0x11), 0x51);

  // A read of several bytes walks the output registers, low byte first.
  a.set_constant({-2, 0x1234, 0x7FFF});
  a.on_start(false, 0);
  ASSERT_TRUE(a.on_address(false, 0));
  ASSERT_TRUE(a.on_write(0x28, 0));
  a.on_start(true, 0);
  ASSERT_TRUE(a.on_address(true, 0));
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 6; ++i) bytes.push_back(a.on_read(0));
  // Each axis is a 16-bit two's complement word sent low byte first: -2 is 0xFFFE and gives 0xFE,
  // 0xFF, 0x1234 gives 0x34, 0x12, and 0x7FFF gives 0xFF, 0x7F.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xFE, 0xFF, 0x34, 0x12, 0xFF, 0x7F}));
}

TEST(Accelerometer, EachOutputRegisterShowsTheSampleCurrentWhenItIsRead) {
  Scheduler sched;
  Accelerometer a(sched);
  // The step from 255 (0x00FF) to 256 (0x0100) changes both bytes of x, so each read shows which
  // row it came from.
  a.set_samples(std::make_shared<CsvSamples>(parse_csv("time_ms,x,y,z\n0,255,0,0\n10,256,0,0\n")));
  // Low byte read before the change, high byte after: the mixed word a real part gives.
  EXPECT_EQ(read_reg(a, 0x28, ms(9)), 0xFF);
  // Together with the 0xFF read before, this makes 0x01FF = 511, a value that neither row holds.
  EXPECT_EQ(read_reg(a, 0x29, ms(11)), 0x01);

  // set_raw pins a byte over the series until a new series is set.
  a.set_raw(0x29, 0x80);
  // Only 0x29 is pinned; the low byte still follows the series and shows that of 256.
  EXPECT_EQ(read_reg(a, 0x28, ms(11)), 0x00);
  EXPECT_EQ(read_reg(a, 0x29, ms(11)), 0x80);
  // A constant counts as a new series too, so it lifts the pin.
  a.set_constant({0, 0, 0});
  EXPECT_EQ(read_reg(a, 0x29, ms(11)), 0x00);
}

TEST(Accelerometer, NackFaultsRefuseTheirByteWhereTheyMatch) {
  struct Case {
    const char* name;
    Point point;
    // A register and a transaction number, either of which may be left empty to match anything:
    // {{}, 1} hits transaction 1 whatever its register, {0x29, {}} hits register 0x29 in whichever
    // transaction.
    Accelerometer::Match where;
    std::vector<Transaction> txs;
    std::vector<std::vector<bool>> acks;
  };
  const Transaction read28{0x28}, read29{0x29}, read2a{0x2A}, write10{0x10, true, 0x50};
  const Case cases[] = {
      {"write address in transaction 1", Point::WriteAddress, {{}, 1}, {read28, read28},
       {{false}, {true, true, true}}},
      {"read address in transaction 2", Point::ReadAddress, {{}, 2}, {read28, read28, read28},
       {{true, true, true}, {true, true, false}, {true, true, true}}},
      {"read address of register 0x29", Point::ReadAddress, {0x29, {}}, {read28, read29, read2a},
       {{true, true, true}, {true, true, false}, {true, true, true}}},
      {"register byte 0x29", Point::RegisterByte, {0x29, {}}, {read28, read29, read2a},
       {{true, true, true}, {true, false}, {true, true, true}}},
      {"data byte to 0x10", Point::DataByte, {0x10, {}}, {write10, Transaction{0x11, true, 1}},
       {{true, true, false}, {true, true, true}}},
  };
  for (const Case& c : cases) {
    // A fresh part for each case starts the transaction count again at 1, which the cases that
    // name a transaction depend on.
    Scheduler sched;
    Accelerometer a(sched);
    a.nack(c.point, c.where);
    for (std::size_t i = 0; i < c.txs.size(); ++i) EXPECT_EQ(run(a, c.txs[i], 0), c.acks[i]) << c.name << " #" << i + 1;
    // Refused transactions count as well: in the first case number 1 fails at its address, and the
    // total is still 2.
    EXPECT_EQ(a.transactions(), c.txs.size()) << c.name;
  }

  Scheduler sched;
  Accelerometer a(sched);
  // The write address goes over the bus before the register byte, so a register to match means
  // nothing at that point and the request is refused.
  EXPECT_THROW(a.nack(Point::WriteAddress, {0x10, {}}), std::invalid_argument);
  a.set_absent(true);
  // An absent part leaves its address unacknowledged, so run() stops after one entry.
  EXPECT_EQ(run(a, read28, 0), std::vector<bool>{false});
  EXPECT_TRUE(a.writes().empty());
}

TEST(CsvSamples, MalformedFilesAreRefusedWithTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "samples.csv: empty file"},
      {"time_ms,x,y,z\n", "samples.csv: no sample rows"},
      {"time,x,y,z\n0,1,2,3\n", "samples.csv:1: the first line must be the header 'time_ms,x,y,z'"},
      {"time_ms,x,y,z\n0,1,2\n", "samples.csv:2: expected 4 fields (time_ms,x,y,z), found 3"},
      {"time_ms,x,y,z\n0,1,2,3\n\n5,a,2,3\n", "samples.csv:4: x 'a' is not an integer"},
      {"time_ms,x,y,z\n0,1,40000,3\n", "samples.csv:2: y 40000 is outside -32768..32767"},
      {"time_ms,x,y,z\n0,1,2,-32769\n", "samples.csv:2: z -32769 is outside"},
      {"time_ms,x,y,z\n-1,0,0,0\n", "samples.csv:2: time '-1' is not a whole number of milliseconds"},
      {"time_ms,x,y,z\n1.5,0,0,0\n", "samples.csv:2: time '1.5' is not a whole number"},
      {"time_ms,x,y,z\n10,0,0,0\n5,0,0,0\n", "samples.csv:3: time 5 ms is not after the previous row (10 ms)"},
      {"time_ms,x,y,z\n10,0,0,0\n10,0,0,0\n", "samples.csv:3: time 10 ms is not after"},
  };
  for (const Case& c : cases) {
    try {
      parse_csv(c.text);
      // Reached only when parsing did not throw; without it an accepted bad file would pass
      // unnoticed.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const SampleFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << "got: " << e.what();
    }
  }
  // This goes through load(), since a file that cannot be opened never gets as far as the parser.
  try {
    CsvSamples::load("/nonexistent/motion.csv");
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const SampleFileError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open sample file '/nonexistent/motion.csv'"), std::string::npos)
        << e.what();
  }
}

// Whatever the file holds, a message is one printable line of sane length naming the file
// and the line.
TEST(CsvSamples, MessagesAreOnePrintableLineWhateverTheFileHolds) {
  // 16 << 20 is 16,777,216 digits, so a message quoting the field whole would break the
  // 200-character limit checked below.
  const std::string long_field(16 << 20, '7');
  // The explicit length 23 (14 for the header line, 9 for the row) keeps the text from ending at
  // its embedded NUL. In the last case one byte order mark is dropped and the second is left in
  // the header, where it shows up escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"time_ms,x,y,z\r0,1,2,3\r5,\x1b[2J,0,0\r", "samples.csv:3: x '\\x1b[2J' is not an integer"},
      {std::string("time_ms,x,y,z\n0,1,2\0,3\n", 23), "samples.csv:2: y '2\\x00' is not an integer"},
      {"time_ms,x,y,z\n0," + long_field + ",0,0\n", "samples.csv:2: x '7777777777"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFtime_ms,x,y,z\n", "samples.csv:1: the first line must be the header 'time_ms,x,y,z', "
                                                  "found '\\xef\\xbb\\xbftime_ms,x,y,z'"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_csv(text);
      ADD_FAILURE() << "accepted: " << text.substr(0, 40);
    } catch (const SampleFileError& e) {
      const std::string got = e.what();
      // rfind with position 0 only looks at the start, so this is a test for a prefix and does not
      // search the rest.
      EXPECT_EQ(got.rfind(message, 0), 0u) << got.substr(0, 200);
      EXPECT_LT(got.size(), 200u);
      // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they
      // exceed 0x7F), and a line feed fails as being below 0x20.
      EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
          << got.substr(0, 200);
    }
  }
}

TEST(CsvSamples, ReadsSpreadsheetExportsWithAnyLineEnd) {
  // Between them the texts cover a byte order mark with CRLF, bare CR with a blank line and no end
  // on the last row, and a mix of all three line ends.
  for (const std::string& text : {std::string("\xEF\xBB\xBFtime_ms,x,y,z\r\n0,1,2,3\r\n7,4,5,6\r\n"),
                                  std::string("time_ms,x,y,z\r0,1,2,3\r\r7,4,5,6"),
                                  std::string("time_ms,x,y,z\n0,1,2,3\r\n7,4,5,6\r")}) {
    const CsvSamples s = parse_csv(text);
    ASSERT_EQ(s.rows().size(), 2u) << text;
    EXPECT_EQ(s.at(ms(7)), (AccelSample{4, 5, 6})) << text;
  }
}

TEST(CsvSamples, RefusesWhatIsNotASampleFile) {
  const std::string dir = scratch::path("csv-refusals");
  std::filesystem::create_directories(dir);
  const std::string big = dir + "/big.csv";
  {
    // The unnamed stream closes at the end of this statement, so the header is on disk before the
    // file is resized.
    std::ofstream(big) << "time_ms,x,y,z\n";
  }
  // One byte over the limit: 64 * 1024 * 1024 + 1 = 67108865, the size the message must name.
  std::filesystem::resize_file(big, CsvSamples::kMaxFileBytes + 1);  // sparse: costs no disk
  const std::pair<std::string, std::string> cases[] = {
      {dir, "sample file '" + dir + "' is a directory"},
      {"/dev/null", "sample file '/dev/null' is a device or socket, not a file"},
      {"/dev/zero", "sample file '/dev/zero' is a device or socket, not a file"},
      {big, "sample file '" + big + "' is 67108865 bytes, more than the 64 MiB a sample file may have"},
  };
  for (const auto& [path, message] : cases) {
    try {
      CsvSamples::load(path);
      ADD_FAILURE() << path << " accepted";
    } catch (const SampleFileError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(CsvSamples, EachRowHoldsFromItsTimeUntilTheNext) {
  const CsvSamples s = parse_csv("time_ms, x, y, z\r\n 5, 1, -2, 3\r\n\r\n20,-32768,32767,0\r\n");
  // Time counts picoseconds, so ms(5) - 1 is the last instant before the row takes effect.
  EXPECT_EQ(s.at(ms(5) - 1), (AccelSample{0, 0, 0})) << "before the first row";
  EXPECT_EQ(s.at(ms(5)), (AccelSample{1, -2, 3}));
  EXPECT_EQ(s.at(ms(20) - 1), (AccelSample{1, -2, 3}));
  EXPECT_EQ(s.at(ms(20)), (AccelSample{-32768, 32767, 0}));
  EXPECT_EQ(s.at(seconds(3600)), (AccelSample{-32768, 32767, 0})) << "after the last row";
}

TEST(MotionSamples, IsAPureFunctionOfTimeThatTracesOneGravity) {
  const MotionSamples m1, m2;
  bool moved = false;
  // Steps of 37 ms give 217 instants over the 8 s.
  for (Time t = 0; t < seconds(8); t += ms(37)) {
    const AccelSample s = m1.at(t);
    EXPECT_EQ(s, m2.at(t)) << "t=" << t;
    // x and z are whole numbers; rounding each by less than 1 shifts the length by less than 1.5,
    // which the tolerance of 2 allows for.
    EXPECT_NEAR(std::hypot(s.x, s.z), MotionSamples::kOneG, 2.0) << "t=" << t;
    EXPECT_LE(std::abs(s.y), MotionSamples::kOneG / 8) << "t=" << t;
    // One changed reading anywhere in the run is enough, as neighbouring readings may well be
    // equal at some instants.
    moved |= !(s == m1.at(t + ms(5)));
  }
  EXPECT_TRUE(moved) << "consecutive 5 ms passes see the reading change";
  EXPECT_EQ(m1.at(0), (AccelSample{0, 0, MotionSamples::kOneG}));
  EXPECT_THROW(MotionSamples(0), std::invalid_argument);
}

}  // namespace
}  // namespace vsim
