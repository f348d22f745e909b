// The simulated board: the STM32F401RE with its memory map, its pins as board nets, and the
// parts soldered to them (the accelerometer on I2C1, the serial terminal on USART2 TX and RX, the
// user LED LD2 on PA5 and the user button B1 on PC13).
//
// One object builds every model and hands each its dependencies; nothing finds another model
// by itself. A Board is the hardware only: the image to run is loaded into it (load()), and
// tests normally drive it through a Harness (harness.hpp), which adds symbols and conditions.
//
// The scenario is applied once, at construction: it fixes what the parts answer and which
// faults they inject for the whole run, including across warm resets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/instances.hpp"
#include "board/scenario.hpp"
#include "core/cpu.hpp"
#include "core/elf_image.hpp"
#include "core/net.hpp"
#include "core/scheduler.hpp"
#include "core/violations.hpp"
#include "parts/accelerometer.hpp"
#include "parts/bus_jammer.hpp"
#include "parts/button.hpp"
#include "parts/led.hpp"
#include "parts/terminal.hpp"
#include "periph/exti.hpp"
#include "periph/flash_interface.hpp"
#include "periph/flash_timing.hpp"
#include "periph/gpio.hpp"
#include "periph/i2c.hpp"
#include "periph/i2c_bus.hpp"
#include "periph/pin_mux_table.hpp"
#include "periph/pwr.hpp"
#include "periph/rcc.hpp"
#include "periph/syscfg.hpp"
#include "periph/usart.hpp"

namespace vsim {

// A level change of a board net, for nets whose history the board keeps (the button's).
struct NetEdge {
  Time time;
  bool level;
};

class Board {
 public:
  // Throws what the scenario's sources throw (SampleFileError for a bad CSV file).
  explicit Board(const Scenario& scenario = {});
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Programs flash (and any RAM segments, as a debugger would) and resets the chip.
  void load(const ElfImage& image);

  // Warm reset, as the reset button or SYSRESETREQ does it: the core and every on-chip model
  // back to their reset state; RAM and flash keep their contents; the parts and virtual time
  // go on.
  void reset();

  // Runs until `until` (absolute virtual time) or a stop; a reset request from the firmware
  // is carried out on the spot and the run goes on.
  RunResult run(Time until, const std::function<bool()>& stop = {});
  // One instruction (Cpu::step); a reset the firmware requests on the way is carried out and
  // the step ends at the reset vector.
  RunResult step();
  // Ends runs with StopReason::Requested when the core enters a fault handler (HardFault,
  // MemManage, BusFault, UsageFault: before the handler's first instruction) or when a
  // violation is recorded (at the end of the block that caused it).
  void stop_on_fault_entry(bool on) noexcept { stop_on_fault_ = on; }
  void stop_on_violation(bool on) noexcept { stop_on_violation_ = on; }
  // Stops the run (StopReason::Requested) at the record that makes `count` violations in all;
  // 0 never does.
  void stop_after_violations(std::uint64_t count) noexcept { violation_limit_ = count; }
  Time now() const noexcept { return cpu_.now(); }

  const Scenario& scenario() const noexcept { return scenario_; }

  // The chip.
  Scheduler& scheduler() noexcept { return scheduler_; }
  ViolationLog& violations() noexcept { return violations_; }
  const ViolationLog& violations() const noexcept { return violations_; }
  Cpu& cpu() noexcept { return cpu_; }
  const Cpu& cpu() const noexcept { return cpu_; }
  Rcc& rcc() noexcept { return rcc_; }
  FlashInterface& flash_interface() noexcept { return flash_; }
  Pwr& pwr() noexcept { return pwr_; }
  GpioPort& gpio(char port);
  Syscfg& syscfg() noexcept { return syscfg_; }
  Exti& exti() noexcept { return exti_; }
  I2c& i2c1() noexcept { return i2c1_; }
  Usart& usart2() noexcept { return usart2_; }
  const Usart& usart2() const noexcept { return usart2_; }

  // The board.
  // "PA0".."PA15", "PB0".."PB15", "PC0".."PC15", "PH0", "PH1"; throws std::out_of_range
  // naming an unknown net.
  Net& net(std::string_view name);
  I2cBus& i2c_bus() noexcept { return i2c_bus_; }
  const I2cBus& i2c_bus() const noexcept { return i2c_bus_; }
  Accelerometer& accelerometer() noexcept { return accelerometer_; }
  Terminal& terminal() noexcept { return terminal_; }
  const Terminal& terminal() const noexcept { return terminal_; }
  Led& led() noexcept { return led_; }
  const Led& led() const noexcept { return led_; }
  Button& button() noexcept { return button_; }
  const std::vector<NetEdge>& button_edges() const noexcept { return button_edges_; }

  // Every exception entry of the core, in order.
  const std::vector<ExceptionEvent>& exception_entries() const noexcept { return exception_entries_; }

  // Forgets the recorded history that grows with virtual time (I2C wire events, USART
  // frames, terminal bytes and lines, exception entries, button edges), for runs that go on
  // for hours. Violations and the LED's edges are kept. Conditions made before a drop count
  // terminal lines from the old history; make new ones after it.
  void drop_history();

  // A fault injected from now on (a live control channel's `fault`), as if it had been in
  // the scenario; a time it names that has passed means now.
  void inject(const Fault& f);

