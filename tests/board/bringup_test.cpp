// Board bring-up on the flashed image: the register end state read back from the models,
// the clock queries, the order of the clock enables and hooks, the LED pin, the tick in both
// clock phases and the unserviced button line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "firmware_board.hpp"

namespace board_test {
namespace {

using vsim::PinMode;
using vsim::RccEnableEvent;
using vsim::RccEnableRegister;

// HAL_GPIO_Init takes the port's register block as its first argument, so these base addresses are
// what the recorded r0 values are compared with.
constexpr std::uint32_t kGpioA = 0x40020000, kGpioB = 0x40020400, kGpioC = 0x40020800;
constexpr std::uint32_t kSysTickCtrl = 0xE000E010, kSysTickLoad = 0xE000E014;
constexpr std::uint32_t kExtiPr = 0x40013C14;
constexpr unsigned kSysTickException = 15;
// Bit 13, 0x2000, serves as mask and expected value in the EXTI mask, trigger and pending
// registers alike, since each gives one bit to a line.
constexpr std::uint32_t kLine13 = 1u << 13;

// Fixture that adds tick measurement to the board: one helper picks the SysTick entries out of the
// exception log, the other judges their spacing. The tick test uses the pair once per clock phase.
class Bringup : public FirmwareBoard {
 protected:
  // Filters the board's exception log by exception number and start time. The bound is inclusive,
  // so an entry at exactly `from` counts.
  std::vector<Time> systick_entries_since(Time from) {
    std::vector<Time> out;
    for (const vsim::ExceptionEvent& e : board().exception_entries())
      if (e.number == kSysTickException && e.time >= from) out.push_back(e.time);
    return out;
  }

