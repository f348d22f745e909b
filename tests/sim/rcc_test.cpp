// RCC, flash interface, PWR and the flash/voltage timing check, driven through their
// registers the way firmware would, without a CPU.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "board/instances.hpp"
#include "core/irq.hpp"
#include "core/scheduler.hpp"
#include "core/violations.hpp"
#include "periph/flash_interface.hpp"
#include "periph/flash_timing.hpp"
#include "periph/pwr.hpp"
#include "periph/rcc.hpp"

#include "model_stubs.hpp"

namespace vsim {
namespace {

using stubs::RecordingIrq;

// The gate of every block the board clocks.
std::vector<RccGate> board_gates() {
  // Each gate is dereferenced unchecked, so a row may join this list only if it has a gate. The
  // tests use the list twice: with the enable registers at reset no gate may be on, and after the
  // enable sequence all of them must be.
  const ChipInstances& chip = chip_instances();
  std::vector<RccGate> gates;
  for (const Instance* row : {&chip.gpioa, &chip.gpiob, &chip.gpioc, &chip.gpioh, &chip.i2c1, &chip.usart2,
                              &chip.pwr, &chip.syscfg})
    gates.push_back(*row->gate);
  return gates;
}

// PLLCFGR fields
constexpr std::uint32_t pllcfgr(std::uint32_t m, std::uint32_t n, std::uint32_t p, std::uint32_t q) {
  // P is stored as P/2 - 1, so 2, 4, 6 and 8 become 0, 1, 2 and 3, and an odd P rounds down. No
  // argument is range-checked or masked: an M above 63 would spill into N.
  return m | (n << 6) | (((p / 2) - 1) << 16) | (q << 24);
}
// 16 MHz / 16 gives a 1 MHz PLL input, times 336 a 336 MHz VCO, and divided by 4 an 84 MHz SYSCLK.
// The word is 0x0701'5410.
constexpr std::uint32_t kFirmwarePll = pllcfgr(16, 336, 4, 7);
// CFGR fields
constexpr std::uint32_t SW_PLL = 2, HPRE_DIV2 = 0x8u << 4, HPRE_DIV512 = 0xFu << 4;
// The field holds a code, not the divisor: with the top bit clear the clock is undivided, then 4
// is /2, 5 is /4 and 6 is /8. HPRE above works alike with four bits, where 8 is /2 and 0xF is
// /512.
constexpr std::uint32_t PPRE1_DIV2 = 4u << 10, PPRE1_DIV4 = 5u << 10, PPRE2_DIV8 = 6u << 13;
// Software sets PLLON and HSION as requests; PLLRDY is the model's answer and follows after the
// lock time.
constexpr std::uint32_t PLLON = 1u << 24, PLLRDY = 1u << 25, HSION = 1u << 0;

// The clock and power blocks as the board wires them.
struct ClockParts {
  // Members are constructed in declaration order and each takes references to earlier ones, so the
  // scheduler, log and interrupt sink come first, and rcc must precede pwr.
  Scheduler sched;
  ViolationLog violations;
  RecordingIrq irq;
  Rcc rcc{chip_instances().rcc, sched, violations, irq};
  Pwr pwr{chip_instances().pwr, sched, violations, rcc};
  FlashInterface flash{chip_instances().flash, sched, violations};
  // Takes the three models above, so it has to stay last. It takes part in each test on this
  // fixture, which is why tests that run at 84 MHz and expect an empty log raise the flash latency
  // first.
  FlashTimingCheck timing{rcc, flash, pwr};

