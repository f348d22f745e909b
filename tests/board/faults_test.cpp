// Where the firmware stops for good and where it carries on: a PLL that never locks, processor
// faults of every kind, the non-maskable interrupt, the returning handlers, and the length of
// HAL_Delay on the millisecond tick, also across its wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board_calls.hpp"
#include "firmware_board.hpp"

namespace board_test {
namespace {

constexpr std::uint32_t kIcsr = 0xE000ED04, kCfsr = 0xE000ED28, kCpacr = 0xE000ED88;
constexpr std::uint32_t kIcsrNmiPendSet = 1u << 31, kIcsrPendSvSet = 1u << 28;
constexpr unsigned kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvCall = 11,
                   kPendSv = 14;
constexpr std::uint32_t kHalTimeout = 3;
// An address nothing answers on this chip (between SRAM and the peripherals).
constexpr std::uint32_t kHole = 0x30000000;

// At 42 MHz / BRR 0x016C a character (start, 8 data, stop) takes 3640 PCLK1 cycles.
constexpr Time kCharTime = vsim::cycles_to_time(10 * 364, 42'000'000);

// Thumb encodings.
constexpr std::uint16_t kBranchToSelf = 0xE7FE;
constexpr std::uint16_t kBxLr = 0x4770, kBxR0 = 0x4700, kUdf = 0xDE00, kSvc0 = 0xDF00;
constexpr std::uint16_t kVmovS0R0[] = {0xEE00, 0x0A10};

// Configurable fault status register: MemManage [7:0], BusFault [15:8], UsageFault [31:16].
constexpr std::uint32_t kIaccViol = 1u << 0, kIbusErr = 1u << 8, kPreciseErr = 1u << 9;
constexpr std::uint32_t kUndefInstr = 1u << 16, kInvState = 1u << 17, kNoCp = 1u << 19;

// What a stopped firmware no longer does, measured over a stretch of virtual time.
struct Activity {
  std::uint32_t tick;
  std::size_t led_edges, bytes_sent;
};

class Faults : public FirmwareBoard {
 protected:
  Activity activity() {
    return {sym<std::uint32_t>("uwTick"), board().led().edges().size(), board().usart2().transmitted().size()};
  }
  void expect_halted_in(std::string_view handler, unsigned exception) {
    const Activity at_entry = activity();
    // Characters already handed to the USART (data and shift register) still leave.
    ASSERT_TRUE(run_for(2 * kCharTime));
    const std::size_t bytes_settled = board().usart2().transmitted().size();
    ASSERT_TRUE(run_for(ms(50)));
    const Activity after = activity();
    EXPECT_TRUE(pc_in(h(), handler)) << "pc " << h().image().describe(h().reg(vsim::Reg::PC));
    EXPECT_EQ(board().cpu().active_exception(), exception);
    EXPECT_EQ(after.tick, at_entry.tick) << "the tick still runs";
    EXPECT_EQ(after.led_edges, at_entry.led_edges) << "the LED still changes";
    EXPECT_LE(bytes_settled - at_entry.bytes_sent, 2u);
    EXPECT_EQ(after.bytes_sent, bytes_settled) << "the serial port still sends";
  }
  void expect_no_configurable_fault_handler_entered() {
    for (const unsigned n : exception_numbers(board())) {
      EXPECT_NE(n, kMemManage);
      EXPECT_NE(n, kBusFault);
      EXPECT_NE(n, kUsageFault);
    }
  }
};

TEST_F(Faults, PllThatNeverLocksEndsInTheFatalStopTwoToThreeMsLaterAndNothingRunsAfter) {
  boot(with_faults({}, {"pll-no-lock"}));
  ASSERT_TRUE(run_to("HAL_RCC_OscConfig", ms(20)));
  // The PLL starts a few instructions after the entry; its lock wait begins with it.
  const Time pll_start = now();
  // The oscillator set-up reports the time-out, and the core then spins on a branch to
  // itself with interrupts masked: in Error_Handler, or in its copy at the call site where
  // the compiler inlined it (the image then has no Error_Handler of its own).
  const std::uint32_t return_address = h().reg(vsim::Reg::LR) & ~1u;
  ASSERT_TRUE(run_until({"return from HAL_RCC_OscConfig", {}, return_address}, ms(50)));
  const Time waited = now() - pll_start;
  EXPECT_EQ(h().reg(vsim::Reg::R0), kHalTimeout);
  EXPECT_GT(waited, ms(2)) << vsim::format_time(waited);
  EXPECT_LE(waited, ms(3) + us(50)) << vsim::format_time(waited);

  const std::uint32_t tick = sym<std::uint32_t>("uwTick");
  ASSERT_TRUE(run_for(ms(100)));
  const std::uint32_t pc = h().reg(vsim::Reg::PC) & ~1u;
  EXPECT_EQ(h().read_u16(pc), kBranchToSelf) << "pc " << h().image().describe(pc);
  if (h().image().find("Error_Handler")) {
    EXPECT_TRUE(pc_in(h(), "Error_Handler")) << "pc " << h().image().describe(pc);
  } else {
    EXPECT_LT(pc - return_address, 8u) << "the stop is not the one after the oscillator set-up";
  }
  EXPECT_EQ(h().reg(vsim::Reg::PRIMASK) & 1u, 1u);
  EXPECT_EQ(sym<std::uint32_t>("uwTick"), tick) << "the tick still runs";
  EXPECT_TRUE(board().usart2().transmitted().empty());
  EXPECT_TRUE(board().terminal().bytes().empty());
}

TEST_F(Faults, CorruptedReturnAddressDuringSamplingHaltsInHardFault) {
  ASSERT_TRUE(run_to_lines(3, ms(200)));
  // The third line has arrived and its print is still waiting for the last frame to end:
  // the return address into main lies in the print's frame on the stack. Pointing it where
  // nothing answers makes the return fetch fault.
  const vsim::ElfSymbol& main_fn = h().symbol("main");
  std::uint32_t slot = 0;
  for (std::uint32_t a = h().reg(vsim::Reg::SP); a < addr("_estack") && !slot; a += 4) {
    const std::uint32_t v = h().read_u32(a);
    if ((v & 1u) && (v & ~1u) > main_fn.address() && (v & ~1u) < main_fn.address() + main_fn.size) slot = a;
  }
  ASSERT_NE(slot, 0u) << "no return address into main on the stack";
  h().write_u32(slot, kHole | 1u);
  const std::size_t led_edges = board().led().edges().size();

  ASSERT_TRUE(run_to("HardFault_Handler", ms(5)));
  expect_halted_in("HardFault_Handler", kHardFault);
  EXPECT_EQ(board().led().edges().size(), led_edges);
  EXPECT_EQ(lines().size(), 3u);
  expect_no_configurable_fault_handler_entered();
}

struct FaultCase {
  const char* what;
  // Prepares the condition; returns where the firmware is sent and its r0 and r1 there.
  std::function<std::array<std::uint32_t, 3>(vsim::Harness&)> set_up;
  std::uint32_t cfsr_bit;  // the fault status that shows which condition the core met
};

TEST_F(Faults, EveryConfigurableFaultConditionEntersHardFaultNeverItsOwnHandler) {
  const FaultCase cases[] = {
      {"data write where nothing answers (bus fault)",
       // _fstat stores st_mode into the record it is given.
       [](vsim::Harness& h) { return std::array{h.address_of("_fstat"), 1u, kHole}; }, kPreciseErr},
      {"instruction fetch where nothing answers (bus fault)",
       [](vsim::Harness&) { return std::array{kHole, 0u, 0u}; }, kIbusErr},
      {"undefined instruction (usage fault)",
       [](vsim::Harness& h) { return std::array{put_code(h, scratch(h, 0x1000), {kUdf, kBxLr}), 0u, 0u}; },
       kUndefInstr},
      {"floating-point instruction with the FPU closed (usage fault)",
       [](vsim::Harness& h) {
         h.write_u32(kCpacr, 0);
         return std::array{put_code(h, scratch(h, 0x1000), {kVmovS0R0[0], kVmovS0R0[1], kBxLr}), 0u, 0u};
       },
       kNoCp},
      {"branch to ARM state (usage fault)",
       [](vsim::Harness& h) {
         const std::uint32_t target = put_code(h, scratch(h, 0x1010), {kBxLr});
         return std::array{put_code(h, scratch(h, 0x1000), {kBxR0}), target, 0u};  // bit 0 clear
       },
       kInvState},
      {"instruction fetch from the execute-never peripheral region (memory management fault)",
       [](vsim::Harness&) { return std::array{0x40023800u, 0u, 0u}; }, kIaccViol},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    boot();
    ASSERT_TRUE(run_to_bringup_done());
    // The firmware itself is sent there, as a corrupted function pointer would send it.
    const auto [target, r0, r1] = c.set_up(h());
    h().set_reg(vsim::Reg::R0, r0);
    h().set_reg(vsim::Reg::R1, r1);
    h().set_reg(vsim::Reg::PC, target | 1u);
    if (!run_to("HardFault_Handler", ms(1))) {
      ADD_FAILURE() << "no fault taken";
      continue;
    }
    expect_halted_in("HardFault_Handler", kHardFault);
    EXPECT_NE(h().read_u32(kCfsr) & c.cfsr_bit, 0u) << "CFSR 0x" << std::hex << h().read_u32(kCfsr);
    expect_no_configurable_fault_handler_entered();
    EXPECT_TRUE(no_violations());
  }
}

TEST_F(Faults, NmiHaltsInNmiHandler) {
  ASSERT_TRUE(run_to_lines(2, ms(200)));
  h().write_u32(kIcsr, kIcsrNmiPendSet);
  ASSERT_TRUE(run_to("NMI_Handler", ms(1)));
  expect_halted_in("NMI_Handler", kNmi);
}

TEST_F(Faults, SupervisorCallAndPendSvReturnToTheInterruptedCodeWithNoOtherEffect) {
  ASSERT_TRUE(run_to_lines(2, ms(200)));
  // No svc in the image: a two-instruction routine in RAM makes one.
  const std::uint32_t routine = put_code(h(), scratch(h(), 0x1000), {kSvc0, kBxLr});
  const vsim::CallResult svc = board().cpu().call(routine, {0x1234}, ms(1));
  ASSERT_TRUE(svc.ok) << vsim::describe_stop(svc.stop, h().image());
  EXPECT_EQ(svc.r0, 0x1234u) << "the exception return restored r0";

  h().write_u32(kIcsr, kIcsrPendSvSet);
  const std::size_t lines_before = lines().size();
  ASSERT_TRUE(run_to_lines(3, ms(100)));
  const std::vector<unsigned> entries = exception_numbers(board());
  EXPECT_EQ(std::count(entries.begin(), entries.end(), kSvCall), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), kPendSv), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), kHardFault), 0);
  EXPECT_EQ(h().read_u32(kIcsr) & kIcsrPendSvSet, 0u);
  EXPECT_EQ(board().cpu().active_exception(), 0u) << "left in handler mode";
  // The stream goes on line for line.
  const std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), lines_before + 3);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_TRUE(all[i].starts_with(" ") && all[i].ends_with(" , \r\n")) << "not a sample line: " << all[i];
  }
}

TEST_F(Faults, HalDelayOf1000LastsMoreThan1000AndAtMost1001msAlsoAcrossTheTickWrap) {
  ASSERT_TRUE(run_to_bringup_done());
  for (const std::uint32_t start : {0x00001000u, 0xFFFFFFFFu - 500, 0xFFFFFFFFu - 1000, 0xFFFFFFFFu}) {
    SCOPED_TRACE("uwTick from " + std::to_string(start));
    // HAL_Delay(0) returns on a tick: the next delay starts at the worst phase, a whole
    // tick period before its first tick.
    h().call("HAL_Delay", {0}, ms(5));
    h().write_symbol<std::uint32_t>("uwTick", start);
    const TimedCall c = timed_call(h(), "HAL_Delay", {1000}, ms(1100));
    EXPECT_GT(c.elapsed, ms(1000)) << vsim::format_time(c.elapsed);
    EXPECT_LE(c.elapsed, ms(1001) + us(1)) << vsim::format_time(c.elapsed);
    EXPECT_EQ(sym<std::uint32_t>("uwTick") - start, 1001u) << "returned on another tick";
  }
}

}  // namespace
}  // namespace board_test
