// The flashed image (VORNAK_FIRMWARE_DIR/vornak.elf) on a fresh simulated board, for the
// behaviour suites. One board per test; the ELF file is parsed once per process.
//
//   class Streaming : public board_test::FirmwareBoard {};
//   TEST_F(Streaming, Greets) {
//     boot(board_test::identity_scenario(0x22));          // optional: the default board
//     ASSERT_TRUE(run_to_lines(2, vsim::ms(100)));
//     EXPECT_EQ(lines()[0], "Hello World !!!\r\n");
//   }
//
// Every test that booted a board also checks, when it ends, that the run recorded no
// violation; a test that provokes one on purpose calls expect_violations() first.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "board/fault_spec.hpp"
#include "board/harness.hpp"
#include "board/scenario.hpp"
#include "board/trace.hpp"
#include "board/value_text.hpp"

namespace board_test {

using vsim::ms;
using vsim::seconds;
using vsim::Time;
using vsim::us;

inline std::string firmware_elf_path() { return std::string(VORNAK_FIRMWARE_DIR) + "/vornak.elf"; }

inline const vsim::ElfImage& firmware_image() {
  static const vsim::ElfImage image = vsim::ElfImage::from_file(firmware_elf_path());
  return image;
}

// Milliseconds as a floating-point number, for readable comparisons and messages.
inline double to_ms(Time t) { return static_cast<double>(t) / static_cast<double>(vsim::kPicosPerMs); }

// --- scenarios --------------------------------------------------------------------

inline vsim::Scenario identity_scenario(std::uint8_t identity) {
  vsim::Scenario s;
  s.identity = identity;
  return s;
}

// The output registers 0x28..0x2D pinned to `raw` (X low, X high, Y low, Y high, Z low, Z high).
inline vsim::Scenario constant_samples_scenario(const std::array<std::uint8_t, 6>& raw) {
  vsim::Scenario s;
  s.samples.kind = vsim::SampleSource::Kind::Constant;
  s.samples.raw = raw;
  return s;
}

// Faults in their command-line form, e.g. {"absent"} or {"nack-register=0x29@3"}.
inline vsim::Scenario with_faults(vsim::Scenario s, std::initializer_list<std::string_view> faults) {
  for (std::string_view text : faults) s.faults.push_back(vsim::parse_fault_spec(text));
  return s;
}

// --- bus traffic as text ----------------------------------------------------------

using vsim::wire_token;

struct BusTransaction {
  std::string shape;  // the wire tokens joined by spaces, e.g. "S d4+ 0f+ Sr d5+ r22- P"
  Time start;         // of its start condition
  Time end;           // of its stop condition, or of its last event when it has none
};

// The wire events split at each start condition (a repeated start stays inside).
inline std::vector<BusTransaction> split_transactions(const std::vector<vsim::I2cWireEvent>& events) {
  std::vector<BusTransaction> out;
  for (const vsim::I2cWireEvent& e : events) {
    if (e.kind == vsim::I2cWireEvent::Kind::Start || out.empty()) {
      out.push_back({wire_token(e), e.time, e.time});
      continue;
    }
    out.back().shape += " " + wire_token(e);
    out.back().end = e.time;
  }
  return out;
}

// The shape of a one-byte register read answered with `value`, and of a one-byte write.
inline std::string read_shape(std::uint8_t reg, std::uint8_t value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "S d4+ %02x+ Sr d5+ r%02x- P", reg, value);
  return buf;
}
inline std::string write_shape(std::uint8_t reg, std::uint8_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "S d4+ %02x+ %02x+ P", reg, value);
  return buf;
}

// --- breakpoint hits ----------------------------------------------------------------

struct Hit {
  std::string function;
  std::uint32_t r0, r1, r2, r3;
  std::uint32_t lr;
  Time time;
};

// --- the fixture ------------------------------------------------------------------

class FirmwareBoard : public ::testing::Test {
 protected:
  // Builds the board for `scenario` and loads the image; without a call, the first use of
  // h() boots the default scenario (identity 0x22, the built-in motion).
  void boot(const vsim::Scenario& scenario = {}) {
    harness_ = std::make_unique<vsim::Harness>(firmware_image(), scenario);
  }

  vsim::Harness& h() {
    if (!harness_) boot();
    return *harness_;
  }
  vsim::Board& board() { return h().board(); }
  Time now() { return h().now(); }

  // --- running: each returns a failure carrying the stop and the end of the trace ---

  ::testing::AssertionResult run_until(const vsim::Condition& condition, Time budget) {
    const vsim::RunOutcome o = h().run_until(condition, budget);
    if (o.met) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << condition.description << ": " << o.describe(h().image())
                                         << "\n--- last trace lines ---\n" << trace_tail();
  }
  ::testing::AssertionResult run_until(std::function<bool()> predicate, std::string what, Time budget) {
    return run_until(vsim::Condition{std::move(what), std::move(predicate), std::nullopt}, budget);
  }
  // The whole `duration` runs without a stop of the core (lockup, engine error...).
  ::testing::AssertionResult run_for(Time duration) {
    const vsim::RunOutcome o = h().run_for(duration);
    if (o.met) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "run_for " << vsim::format_time(duration) << ": "
                                         << o.describe(h().image());
  }
  // The core is about to execute the first instruction of `function`.
  ::testing::AssertionResult run_to(std::string_view function, Time budget) {
    return run_until(h().reached(function), budget);
  }
  // The first instruction of main: reset sequence done, nothing of main run.
  ::testing::AssertionResult run_to_main(Time budget = ms(20)) { return run_to("main", budget); }
  // Bring-up done: the identity read is about to begin (the platform's memory read is
  // entered for the first time), nothing has gone on the bus yet. The platform library is
  // compiled apart from the application, so this entry survives any inlining in main.
  ::testing::AssertionResult run_to_bringup_done(Time budget = ms(100)) {
    return run_to("HAL_I2C_Mem_Read", budget);
  }
  // `count` more complete console lines.
  ::testing::AssertionResult run_to_lines(std::size_t count, Time budget) {
    return run_until(h().console_lines(count), budget);
  }