  // advance_to takes an absolute time. An event due exactly at the end of the interval has
  // happened on return, which the tests that stop one tick short rely on.
  void run_for(Time d) { sched.advance_to(sched.now() + d); }
  // PLLCFGR goes first because it is frozen once PLLON is set. CR is read and rewritten so that
  // HSION stays as it was. No time passes here, so the PLL is still unlocked on return.
  void start_pll(std::uint32_t cfg) {
    rcc.write(rcc::PLLCFGR, cfg, 4);
    rcc.write(rcc::CR, rcc.read(rcc::CR, 4) | PLLON, 4);
  }
  // Leaves PLLRDY set unless the never-locks fault is active. SYSCLK does not move unless CFGR
  // already asks for the PLL.
  void lock_pll(std::uint32_t cfg) {
    start_pll(cfg);
    run_for(Rcc::kPllLockTime);
  }
  // Writes the whole of CFGR, so prescalers must be passed together with the source. SW_PLL alone
  // also sets PPRE1 back to undivided.
  void select_sysclk(std::uint32_t cfgr) { rcc.write(rcc::CFGR, cfgr, 4); }
  // Gives one formatted line per record and an empty string for an empty log; used as the message
  // when an expectation fails.
  std::string all_violations() const {
    std::string s;
    for (const auto& v : violations.all()) s += format(v) + "\n";
    return s;
  }
  // The source must match exactly, the text only in part. One matching record is enough and others
  // are ignored, so a test that must rule out extra violations checks the size of the log instead.
  bool has_violation(const std::string& source, const std::string& part) const {
    for (const auto& v : violations.all())
      if (v.source == source && v.what.find(part) != std::string::npos) return true;
    return false;
  }
};

// ClockParts is kept apart from the gtest base so that table-driven tests can also build a fresh,
// independent set of blocks for each case.
struct RccPwrFlash : ::testing::Test, ClockParts {};

TEST_F(RccPwrFlash, AccessesOutsideABlocksRulesAreViolationsUnderItsNameAndChangeNothing) {
  struct Case {
    MmioDevice* dev;
    std::uint32_t offset;
    std::uint32_t value;
    unsigned size;
    const char* what;
  };
  const Case cases[] = {
      {&pwr, pwr::CR + 1, 0xFF, 1, "byte write at offset 0x01 ignored: PWR takes half-words and words"},
      {&rcc, 0x18, 0xFFFF'FFFF, 4, "write to reserved offset 0x18 ignored"},
      {&flash, 0x18, 0xFFFF'FFFF, 2, "write to reserved offset 0x18 ignored"},
  };
  for (const Case& c : cases) {
    // Clearing comes before the read below, so the count of one also shows that reading the word,
    // even at a reserved offset, adds no record.
    violations.clear();
    // Masking the low two bits gives the word that holds the offset: 0x01 is compared through the
    // word at 0x00.
    const std::uint32_t before = c.dev->read(c.offset & ~3u, 4);
    c.dev->write(c.offset, c.value, c.size);
    ASSERT_EQ(violations.all().size(), 1u) << c.what;
    EXPECT_EQ(violations.all()[0].source, c.dev->name());
    EXPECT_EQ(violations.all()[0].what, c.what);
    EXPECT_EQ(c.dev->read(c.offset & ~3u, 4), before) << c.what;
  }
  // A narrow read the block does not take is reported and still answers its lanes.
  violations.clear();
  // The byte at offset 1 is bits 15:8 of the word, so a reset value of 0x8000 reads as 0x80.
  EXPECT_EQ(pwr.read(pwr::CR + 1, 1), (pwr::CR_RESET >> 8) & 0xFFu);
  ASSERT_EQ(violations.all().size(), 1u);
  EXPECT_EQ(violations.all()[0].what, "byte read at offset 0x01: PWR takes half-words and words");
}

TEST_F(RccPwrFlash, RegistersComeOutOfResetAsOnSilicon) {
  struct Case {
    MmioDevice* dev;
    std::uint32_t offset;
    std::uint32_t value;
  };
  // Some words decoded: CR 0x83 is HSION, HSIRDY and a trim of 16, with the calibration in bits
  // 15:8. PLLCFGR 0x2400'3010 is M 16, N 192, P 2, Q 4 plus reserved bit 29, which reads 1. CSR
  // 0x0E00'0000 holds the power-on, pin and brown-out reset flags.
  const Case cases[] = {
      {&rcc, rcc::CR, 0x0000'0083u | (Rcc::kHsiCal << 8)},
      {&rcc, rcc::PLLCFGR, 0x2400'3010},
      {&rcc, rcc::CFGR, 0},
      {&rcc, rcc::CIR, 0},
      {&rcc, rcc::AHB1RSTR, 0},
      {&rcc, rcc::APB1RSTR, 0},
      {&rcc, rcc::APB2RSTR, 0},
      {&rcc, rcc::AHB1ENR, 0},
      {&rcc, rcc::AHB2ENR, 0},
      {&rcc, rcc::APB1ENR, 0},
      {&rcc, rcc::APB2ENR, 0},
      {&rcc, rcc::AHB1LPENR, 0x0061'900F},
      {&rcc, rcc::AHB2LPENR, 0x0000'0080},
      {&rcc, rcc::APB1LPENR, 0x10E2'C80F},
      {&rcc, rcc::APB2LPENR, 0x0007'7930},
      {&rcc, rcc::BDCR, 0},
      {&rcc, rcc::CSR, 0x0E00'0000},
      {&rcc, rcc::SSCGR, 0},
      {&rcc, rcc::PLLI2SCFGR, 0x2000'3000},
      {&rcc, rcc::DCKCFGR, 0},
      {&pwr, pwr::CR, 0x0000'8000},
      {&pwr, pwr::CSR, 0},
      {&flash, flash::ACR, 0},
      {&flash, flash::SR, 0},
      {&flash, flash::CR, 0x8000'0000},
      {&flash, flash::OPTCR, 0x0FFF'AAED},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.dev->read(c.offset, 4), c.value) << c.dev->name() << " offset 0x" << std::hex << c.offset;

  // With CFGR at 0 the HSI feeds SYSCLK and no prescaler divides, so the bus clocks equal its 16
  // MHz.
  EXPECT_EQ(rcc.sysclk_source(), SysclkSource::HSI);
  EXPECT_EQ(rcc.hclk_hz(), 16'000'000u);
  EXPECT_EQ(rcc.pclk1_hz(), 16'000'000u);
  EXPECT_EQ(rcc.pclk2_hz(), 16'000'000u);
  for (RccGate g : board_gates()) EXPECT_FALSE(rcc.clock_enabled(g));
  // The VOS field already holds 2 after reset (0x8000 >> 14), so the field and the scale in effect
  // differ until the PLL runs.
  EXPECT_EQ(pwr.effective_scale(), 3u) << "PLL off: the regulator runs in scale 3";
}

TEST_F(RccPwrFlash, PllReportsLockAfterTheLockTimeAndDropsItAfterStop) {
  start_pll(kFirmwarePll);
  const Time started = sched.now();
  // One tick short of the lock time and then exactly on it, so a lock that comes early or late by
  // a single tick fails.
  sched.advance_to(started + Rcc::kPllLockTime - 1);
  EXPECT_FALSE(rcc.read(rcc::CR, 4) & PLLRDY);
  EXPECT_FALSE(pwr.read(pwr::CSR, 4) & (1u << 14)) << "VOSRDY before the PLL runs";
  sched.advance_to(started + Rcc::kPllLockTime);
  EXPECT_TRUE(rcc.read(rcc::CR, 4) & PLLRDY);
  EXPECT_TRUE(pwr.read(pwr::CSR, 4) & (1u << 14));
  // With the PLL ready, the VOS value left by reset takes effect and the scale goes from 3 to 2.
  EXPECT_EQ(pwr.effective_scale(), 2u);

  rcc.write(rcc::CR, rcc.read(rcc::CR, 4) & ~PLLON, 4);
  const Time stopped = sched.now();
  // No simulated time has passed since PLLON was cleared, so the ready flag must still be up.
  EXPECT_TRUE(rcc.read(rcc::CR, 4) & PLLRDY) << "PLLRDY drops only after the PLL has stopped";
  sched.advance_to(stopped + Rcc::kPllStopTime);
  EXPECT_FALSE(rcc.read(rcc::CR, 4) & PLLRDY);
  EXPECT_TRUE(violations.empty()) << all_violations();
}

TEST_F(RccPwrFlash, ReadyInterruptFlagsNeedTheirEnable) {
  constexpr std::uint32_t PLLRDYF = 1u << 4, PLLRDYIE = 1u << 12, PLLRDYC = 1u << 20;
  // This first lock happens with the interrupt disabled, and must leave neither a flag nor a
  // raised line.
  lock_pll(kFirmwarePll);
  EXPECT_EQ(rcc.read(rcc::CIR, 4), 0u) << "no flag without PLLRDYIE";
  EXPECT_TRUE(irq.raised.empty());

  // The flag comes from the PLL becoming ready, so the PLL has to stop fully and lock again after
  // the enable is set.
  rcc.write(rcc::CR, rcc.read(rcc::CR, 4) & ~PLLON, 4);
  run_for(Rcc::kPllStopTime);
  rcc.write(rcc::CIR, PLLRDYIE, 4);
  rcc.write(rcc::CR, rcc.read(rcc::CR, 4) | PLLON, 4);
  run_for(Rcc::kPllLockTime);
  EXPECT_EQ(rcc.read(rcc::CIR, 4), PLLRDYIE | PLLRDYF);
  // Comparing the whole vector also proves that the line was raised just once over both locks.
  EXPECT_EQ(irq.raised, std::vector<unsigned>{chip_instances().rcc.irq(0)});
  // Bit 20 lies in byte lane 2, where it is 0x10. Writing that byte alone leaves PLLRDYIE, bit 12
  // in lane 1, untouched; a word holding just the clear bit would write 0 to the enable.
  rcc.write(rcc::CIR + 2, PLLRDYC >> 16, 1);
  EXPECT_EQ(rcc.read(rcc::CIR, 4), PLLRDYIE) << "cleared by its clear bit, enable kept";
}

TEST_F(RccPwrFlash, BackupDomainOpensWithDbpAndLseStarts) {
  constexpr std::uint32_t LSEON = 1, LSERDY = 2, DBP = 1u << 8;
  // Lets the RCC ask the PWR model whether DBP is set. DBP is clear after reset, so the BDCR write
  // that follows must be refused and reported.
  rcc.connect_backup_domain(pwr);
  rcc.write(rcc::BDCR, LSEON, 4);
  EXPECT_EQ(rcc.read(rcc::BDCR, 4), 0u);
  EXPECT_TRUE(has_violation("RCC", "write-protected"));

  pwr.write(pwr::CR, pwr.read(pwr::CR, 4) | DBP, 4);
  rcc.write(rcc::BDCR, LSEON, 4);
  // Stops one tick before the oscillator is ready: LSEON shows at once, LSERDY joins it on the
  // last tick.
  run_for(Rcc::kLseStartTime - 1);
  EXPECT_EQ(rcc.read(rcc::BDCR, 4), LSEON);
  run_for(1);
  EXPECT_EQ(rcc.read(rcc::BDCR, 4), LSEON | LSERDY);
}

TEST_F(RccPwrFlash, SwitchToPllWaitsUntilItLocks) {
  std::vector<std::uint32_t> hclk_seen;
  rcc.on_hclk_change([&](std::uint32_t hz) { hclk_seen.push_back(hz); });
  // Two wait states are set before the clock rises, otherwise the timing check would record 84 MHz
  // on zero wait states and the empty-log check at the end would fail.
  flash.write(flash::ACR, 2, 4);

  start_pll(kFirmwarePll);
  // The switch is requested while the PLL is still locking. PPRE1 is set in the same write so that
  // PCLK1 comes out at 42 MHz, its limit, when the switch happens.
  select_sysclk(SW_PLL | PPRE1_DIV2);
  EXPECT_EQ(rcc.read(rcc::CFGR, 4) & 0xCu, 0u) << "SWS stays on HSI while the PLL is not ready";
  EXPECT_EQ(rcc.sysclk_hz(), 16'000'000u);

  run_for(Rcc::kPllLockTime);
  // SWS is bits 3:2, so 0x8 is the value 2, the PLL, reported back as the source in use.
  EXPECT_EQ(rcc.read(rcc::CFGR, 4) & 0xCu, 0x8u) << "the pending switch happens at lock";
  EXPECT_EQ(rcc.sysclk_source(), SysclkSource::PLL);
  ASSERT_FALSE(hclk_seen.empty());
  EXPECT_EQ(hclk_seen.back(), 84'000'000u);
  EXPECT_TRUE(violations.empty()) << all_violations();
}

TEST_F(RccPwrFlash, PllThatNeverLocksLeavesTheSystemOnHsi) {
  rcc.set_pll_never_locks(true);
  start_pll(kFirmwarePll);
  select_sysclk(SW_PLL);
  run_for(ms(10));
  EXPECT_FALSE(rcc.read(rcc::CR, 4) & PLLRDY);
  EXPECT_EQ(rcc.sysclk_source(), SysclkSource::HSI);
  EXPECT_EQ(rcc.hclk_hz(), 16'000'000u);

  // PLLON has stayed set since start_pll, so no register is written again: one lock time after the
  // fault is lifted is enough.
  rcc.set_pll_never_locks(false);
  run_for(Rcc::kPllLockTime);
  EXPECT_TRUE(rcc.read(rcc::CR, 4) & PLLRDY) << "lifting the fault lets the running PLL lock";
}

TEST_F(RccPwrFlash, DerivedClocksFollowPllAndPrescalers) {
  struct Case {
    const char* name;
    std::uint32_t pll;  // 0: stay on HSI
    std::uint32_t cfgr;
    std::uint32_t sysclk, hclk, pclk1, pclk2;
  };
  // APB clocks divide HCLK, not SYSCLK. In the 2 MHz input case 16 / 8 x 192 is a 384 MHz VCO, / 6
  // is 64 MHz, and HPRE halves it to 32 MHz. In the divided HSI case 16 MHz becomes 8 MHz HCLK,
  // then 8 / 4 = 2 MHz and 8 / 8 = 1 MHz.
  const Case cases[] = {
      {"firmware", kFirmwarePll, SW_PLL | PPRE1_DIV2, 84'000'000, 84'000'000, 42'000'000, 84'000'000},
      {"pll 60 MHz", pllcfgr(16, 240, 4, 5), SW_PLL | PPRE1_DIV2, 60'000'000, 60'000'000, 30'000'000,
       60'000'000},
      {"pll, input 2 MHz", pllcfgr(8, 192, 6, 4), SW_PLL | HPRE_DIV2, 64'000'000, 32'000'000,
       32'000'000, 32'000'000},
      {"hsi divided", 0, HPRE_DIV2 | PPRE1_DIV4 | PPRE2_DIV8, 16'000'000, 8'000'000, 2'000'000,
       1'000'000},
      {"hsi /512", 0, HPRE_DIV512, 16'000'000, 31'250, 31'250, 31'250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare RCC with its own clock and log is built for each case. No flash timing check is
    // attached, so no latency has to be set and the log holds the RCC's own limits alone.
    Scheduler s;
    ViolationLog log;
    RecordingIrq sink;
    Rcc r{chip_instances().rcc, s, log, sink};
    std::uint32_t notified = 0;
    r.on_hclk_change([&](std::uint32_t hz) { notified = hz; });
    if (c.pll) {
      r.write(rcc::PLLCFGR, c.pll, 4);
      r.write(rcc::CR, r.read(rcc::CR, 4) | PLLON, 4);
      // The local scheduler is still at time 0, so the absolute time equals the delay since PLLON.
      s.advance_to(Rcc::kPllLockTime);
    }
    r.write(rcc::CFGR, c.cfgr, 4);
    EXPECT_EQ(r.sysclk_hz(), c.sysclk);
    EXPECT_EQ(r.hclk_hz(), c.hclk);
    EXPECT_EQ(r.pclk1_hz(), c.pclk1);
    EXPECT_EQ(r.pclk2_hz(), c.pclk2);
    // HCLK leaves 16 MHz in each row, so a change must be reported; a listener that was not called
    // would leave 0 here.
    EXPECT_EQ(notified, c.hclk);
    EXPECT_TRUE(log.empty()) << (log.empty() ? "" : format(log.all().front()));
  }
}

TEST_F(RccPwrFlash, OutOfRangeSettingsAreViolations) {
  struct Case {
    const char* name;
    std::function<void(ClockParts&)> act;
    const char* expect;
  };
  // The first rows break one PLL limit each: 16 / 4 = 4 MHz at the input, a VCO of 1 x 100 = 100
  // MHz, a VCO of 2 x 250 = 500 MHz, and a Q of 1. The text to find names the limit that was
  // broken.
  const Case cases[] = {
      {"PLL input above 2 MHz", [](ClockParts& f) { f.start_pll(pllcfgr(4, 100, 2, 4)); }, "input"},
      {"VCO below 192 MHz", [](ClockParts& f) { f.start_pll(pllcfgr(16, 100, 2, 4)); }, "VCO"},
      {"VCO above 432 MHz", [](ClockParts& f) { f.start_pll(pllcfgr(8, 250, 8, 4)); }, "VCO"},
      {"PLLQ below 2", [](ClockParts& f) { f.start_pll(pllcfgr(16, 336, 4, 1)); }, "PLLQ"},
      {"SYSCLK above 84 MHz",
       [](ClockParts& f) {
         // P of 2 gives 336 / 2 = 168 MHz. PPRE1 at /4 brings PCLK1 to 42 MHz, so PCLK1 stays
         // within its own limit.
         f.lock_pll(pllcfgr(16, 336, 2, 7));
         f.select_sysclk(SW_PLL | PPRE1_DIV4);
       },
       "SYSCLK"},
      {"PCLK1 above 42 MHz",
       [](ClockParts& f) {
         // SYSCLK is a legal 84 MHz, but with PPRE1 undivided PCLK1 runs at 84 MHz too, twice its
         // maximum.
         f.lock_pll(kFirmwarePll);
         f.select_sysclk(SW_PLL);
       },
       "PCLK1"},
      {"SW = 11", [](ClockParts& f) { f.select_sysclk(3); }, "SW = 11"},
      {"BDCR with DBP clear", [](ClockParts& f) { f.rcc.write(rcc::BDCR, 1, 4); }, "BDCR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New blocks for each case, so a record left by an earlier row cannot satisfy a later one.
    ClockParts f;
    c.act(f);
    // The rows that reach 84 MHz or more leave the flash at zero wait states, so FLASH records may
    // be in the log as well; matching on the RCC source keeps them out of the verdict.
    EXPECT_TRUE(f.has_violation("RCC", c.expect)) << f.all_violations();
  }
}

TEST_F(RccPwrFlash, PllConfigurationIsFrozenWhileThePllRuns) {
  lock_pll(kFirmwarePll);
  rcc.write(rcc::PLLCFGR, pllcfgr(8, 192, 2, 4), 4);
  // kFirmwarePll does not contain reserved bit 29, which reads 1, so it is added to the expected
  // value: 0x2701'5410.
  EXPECT_EQ(rcc.read(rcc::PLLCFGR, 4), kFirmwarePll | (1u << 29)) << "write ignored";
  EXPECT_TRUE(has_violation("RCC", "PLLCFGR written while the main PLL is on"));
}

TEST_F(RccPwrFlash, ClocksFeedingSysclkCannotBeStopped) {
  // A zero word asks for all oscillators to stop at once; the one that feeds SYSCLK must ignore
  // it.
  rcc.write(rcc::CR, 0, 4);
  EXPECT_TRUE(rcc.read(rcc::CR, 4) & HSION) << "HSI is the system clock";

  flash.write(flash::ACR, 2, 4);
  lock_pll(kFirmwarePll);
  select_sysclk(SW_PLL | PPRE1_DIV2);
  rcc.write(rcc::CR, 0, 4);
  // PLLRDY falls some time after a stop, so checking right after the write would miss a PLL that
  // was on its way down.
  run_for(ms(1));
  const std::uint32_t cr = rcc.read(rcc::CR, 4);
  EXPECT_TRUE(cr & PLLON);
  EXPECT_TRUE(cr & PLLRDY);
  EXPECT_TRUE(cr & HSION) << "HSI feeds the PLL that is the system clock";
  EXPECT_EQ(rcc.hclk_hz(), 84'000'000u);
  // Refusing to stop a clock in use is normal hardware behaviour and leaves no violation.
  EXPECT_TRUE(violations.empty()) << all_violations();
}

TEST_F(RccPwrFlash, EnableTimelineRecordsFirstSettingsInOrder) {
  constexpr std::uint32_t SYSCFGEN = 1u << 14, PWREN = 1u << 28, I2C1EN = 1u << 21,
                          USART2EN = 1u << 17;
  constexpr std::uint32_t GPIOAEN = 1, GPIOBEN = 2, GPIOCEN = 4, GPIOHEN = 0x80;
  struct Step {
    std::uint32_t reg, bit;
  };
  // Set-then-read-back, as a clock-enable macro does; repeats are harmless.
  const Step steps[] = {{rcc::APB2ENR, SYSCFGEN}, {rcc::APB1ENR, PWREN},   {rcc::APB1ENR, PWREN},
                        {rcc::AHB1ENR, GPIOCEN},  {rcc::AHB1ENR, GPIOHEN}, {rcc::AHB1ENR, GPIOAEN},
                        {rcc::AHB1ENR, GPIOBEN},  {rcc::APB2ENR, SYSCFGEN}, {rcc::AHB1ENR, GPIOBEN},
                        {rcc::APB1ENR, I2C1EN},   {rcc::APB1ENR, USART2EN}, {rcc::AHB1ENR, GPIOAEN}};
  // Time moves 1 us before each write, so step n is stamped us(n). Steps 3, 8, 9 and 12 repeat a
  // bit already set, which is why those times are absent from the expected list.
  for (const Step& s : steps) {
    run_for(us(1));
    rcc.write(s.reg, rcc.read(s.reg, 4) | s.bit, 4);
    EXPECT_TRUE(rcc.read(s.reg, 4) & s.bit);
  }
  using R = RccEnableRegister;
  const std::vector<RccEnableEvent> expected = {
      {us(1), R::APB2ENR, 14}, {us(2), R::APB1ENR, 28}, {us(4), R::AHB1ENR, 2},
      {us(5), R::AHB1ENR, 7},  {us(6), R::AHB1ENR, 0},  {us(7), R::AHB1ENR, 1},
      {us(10), R::APB1ENR, 21}, {us(11), R::APB1ENR, 17}};
  EXPECT_EQ(rcc.enable_events(), expected);
  for (RccGate g : board_gates()) EXPECT_TRUE(rcc.clock_enabled(g));

  // The bits that stick are 0 to 4, 7, 12, 21 and 22: GPIOA to GPIOE, GPIOH, CRC and the two DMA
  // controllers.
  rcc.write(rcc::AHB1ENR, 0xFFFF'FFFF, 4);
  EXPECT_EQ(rcc.read(rcc::AHB1ENR, 4), 0x0060'109Fu) << "reserved bits read 0";
  rcc.write(rcc::APB1ENR, 0, 4);
  EXPECT_FALSE(rcc.clock_enabled(*chip_instances().usart2.gate));
}

TEST_F(RccPwrFlash, ByteAccessChangesOnlyItsLane) {
  // The byte at offset 1 is shifted up by 8: 0x10 becomes 0x1000, which is the code 4 at bit 10.
  rcc.write(rcc::CFGR + 1, 0x10, 1);  // PPRE1 = /2 lives in bits 12:10
  EXPECT_EQ(rcc.read(rcc::CFGR, 4), PPRE1_DIV2);
  // The calibration value sits in bits 15:8 of CR, so a byte read at offset 1 returns it
  // unshifted.
  EXPECT_EQ(rcc.read(rcc::CR + 1, 1), Rcc::kHsiCal);
  EXPECT_EQ(rcc.pclk1_hz(), 8'000'000u);
}

TEST_F(RccPwrFlash, PeripheralResetBitsReachTheBoard) {
  std::vector<RccGate> resets;
  rcc.on_peripheral_reset([&](RccGate g) { resets.push_back(g); });
  rcc.write(rcc::AHB1RSTR, 0x84, 4);  // GPIOC, GPIOH
  rcc.write(rcc::AHB1RSTR, 0x84, 4);  // still held: no new reset
  rcc.write(rcc::APB1RSTR, 1u << 21, 4);
  const ChipInstances& chip = chip_instances();
  // A reset is reported when its bit goes from 0 to 1, and within one write the lower bit comes
  // first: bit 2 for GPIOC before bit 7 for GPIOH.
  EXPECT_EQ(resets, (std::vector<RccGate>{*chip.gpioc.gate, *chip.gpioh.gate, *chip.i2c1.gate}));
}

TEST_F(RccPwrFlash, SystemResetReturnsToHsiButKeepsTheBackupDomain) {
  constexpr std::uint32_t PINRSTF = 1u << 26, SFTRSTF = 1u << 28, DBP = 1u << 8, RMVF = 1u << 24;
  std::uint32_t hclk = 0;
  rcc.on_hclk_change([&](std::uint32_t hz) { hclk = hz; });
  rcc.connect_backup_domain(pwr);
  pwr.write(pwr::CR, pwr.read(pwr::CR, 4) | DBP, 4);
  rcc.write(rcc::BDCR, 1, 4);
  // RMVF clears the flags left from power-on, so what CSR shows after the reset was set by that
  // reset alone.
  rcc.write(rcc::CSR, RMVF, 4);
  flash.write(flash::ACR, 0x702, 4);
  lock_pll(kFirmwarePll);
  select_sysclk(SW_PLL | PPRE1_DIV2);
  rcc.write(rcc::AHB1ENR, 1, 4);
  // Proves the listener has seen the fast clock, so 16 MHz later can only come from the reset.
  ASSERT_EQ(hclk, 84'000'000u);

  // RCC is reset first so that HCLK is back at 16 MHz before the flash loses its wait states. With
  // the flash first, the timing check would see 84 MHz on zero wait states and the log would not
  // be empty.
  rcc.reset();
  flash.reset();
  pwr.reset();
  run_for(ms(1));
  EXPECT_EQ(hclk, 16'000'000u);
  EXPECT_EQ(rcc.read(rcc::CR, 4), 0x0000'0083u | (Rcc::kHsiCal << 8));
  EXPECT_EQ(rcc.read(rcc::CFGR, 4), 0u);
  EXPECT_EQ(rcc.read(rcc::AHB1ENR, 4), 0u);
  // LSEON alone is expected, so the time spent in this test must stay below the LSE start time, or
  // LSERDY would show as well.
  EXPECT_EQ(rcc.read(rcc::BDCR, 4), 1u) << "backup domain survives";
  EXPECT_EQ(rcc.read(rcc::CSR, 4), PINRSTF | SFTRSTF);
  EXPECT_EQ(flash.read(flash::ACR, 4), 0u);
  EXPECT_TRUE(violations.empty()) << all_violations();
}

// ---- flash wait states and regulator scale against HCLK ----

TEST_F(RccPwrFlash, FlashAndVoltageLimitsAreCheckedOnEveryChange) {
  struct Case {
    const char* name;
    std::function<void(ClockParts&)> act;
    const char* source;  // null: no violation expected
    const char* expect;
  };
  // At 84 MHz two wait states and scale 2 pass, while zero or one wait state, or scale 3, do not.
  // At 60 MHz one wait state and scale 3 are enough.
  const Case cases[] = {
      {"latency raised before the clock",
       [](ClockParts& f) {
         f.flash.write(flash::ACR, 0x702, 4);
         f.lock_pll(kFirmwarePll);
         f.select_sysclk(SW_PLL | PPRE1_DIV2);
       },
       nullptr, nullptr},
      {"84 MHz on 0 wait states",
       [](ClockParts& f) {
         f.lock_pll(kFirmwarePll);
         f.select_sysclk(SW_PLL | PPRE1_DIV2);
       },
       "FLASH", "0 wait states"},
      {"84 MHz on 1 wait state",
       [](ClockParts& f) {
         f.flash.write(flash::ACR, 1, 4);
         f.lock_pll(kFirmwarePll);
         f.select_sysclk(SW_PLL | PPRE1_DIV2);
       },
       "FLASH", "1 wait states"},
      {"latency lowered under a fast clock",
       [](ClockParts& f) {
         f.flash.write(flash::ACR, 2, 4);
         f.lock_pll(kFirmwarePll);
         f.select_sysclk(SW_PLL | PPRE1_DIV2);
         // Here the register write is the offence, not a clock change: the check must also run
         // when the latency moves.
         f.flash.write(flash::ACR, 0, 4);
       },
       "FLASH", "0 wait states"},
      {"84 MHz in scale 3",
       [](ClockParts& f) {
         // VOS of 1 selects scale 3. It is written before the PLL starts because the field cannot
         // be changed while the PLL is on.
         f.pwr.write(pwr::CR, 1u << 14, 4);
         f.flash.write(flash::ACR, 2, 4);
         f.lock_pll(kFirmwarePll);
         f.select_sysclk(SW_PLL | PPRE1_DIV2);
       },
       "PWR", "scale 3"},
      {"60 MHz in scale 3 on 1 wait state",
       [](ClockParts& f) {
         f.pwr.write(pwr::CR, 1u << 14, 4);
         f.flash.write(flash::ACR, 1, 4);
         f.lock_pll(pllcfgr(16, 240, 4, 5));
         f.select_sysclk(SW_PLL | PPRE1_DIV2);
       },
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockParts f;
    // Moves off time zero, so a record with a default timestamp cannot pass the time check below.
    f.run_for(us(3));
    c.act(f);
    if (!c.source) {
      EXPECT_TRUE(f.violations.empty()) << f.all_violations();
      continue;
    }
    // Exactly one record, so several register writes around a single offence must not report it
    // twice.
    ASSERT_EQ(f.violations.all().size(), 1u) << f.all_violations();
    const Violation& v = f.violations.all().front();
    EXPECT_EQ(v.source, c.source);
    EXPECT_NE(v.what.find(c.expect), std::string::npos) << v.what;
    // In each failing case the offending write is the last action and no time passes after it, so
    // the current time is the time of that write.
    EXPECT_EQ(v.time, f.sched.now()) << "stamped with the time of the offending write";
  }
}

// The firmware's designer sizes the PLL, the prescalers, the wait states and the regulator
// scale for a 16 MHz HSI; the part's HSI runs off that by its tolerance, and so does every
// clock the core and the peripherals run on, but the checks judge what was planned.
TEST_F(RccPwrFlash, AnErredHsiMovesTheRunningClocksWhileTheChecksJudgeTheNominalOnes) {
  struct Config {
    const char* name;
    std::uint32_t pll;
    BusClocks nominal;
    bool legal;
  };
  // Nominal values come from an exact 16 MHz: 16 / 8 x 216 / 6 = 72 MHz, and 16 / 12 x 256 / 4 =
  // 85.333 MHz, cut to whole hertz. PCLK1 is half of that, 42'666'666.
  const Config configs[] = {
      // SYSCLK and PCLK1 at their maxima, 84 MHz in regulator scale 2.
      {"firmware", kFirmwarePll, {84'000'000, 84'000'000, 42'000'000, 84'000'000}, true},
      // The PLL input at 2 MHz and the VCO at 432 MHz, both on their upper limits.
      {"pll limits", pllcfgr(8, 216, 6, 9), {72'000'000, 72'000'000, 36'000'000, 72'000'000}, true},
      // 85.333 MHz: too fast as planned, even where the HSI's error brings it under 84 MHz.
      {"sysclk over", pllcfgr(12, 256, 4, 8), {85'333'333, 85'333'333, 42'666'666, 85'333'333}, false},
  };
  const std::int32_t errors_ppm[] = {Rcc::kMinHsiErrorPpm, -10'000, 10'000, Rcc::kMaxHsiErrorPpm};
  for (const Config& c : configs) {
    for (std::int32_t ppm : errors_ppm) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(ppm) + " ppm");
      // Scales a nominal frequency by the error and rounds to the nearest hertz: 85'333'333 at
      // -10'000 ppm gives 84'480'000. The product needs 64 bits, and ppm is added before the cast
      // so that a negative error still gives a positive factor.
      const auto running = [ppm](std::uint64_t hz) {
        return static_cast<std::uint32_t>((hz * static_cast<std::uint64_t>(1'000'000 + ppm) + 500'000) / 1'000'000);
      };
      ClockParts f;
      std::uint32_t notified = 0;
      f.rcc.on_hclk_change([&](std::uint32_t hz) { notified = hz; });
      f.rcc.set_hsi_error_ppm(ppm);
      EXPECT_EQ(notified, running(Rcc::kHsiHz)) << "the core follows the HSI at once";
      f.run_for(us(3));
      f.flash.write(flash::ACR, 2, 4);
      f.lock_pll(c.pll);
      f.select_sysclk(SW_PLL | PPRE1_DIV2);

      // The planned clocks must be the same for each error value; the running ones below carry the
      // error.
      EXPECT_EQ(f.rcc.nominal(), c.nominal);
      EXPECT_EQ(f.rcc.sysclk_hz(), running(c.nominal.sysclk));
      EXPECT_EQ(f.rcc.hclk_hz(), running(c.nominal.hclk));
      EXPECT_EQ(f.rcc.pclk1_hz(), running(c.nominal.pclk1));
      EXPECT_EQ(f.rcc.pclk2_hz(), running(c.nominal.pclk2));
      EXPECT_EQ(notified, f.rcc.hclk_hz());
      if (c.legal)
        EXPECT_TRUE(f.violations.empty()) << f.all_violations();
      else
        EXPECT_TRUE(f.has_violation("RCC", "SYSCLK 85.333 MHz")) << f.all_violations();

      // The error is the part's: a system reset brings back the HSI as it runs.
      f.rcc.reset();
      EXPECT_EQ(f.rcc.hclk_hz(), running(Rcc::kHsiHz));
      EXPECT_EQ(notified, running(Rcc::kHsiHz));
    }
  }
  // One step past either end must throw, while the end values themselves are accepted in the loop
  // above.
  EXPECT_THROW(rcc.set_hsi_error_ppm(Rcc::kMaxHsiErrorPpm + 1), std::invalid_argument);
  EXPECT_THROW(rcc.set_hsi_error_ppm(Rcc::kMinHsiErrorPpm - 1), std::invalid_argument);
}

TEST_F(RccPwrFlash, VoltageScaleCanOnlyChangeWithThePllOff) {
  pwr.write(pwr::CR, 1u << 14, 4);
  EXPECT_EQ(pwr.vos_field(), 1u);
  lock_pll(kFirmwarePll);
  // The PLL is on now, so the new VOS value is dropped and reported, and the scale in effect stays
  // 3.
  pwr.write(pwr::CR, 2u << 14, 4);
  EXPECT_EQ(pwr.vos_field(), 1u);
  EXPECT_TRUE(has_violation("PWR", "VOS changed while the PLL is on"));
  EXPECT_EQ(pwr.effective_scale(), 3u);

  violations.clear();
  // The half-word carries the same VOS value as before. Only a changed value counts as an offence,
  // so DBP can still be set while the PLL runs.
  pwr.write(pwr::CR, (1u << 14) | (1u << 8), 2);  // DBP by half-word, VOS rewritten unchanged
  EXPECT_TRUE(pwr.backup_write_enabled());
  EXPECT_TRUE(violations.empty()) << all_violations();
  pwr.write(pwr::CR, 0xFF, 1);
  EXPECT_TRUE(has_violation("PWR", "byte write"));
}

TEST_F(RccPwrFlash, FlashKeysUnlockControlAndAWrongKeyLocksUntilReset) {
  constexpr std::uint32_t LOCK = 1u << 31;
  // The two keys must arrive in this order; the second one clears LOCK.
  flash.write(flash::KEYR, 0x4567'0123, 4);
  flash.write(flash::KEYR, 0xCDEF'89AB, 4);
  EXPECT_EQ(flash.read(flash::CR, 4) & LOCK, 0u);
  flash.write(flash::CR, LOCK, 4);
  EXPECT_TRUE(flash.read(flash::CR, 4) & LOCK) << "LOCK set by software relocks";

  flash.write(flash::KEYR, 0x4567'0123, 4);
  flash.write(flash::KEYR, 0x1234'5678, 4);
  EXPECT_TRUE(has_violation("FLASH", "wrong key"));
  // After a wrong key even the correct pair has no effect, so LOCK must still read 1.
  flash.write(flash::KEYR, 0x4567'0123, 4);
  flash.write(flash::KEYR, 0xCDEF'89AB, 4);
  EXPECT_TRUE(flash.read(flash::CR, 4) & LOCK) << "no second chance before reset";

  // Option bytes have their own key register and lock bit, bit 0 of OPTCR, so the failed attempt
  // on KEYR does not block them.
  flash.write(flash::OPTKEYR, 0x0819'2A3B, 4);
  flash.write(flash::OPTKEYR, 0x4C5D'6E7F, 4);
  EXPECT_EQ(flash.read(flash::OPTCR, 4) & 1u, 0u);
}

TEST_F(RccPwrFlash, AcrTakesByteWritesAndGuardsCacheResets) {
  int latency_changes = 0;
  // A separate flash model that shares the fixture's log, so has_violation still sees its records
  // while the fixture's timing check is not attached to it.
  FlashInterface f{chip_instances().flash, sched, violations};
  f.on_latency_change([&] { ++latency_changes; });
  // The byte lands in bits 15:8, giving 0x700, and the next write fills the low byte to make
  // 0x702.
  f.write(flash::ACR + 1, 0x07, 1);  // PRFTEN, ICEN, DCEN
  f.write(flash::ACR, 0x02, 1);
  EXPECT_EQ(f.read(flash::ACR, 4), 0x702u);
  EXPECT_EQ(f.latency(), 2u);
  // The first byte write changed just the cache and prefetch bits, so the latency listener must
  // not have been called for it.
  EXPECT_EQ(latency_changes, 1);
  EXPECT_TRUE(f.prefetch_enabled() && f.icache_enabled() && f.dcache_enabled());

  f.write(flash::ACR, 0x702 | (1u << 11), 4);
  EXPECT_EQ(f.read(flash::ACR, 4), 0x702u) << "ICRST refused while ICEN is set";
  EXPECT_TRUE(has_violation("FLASH", "ICRST"));
  // 0x502 drops ICEN, bit 9, and keeps prefetch, data cache and two wait states. ICRST, 0x800, is
  // then accepted and stays readable, giving 0xD02.
  f.write(flash::ACR, 0x502, 4);
  f.write(flash::ACR, 0x502 | (1u << 11), 4);  // cache off: reset allowed
  EXPECT_EQ(f.read(flash::ACR, 4), 0xD02u);
}

}  // namespace
}  // namespace vsim