 private:
  static std::vector<std::unique_ptr<Net>> make_nets();
  std::vector<Net*> port_nets(char port);
  // The board net of `signal`'s pin in `row`.
  Net& pin_net(const Instance& row, std::string_view signal) { return net(row.pin(signal).net()); }
  void map_devices();
  void wire_signals();
  void apply(const Scenario& s);
  void reset_block(RccGate gate);

  Scenario scenario_;
  Scheduler scheduler_;
  ViolationLog violations_;
  std::vector<std::unique_ptr<Net>> nets_ = make_nets();

  // Each model gets its row of the instance table; nothing below the board knows which
  // instance it serves.
  const ChipInstances& chip_ = chip_instances();
  Cpu cpu_{scheduler_, violations_, chip_.scs};
  Rcc rcc_{chip_.rcc, scheduler_, violations_, cpu_};
  FlashInterface flash_{chip_.flash, scheduler_, violations_};
  Pwr pwr_{chip_.pwr, scheduler_, violations_, rcc_};
  FlashTimingCheck flash_timing_{rcc_, flash_, pwr_};
  GpioPort gpioa_{chip_.gpioa, port_nets('A'), scheduler_, violations_};
  GpioPort gpiob_{chip_.gpiob, port_nets('B'), scheduler_, violations_};
  GpioPort gpioc_{chip_.gpioc, port_nets('C'), scheduler_, violations_};
  GpioPort gpioh_{chip_.gpioh, port_nets('H'), scheduler_, violations_};
  PinMuxTable pin_mux_{{&gpioa_, &gpiob_, &gpioc_, &gpioh_}};
  Syscfg syscfg_{chip_.syscfg, scheduler_, violations_};
  Exti exti_{chip_.exti, scheduler_, violations_, cpu_, syscfg_, {&gpioa_, &gpiob_, &gpioc_, &gpioh_}};
  I2c i2c1_{chip_.i2c1, scheduler_, violations_, rcc_, pin_mux_, cpu_,
            pin_net(chip_.i2c1, "SCL"), pin_net(chip_.i2c1, "SDA")};
  Usart usart2_{chip_.usart2, scheduler_, violations_, rcc_, cpu_};
  // The on-chip blocks, in the order they are mapped and a system reset puts them back: the
  // RCC first, so the others come back to a clock tree at its reset state.
  const std::vector<MmioDevice*> devices_{&rcc_,   &flash_, &exti_,   &gpioa_, &gpiob_, &gpioc_,
                                          &gpioh_, &i2c1_,  &usart2_, &pwr_,   &syscfg_};

  I2cBus i2c_bus_{scheduler_, pin_net(chip_.i2c1, "SCL"), pin_net(chip_.i2c1, "SDA")};
  Accelerometer accelerometer_{scheduler_};
  BusJammer sda_jammer_{scheduler_, pin_net(chip_.i2c1, "SDA")};
  // The edges on the I2C lines fold while the master's plan is predictable and no EXTI line
  // watches either pin (there an edge could raise an interrupt at its own time).
  struct I2cWireFold final : FoldCondition {
    I2cWireFold(const I2c& i2c, const Exti& exti, const Instance& row)
        : i2c(i2c), exti(exti), scl(row.pin("SCL")), sda(row.pin("SDA")) {}
    bool holds() const override {
      return i2c.wire_predictable() && !exti.watches(scl.port, scl.pin) && !exti.watches(sda.port, sda.pin);
    }
    const I2c& i2c;
    const Exti& exti;
    const PinRoute scl, sda;
  } i2c_wire_fold_{i2c1_, exti_, chip_.i2c1};
  // A frame's edges on USART2 TX fold while no EXTI line watches the pin.
  struct UsartTxFold final : FoldCondition {
    UsartTxFold(const Exti& exti, const Instance& row) : exti(exti), tx(row.pin("TX")) {}
    bool holds() const override { return !exti.watches(tx.port, tx.pin); }
    const Exti& exti;
    const PinRoute tx;
  } usart_tx_fold_{exti_, chip_.usart2};
  // The terminal's bits on USART2 RX fold while the receiver is not hunting for a start bit
  // (inside a frame it only records them, disabled it ignores them) and no EXTI line watches
  // the pin.
  struct TerminalTxFold final : FoldCondition {
    TerminalTxFold(const Usart& usart, const Exti& exti, const Instance& row)
        : usart(usart), exti(exti), rx(row.pin("RX")) {}
    bool holds() const override { return !usart.rx_hunting() && !exti.watches(rx.port, rx.pin); }
    const Usart& usart;
    const Exti& exti;
    const PinRoute rx;
  } terminal_tx_fold_{usart2_, exti_, chip_.usart2};
  // The console's receiver listens on USART2 TX and its transmitter drives USART2 RX.
  Terminal terminal_{scheduler_, pin_net(chip_.usart2, "TX"), pin_net(chip_.usart2, "RX"), scenario_.terminal_baud};
  Led led_{net("PA5")};
  Button button_{net("PC13"), scheduler_};

  bool stop_on_fault_ = false;
  bool stop_on_violation_ = false;
  std::uint64_t violation_limit_ = 0;
  std::vector<NetEdge> button_edges_;
  std::vector<ExceptionEvent> exception_entries_;
};

}  // namespace vsim
