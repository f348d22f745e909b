// The command line's text forms (times, bytes, faults) in process, and the vornak-sim
// executable's answers to bad input and to a short run of the real image.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board/fault_spec.hpp"
#include "board/value_text.hpp"
#include "scratch_dir.hpp"
#include "sim/elf_fixture.hpp"

namespace vsim {
namespace {

TEST(ValueText, TimesAreExactInPicoseconds) {
  // A bare 0 needs no unit, while the bare 5 below is refused. 86.805us comes out as exactly
  // 86,805,000 ps, so the fraction is not allowed to pick up a rounding error.
  const std::pair<const char*, Time> cases[] = {
      {"1500ms", ms(1500)},   {"2s", seconds(2)},     {"1.5s", ms(1500)},
      {"250us", us(250)},     {"40ns", ns(40)},       {"0.25ms", us(250)},
      {"0", 0},               {"0s", 0},              {"0.000000000001s", 1},
      {"86.805us", ns(86805)}, {"1.0000000000009s", seconds(1)},  // below a picosecond: dropped
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_time(text), expected) << text;

  // Signs, blanks, exponents, hex and unknown units are all refused. The last text would be 10^32
  // ps, far beyond what 64 bits hold, and has to be refused instead of wrapping round to some
  // small time.
  for (const char* bad : {"", "5", "s", "ms", ".s", "1.5.5s", "-1s", "+1s", "1 s", "1e3ms",
                          "2h", "0x10ms", "99999999999999999999s"}) {
    EXPECT_THROW(parse_time(bad), ValueTextError) << bad;
  }
}

TEST(ValueText, TimesPrintInTheLargestFittingUnit) {
  // The digits after the third decimal are cut off, not rounded: one picosecond short of a second
  // prints as 999.999 ms, never as 1000.000 ms. Zero fits no unit and takes the smallest.
  const std::pair<Time, const char*> cases[] = {
      {seconds(2), "2.000 s"},        {ms(12) + us(345) + 999, "12.345 ms"},
      {us(250), "250.000 us"},        {ns(40), "40.000 ns"},
      {0, "0.000 ns"},                {seconds(1) - 1, "999.999 ms"},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(format_time(t), expected);
}

TEST(ValueText, BytesInHexOrDecimal) {
  EXPECT_EQ(parse_byte("0x22", "identity"), 0x22);
  EXPECT_EQ(parse_byte("0XaB", "identity"), 0xAB);
  EXPECT_EQ(parse_byte("255", "identity"), 0xFF);
  EXPECT_EQ(parse_byte("0", "identity"), 0);
  // The whole text has to be the number: a lone prefix, a trailing letter and a leading blank are
  // refused, as are values just past either end of the range, 256 and -1.
  for (const char* bad : {"", "0x", "0x100", "256", "-1", "0x2g", "22h", " 1"})
    EXPECT_THROW(parse_byte(bad, "identity"), ValueTextError) << bad;
  try {
    parse_byte("0x100", "identity");
  } catch (const ValueTextError& e) {
    // The second argument only names the value in the message, so one parser serves several
    // options.
    EXPECT_STREQ(e.what(), "bad identity '0x100': a byte is needed, 0x00 to 0xFF (or 0 to 255)");
  }
}

TEST(FaultSpec, ReadsEachKindWithItsValueAndWhen) {
  using K = Fault::Kind;
  // The fields follow the order of Fault's own members, so that a case can be turned into the
  // expected Fault below.
  struct Case {
    const char* text;
    K kind;
    std::optional<std::uint8_t> reg;
    std::optional<std::uint32_t> transaction;
    Time from;
    Time stretch;
  };
  // What follows the @ depends on the kind: a transaction number for the nack kinds and stretch, a
  // time for scl-low, bus-busy and busy-lockup. Registers may be hex or decimal, so 0x29 and 41
  // give the same fault. A missing = or @ part leaves the field empty or 0.
  const Case cases[] = {
      {"absent", K::Absent, {}, {}, 0, 0},
      {"nack-address", K::NackAddress, {}, {}, 0, 0},
      {"nack-address@3", K::NackAddress, {}, 3u, 0, 0},
      {"nack-register=0x29", K::NackRegister, 0x29, {}, 0, 0},
      {"nack-register=41@7", K::NackRegister, 0x29, 7u, 0, 0},
      {"nack-register", K::NackRegister, {}, {}, 0, 0},
      {"nack-data=0x10", K::NackData, 0x10, {}, 0, 0},
      {"nack-read-address@1", K::NackReadAddress, {}, 1u, 0, 0},
      {"scl-low@1200ms", K::SclLow, {}, {}, ms(1200), 0},
      {"scl-low", K::SclLow, {}, {}, 0, 0},
      {"stretch=50us", K::Stretch, {}, {}, 0, us(50)},
      {"stretch=1.5ms@4", K::Stretch, {}, 4u, 0, us(1500)},
      {"nack-read-address=0x0f", K::NackReadAddress, 0x0F, {}, 0, 0},
      {"bus-busy", K::BusBusy, {}, {}, 0, 0},
      {"bus-busy@5ms", K::BusBusy, {}, {}, ms(5), 0},
      {"pll-no-lock", K::PllNoLock, {}, {}, 0, 0},
      {"busy-lockup@5ms", K::BusyLockup, {}, {}, ms(5), 0},
  };
  for (const Case& c : cases) {
    const Fault f = parse_fault_spec(c.text);
    // The fault also keeps the text it was read from, so the comparison covers that as well.
    EXPECT_EQ(f, (Fault{c.kind, c.reg, c.transaction, c.from, c.stretch, c.text})) << c.text;
  }
}

TEST(FaultSpec, RefusesWithTheReason) {
  // Only the start of each message is given, since some go on, for example with the list of known
  // kinds. Transactions are numbered from 1, hence the refusal of @0, and a number kind does not
  // accept a time such as 5ms.
  const std::pair<const char*, const char*> cases[] = {
      {"nack-sideways", "bad fault 'nack-sideways': unknown kind 'nack-sideways' (known: absent,"},
      {"", "bad fault '': unknown kind ''"},
      {"absent=1", "bad fault 'absent=1': absent takes no =value"},
      {"pll-no-lock@5ms", "bad fault 'pll-no-lock@5ms': pll-no-lock takes no @"},
      {"stretch", "bad fault 'stretch': stretch needs =TIME"},
      {"stretch=50", "bad fault 'stretch=50': bad time '50'"},
      {"nack-register=0x1ff", "bad fault 'nack-register=0x1ff': bad register '0x1ff'"},
      {"nack-address@0", "bad fault 'nack-address@0': bad transaction number '0'"},
      {"nack-address@5ms", "bad fault 'nack-address@5ms': bad transaction number '5ms'"},
      {"scl-low@soon", "bad fault 'scl-low@soon': bad time 'soon'"},
  };
  for (const auto& [text, prefix] : cases) {
    try {
      parse_fault_spec(text);
      ADD_FAILURE() << text << ": accepted";
    } catch (const ValueTextError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    }
  }
}

#ifdef VORNAK_SIM_EXE

// What one finished run left behind: its exit status, or -1 when there was no normal exit, and the
// text of both output streams.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Wraps an argument in single quotes for the shell, where everything but the single quote itself
// is literal.
std::string quoted(const std::string& s) {
  std::string q = "'";
  // A single quote closes the quoted part, adds an escaped quote and opens a new part: it's
  // becomes 'it'\''s'. Control characters pass through unchanged, which the bad-input cases with
  // escape sequences and line feeds need.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Returns the whole file; one that is missing gives an empty string, just like one that is empty.
// Callers for whom the difference matters check for existence separately.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `stdout_to` other than the default is not read back (it may be a device).
Outcome run_sim(const std::vector<std::string>& args, const std::string& stdout_to = scratch::path("sim.out")) {
  std::string cmd = quoted(VORNAK_SIM_EXE);
  for (const std::string& a : args) cmd += " " + quoted(a);
  // The shell truncates both files at every run, so no output of an earlier run can be mistaken
  // for this one's. Standard input is /dev/null, so the simulator cannot wait for a key or take
  // the terminal's input.
  cmd += " >" + quoted(stdout_to) + " 2>" + quoted(scratch::path("sim.err")) + " </dev/null";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, stdout_to == scratch::path("sim.out") ? slurp(stdout_to) : "",
          slurp(scratch::path("sim.err"))};
}

// The simulator as a child process whose stdout is `stdout_fd`, stderr a scratch file.
pid_t spawn_sim(const std::vector<std::string>& args, int stdout_fd) {
  // This must come before the fork. The first call to scratch::path creates the directory, and if
  // that happened in the child, parent and child would each have a directory of their own and the
  // parent would look for the file in the wrong one.
  const std::string err = scratch::path("spawned.err");
  const pid_t pid = fork();
  if (pid == 0) {
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(stdout_fd, 1);
    dup2(err_fd, 2);
    // Were the child to keep the read end of the pipe, the pipe would still have a reader after
    // the parent closed its own copy, and writing to it would not fail. The closed-stdout test
    // needs that failure.
    for (int fd = 3; fd < 1024; ++fd) close(fd);  // the parent's pipe ends among them
    // execv takes an array of plain char pointers with a null pointer at its end. The pointers
    // refer to the strings in args, which stay alive until the process image is replaced.
    std::vector<char*> argv{const_cast<char*>(VORNAK_SIM_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VORNAK_SIM_EXE, argv.data());
    // Reached only if execv fails. A normal exit would run the static destructors, and that of the
    // scratch directory would delete the files the parent is still using. 127 is the status a
    // shell gives for a command it cannot run.
    _exit(127);
  }
  return pid;
}

// The exit status, or -signal when a signal ended the process.
int wait_for(pid_t pid) {
  // Blocks until the child ends and also reaps it. There is no time limit here, so callers first
  // give the child a reason to stop.
  int raw = 0;
  waitpid(pid, &raw, 0);
  // Death by a signal is kept apart from an exit status that reports one: a process killed by
  // SIGINT gives -2, one that handles it and exits with 130 gives 130.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? -WTERMSIG(raw) : -1000;
}

std::string last_line(const std::string& text) {
  // The last character is taken to be the closing line feed and left out. For "a\nb\n", end is 3,
  // the search backwards from 2 finds the line feed at 1, and the result is "b". With no earlier
  // line feed the whole text counts as the line.
  const std::size_t end = text.empty() ? 0 : text.size() - 1;
  const std::size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(start == std::string::npos || end == 0 ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// A trace cut mid-line or a VCD file without its closing timestamp was not finished.
void expect_complete_outputs(const std::string& trace, const std::string& vcd, const std::string& what) {
  const std::string trace_text = slurp(trace), vcd_text = slurp(vcd);
  // ASSERT leaves only this helper, not the test that called it. It is needed here because back()
  // on an empty string is undefined.
  ASSERT_FALSE(trace_text.empty()) << what;
  EXPECT_EQ(trace_text.back(), '\n') << what;
  // Together with the line feed checked above, a time with six decimals, a source name and some
  // text show that the last line was written in full.
  EXPECT_TRUE(std::regex_match(last_line(trace_text), std::regex(R"( *[0-9]+\.[0-9]{6} ms  [A-Z0-9]+ +.+)")))
      << what << ": " << last_line(trace_text);
  ASSERT_FALSE(vcd_text.empty()) << what;
  // This marks the end of the VCD header; without it, the value changes that follow could not be
  // read.
  EXPECT_NE(vcd_text.find("$enddefinitions $end\n"), std::string::npos) << what;
  EXPECT_EQ(vcd_text.back(), '\n') << what;
  // A run that stops on an edge ends on that edge's value change, with no later timestamp.
  EXPECT_TRUE(std::regex_match(last_line(vcd_text), std::regex("#[0-9]+|[01xz][!-~]+")))
      << what << ": " << last_line(vcd_text);
}

// The unnamed stream closes at the end of its statement, so the contents are on disk by the time
// the path is returned to be used on a command line.
std::string temp_file(const std::string& name, const std::string& contents) {
  const std::string path = scratch::path(name);
  std::ofstream(path) << contents;
  return path;
}

TEST(Cli, BadInputIsOneLineAndExitStatusTwo) {
  const std::string text_file = temp_file("notes.elf", "just text\n");
  const std::string too_large = scratch::path("too-large.elf");
  test::ElfFixture big = test::minimal_board_image();
  // 600 * 1024 = 614400 bytes against a flash of 512 * 1024 = 524288, the two numbers the message
  // must give.
  big.segments[0].bytes.resize(600 * 1024);
  big.write(too_large);
  const std::string good = scratch::path("good.elf");
  test::minimal_board_image().write(good);

  struct Case {
    std::vector<std::string> args;
    std::string message;  // stderr, after "vornak-sim: "
  };
  // The simulator's own executable serves as an ELF file for the wrong processor, so that case
  // expects an x86-64 host. In '1s+18446744s' the hold time alone just fits into 64 bits of
  // picoseconds (about 18446744.07 s), but adding the 1 s goes past the end. '1%%' really has two
  // percent signs, as no formatting takes place.
  const Case cases[] = {
      {{"/no/such/image.elf"}, "/no/such/image.elf: cannot open: No such file or directory"},
      {{text_file}, text_file + ": not an ELF file"},
      {{VORNAK_SIM_EXE}, std::string(VORNAK_SIM_EXE) + ": wrong architecture: x86-64 (64-bit) ELF"},
      {{too_large}, too_large + ": image too large for flash: it needs 614400 bytes, flash holds 524288"},
      {{}, "IMAGE is required"},
      {{"--bogus", good}, "The following argument was not expected: --bogus"},
      {{"--duration", "5", good}, "bad time '5'"},
      {{"--duration", "1.5.5s", good}, "bad time '1.5.5s'"},
      {{"--duration", good}, "IMAGE is required"},  // the image was taken as the time
      {{"--identity", "0x100", good}, "bad identity '0x100'"},
      {{"--identity", "wrong", good}, "bad identity 'wrong'"},
      {{"--fault", "nack-sideways", good}, "bad fault 'nack-sideways': unknown kind"},
      {{"--fault", "scl-low@soon", good}, "bad fault 'scl-low@soon': bad time 'soon'"},
      {{"--baud", "fast", good}, "bad baud rate 'fast'"},
      {{"--raw-sample", "1,2,3", good}, "bad --raw-sample '1,2,3'"},
      {{"--press", "later", good}, "bad time 'later'"},
      {{"--speed", "0", good}, "bad --speed '0'"},
      {{"--speed", "fast", good}, "bad --speed 'fast'"},
      // What the user typed is shown escaped, so it cannot split the line or drive the terminal.
      {{"--duration", "1\x1b[2Js", good}, "bad time '1\\x1b[2Js'"},
      {{"--bo\ngus", good}, "The following argument was not expected: --bo\\ngus"},
      {{"--fault", "nack-register=0x29\r@7", good}, "bad fault 'nack-register=0x29\\r@7'"},
      // A duration below the finest step would round to 0, which means "for ever".
      {{"--duration", "0.0009ns", good}, "bad time '0.0009ns': not 0 but below 1ns"},
      {{"--press", "1s+0.5ns", good}, "bad time '0.5ns': 1ns or more is needed"},
      {{"--press", "1s+18446744s", good}, "bad --press '1s+18446744s': the release would come after"},
      {{"--trace", "", good}, "--trace needs a file name, not an empty one"},
      {{"--vcd", "", good}, "--vcd needs a file name, not an empty one"},
      {{"--samples", "", good}, "--samples needs a file name, not an empty one"},
      {{""}, "IMAGE needs a file name, not an empty one"},
      {{"--baud", "", good}, "--baud needs a value, not an empty one"},
      {{"--identity", "", good}, "--identity needs a value, not an empty one"},
      {{"--speed", "", good}, "--speed needs a value, not an empty one"},
      {{"--serial", "", good}, "--serial needs a value, not an empty one"},
      {{"--speed", "1e3", good}, "bad --speed '1e3'"},
      {{"--hsi-error", "4.6", good}, "bad --hsi-error '4.6': outside the -8 % to +4.5 %"},
      {{"--hsi-error", "-8.0001", good}, "bad --hsi-error '-8.0001': outside the -8 % to +4.5 %"},
      {{"--hsi-error", "-99999999999", good}, "bad --hsi-error '-99999999999': outside"},
      {{"--hsi-error", "0.00001", good}, "bad --hsi-error '0.00001': steps finer than 0.0001 %"},
      {{"--hsi-error", "1.", good}, "bad --hsi-error '1.': a percentage such as -1, 0.5 or +1.5 is needed"},
      {{"--hsi-error", "+-1", good}, "bad --hsi-error '+-1': a percentage"},
      {{"--hsi-error", "1%%", good}, "bad --hsi-error '1%%': a percentage"},
      {{"--hsi-error", "one", good}, "bad --hsi-error 'one': a percentage"},
      {{"--hsi-error", "", good}, "bad --hsi-error '': a percentage"},
  };
  for (const Case& c : cases) {
    // Collects the arguments for the failure messages, since all cases share the same checks and
    // would otherwise look alike.
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const Outcome o = run_sim(c.args);
    EXPECT_EQ(o.status, 2) << shown;
    // A prefix is enough, as many messages go on with an explanation of what would have been
    // accepted.
    EXPECT_EQ(o.err.rfind("vornak-sim: " + c.message, 0), 0u) << shown << "-> " << o.err;
    // Exactly one line feed proves that neither a usage text nor an unescaped line feed from the
    // arguments was printed along with the message.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << shown << "-> " << o.err;
    EXPECT_EQ(o.out, "") << shown;
  }
}

TEST(Cli, HelpDocumentsTheFaultGrammarAndSucceeds) {
  const Outcome o = run_sim({"--help"});
  EXPECT_EQ(o.status, 0);
  // The expected text comes from the same function the parser's module offers, so this checks that
  // the help contains the grammar without keeping a copy of it here.
  EXPECT_NE(o.out.find(std::string(fault_spec_help())), std::string::npos);
  EXPECT_NE(o.out.find("--duration"), std::string::npos);
  EXPECT_NE(o.out.find("time_ms,x,y,z"), std::string::npos) << "the CSV format";
  EXPECT_NE(o.out.find("--identity 21 is 0x15"), std::string::npos) << "bare bytes are decimal";
}

TEST(Cli, VersionIsOneLineAndSucceedsWithoutAnImage) {
  const Outcome o = run_sim({"--version"});
  EXPECT_EQ(o.status, 0);
  // The pattern has to match all of the output, so any extra line fails the test.
  EXPECT_TRUE(std::regex_match(o.out, std::regex(R"(vornak-sim [0-9]+\.[0-9]+\.[0-9]+\n)"))) << o.out;
  EXPECT_EQ(o.err, "");
}

// The real firmware image, which is built separately; the tests that run it skip themselves when
// it is not there.
const std::string kImage = std::string(VORNAK_FIRMWARE_DIR) + "/vornak.elf";

TEST(Cli, RunsTheImageShowsTheConsoleAndSummarises) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
  const std::string trace = scratch::path("run.trace"), vcd = scratch::path("run.vcd");
  // The six raw bytes are three words, low byte first: 0x00, 0x80 is 0x8000 = -32768, then 0, then
  // 0xff, 0x7f is 0x7FFF = 32767. These are the values in the sample line expected below.
  const Outcome o = run_sim({"--duration", "100ms", "--raw-sample", "0x00,0x80,0,0,0xff,0x7f", "--trace", trace,
                             "--vcd", vcd, kImage});
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string greeting = "Hello World !!!\r\n", sample = " -32768 ,  0 ,  32767 , \r\n";
  // This has to be an ASSERT: the comparisons below start at the length of the greeting, and on a
  // shorter output compare would throw.
  ASSERT_EQ(o.out.rfind(greeting, 0), 0u) << o.out;
  // Only whole sample lines follow, and at least a few of them in 100 ms.
  std::size_t lines = 0, at = greeting.size();
  // Steps over one whole sample line at a time. At the end of the output the comparison is with an
  // empty rest, which differs, so the position never runs past the end.
  for (; o.out.compare(at, sample.size(), sample) == 0; at += sample.size()) ++lines;
  EXPECT_GE(lines, 5u);
  // The run may end in the middle of a line, so what is left has to be a beginning of the sample
  // line, possibly an empty one. Any other text, or a longer rest, fails.
  EXPECT_EQ(sample.compare(0, o.out.size() - at, o.out, at), 0) << "after the whole lines: " << o.out.substr(at);

  const std::regex summary(
      R"(vornak-sim: 100\.000 ms virtual, [0-9]+\.[0-9] M instructions, [0-9]+\.[0-9]{3} s host, )"
      R"([0-9]+\.[0-9]x real time, 0 violations, 0 framing errors\n)");
  // The whole of stderr must be this one summary line, so a warning or a reported violation would
  // fail here too.
  EXPECT_TRUE(std::regex_match(o.err, summary)) << o.err;

  const std::string trace_text = slurp(trace);
  EXPECT_NE(trace_text.find("TERM     line \"Hello World !!!\\r\\n\""), std::string::npos);
  EXPECT_NE(trace_text.find("I2C1     0xd5 written, ack"), std::string::npos);
  const std::string vcd_text = slurp(vcd);
  EXPECT_NE(vcd_text.find("$var wire 1 "), std::string::npos);
  EXPECT_NE(vcd_text.find(" SCL $end"), std::string::npos);
}

TEST(Cli, ReportsWhereTheFirmwareStoppedWithoutFailing) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string in_summary;  // empty: the firmware runs on
  };
  // The identities are printed in hex: the decimal 21 of the second case shows up as 15, and a
  // missing sensor as 00. With no PLL lock the firmware halts before it prints anything, so that
  // output is empty.
  const Case cases[] = {
      {{"--identity", "0x21", "--duration", "1100ms"}, "Error: who_am_i not recognized (21)\r\n", ""},
      {{"--identity", "21", "--duration", "1100ms"}, "Error: who_am_i not recognized (15)\r\n", ""},
      {{"--no-sensor", "--duration", "1100ms"}, "Error: who_am_i not recognized (00)\r\n", ""},
      {{"--fault", "pll-no-lock", "--duration", "50ms"}, "", "core halted with interrupts masked in "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(kImage);
    const Outcome o = run_sim(args);
    // The status is 0 even where the firmware gave up or halted: what the firmware does is a
    // result of the run, not an error of the simulator.
    EXPECT_EQ(o.status, 0) << c.args[1];
    EXPECT_EQ(o.out, c.out) << c.args[1];
    // The only line on stderr is the summary, so the stop is reported there and not in a line of
    // its own.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    if (c.in_summary.empty()) EXPECT_EQ(o.err.find("halted"), std::string::npos) << o.err;
    else EXPECT_NE(o.err.find(c.in_summary), std::string::npos) << o.err;
  }
}

TEST(Cli, ALineOffTheTerminalsBaudRateWarnsAtTheFirstFramingErrorAndCountsThemAll) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
  const struct {
    std::vector<std::string> args;
    const char* baud;
  } cases[] = {
      {{"--baud", "9600"}, "9600"},
      // The terminal at 115200 against a line the HSI makes 8 % slow; the configuration is
      // still as planned, so no violation.
      {{"--hsi-error", "-8"}, "115200"},
  };
  // The two cases differ in which side is off: in the first the terminal listens at the wrong
  // rate, in the second the line itself runs at about 115200 * 0.92, or 106,000 baud.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--duration", "50ms", kImage});
    const Outcome o = run_sim(args);
    EXPECT_EQ(o.status, 0) << o.err;
    // Matches all of stderr as two lines, the warning and the summary, and captures the time of
    // the first error and the total. Neither [^\n]* nor .* crosses a line feed, so a second
    // warning line could not slip through.
    const std::regex shape(std::string(R"(vornak-sim: warning: framing error on USART2 TX at ([0-9.]+) ms: [^\n]*)") +
                           c.baud +
                           R"( baud[^\n]*\n)"
                           R"(vornak-sim: 50\.000 ms virtual, .*, 0 violations, ([0-9]+) framing errors\n)");
    std::smatch m;
    // The matches point into o.err, which therefore has to stay alive and unchanged while m is in
    // use.
    ASSERT_TRUE(std::regex_match(o.err, m, shape)) << o.err;
    // The greeting starts within a few milliseconds of reset; its first frames already fail.
    EXPECT_LT(std::stod(m[1]), 5.0);
    EXPECT_GT(std::stoul(m[2]), 1u) << "one warning, however many errors";
  }
}

TEST(Cli, SpeedOneHoldsTheRunToTheWallClock) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
  // The error loop without a sensor idles almost all the time: free, it runs far ahead.
  const auto start = std::chrono::steady_clock::now();
  const Outcome o = run_sim({"--no-sensor", "--speed", "1", "--duration", "2s", kImage});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Error: who_am_i not recognized (00)\r\n");
  EXPECT_EQ(o.err.rfind("vornak-sim: 2.000 s virtual, ", 0), 0u) << o.err;
  // Only the lower bound is checked: a busy machine may take longer than 2 s, but a run held to
  // the wall clock cannot take less.
  EXPECT_GE(wall, 2.0);
}

TEST(Cli, ScenarioFilesThatCannotBeUsedAreBadInput) {
  const std::string good = scratch::path("good.elf");
  // The image itself can be loaded, so each refusal below comes from the other file named in the
  // arguments.
  test::minimal_board_image().write(good);
  // The time 5 after 10 stands in the third line, counting the header, hence the ":3:" expected
  // with the file's name.
  const std::string unsorted = temp_file("unsorted.csv", "time_ms,x,y,z\n10,1,2,3\n5,1,2,3\n");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--samples", "/no/such/samples.csv", good}, "'/no/such/samples.csv'"},
      {{"--samples", unsorted, good}, unsorted + ":3:"},
      {{"--vcd", "/no/such/dir/run.vcd", good}, "'/no/such/dir/run.vcd'"},
      {{"--trace", "/no/such/dir/run.trace", good}, "'/no/such/dir/run.trace' for writing"},
  };
  for (const auto& [args, names] : cases) {
    const Outcome o = run_sim(args);
    // A file that cannot be opened or parsed counts as bad input, with status 2. Failing to write
    // to one that did open is status 3, tested further down.
    EXPECT_EQ(o.status, 2) << args[1];
    EXPECT_EQ(o.err.rfind("vornak-sim: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(names), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
}

TEST(Cli, StopSignalsEndTheRunWithCompleteFilesAndTheSummary) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
  struct Case {
    const char* what;
    std::vector<int> signals;
    int status;
    const char* named;
  };
  // `timeout -s INT` signals the whole process group, so a second SIGINT is common; it must
  // not end the process before the files are written.
  const Case cases[] = {
      {"SIGINT twice", {SIGINT, SIGINT}, 130, "stopped by SIGINT"},
      {"SIGTERM", {SIGTERM}, 143, "stopped by SIGTERM"},
      {"SIGHUP", {SIGHUP}, 129, "stopped by SIGHUP"},
  };
  for (const Case& c : cases) {
    const std::string trace = scratch::path("signal.trace"), vcd = scratch::path("signal.vcd");
    // The trace of the previous case has the same name; left in place, it would end the wait below
    // before the new process had written anything.
    std::filesystem::remove(trace);
    const int out = open("/dev/null", O_WRONLY);
    // No duration is given, so only the signal ends this run.
    const pid_t pid = spawn_sim({"--trace", trace, "--vcd", vcd, kImage}, out);
    close(out);
    // The trace is written as the run goes: it has lines long before the run ends.
    for (int i = 0; i < 500 && (!std::filesystem::exists(trace) || std::filesystem::file_size(trace) == 0); ++i)
      usleep(10'000);
    // The wait gives up after 500 rounds of 10 ms, about 5 s. The signals are sent only after it,
    // so they reach a simulator that is already running and has its files open.
    EXPECT_GT(std::filesystem::file_size(trace), 0u) << c.what << ": nothing written while running";
    for (int sig : c.signals) kill(pid, sig);
    // A positive status shows that the process caught the signal and left by itself; had the
    // signal killed it, wait_for would give a negative number such as -2.
    EXPECT_EQ(wait_for(pid), c.status) << c.what;
    const std::string err = slurp(scratch::path("spawned.err"));
    EXPECT_NE(last_line(err).find(c.named), std::string::npos) << c.what << ": " << err;
    expect_complete_outputs(trace, vcd, c.what);
  }
}

TEST(Cli, AClosedStdoutEndsTheRunNormally) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
  const std::string trace = scratch::path("closed.trace"), vcd = scratch::path("closed.vcd");
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Again there is no duration: the run can end only because its console output has nowhere to go.
  const pid_t pid = spawn_sim({"--speed", "max", "--trace", trace, "--vcd", vcd, kImage}, pipe_fds[1]);
  // The parent must give up its copy of the write end. Otherwise, if the child died early, the
  // read below would wait for ever instead of seeing the end of the pipe.
  close(pipe_fds[1]);
  char first[16];
  // Blocks until the child has written something, so the pipe is closed during the run and not
  // before it.
  EXPECT_GT(read(pipe_fds[0], first, sizeof first), 0);  // the reader takes a little, then goes away
  // This was the last reader, so the child's next write fails with a broken pipe. The status 0
  // below shows that it neither died of SIGPIPE nor took this for an error.
  close(pipe_fds[0]);
  EXPECT_EQ(wait_for(pid), 0);
  const std::string err = slurp(scratch::path("spawned.err"));
  EXPECT_NE(last_line(err).find(", stdout closed"), std::string::npos) << err;
  expect_complete_outputs(trace, vcd, "closed stdout");
}

TEST(Cli, AnOutputThatCannotBeWrittenIsStatusThreeAndNamed) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
  const std::string ok_out = scratch::path("sim.out");
  struct Case {
    std::vector<std::string> args;
    std::string stdout_to;
    std::string message;
  };
  // /dev/full can be opened, but every write to it fails with "no space left", so these cases get
  // past the checks at start-up and fail only while writing.
  const Case cases[] = {
      {{"--trace", "/dev/full"}, ok_out, "cannot write the trace file '/dev/full': No space left on device"},
      {{"--vcd", "/dev/full"}, ok_out, "cannot write the VCD file '/dev/full': No space left on device"},
      {{}, "/dev/full", "cannot write the console to stdout: No space left on device"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (const char* a : {"--duration", "300ms"}) args.push_back(a);
    args.push_back(kImage);
    // When the console goes to /dev/full, run_sim does not read it back; the checks below use only
    // the status and stderr.
    const Outcome o = run_sim(args, c.stdout_to);
    EXPECT_EQ(o.status, 3) << c.message;
    // The line feed is part of the prefix, so the message has to end right there and come before
    // the summary.
    EXPECT_EQ(o.err.rfind("vornak-sim: " + c.message + "\n", 0), 0u) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << "the error and the summary: " << o.err;
  }
}

// An erased vector table: the core locks up at once fetching from 0xfffffffe, and the run
// ends there with its files complete (the trace empty: nothing happened). The address is shown bare, not as an offset from a boundary
// symbol without a size lying far below it.
TEST(Cli, AFirmwareLockupEndsTheRunWithCompleteFiles) {
  test::ElfFixture erased = test::minimal_board_image();
  // The reset vector is then 0xffffffff. Its lowest bit only selects Thumb state, so the first
  // fetch goes to 0xfffffffe, the address the summary must show.
  std::fill(erased.segments[0].bytes.begin(), erased.segments[0].bytes.end(), 0xFF);
  erased.symbols = {{"_estack", 0x20018000, 0, STT_NOTYPE}};
  const std::string image = scratch::path("erased.elf"), trace = scratch::path("lockup.trace"),
                    vcd = scratch::path("lockup.vcd");
  erased.write(image);
  const Outcome o = run_sim({"--duration", "1s", "--trace", trace, "--vcd", vcd, image});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("core locked up in 0xfffffffe at 0.000 ns"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("_estack"), std::string::npos) << o.err;
  EXPECT_TRUE(std::filesystem::exists(trace));
  // After the header there may be only time 0 and the block of initial values, and its $end has to
  // close the file: nothing changed, but the file is still well formed.
  EXPECT_TRUE(std::regex_search(slurp(vcd), std::regex("\\$enddefinitions \\$end\n#0\n\\$dumpvars\n(.*\n)*\\$end\n$")))
      << slurp(vcd);
}

// Two instructions polling I2C1 with its clock off: millions of identical violations a
// second. The first is printed, then one count line per virtual second; the summary totals
// them; --max-violations ends the run there, with a status of its own.
TEST(Cli, ARepeatedViolationIsCountedNotRepeated) {
  test::ElfFixture f = test::minimal_board_image();
  // The two zero bytes bring the literal to a word boundary. In Thumb code the PC reads as 4 past
  // the instruction, so with #4 the first load takes its word 8 bytes after its own start, which
  // is where the I2C1 address lies.
  const std::uint8_t loop[] = {0x01, 0x48,               // ldr r0, [pc, #4]
                               0x41, 0x69,               // loop: ldr r1, [r0, #0x14]  (I2C1 SR1)
                               0xFD, 0xE7,               // b loop
                               0x00, 0x00,
                               0x00, 0x54, 0x00, 0x40};  // 0x40005400: I2C1
  // Offset 8 leaves the first two words of the vector table, the initial stack pointer and the
  // reset vector, as the fixture set them.
  std::copy(std::begin(loop), std::end(loop), f.segments[0].bytes.begin() + 8);
  const std::string image = scratch::path("clock-off.elf");
  f.write(image);

  const Outcome o = run_sim({"--duration", "1200ms", image});
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::string> lines;
  std::istringstream in(o.err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The literal load and the loop each make one: two first lines, then a count line at 1 s
  // and one at the end for the loop's, then the summary.
  ASSERT_EQ(lines.size(), 5u) << o.err.substr(0, 2000);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].rfind("vornak-sim: violation 0.000", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("clock off"), std::string::npos) << lines[i];
  }
  for (int i = 2; i <= 3; ++i) EXPECT_EQ(lines[i].rfind("vornak-sim: violation repeated ", 0), 0u) << lines[i];
  std::smatch total;
  ASSERT_TRUE(std::regex_search(lines[4], total, std::regex(R"(, ([0-9]+) violations \(([0-9]+) bus\))"))) << lines[4];
  // Both numbers must agree, as every violation in this run is a bus access.
  EXPECT_EQ(total[1], total[2]);
  // More than a million violations in 1.2 s of virtual time, yet five lines of output: the repeats
  // were counted, not dropped.
  EXPECT_GT(std::stoull(total[1]), 1'000'000u);

  // The same image with a limit: the run stops at exactly the fifth violation, and status 4 sets
  // this apart from a normal end, bad input and a failed write.
  const Outcome limited = run_sim({"--duration", "1200ms", "--max-violations", "5", image});
  EXPECT_EQ(limited.status, 4) << limited.err;
  EXPECT_NE(limited.err.find(" 5 violations (5 bus)"), std::string::npos) << limited.err;
  EXPECT_NE(limited.err.find(", stopped at violation 5 (--max-violations)"), std::string::npos) << limited.err;
}

// The examples the two READMEs give, run as written (a scratch file for /tmp/vornak.vcd) and
// each seen to do what it is there to show. A README example that changes must change here.
TEST(Cli, TheReadmeExamplesDoWhatTheySay) {
  if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
  const std::string readme = slurp(VORNAK_SOURCE_DIR "/README.md"), sim_readme = slurp(VORNAK_SOURCE_DIR "/sim/README.md");
  const std::string trace = scratch::path("example.trace"), vcd = scratch::path("example.vcd");
  // The last I2C event of a trace, in ms.
  const auto last_i2c_ms = [&trace] {
    double last = -1;
    std::istringstream in(slurp(trace));
    for (std::string line; std::getline(in, line);)
      if (line.find(" I2C1 ") != std::string::npos) last = std::stod(line);
    return last;
  };
  struct Example {
    const std::string* readme;
    std::string text;               // as the README writes it
    std::vector<std::string> args;  // the same, for vornak-sim (the image appended)
    std::function<void(const Outcome&)> check;
  };
  const Example examples[] = {
      {&readme, "--duration 3s --identity 0x21", {"--duration", "3s", "--identity", "0x21"},
       [](const Outcome& o) { EXPECT_NE(o.out.find("Error: who_am_i not recognized (21)"), std::string::npos) << o.out; }},
      {&readme, "--vcd /tmp/vornak.vcd --duration 50ms", {"--vcd", vcd, "--duration", "50ms"},
       [&](const Outcome&) {
         EXPECT_NE(slurp(vcd).find(" SDA $end"), std::string::npos);
         EXPECT_NE(slurp(vcd).find("\n#49"), std::string::npos) << "changes up to 50 ms";
       }},
      {&sim_readme, "vornak-sim --duration 2s build/firmware/vornak.elf", {"--duration", "2s"},
       [](const Outcome& o) {
         EXPECT_EQ(o.out.rfind("Hello World !!!\r\n", 0), 0u);
         EXPECT_EQ(o.err.rfind("vornak-sim: 2.000 s virtual, ", 0), 0u) << o.err;
       }},
      {&sim_readme, "--fault nack-register=0x29@4", {"--fault", "nack-register=0x29@4", "--duration", "50ms", "--trace", trace},
       [&](const Outcome&) {
         EXPECT_NE(slurp(trace).find("I2C1     0x29 written, nack"), std::string::npos) << "the fault hit nothing";
       }},
      {&sim_readme, "--fault scl-low@1200ms", {"--fault", "scl-low@1200ms", "--duration", "1300ms", "--trace", trace},
       [&](const Outcome&) {
         const double last = last_i2c_ms();
         // The last event has to lie between 1100 and 1200 ms: the lower bound rules out a bus
         // that stopped early or never worked, the upper one a fault without effect.
         EXPECT_GT(last, 1100) << "the bus worked until then";
         EXPECT_LT(last, 1200) << "and fell silent at 1200 ms";
       }},
      {&sim_readme, "--fault bus-busy@5ms", {"--fault", "bus-busy@5ms", "--duration", "50ms", "--trace", trace},
       [&](const Outcome&) {
         const double last = last_i2c_ms();
         // Rules out the -1 of a trace without any bus traffic, which would meet the upper bound
         // as well.
         EXPECT_GT(last, 0);
         EXPECT_LE(last, 5) << "nothing after SDA is pulled low at 5 ms (which the wire shows as a start)";
       }},
  };
  for (const Example& e : examples) {
    // Ties the example to the README's wording. The text is only searched for; what is run comes
    // from args, so the two have to be kept in step by hand.
    EXPECT_NE(e.readme->find(e.text), std::string::npos) << "no longer in the README: " << e.text;
    std::vector<std::string> args = e.args;
    args.push_back(kImage);
    const Outcome o = run_sim(args);
    EXPECT_EQ(o.status, 0) << e.text << ": " << o.err;
    // Adds the example's text to failures inside check(), which do not say by themselves which
    // example they belong to.
    SCOPED_TRACE(e.text);
    e.check(o);
  }
}

#endif  // VORNAK_SIM_EXE

}  // namespace
}  // namespace vsim
