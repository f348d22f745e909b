// A warm reset after the firmware has run (and a debugger has dirtied what it left alone)
// must leave the chip exactly as a board that was just powered and loaded: every core
// register, every register of every model, the exception state and the pins. The core
// comes back from a saved copy of its reset state after the first reset, so a stale copy
// or a model that skips part of its reset shows up here as one differing name.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "board/harness.hpp"
#include "board/instances.hpp"
#include "core/text.hpp"

namespace vsim {
namespace {

const std::string kImage = std::string(VORNAK_FIRMWARE_DIR) + "/vornak.elf";

constexpr std::uint32_t kRccBase = 0x40023800;
constexpr std::uint32_t kRccAhb1enr = kRccBase + 0x30, kRccAhb2enr = kRccBase + 0x34,
                        kRccApb1enr = kRccBase + 0x40, kRccApb2enr = kRccBase + 0x44;

using Observed = std::map<std::string, std::uint32_t>;

// What the firmware and a debugger can see of the chip. Registers of blocks whose clock is
// off read 0 from the bus, so every clock is switched on first (the same writes on both
// boards).
Observed observe(Harness& h) {
  Board& b = h.board();
  Cpu& cpu = b.cpu();
  Observed o;
  for (unsigned r = 0; r <= static_cast<unsigned>(Reg::FPSCR); ++r)
    o["core reg " + std::to_string(r)] = cpu.reg(static_cast<Reg>(r));
  for (unsigned s = 0; s < 32; ++s) o["s" + std::to_string(s)] = cpu.sreg(s);
  o["active exception"] = cpu.active_exception();
  for (unsigned n : cpu.pending_exceptions()) o["pending " + std::to_string(n)] = 1;
  o["locked up"] = cpu.locked_up();
  o["hclk"] = cpu.hclk_hz();
  o["flash wait states"] = cpu.flash_access().wait_states;
  for (char port : {'A', 'B', 'C'})
    for (int pin = 0; pin < 16; ++pin) {
      const std::string name = std::string("P") + port + std::to_string(pin);
      o["net " + name] = b.net(name).level();
    }
  o["net PH0"] = b.net("PH0").level();
  o["net PH1"] = b.net("PH1").level();

  for (std::uint32_t reg : {kRccAhb1enr, kRccAhb2enr, kRccApb1enr, kRccApb2enr}) h.write_u32(reg, ~0u);
  const ChipInstances& chip = chip_instances();
  for (const Instance* row : {&chip.scs, &chip.rcc, &chip.flash, &chip.pwr, &chip.syscfg, &chip.exti, &chip.gpioa,
                              &chip.gpiob, &chip.gpioc, &chip.gpioh, &chip.i2c1, &chip.usart2}) {
    for (std::uint32_t offset = 0; offset < row->size; offset += 4) {
      std::uint8_t w[4];
      if (!h.inspect(row->base + offset, w)) continue;
      const std::uint32_t v = w[0] | (w[1] << 8) | (w[2] << 16) | (std::uint32_t{w[3]} << 24);
      if (v) o[row->name + "+" + hex(offset)] = v;
    }
  }
  return o;
}

// Core registers and blocks the firmware leaves alone, changed as a debugger would.
void dirty(Harness& h) {
  Cpu& cpu = h.board().cpu();
  for (unsigned r = 0; r <= 12; ++r) cpu.set_reg(static_cast<Reg>(r), 0xA5A50000 + r);
  for (unsigned s = 0; s < 32; ++s) cpu.set_sreg(s, 0x3F800000 + s);
  cpu.set_reg(Reg::FPSCR, 0x03C00000);
  cpu.set_reg(Reg::PSP, 0x20008000);
  cpu.set_reg(Reg::CONTROL, 0x2);  // thread mode on the process stack
  cpu.set_reg(Reg::PRIMASK, 1);
  cpu.set_reg(Reg::BASEPRI, 0x40);
  cpu.pend_exception(14);  // PendSV
  cpu.pend_irq(6);
  h.write_u32(kRccAhb1enr, 0x9F);                     // every GPIO port
  h.write_u32(kRccApb2enr, 1u << 14);                 // SYSCFG
  h.write_u32(0x40021C00, 0x5);                       // GPIOH MODER: PH0, PH1 outputs
  h.write_u32(0x40021C14, 0x3);                       // and high
  h.write_u32(0x40013808, 0x1111);                    // SYSCFG EXTICR1: lines 0-3 from port B
  h.write_u32(0x40013C00, 0xFFFF);                    // EXTI IMR
  h.write_u32(0xE000E010, 0x7);                       // SysTick on, with its interrupt
  h.write_u32(0xE000ED14, 0x218);                     // CCR
}

void expect_same(const Observed& fresh, const Observed& reset) {
  for (const auto& [name, value] : fresh) {
    auto it = reset.find(name);
    EXPECT_TRUE(it != reset.end() && it->second == value)
        << name << ": " << hex(value) << " on a fresh board, " << (it == reset.end() ? "0" : hex(it->second))
        << " after the reset";
  }
  for (const auto& [name, value] : reset)
    EXPECT_TRUE(fresh.count(name)) << name << ": 0 on a fresh board, " << hex(value) << " after the reset";
}

class WarmReset : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kImage)) GTEST_SKIP() << kImage << " not built";
    fresh = std::make_unique<Harness>(kImage);
    used = std::make_unique<Harness>(kImage);
  }
  std::unique_ptr<Harness> fresh, used;
};

TEST_F(WarmReset, AfterRunningAndDirtyingTheChipLooksLikeAFreshBoard) {
  const Observed expected = observe(*fresh);
  // Twice: the second reset starts from a chip the first one already put back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(used->run_until(used->console_lines(2), ms(500)).met);
    dirty(*used);
    used->reset();
    expect_same(expected, observe(*used));
  }
}

TEST_F(WarmReset, TakesTheVectorTableAsItIsNow) {
  const std::uint32_t entry = used->address_of("Reset_Handler") | 1u;
  const std::uint32_t other = used->address_of("main") | 1u;
  ASSERT_EQ(used->reg(Reg::PC), entry & ~1u);
  used->write_u32(4, other);
  used->write_u32(0, 0x20010000);
  used->reset();
  EXPECT_EQ(used->reg(Reg::PC), other & ~1u);
  EXPECT_EQ(used->reg(Reg::MSP), 0x20010000u);
  used->write_u32(4, entry);
  used->write_u32(0, fresh->reg(Reg::MSP));
  used->reset();
  EXPECT_EQ(used->reg(Reg::PC), entry & ~1u);
  EXPECT_EQ(used->reg(Reg::MSP), fresh->reg(Reg::MSP));
}

}  // namespace
}  // namespace vsim
