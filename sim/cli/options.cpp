/*
 * Turns the argument vector into one of three results: a filled Options, a text to print, or a
 * one-line error. CLI11 checks the shape of the command line and leaves most values as plain
 * strings; the helpers here then convert those strings, each throwing ValueTextError with its own
 * wording. Between the two stages, empty_value refuses options given with an empty string, because
 * the conversion stage reads an empty string as "not given". The order parse, empty check, convert
 * therefore has to stay.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "board/fault_spec.hpp"
#include "board/value_text.hpp"
#include "core/text.hpp"
#include "periph/rcc.hpp"

namespace vsim::cli {

namespace {

// The help text of --press states the same 100ms, so the two change together.
constexpr Time kDefaultPressHold = ms(100);

// Cuts the text at every comma and keeps empty pieces, so "1,2,,4,5,6" still counts as six parts
// and the empty one goes to parse_byte. The count is checked first, so a wrong number of values is
// reported before a bad byte.
std::array<std::uint8_t, 6> parse_raw_sample(const std::string& text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // For the last piece comma is npos, and npos - start is at least as long as what is left;
    // substr clamps it to the end of the text.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 6) {
    throw ValueTextError("bad --raw-sample " + quote(text) +
                         ": six bytes are needed, X low, X high, Y low, Y high, Z low, Z high");
  }
  std::array<std::uint8_t, 6> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = parse_byte(parts[i], "sample byte");
  return raw;
}

// A time an option gives: a picosecond count is kept, but a value that is not 0 yet below a
// nanosecond is a slip of the unit (0.0009ns), and as a duration it would round to 0, which
// means "for ever".
Time parse_option_time(const std::string& text, bool zero_allowed) {
  const Time t = parse_time(text);
  // Looks at the text and not at t, since a tiny value may already have become 0 in t. "0ms" and
  // "0.000s" have no digit from 1 to 9 and count as zero; "0.0009ns" does not.
  const bool written_as_zero = text.find_first_of("123456789") == std::string::npos;
  // 500ps is refused in either mode, 1ns passes in either mode, and "0s" passes only where
  // zero_allowed is set.
  if (t >= ns(1) || (zero_allowed && written_as_zero)) return t;
  throw ValueTextError("bad time " + quote(text) + ": " +
                       (zero_allowed ? "not 0 but below 1ns, the finest step an option takes"
                                     : "1ns or more is needed"));
}

// "2s+200ms" presses at 2 s for 200 ms, and "2s" alone takes the default hold. A press may start
// at 0, but its hold may not be 0.
ButtonPress parse_press(const std::string& text) {
  const std::size_t plus = text.find('+');
  // Without a '+', plus is npos and the whole text is the start time.
  const Time at = parse_option_time(text.substr(0, plus), true);
  const Time hold = plus == std::string::npos ? kDefaultPressHold : parse_option_time(text.substr(plus + 1), false);
  // Compares against kNever - at so that at + hold is not formed before it is known to stay below
  // kNever. A release exactly at kNever is refused too.
  if (hold >= kNever - at)
    throw ValueTextError("bad --press " + quote(text) + ": the release would come after the last time a run can reach");
  return {at, hold};
}

// An empty value (--trace "", --baud "", as an unset shell variable gives) is a mistake, not
// the option left out: the run would quietly go on without the file or with the default.
std::optional<std::string> empty_value(const CLI::App& app) {
  // count() tells an option given as "" from one left out; the bound string is empty in both
  // cases. get_option throws for a name that was not registered, and empty_value is called outside
  // the try blocks below, so these lists must match the add_option calls.
  const auto given_empty = [&app](const char* name) {
    const CLI::Option* opt = app.get_option(name);
    return opt->count() > 0 && opt->as<std::string>().empty();
  };
  for (const char* name : {"--trace", "--vcd", "--samples", "IMAGE"})
    if (given_empty(name)) return std::string(name) + " needs a file name, not an empty one";
  // --hsi-error is not in the list because its own parser runs whenever the option is present and
  // refuses an empty text.
  for (const char* name : {"--duration", "--identity", "--raw-sample", "--max-violations", "--baud", "--speed",
                           "--gdb", "--control", "--serial"})
    if (given_empty(name)) return std::string(name) + " needs a value, not an empty one";
  return std::nullopt;
}

std::uint16_t parse_port(const std::string& text, const std::string& what) {
  // The bounds are exactly the range of uint16_t, so the cast drops nothing. Port 0 is accepted.
  return static_cast<std::uint16_t>(parse_count(text, what, 0, 65535));
}

// "[HOST:]PORT": the host defaults to the loopback interface.
std::pair<std::string, std::uint16_t> parse_gdb_address(const std::string& text) {
  // Splits at the last colon, so a host that has colons of its own stays whole. "3333" and ":3333"
  // both give an empty host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {"", parse_port(text, "--gdb port")};
  return {text.substr(0, colon), parse_port(text.substr(colon + 1), "--gdb port")};
}

// "max" or a positive decimal factor such as 1, 10, 0.5.
double parse_speed(const std::string& text) {
  // 0 is the value Options::speed uses for free running.
  if (text == "max") return 0;
  // std::stod would also take "inf", "nan", "1e3" or a number followed by other text, so only
  // digits and at most one dot get through to it. find and rfind agree when there is no dot or
  // just one, and differ for "1.2.3". A lone "." has no digit and would make stod throw a
  // different exception type.
  const bool decimal = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                       text.find('.') == text.rfind('.') && text != ".";
  // Malformed text becomes 0 here and fails the range check below, so both cases share one
  // message.
  const double factor = decimal ? std::stod(text) : 0;
  // A typed 0 has to be refused: passed on, it would mean "max".
  if (!(factor > 0) || factor > 1e6)
    throw ValueTextError("bad --speed " + quote(text) + ": a factor above 0 (1, 10, 0.5) or max is needed");
  return factor;
}

// A signed percentage with at most four decimals, as parts per million: -1, +1.5, 0.25%.
std::int32_t parse_hsi_error(const std::string& text) {
  // Index i moves over an optional sign, the whole digits, an optional dot with decimals and an
  // optional '%', and must end at the end of the text. Everything is done in integers, so no
  // binary rounding gets into the result: "+1.5" gives whole 1 and fraction 5, which becomes 1 *
  // 10000 + 5000 = 15000 ppm.
  const std::string bad = "bad --hsi-error " + quote(text) + ": ";
  std::size_t i = 0;
  // The sign is kept apart because the whole part of "-0.25" is 0 and could not carry it.
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  std::int64_t whole = 0, fraction = 0;
  unsigned whole_digits = 0, fraction_digits = 0;
  // The cap keeps a long run of digits from overflowing. At the cap, whole * 10000 is 10^10, which
  // fits in 64 bits and is far outside the accepted range.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++whole_digits)
    whole = std::min<std::int64_t>(whole * 10 + (text[i] - '0'), 1'000'000);  // far out is out
  // Set by a nonzero digit after the fourth decimal: "0.25000" is accepted, "0.00001" is not.
  bool fine = false;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++fraction_digits) {
      if (fraction_digits < 4) fraction = fraction * 10 + (text[i] - '0');
      else fine = fine || text[i] != '0';
    }
    if (fraction_digits == 0) whole_digits = 0;  // "1." is not a number
  }
  if (i < text.size() && text[i] == '%') ++i;
  // Catches an empty text, a sign alone, ".5" and "1." through whole_digits, and trailing text
  // such as "1x" through i.
  if (whole_digits == 0 || i != text.size())
    throw ValueTextError(bad + "a percentage such as -1, 0.5 or +1.5 is needed");
  if (fine) throw ValueTextError(bad + "steps finer than 0.0001 % (1 ppm) are not taken");
  // Scales the decimals to four places: "0.5" has one digit, so 5 is multiplied by 1000 to give
  // 5000 ppm.
  for (unsigned d = std::min(fraction_digits, 4u); d < 4; ++d) fraction *= 10;
  // The sign applies to the sum, so "-1.5" is -(10000 + 5000) = -15000.
  const std::int64_t ppm = (negative ? -1 : 1) * (whole * 10'000 + fraction);
  // The message spells out the same limits as the two Rcc constants and has to follow them.
  if (ppm < Rcc::kMinHsiErrorPpm || ppm > Rcc::kMaxHsiErrorPpm)
    throw ValueTextError(bad + "outside the -8 % to +4.5 % the HSI keeps from -40 to 105 °C");
  return static_cast<std::int32_t>(ppm);
}

// The fault section comes from fault_spec_help(), while the rest is written by hand. The list of
// stdin commands repeats the one in sim/control/commands.cpp, so a new command needs adding in
// both.
std::string footer() {
  return "TIME is a virtual time with its unit: 1500ms, 2s, 1.5s, 250us.\n\n"
         "FAULT (--fault, may be given several times):\n" +
         std::string(fault_spec_help()) +
         "\nBYTE values are decimal unless written with 0x: --identity 21 is 0x15, not 0x21.\n\n"
         "SAMPLES (--samples FILE.csv): a header line time_ms,x,y,z, then rows such as 250,0,-120,16384:\n"
         "whole milliseconds of virtual time, increasing, and X, Y, Z as signed 16-bit raw readings;\n"
         "each row holds until the next. Without --samples or --raw-sample the accelerometer\n"
         "reports a built-in slow motion.\n\n"
         "Console bytes go to stdout as they arrive (with --serial, to the serial device's client\n"
         "instead; what the client sends reaches USART2 RX on PA3 as 8N1 frames at --baud); a\n"
         "summary line, any violations and a warning at the first framing error (the firmware's\n"
         "baud rate is not the terminal's) go to stderr; the trace and the waveform are written as\n"
         "the run goes.\n\n"
         "Exit status: 0 after the run (its duration, the firmware stopping, or stdout closed\n"
         "by its reader), 130, 143 or 129 after SIGINT (Ctrl-C), SIGTERM or SIGHUP (the files\n"
         "and the summary still complete), 2 on bad input, 3 when an output could not be\n"
         "written (one line names it), 4 when --max-violations ended the run, 1 on an\n"
         "internal error.\n\n"
         "Without --duration, command lines on stdin (and on --control clients) act on the\n"
         "running board: help, reset, time, violations, press [HOLD], release, sample X Y Z,\n"
         "identity 0xNN, fault FAULT, trace on|off, why. gdb's monitor takes the same commands.";
}

}  // namespace

// Prints nothing itself: help, version and errors go back to the caller as text, and Options is
// returned only after every value has been converted.
std::variant<Options, HelpRequested, UsageError> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"vornak-sim: the simulated STM32F401RE board running a firmware image", "vornak-sim"};
  app.footer(footer());
  app.set_version_flag("--version", "vornak-sim " VORNAK_VERSION);

  Options o;
  // Kept as text so that the project's own parsers handle units, ranges and messages. CLI11 holds
  // references to these variables and writes them during parse, so they must live at least that
  // long.
  std::string duration, identity, samples, raw_sample, baud, hsi_error, speed, gdb, control, serial, max_violations;
  std::vector<std::string> faults, presses;
  bool no_sensor = false, no_idle_skip = false, gdb_wait = false, break_on_violation = false;

  // The image, the two output paths and --serial-wait are bound straight to Options, as they need
  // no conversion.
  app.add_option("IMAGE", o.image, "firmware image (ELF executable for the STM32F401RE)")->required();
  app.add_option("--duration", duration, "virtual time to run (TIME); without it, or 0, until Ctrl-C")
      ->type_name("TIME");
  app.add_option("--identity", identity, "byte the accelerometer's identity register answers (default 0x22)")
      ->type_name("BYTE");
  app.add_flag("--no-sensor", no_sensor, "no accelerometer on the bus (same as --fault absent)");
  // The pointer is kept so that --raw-sample can exclude this option; both would fill the same
  // Scenario::samples.
  auto* samples_opt = app.add_option("--samples", samples, "accelerometer readings from a CSV file")
                          ->type_name("FILE.csv");
  app.add_option("--raw-sample", raw_sample, "constant output register bytes 0x28..0x2D, six BYTEs, e.g. 0x00,0x80,0,0,0xff,0x7f")
      ->type_name("XL,XH,YL,YH,ZL,ZH")
      ->excludes(samples_opt);
  app.add_option("--fault", faults, "inject a fault (see FAULT below)")->type_name("FAULT");
  app.add_option("--press", presses, "press the user button at TIME, held 100ms or HOLD")
      ->type_name("TIME[+HOLD]");
  app.add_option("--max-violations", max_violations, "stop the run at the Nth violation (repeats counted), exit status 4")
      ->type_name("N");
  app.add_option("--baud", baud, "the terminal's baud rate on USART2 TX (default 115200)")->type_name("N");
  app.add_option("--hsi-error", hsi_error,
                 "the HSI oscillator's frequency error, which every clock of the board follows while the "
                 "RCC's checks use the nominal 16 MHz (default 0, exact; factory-trimmed to ±1 % at 25 °C, "
                 "-8 % to +4.5 % from -40 to 105 °C), e.g. -1 or +1.5")
      ->type_name("PERCENT");
  app.add_option("--speed", speed,
                 "virtual time per wall time, or max for free running (default 1 without --duration, "
                 "max with it)")
      ->type_name("FACTOR|max");
  app.add_option("--gdb", gdb,
                 "serve gdb's remote protocol on HOST:PORT (HOST defaults to 127.0.0.1, loopback only; "
                 "0.0.0.0 offers it to the network)")
      ->type_name("[HOST:]PORT");
  app.add_flag("--gdb-wait", gdb_wait, "with --gdb: halt at the reset vector until a debugger attaches");
  app.add_flag("--break-on-violation", break_on_violation, "with --gdb: a violation stops the board for the debugger");
  app.add_option("--control", control,
                 "also read control commands (as on stdin without --duration) from TCP clients on "
                 "127.0.0.1:PORT")
      ->type_name("tcp:PORT");
  // Kept for --serial-wait, which CLI11 refuses without --serial.
  auto* serial_opt = app.add_option("--serial", serial,
                                    "the console as a serial device instead of stdout: a pseudo-terminal "
                                    "(path on stderr), also linked at LINK, or a loopback TCP port")
                         ->type_name("pty|pty:LINK|tcp:PORT");
  app.add_flag("--serial-wait", o.serial_wait, "hold the board at reset until a client attaches to --serial")
      ->needs(serial_opt);
  app.add_flag("--no-idle-skip", no_idle_skip, "execute idle polling loops instead of skipping ahead");
  app.add_option("--trace", o.trace_path, "write the timelines as text with virtual times")->type_name("FILE");
  app.add_option("--vcd", o.vcd_path, "write the pins (SCL, SDA, USART2_TX, USART2_RX, LD2, B1) as a waveform")
      ->type_name("FILE");

  // CallForHelp and CallForVersion derive from ParseError, so their handlers must come first, or
  // --help would end as a usage error.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return HelpRequested{app.help()};
  } catch (const CLI::CallForVersion&) {
    return HelpRequested{app.version() + "\n"};
  } catch (const CLI::ParseError& e) {
    // The library's messages repeat the command line's words as they are.
    return UsageError{printable(e.what(), 200) + " (see --help)"};
  }
  // Must run before the conversions, whose empty() tests would skip such an option without a word.
  if (auto empty = empty_value(app)) return UsageError{*empty};

  try {
    Scenario& s = o.scenario;
    if (!duration.empty()) {
      o.duration = parse_option_time(duration, true);
      // "--duration 0" ends up the same as no --duration, which also decides the default speed
      // below.
      if (*o.duration == 0) o.duration.reset();
    }
    if (!identity.empty()) s.identity = parse_byte(identity, "identity");
    if (!samples.empty()) s.samples = SampleSource{SampleSource::Kind::Csv, {}, samples};
    if (!raw_sample.empty()) s.samples = SampleSource{SampleSource::Kind::Constant, parse_raw_sample(raw_sample), {}};
    // Goes in ahead of the --fault entries, which keep their given order.
    if (no_sensor) s.faults.push_back(parse_fault_spec("absent"));
    for (const std::string& f : faults) s.faults.push_back(parse_fault_spec(f));
    for (const std::string& p : presses) s.button_presses.push_back(parse_press(p));
    // The minimum is 1 because 0 in Options means no limit.
    if (!max_violations.empty())
      o.max_violations = parse_count(max_violations, "--max-violations", 1, std::numeric_limits<std::uint64_t>::max());
    if (!baud.empty()) s.terminal_baud = static_cast<std::uint32_t>(parse_count(baud, "baud rate", 300, 10'000'000));
    // Tests presence and not emptiness, so --hsi-error "" gets to the parser and is refused.
    if (app.get_option("--hsi-error")->count() > 0) s.hsi_error_ppm = parse_hsi_error(hsi_error);
    s.idle_skip = !no_idle_skip;
    if (!gdb.empty()) {
      auto [host, port] = parse_gdb_address(gdb);
      o.gdb = gdb::GdbOptions{host, port, gdb_wait, break_on_violation};
    } else if (gdb_wait || break_on_violation) {
      // Both flags are stored only inside GdbOptions, so without --gdb they would be lost
      // silently. If both are given, the message names --gdb-wait.
      throw ValueTextError(std::string(gdb_wait ? "--gdb-wait" : "--break-on-violation") + " needs --gdb");
    }
    if (!control.empty()) {
      if (!control.starts_with("tcp:"))
        throw ValueTextError("bad --control " + quote(control) + ": tcp:PORT is needed");
      // Skips the four characters of "tcp:".
      o.control_port = parse_port(control.substr(4), "--control port");
    }
    if (!serial.empty()) o.serial = serial::parse_endpoint(serial);
    // An explicit --speed wins; otherwise a run with a duration gets 0 (free) and one without gets
    // 1. This reads o.duration, so it must follow the duration step.
    o.speed = !speed.empty() ? parse_speed(speed) : o.duration ? 0.0 : 1.0;
  } catch (const ValueTextError& e) {
    return UsageError{e.what()};
  }
  return o;
}

}  // namespace vsim::cli
