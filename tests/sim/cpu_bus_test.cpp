// The memory map and the bus: boot alias, device blocks with their bus clocks, access
// timing against the scheduler, and the map's own consistency rules.
#include <gtest/gtest.h>

#include "core/engine_shims.hpp"
#include "cpu_test_fixture.hpp"
#include "periph/rcc.hpp"

namespace vsim::testing {
namespace {

constexpr std::uint32_t kDevBase = 0x40004400;

// The RCC and a recording block at PWR's row behind its RCC gate, mapped into `m`; the gate's
// answer is kept from the RCC's generation when `kept` (as the board maps its blocks), else
// asked at every access.
struct PwrBehindRcc {
  PwrBehindRcc(Machine& m, bool kept)
      : rcc(chip_instances().rcc, m.scheduler, m.violations, static_cast<IrqSink&>(m.cpu)),
        pwr(m.scheduler, m.violations) {
    const ChipInstances& chip = chip_instances();
    m.cpu.map_device(chip.rcc.base, chip.rcc.size, rcc);
    m.cpu.map_device(
        chip.pwr.base, chip.pwr.size, pwr,
        [this, &chip] { return ClockGate{rcc.clock_enabled(*chip.pwr.gate), rcc.clock_ready_at(*chip.pwr.gate)}; },
        kept ? &rcc : nullptr);
  }
  std::vector<std::uint32_t> write_offsets() const {
    std::vector<std::uint32_t> offsets;
    for (const auto& w : pwr.writes) offsets.push_back(w.offset);
    return offsets;
  }
  Rcc rcc;
  RecordingDevice pwr;
};

TEST(BusMap, BootAliasShowsTheFlashBytes) {
  Machine m(R"(
reset:
  b reset
)");
  for (std::uint32_t a : {0u, 4u, 0x190u}) EXPECT_EQ(m.cpu.read32(a), m.cpu.read32(0x08000000 + a));
  EXPECT_EQ(m.cpu.read32(0), 0x20018000u);
  std::uint8_t b[4];
  EXPECT_FALSE(m.cpu.read_memory(0x20018000, b)) << "SRAM ends at 96 KiB";
  EXPECT_TRUE(m.cpu.read_memory(0x20018000 - 4, b));
}

TEST(BusMap, RejectsMisalignedAndOverlappingDevices) {
  Scheduler s;
  ViolationLog v;
  Cpu cpu(s, v, chip_instances().scs);
  RecordingDevice a(s, v), b(s, v);
  cpu.map_device(kDevBase, 0x400, a);
  EXPECT_THROW(cpu.map_device(kDevBase + 0x200, 0x400, b), std::invalid_argument);
  EXPECT_THROW(cpu.map_device(kDevBase + 0x10, 0x100, b), std::invalid_argument);
  EXPECT_THROW(cpu.map_device(0x20000000, 0x400, b), std::invalid_argument) << "over SRAM";
  EXPECT_NO_THROW(cpu.map_device(kDevBase + 0x400, 0x400, b));
}

// The engine's answer to "which block holds this address" is cached by the program; a
// device mapped after its address was looked up (and found empty) must still be reached.
TEST(BusMap, ADeviceMappedAfterItsAddressWasFoundEmptyIsReached) {
  Machine m(R"(
reset:
  ldr r0, =0x40004400
  ldr r2, [r0, #4]
done:
  b done
busfault_handler:
  b busfault_handler
hardfault_handler:
  b hardfault_handler
)");
  m.run_until(us(10));
  ASSERT_NE(m.cpu.reg(Reg::PC), m.at("done")) << "the load reached nothing and faulted";

  RecordingDevice dev(m.scheduler, m.violations);
  m.cpu.map_device(kDevBase, 0x400, dev);
  dev.set(4, 0x5A5A);
  m.cpu.reset();
  m.run_to("done");
  EXPECT_EQ(m.cpu.reg(Reg::R2), 0x5A5Au);
}

// Each access width reaches a device as one access of that width at its offset, a
// doubleword as two words, a read keeping only the bytes it asked for: as the engine's
// dispatch gives them, also where the program calls the device's callback itself.
TEST(BusMap, EachAccessWidthReachesTheDeviceAsOneAccessOfThatWidth) {
  ASSERT_TRUE(engine_shims().direct_mmio) << "this engine dispatches every device access itself";
  struct Access {
    std::uint32_t offset;
    unsigned size;
    bool write;
    std::uint32_t value;  // written, or answered
    bool operator==(const Access&) const = default;
  };
  struct Device : MmioDevice {
    explicit Device(Scheduler& s, ViolationLog& v) : MmioDevice(Instance{"TESTDEV"}, {}, v, s) {}
    // Every lane set, so a narrow read that kept more than its bytes shows.
    std::uint32_t serve_read(std::uint32_t offset, unsigned size) override {
      const std::uint32_t v = 0xA5A5A500u | offset;
      accesses.push_back({offset, size, false, v});
      return v;
    }
    void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
      accesses.push_back({offset, size, true, value});
    }
    void reset() override {}
    std::vector<Access> accesses;
  };
  Machine m(R"(
reset:
  ldr r0, =0x40004400
  ldr r6, =0xA1B2C3D4
  ldrb r1, [r0, #5]
  ldrh r2, [r0, #6]
  ldr r3, [r0, #8]
  ldrd r4, r5, [r0, #16]
  strb r6, [r0, #1]
  strh r6, [r0, #2]
  str r6, [r0, #12]
  strd r6, r3, [r0, #24]
aligned:
  ldrh r7, [r0, #9]
done:
  b done
)");
  Device dev(m.scheduler, m.violations);
  m.cpu.map_device(kDevBase, 0x400, dev);
  m.cpu.reset();
  m.run_to("aligned");
  const std::vector<Access> expected = {
      {5, 1, false, 0xA5A5A505}, {6, 2, false, 0xA5A5A506},  {8, 4, false, 0xA5A5A508},
      {16, 4, false, 0xA5A5A510}, {20, 4, false, 0xA5A5A514}, {1, 1, true, 0xD4},
      {2, 2, true, 0xC3D4},      {12, 4, true, 0xA1B2C3D4},  {24, 4, true, 0xA1B2C3D4},
      {28, 4, true, 0xA5A5A508}};
  EXPECT_EQ(dev.accesses, expected);
  EXPECT_EQ(m.cpu.reg(Reg::R1), 0x05u);
  EXPECT_EQ(m.cpu.reg(Reg::R2), 0xA506u);
  EXPECT_EQ(m.cpu.reg(Reg::R3), 0xA5A5A508u);
  EXPECT_EQ(m.cpu.reg(Reg::R4), 0xA5A5A510u);
  EXPECT_EQ(m.cpu.reg(Reg::R5), 0xA5A5A514u);

  // The engine reads an unaligned halfword as the two aligned halfwords it straddles.
  dev.accesses.clear();
  m.run_to("done");
  EXPECT_EQ(dev.accesses, (std::vector<Access>{{8, 2, false, 0xA5A5A508}, {10, 2, false, 0xA5A5A50A}}));
  EXPECT_EQ(m.cpu.reg(Reg::R7), 0x0AA5u);
}

// A polling loop's word accesses of device registers, in two devices' pages and at two
// offsets of one: each reaches its device at its offset, in program order, a read loading
// what the device answered that time, a write carrying its value (most of them go straight
// from the engine's load and store helpers to the device).
TEST(BusMap, RepeatedWordAccessesReachTheirDevicesInOrder) {
  struct Device : MmioDevice {
    Device(Scheduler& s, ViolationLog& v, std::uint32_t tag) : MmioDevice(Instance{"TESTDEV"}, {}, v, s), tag(tag) {}
    std::uint32_t serve_read(std::uint32_t offset, unsigned size) override {
      const std::uint32_t v = tag | offset << 16 | reads++;
      log.push_back({offset, size, v});
      return v;
    }
    void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
      writes.push_back({offset, size, value});
    }
    void reset() override {}
    struct Access {
      std::uint32_t offset;
      unsigned size;
      std::uint32_t value;
    };
    std::uint32_t tag, reads = 0;
    std::vector<Access> log, writes;
  };
  Machine m(R"(
reset:
  ldr r0, =0x40004400
  ldr r5, =0x40004800
  movs r4, #0
  movs r6, #200
poll:
  ldr r1, [r0, #4]
  ldr r2, [r5, #16]
  ldr r3, [r0, #8]
  eors r4, r1
  eors r4, r2
  eors r4, r3
  str r4, [r5, #20]
  subs r6, #1
  bne poll
done:
  b done
)");
  Device a(m.scheduler, m.violations, 0xA0000000), b(m.scheduler, m.violations, 0xB0000000);
  m.cpu.map_device(0x40004400, 0x400, a);
  m.cpu.map_device(0x40004800, 0x400, b);
  m.cpu.reset();
  m.run_to("done");
  ASSERT_EQ(a.log.size(), 400u);
  ASSERT_EQ(b.log.size(), 200u);
  ASSERT_EQ(b.writes.size(), 200u);
  EXPECT_TRUE(a.writes.empty());
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 200; ++i) {
    const auto& first = a.log[2 * i];
    const auto& second = a.log[2 * i + 1];
    EXPECT_EQ(first.offset, 4u) << "round " << i;
    EXPECT_EQ(second.offset, 8u) << "round " << i;
    EXPECT_EQ(b.log[i].offset, 16u) << "round " << i;
    EXPECT_TRUE(first.size == 4 && second.size == 4 && b.log[i].size == 4) << "round " << i;
    sum ^= first.value ^ second.value ^ b.log[i].value;
    EXPECT_TRUE(b.writes[i].offset == 20 && b.writes[i].size == 4 && b.writes[i].value == sum) << "round " << i;
  }
  EXPECT_EQ(m.cpu.reg(Reg::R4), sum);
}

const char* kWriteThenRead = R"(
reset:
  ldr r0, =0x40004400
  movs r1, #7
  str r1, [r0, #4]
  ldr r2, [r0, #4]
  b spin
spin:
  b spin
)";

TEST(BusClock, AccessWithTheClockOffIsDroppedAndLogged) {
  Machine m(kWriteThenRead);
  RecordingDevice dev(m.scheduler, m.violations);
  bool clock_on = false;
  m.cpu.map_device(kDevBase, 0x400, dev, [&] { return clock_on; });
  m.run_until(us(10));
  EXPECT_TRUE(dev.writes.empty());
  EXPECT_EQ(m.cpu.reg(Reg::R2), 0u);
  ASSERT_EQ(m.violations.all().size(), 2u);
  for (const Violation& v : m.violations.all()) {
    EXPECT_EQ(v.source, "bus");
    EXPECT_NE(v.what.find("clock off"), std::string::npos);
    EXPECT_EQ(v.pc, m.at("reset"));  // the block that made the access
    EXPECT_LT(v.time, us(1));
  }

  Machine on(kWriteThenRead);
  RecordingDevice dev_on(on.scheduler, on.violations);
  on.cpu.map_device(kDevBase, 0x400, dev_on, [] { return true; });
  on.run_until(us(10));
  EXPECT_EQ(dev_on.writes.size(), 1u);
  EXPECT_EQ(on.cpu.reg(Reg::R2), 7u);
  EXPECT_TRUE(on.violations.empty());
}

// Setting an RCC enable bit reaches the peripheral two bus cycles later (APB1 at prescaler 1):
// a store to it right after the enable is lost, one after a read-back of the enable register
// arrives. The read-back is the fix the errata give.
TEST(BusClock, AccessRightAfterTheClockEnableIsLostUnlessTheEnableIsReadBack) {
  struct Case {
    const char* name;
    const char* settle;  // between the enable and the peripheral write
    bool lost;
  };
  const Case cases[] = {{"at once", "", true}, {"after a read-back", "ldr r4, [r0, #0x40]", false}};
  for (const bool kept : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (kept ? ", gate kept" : ""));
    Machine m(std::string(R"(
reset:
  ldr r0, =0x40023800
  ldr r3, =0x40007000
  ldr r1, =0x10000000
  movs r2, #7
  str r1, [r0, #0x40]
  )") + c.settle + R"(
  str r2, [r3]
  str r2, [r3, #4]
spin:
  b spin
)");
    const PwrBehindRcc gated(m, kept);
    m.run_until(us(10));
    const std::vector<std::uint32_t> offsets = gated.write_offsets();
    if (c.lost) {
      EXPECT_EQ(offsets, (std::vector<std::uint32_t>{4})) << "the second write is past the delay";
      ASSERT_EQ(m.violations.all().size(), 1u);
      const Violation& v = m.violations.all()[0];
      EXPECT_NE(v.what.find("clock-enable delay: write of TESTDEV at 0x40007000"), std::string::npos)
          << v.what;
    } else {
      EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 4}));
      EXPECT_TRUE(m.violations.empty());
    }
  }
}

// A gate that only the RCC decides is asked again whenever the RCC changed: the block's clock
// switched on and off again between accesses is seen each time.
TEST(BusClock, AGateKeptFromTheRccFollowsEachEnableAndDisable) {
  Machine m(R"(
reset:
  ldr r0, =0x40023800
  ldr r3, =0x40007000
  ldr r1, =0x10000000
  movs r2, #0
  movs r5, #7
  str r5, [r3]          @ clock off: lost
  str r1, [r0, #0x40]   @ APB1ENR.PWREN
  ldr r4, [r0, #0x40]   @ the read-back lets the enable reach the block
  str r5, [r3, #4]      @ reached
  str r2, [r0, #0x40]   @ clock off again
  str r5, [r3, #8]      @ lost
spin:
  b spin
)");
  const PwrBehindRcc gated(m, true);
  m.run_until(us(10));
  EXPECT_EQ(gated.write_offsets(), (std::vector<std::uint32_t>{4}));
  ASSERT_EQ(m.violations.all().size(), 2u);
  for (const Violation& v : m.violations.all()) EXPECT_NE(v.what.find("clock off"), std::string::npos) << v.what;
}

// The k-th device access of a block is stamped at the cycle offset of the block's k-th load or
// store that can reach a device, plus the bridge wait states of the accesses before it.
TEST(BusTiming, AccessesAreStampedAtTheirCycleOffsetIntoTheBlock) {
  struct Case {
    std::uint32_t base;
    unsigned wait;  // per access
  };
  for (const Case c : {Case{0x40004400, Bus::kApbWaitCycles}, Case{0x40020000, 0}}) {
    SCOPED_TRACE(c.base);
    Machine m(R"(
reset:
  ldr r0, =)" + std::to_string(c.base) + R"(
  movs r1, #1
  movs r2, #3
  b block
block:
  str r1, [r0]          @ offset 0, one cycle
  udiv r3, r1, r2       @ 12
  push {r1}             @ 2, on the stack: never a device
  str r1, [r0, #4]      @ offset 15
  ldr r3, [r0, #8]      @ offset 16, pipelined after the store
  str r1, [r0, #8]      @ offset 17
spin:
  b spin
)");
    RecordingDevice dev(m.scheduler, m.violations);
    m.cpu.map_device(c.base, 0x400, dev);
    m.run_until(us(10));
    ASSERT_EQ(dev.writes.size(), 3u);
    // `block` starts at cycle 5 (literal load 2, movs, movs, b to the next instruction).
    const std::uint64_t expected[] = {5, 5 + 15 + c.wait, 5 + 17 + 3 * c.wait};
    for (unsigned k = 0; k < 3; ++k)
      EXPECT_EQ(dev.writes[k].time, cycles_to_time(expected[k], 16'000'000)) << k;
  }
}

TEST(BusTiming, ARegisterReadSeesEveryEventDueByThen) {
  Machine m(R"(
reset:
  ldr r0, =0x40004400
poll:
  ldr r1, [r0]
  cmp r1, #0
  beq poll
  str r1, [r0, #4]
spin:
  b spin
)");
  RecordingDevice dev(m.scheduler, m.violations);
  m.cpu.map_device(kDevBase, 0x400, dev);
  // A quiet event: it does not end a slice, only the poll's own reads can see it.
  Event flag{[&](Time) { dev.set(0, 1); }};
  m.scheduler.at_quiet(flag, us(7));
  m.cpu.set_idle_skip(false);
  m.run_until(us(20));
  ASSERT_EQ(dev.writes.size(), 1u);
  EXPECT_GE(dev.writes[0].time, us(7));
  EXPECT_LE(dev.writes[0].time, us(7) + cycles_to_time(8, 16'000'000));  // within one pass
}

TEST(BusTiming, AnEventScheduledByADeviceEndsTheSliceOnTime) {
  // A device that, when written, pends IRQ5 two microseconds later.
  struct Timer : RecordingDevice {
    Timer(Scheduler& s, ViolationLog& log, Cpu& c) : RecordingDevice(s, log), sched(s), cpu(c) {}
    void serve_write(std::uint32_t o, std::uint32_t v, unsigned size) override {
      RecordingDevice::serve_write(o, v, size);
      sched.after(pend, us(2));
    }
    Scheduler& sched;
    Cpu& cpu;
    Event pend{[this](Time) { cpu.raise_irq(5); }};
  };
  Machine m(R"(
reset:
  ldr r0, =0xE000E100
  movs r1, #0x20
  str r1, [r0]                @ enable IRQ5
  ldr r0, =0x40004400
  str r1, [r0]
spin:
  b spin
irq5_handler:
  b irq5_handler
)");
  Timer timer(m.scheduler, m.violations, m.cpu);
  m.cpu.map_device(kDevBase, 0x400, timer);
  std::vector<ExceptionEvent> entries;
  m.cpu.on_exception_entry([&](const ExceptionEvent& e) { entries.push_back(e); });
  m.run_until(ms(10));
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(timer.writes.size(), 1u);
  // Taken at the first block boundary after the event: one pass of `spin` is 3 cycles.
  EXPECT_GE(entries[0].time, timer.writes[0].time + us(2));
  EXPECT_LE(entries[0].time, timer.writes[0].time + us(2) + cycles_to_time(2, 16'000'000));
}

}  // namespace
}  // namespace vsim::testing