  // Runs until `until` holds or `budget` is spent, recording every entry of the named
  // functions with its arguments. The outcome is in `met`.
  //
  // The core is never resumed with a breakpoint at its own PC: after a hit the entry's
  // breakpoint is lifted and a temporary one set on the next instruction (a function's first
  // instruction is never a branch); once there, the entry's breakpoint goes back. Resuming
  // on an armed breakpoint made the engine mis-run the I2C driver's first start condition.
  std::vector<Hit> run_recording(std::initializer_list<std::string_view> functions,
                                 const std::function<bool()>& until, Time budget, bool* met = nullptr) {
    vsim::Cpu& cpu = board().cpu();
    std::vector<std::pair<std::uint32_t, std::string>> points;
    for (std::string_view f : functions) points.emplace_back(h().address_of(f), std::string(f));
    for (const auto& p : points) cpu.add_breakpoint(p.first);
    std::vector<Hit> hits;
    const Time end = now() + budget;
    // The entry whose breakpoint is lifted, and the next instruction's; 0 when none.
    std::uint32_t lifted_entry = 0, lifted_next = 0;
    auto rearm = [&] {
      if (lifted_entry == 0) return;
      cpu.remove_breakpoint(lifted_next);
      cpu.add_breakpoint(lifted_entry);
      lifted_entry = lifted_next = 0;
    };
    bool held = false;
    for (;;) {
      const vsim::RunResult r = board().run(end, until);
      if (r.reason != vsim::StopReason::Breakpoint) {
        held = r.reason == vsim::StopReason::Predicate || (until && until());
        break;
      }
      const std::uint32_t pc = r.pc & ~1u;
      if (pc == lifted_next) rearm();
      for (const auto& p : points) {
        if (p.first != pc) continue;
        hits.push_back({p.second, h().reg(vsim::Reg::R0), h().reg(vsim::Reg::R1), h().reg(vsim::Reg::R2),
                        h().reg(vsim::Reg::R3), h().reg(vsim::Reg::LR), r.time});
        rearm();  // re-entered (from a handler) before the next instruction was reached
        lifted_entry = pc;
        lifted_next = pc + thumb_instruction_size(pc);
        cpu.remove_breakpoint(lifted_entry);
        cpu.add_breakpoint(lifted_next);
      }
    }
    if (lifted_entry != 0) cpu.remove_breakpoint(lifted_next);
    for (const auto& p : points) cpu.remove_breakpoint(p.first);
    if (met) *met = held;
    return hits;
  }

  // 2 or 4: the first halfword of a 32-bit Thumb instruction starts with 0b11101, 0b11110 or
  // 0b11111.
  std::uint32_t thumb_instruction_size(std::uint32_t address) {
    const std::uint16_t hw = h().read_u16(address);
    return (hw >> 11) >= 0x1D ? 4 : 2;
  }

  // --- observation ---------------------------------------------------------------

  template <class T>
  T sym(std::string_view name) { return h().read_symbol<T>(name); }
  std::uint32_t addr(std::string_view name) { return h().address_of(name); }
  std::uint32_t reg32(std::uint32_t address) { return h().read_u32(address); }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const vsim::TerminalLine& l : board().terminal().lines()) out.push_back(l.text);
    return out;
  }
  std::vector<BusTransaction> transactions() { return split_transactions(board().i2c_bus().events()); }

  std::string trace_tail(std::size_t count = 40) {
    std::ostringstream all;
    vsim::write_trace(all, board(), h().image());
    std::vector<std::string> kept;
    std::istringstream in(all.str());
    for (std::string line; std::getline(in, line);) {
      kept.push_back(line);
      if (kept.size() > count) kept.erase(kept.begin());
    }
    std::string s;
    for (const std::string& l : kept) s += l + "\n";
    return s;
  }

  // --- violations ----------------------------------------------------------------

  ::testing::AssertionResult no_violations() {
    const auto& all = board().violations().all();
    if (all.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << all.size() << " violation(s):";
    for (const vsim::Violation& v : all) failure << "\n  " << vsim::format(v);
    return failure;
  }
  // The test provokes violations on purpose; the end-of-test check is skipped.
  void expect_violations() { violations_expected_ = true; }

  void TearDown() override {
    if (harness_ && !violations_expected_) {
      EXPECT_TRUE(no_violations());
    }
  }

 private:
  std::unique_ptr<vsim::Harness> harness_;
  bool violations_expected_ = false;
};

}  // namespace board_test