  // Consecutive SysTick entries 1 ms apart; an entry may be taken up to a few instructions
  // late, at the end of the block that was running.
  void expect_one_ms_spacing(const std::vector<Time>& entries, std::size_t at_least) {
    // Without a minimum count, an empty or one-entry list would pass, because the loop below would
    // compare nothing. A failing ASSERT leaves only this helper; the calling test carries on.
    ASSERT_GE(entries.size(), at_least);
    // The timer reloads by itself, so a late entry lengthens one gap and shortens the next instead
    // of shifting all later ones. The tolerance of 0.005 ms is 5 us: 80 core cycles at 16 MHz, 420
    // at 84 MHz.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const Time d = entries[i] - entries[i - 1];
      EXPECT_NEAR(to_ms(d), 1.0, 0.005) << "tick " << i << " at " << vsim::format_time(entries[i]);
    }
  }
};

// One masked register comparison. `expected` may only have bits that are also in `mask`; a bit
// outside it could never match, since the value read is masked first.
struct RegisterCase {
  const char* what;
  std::uint32_t address;
  std::uint32_t mask;
  std::uint32_t expected;
};

TEST_F(Bringup, RegistersHoldTheEndStateOfBringup) {
  ASSERT_TRUE(run_to_bringup_done());
  // The clock values depend on each other. The PLL gives 16 MHz / 16 * 336 / 4 = 84 MHz, and APB1
  // at half of that is 42 MHz. From it follow FREQ 42, TRISE 42 + 1 = 43, CCR 42 MHz / (2 * 210) =
  // 100 kHz, and BRR 0x016C = 364, which gives about 115385 baud. A change to the clock tree
  // therefore means recomputing the I2C, USART and SysTick rows together. The clock enable rows
  // use a full mask, so one extra enabled peripheral fails them.
  const RegisterCase cases[] = {
      {"FLASH_ACR latency 2, prefetch, I- and D-cache", 0x40023C00, 0x0000070F, 0x00000702},
      {"PWR_CR regulator scale 2", 0x40007000, 0x0000C000, 0x00008000},
      {"RCC_CR HSI on+ready, trim 16, HSE off, PLL on+locked", 0x40023800, 0x030100FB, 0x03000083},
      {"RCC_PLLCFGR HSI source, M 16, N 336, P 4, Q 7", 0x40023804, 0x0F437FFF,
       16u | (336u << 6) | (1u << 16) | (7u << 24)},
      {"RCC_CFGR SYSCLK from PLL, AHB /1, APB1 /2, APB2 /1", 0x40023808, 0x0000FCFF, 0x0000100A},
      {"RCC_AHB1ENR GPIOA, B, C, H only", 0x40023830, 0xFFFFFFFF, 0x00000087},
      {"RCC_APB1ENR PWR, I2C1, USART2 only", 0x40023840, 0xFFFFFFFF, 0x10220000},
      {"RCC_APB2ENR SYSCFG only", 0x40023844, 0xFFFFFFFF, 0x00004000},
      {"SysTick core clock, interrupt, enabled", kSysTickCtrl, 0x00000007, 0x00000007},
      {"SysTick reload for 1 kHz at 84 MHz", kSysTickLoad, 0x00FFFFFF, 83999},
      {"AIRCR priority grouping 4 (PRIGROUP 3)", 0xE000ED0C, 0x00000700, 0x00000300},
      {"SHPR1 all 0", 0xE000ED18, 0xFFFFFFFF, 0},
      {"SHPR2 all 0", 0xE000ED1C, 0xFFFFFFFF, 0},
      {"SHPR3 PendSV and SysTick 0", 0xE000ED20, 0xFFFFFFFF, 0},
      {"NVIC ISER0 none enabled", 0xE000E100, 0xFFFFFFFF, 0},
      {"NVIC ISER1 none enabled", 0xE000E104, 0xFFFFFFFF, 0},
      {"NVIC ISER2 none enabled", 0xE000E108, 0xFFFFFFFF, 0},
      {"SYSCFG_EXTICR4 line 13 on port C", 0x40013814, 0x000000F0, 0x00000020},
      {"EXTI_IMR line 13 unmasked", 0x40013C00, kLine13, kLine13},
      {"EXTI_EMR line 13 masked", 0x40013C04, kLine13, 0},
      {"EXTI_RTSR line 13 off", 0x40013C08, kLine13, 0},
      {"EXTI_FTSR line 13 on", 0x40013C0C, kLine13, kLine13},
      {"I2C1_CR1 enabled, general call and no-stretch off", 0x40005400, 0x000000C1, 0x00000001},
      {"I2C1_CR2 FREQ 42", 0x40005404, 0x0000003F, 42},
      {"I2C1_OAR1 0x4000", 0x40005408, 0x0000FFFF, 0x4000},
      {"I2C1_OAR2 0", 0x4000540C, 0x0000FFFF, 0},
      {"I2C1_CCR standard mode, 210", 0x4000541C, 0x0000FFFF, 210},
      {"I2C1_TRISE 43", 0x40005420, 0x0000003F, 43},
      {"USART2_BRR 0x016C", 0x40004408, 0x0000FFFF, 0x016C},
      {"USART2_CR1 enabled, TE, RE, 8N, oversampling 16", 0x4000440C, 0x0000FFFF, 0x200C},
      {"USART2_CR2 1 stop bit, no LIN, no clock", 0x40004410, 0x0000FFFF, 0},
      {"USART2_CR3 no flow control, IrDA, smartcard, half-duplex", 0x40004414, 0x0000FFFF, 0},
  };
  // EXPECT rather than ASSERT lets one run report every register that differs.
  for (const RegisterCase& c : cases)
    EXPECT_EQ(reg32(c.address) & c.mask, c.expected) << c.what << std::hex << " (0x" << c.address << ")";
  // Priorities of all 85 device interrupts.
  for (std::uint32_t a = 0xE000E400; a < 0xE000E400 + 88; a += 4) EXPECT_EQ(reg32(a), 0u) << std::hex << a;
}

// Expected role of one pin. `open_drain` and `speed` are not compared for inputs, and `af` only
// for alternate-function pins, so the zeros in the other rows are fillers.
struct PinCase {
  char port;
  unsigned pin;
  PinMode mode;
  bool open_drain;
  unsigned af;
  unsigned speed;
};

TEST_F(Bringup, PinsEndInTheirRolesAndDebugPinsKeepTheirResetState) {
  struct DebugPin {
    char port;
    unsigned pin;
    PinMode mode;
    unsigned pull, speed, af;
  };
  // The reset state is read from the models instead of being written down as constants. This has
  // to happen before the firmware runs, or the later comparison would hold the end state against
  // itself.
  std::vector<DebugPin> debug_at_reset;
  for (auto [port, pin] : {std::pair{'A', 13u}, {'A', 14u}, {'B', 3u}}) {
    vsim::GpioPort& g = board().gpio(port);
    debug_at_reset.push_back({port, pin, g.mode(pin), g.pull(pin), g.speed(pin), g.alternate(pin)});
  }
  ASSERT_TRUE(run_to_bringup_done());

  const PinCase cases[] = {
      {'C', 13, PinMode::Input, false, 0, 0},     {'A', 5, PinMode::Output, false, 0, 0},
      {'A', 2, PinMode::Alternate, false, 7, 0},  {'A', 3, PinMode::Alternate, false, 7, 0},
      {'B', 8, PinMode::Alternate, true, 4, 3},   {'B', 9, PinMode::Alternate, true, 4, 3},
  };
  for (const PinCase& c : cases) {
    vsim::GpioPort& g = board().gpio(c.port);
    const std::string pin = std::string("P") + c.port + std::to_string(c.pin);
    EXPECT_EQ(g.mode(c.pin), c.mode) << pin;
    EXPECT_EQ(g.pull(c.pin), 0u) << pin << " has no internal pull";
    // Output type, speed and alternate function have no effect on an input, so the button pin is
    // done after mode and pull.
    if (c.mode == PinMode::Input) continue;
    EXPECT_EQ(g.open_drain(c.pin), c.open_drain) << pin;
    EXPECT_EQ(g.speed(c.pin), c.speed) << pin;
    if (c.mode == PinMode::Alternate) {
      EXPECT_EQ(g.alternate(c.pin), c.af) << pin;
    }
  }
  EXPECT_FALSE(board().gpio('A').output_latch(5)) << "LED latch";

  for (const DebugPin& d : debug_at_reset) {
    vsim::GpioPort& g = board().gpio(d.port);
    const std::string pin = std::string("P") + d.port + std::to_string(d.pin);
    EXPECT_EQ(g.mode(d.pin), d.mode) << pin;
    EXPECT_EQ(g.pull(d.pin), d.pull) << pin;
    EXPECT_EQ(g.speed(d.pin), d.speed) << pin;
    EXPECT_EQ(g.alternate(d.pin), d.af) << pin;
  }
}

// Checks the same clock tree from three sides: the firmware's global, the HAL queries executed in
// the image, and the rates the RCC model works out. Agreement shows that the software's idea of
// the clocks matches the registers it wrote.
TEST_F(Bringup, ClockGlobalAndBusClockQueriesGiveTheFinalTree) {
  ASSERT_TRUE(run_to_bringup_done());
  EXPECT_EQ(sym<std::uint32_t>("SystemCoreClock"), 84'000'000u);
  const std::pair<const char*, std::uint32_t> queries[] = {
      {"HAL_RCC_GetSysClockFreq", 84'000'000u},
      {"HAL_RCC_GetHCLKFreq", 84'000'000u},
      {"HAL_RCC_GetPCLK1Freq", 42'000'000u},
      {"HAL_RCC_GetPCLK2Freq", 84'000'000u},
  };
  for (auto [function, hz] : queries) {
    if (!h().image().find(function)) {
      // Not linked: nothing in the firmware calls it, and the link drops unused sections.
      std::printf("note: %s is not in the image\n", function);
      continue;
    }
    EXPECT_EQ(h().call(function, {}, ms(1)), hz) << function;
  }
  EXPECT_EQ(board().rcc().hclk_hz(), 84'000'000u);
  EXPECT_EQ(board().rcc().pclk1_hz(), 42'000'000u);
  EXPECT_EQ(board().rcc().pclk2_hz(), 84'000'000u);
}

TEST_F(Bringup, ClocksAreEnabledInOrderAroundThePinSetUp) {
  bool met = false;
  // The first event on the I2C wire ends the recording. By then the pins and clocks under test
  // must be set up, as the bus could not be driven otherwise. `met` tells this end from running
  // out of the 100 ms.
  const std::vector<Hit> gpio_inits =
      run_recording({"HAL_GPIO_Init"}, [this] { return !board().i2c_bus().events().empty(); }, ms(100), &met);
  ASSERT_TRUE(met) << "no bus traffic began";

  const std::vector<RccEnableEvent>& enables = board().rcc().enable_events();
  using R = RccEnableRegister;
  const std::pair<R, unsigned> expected[] = {
      {R::APB2ENR, 14}, {R::APB1ENR, 28},                                   // SYSCFG, PWR
      {R::AHB1ENR, 2},  {R::AHB1ENR, 7},  {R::AHB1ENR, 0}, {R::AHB1ENR, 1},  // GPIOC, H, A, B
      {R::APB1ENR, 21}, {R::APB1ENR, 17},                                   // I2C1, USART2
  };
  // Must be an ASSERT: the loop indexes `expected` by the size of `enables`, and the time checks
  // below read entries 5 to 7 directly.
  ASSERT_EQ(enables.size(), std::size(expected));
  for (std::size_t i = 0; i < enables.size(); ++i) {
    EXPECT_EQ(enables[i].reg, expected[i].first) << "enable " << i;
    EXPECT_EQ(enables[i].bit, expected[i].second) << "enable " << i;
  }

  // Button, LED, I2C pins, serial pins.
  ASSERT_EQ(gpio_inits.size(), 4u);
  // Ports in call order; port A appears twice, first for the LED and then for the serial pins.
  const std::uint32_t ports[] = {kGpioC, kGpioA, kGpioB, kGpioA};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(gpio_inits[i].r0, ports[i]) << "HAL_GPIO_Init call " << i;
  // Indices follow the order checked above: 6 is the I2C1 enable and 7 the USART2 enable, while
  // pin set-ups 2 and 3 are the I2C and serial pins. Reordering either list means changing these
  // numbers too.
  const Time i2c_clock = enables[6].time, usart_clock = enables[7].time;
  EXPECT_GT(i2c_clock, gpio_inits[2].time) << "the I2C1 clock must follow its pins";
  EXPECT_LT(usart_clock, gpio_inits[3].time) << "the USART2 clock must precede its pins";
  EXPECT_LT(enables[5].time, gpio_inits[0].time) << "all port clocks before the first pin set-up";
}

TEST_F(Bringup, RunsEachStepAndHookOnceInOrder) {
  bool met = false;
  const std::vector<Hit> hits =
      run_recording({"HAL_Init", "HAL_MspInit", "SystemClock_Config", "HAL_I2C_Init", "HAL_I2C_MspInit",
                     "HAL_UART_Init", "HAL_UART_MspInit", "HAL_I2C_Mem_Read"},
                    h().console_lines(4).met, ms(200), &met);
  ASSERT_TRUE(met);
  // Only consecutive sensor reads are merged: Init, Read, Read becomes Init, Read. A repeated
  // set-up step, or a read between two steps, still adds an entry and breaks the comparison.
  // `empty()` is tested before `back()`, which must not be called on an empty vector.
  std::vector<std::string> order;
  for (const Hit& hit : hits)
    if (hit.function != "HAL_I2C_Mem_Read" || order.empty() || order.back() != "HAL_I2C_Mem_Read")
      order.push_back(hit.function);
  const std::vector<std::string> expected = {"HAL_Init",      "HAL_MspInit",     "SystemClock_Config",
                                             "HAL_I2C_Init",  "HAL_I2C_MspInit", "HAL_UART_Init",
                                             "HAL_UART_MspInit", "HAL_I2C_Mem_Read"};
  EXPECT_EQ(order, expected) << "the platform reads of the sensor collapse into one entry";
  // Each hook receives its peripheral handle as first argument, so r0 shows that it was called for
  // the right instance.
  for (const Hit& hit : hits) {
    if (hit.function == "HAL_I2C_MspInit") {
      EXPECT_EQ(hit.r0, addr("hi2c1"));
    }
    if (hit.function == "HAL_UART_MspInit") {
      EXPECT_EQ(hit.r0, addr("huart2"));
    }
  }
}

TEST_F(Bringup, LedPinIsNeverDrivenHighBeforeSampling) {
  ASSERT_TRUE(run_to_bringup_done());
  // The streamed message is evaluated only when the check fails, that is when there is at least
  // one edge, so `front()` is never called on an empty list.
  EXPECT_TRUE(board().led().edges().empty()) << "first LED edge at "
                                             << vsim::format_time(board().led().edges().front().time);
  EXPECT_FALSE(board().led().on());
  // Shows that the pin really was configured; a pin left as an input would also have produced no
  // edges.
  EXPECT_EQ(board().gpio('A').mode(5), PinMode::Output);
}

TEST_F(Bringup, TickIsOneMillisecondOnTheHsiAndAfterTheSwitchToThePll) {
  // Before the clock switch: stop at SystemClock_Config and let a delay run on the 16 MHz tick.
  ASSERT_TRUE(run_to("SystemClock_Config", ms(10)));
  // The counter runs from the reload value down to 0, so a period is 15999 + 1 = 16000 cycles, 1
  // ms at 16 MHz.
  EXPECT_EQ(reg32(kSysTickLoad), 15999u);
  EXPECT_EQ(reg32(kSysTickCtrl) & 7u, 7u);
  EXPECT_EQ(board().cpu().hclk_hz(), 16'000'000u);
  // Time and tick count are taken while the core is stopped, so both describe the same instant and
  // the entries logged from here on can be matched with the increments of `uwTick`.
  const Time slow_from = now();
  const std::uint32_t slow_tick = sym<std::uint32_t>("uwTick");
  h().call("HAL_Delay", {5}, ms(10));
  const std::vector<Time> slow = systick_entries_since(slow_from);
  expect_one_ms_spacing(slow, 5);
  // One increment per entry: a missed or doubled count shows up even when the spacing is right.
  EXPECT_EQ(sym<std::uint32_t>("uwTick") - slow_tick, slow.size());

  ASSERT_TRUE(run_to_bringup_done());
  EXPECT_EQ(reg32(kSysTickLoad), 83999u);
  // The core's fetch timing follows FLASH_ACR: 2 wait states at 84 MHz, accelerators on.
  EXPECT_EQ(board().cpu().flash_access(), (vsim::Cpu::FlashAccess{2, true, true, true}));
  const Time fast_from = now();
  const std::uint32_t fast_tick = sym<std::uint32_t>("uwTick");
  ASSERT_TRUE(run_for(ms(10)));
  const std::vector<Time> fast = systick_entries_since(fast_from);
  // The window starts at an arbitrary point between two ticks and an entry may be taken late, so
  // 10 ms is only required to hold 9 entries.
  expect_one_ms_spacing(fast, 9);
  EXPECT_EQ(sym<std::uint32_t>("uwTick") - fast_tick, fast.size());
}

TEST_F(Bringup, ButtonPressOnlySetsTheLine13PendingFlag) {
  constexpr Time kPress = ms(20), kRelease = ms(30), kEnd = ms(40);
  vsim::Scenario pressed;
  pressed.button_presses.push_back({kPress, kRelease - kPress});
  boot(pressed);
  // A second board with the same image and no button press serves as the reference. Virtual time
  // makes the two runs comparable down to the time of each byte.
  vsim::Harness untouched(firmware_image());

  // Stops 1 us before the press to show that the flag was not already pending, for instance from
  // the pin set-up.
  ASSERT_TRUE(run_for(kPress - us(1)));
  EXPECT_EQ(reg32(kExtiPr), 0u);
  // `run_for` takes a duration, so the time already spent is subtracted and both boards stop at 40
  // ms.
  ASSERT_TRUE(run_for(kEnd - now()));
  ASSERT_TRUE(untouched.run_for(kEnd).met);
  ASSERT_FALSE(board().button_edges().empty()) << "the press never reached PC13";

  // The press is the falling edge that sets the flag; the release at 30 ms is a rising edge, which
  // is not selected. Comparing the whole register also rules out other lines.
  EXPECT_EQ(reg32(kExtiPr), kLine13) << "pending flag set and kept, no other line";
  for (const vsim::ExceptionEvent& e : board().exception_entries())
    EXPECT_EQ(e.number, kSysTickException) << "exception taken at " << vsim::format_time(e.time);

  const auto& bytes = board().terminal().bytes();
  const auto& ref = untouched.board().terminal().bytes();
  // Two silent boards would compare equal, so the reference must have printed something. The size
  // check after it keeps the indexing of `ref` in range.
  ASSERT_GT(ref.size(), 0u);
  ASSERT_EQ(bytes.size(), ref.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i].value, ref[i].value) << "byte " << i;
    EXPECT_EQ(bytes[i].time, ref[i].time) << "byte " << i;
  }
  EXPECT_EQ(board().led().edges(), untouched.board().led().edges());
  EXPECT_EQ(board().i2c_bus().events(), untouched.board().i2c_bus().events());
  EXPECT_TRUE(untouched.board().violations().empty());
}

}  // namespace
}  // namespace board_test
