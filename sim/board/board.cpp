#include "board.hpp"

#include <stdexcept>

#include "core/text.hpp"
#include "parts/csv_samples.hpp"
#include "parts/motion_samples.hpp"

namespace vsim {

namespace {

// The LQFP64 package bonds out all of ports A, B and C and PH0/PH1 (the oscillator pins).
unsigned bonded_pins(char port) { return port == 'H' ? 2 : GpioPort::kPins; }

// The I2C1 lines (SCL on PB8 and SDA on PB9, as its instance row routes them), each pulled up
// to 3.3 V by 4.7 kOhm on the sensor board. Their capacitance is an estimate, not a measurement: the traces of both
// boards, the header, the sensor's pins and the MCU pads, about 100 pF. That gives R x C =
// 470 ns: a 30 % to 70 % rise of 398 ns (the standard-mode limit is 1000 ns), and a line that
// reads high 566 ns after its last driver lets go.
const char* const kI2cSignals[] = {"SCL", "SDA"};
constexpr std::uint32_t kI2cPullUpOhms = 4700;
constexpr std::uint32_t kI2cBusPicofarads = 100;

// Nets with something pulling them high when nobody drives them: the I2C pull-ups above,
// the button's pull-up on PC13, and the terminal's idle-high receiver input on USART2 TX.
// Every other pin floats, which the nets resolve as low.
bool pulled_up(const std::string& name) {
  const ChipInstances& chip = chip_instances();
  for (const char* signal : kI2cSignals)
    if (name == chip.i2c1.pin(signal).net()) return true;
  return name == "PC13" || name == chip.usart2.pin("TX").net();
}

}  // namespace

std::vector<std::unique_ptr<Net>> Board::make_nets() {
  std::vector<std::unique_ptr<Net>> nets;
  for (char port : {'A', 'B', 'C', 'H'}) {
    for (unsigned pin = 0; pin < bonded_pins(port); ++pin) {
      const std::string name = std::string("P") + port + std::to_string(pin);
      nets.push_back(std::make_unique<Net>(name, pulled_up(name)));
    }
  }
  return nets;
}

std::vector<Net*> Board::port_nets(char port) {
  std::vector<Net*> pins(GpioPort::kPins, nullptr);
  for (unsigned pin = 0; pin < bonded_pins(port); ++pin)
    pins[pin] = &net(std::string("P") + port + std::to_string(pin));
  return pins;
}

Net& Board::net(std::string_view name) {
  for (auto& n : nets_)
    if (n->name() == name) return *n;
  throw std::out_of_range("the board has no net named " + quote(name));
}

GpioPort& Board::gpio(char port) {
  switch (port) {
    case 'A': return gpioa_;
    case 'B': return gpiob_;
    case 'C': return gpioc_;
    case 'H': return gpioh_;
    default: throw std::out_of_range(std::string("the board models no GPIO port ") + port);
  }
}

Board::Board(const Scenario& scenario) : scenario_(scenario) {
  map_devices();
  wire_signals();
  apply(scenario_);
}

// Each block at the base and size of its instance row, behind the RCC gate the row names
// (none: the block's bus clock cannot be switched off), which only the RCC's registers decide.
void Board::map_devices() {
  for (MmioDevice* device : devices_) {
    const Instance& row = device->instance();
    std::function<ClockGate()> clocked;
    if (row.gate)
      clocked = [this, gate = *row.gate] {
        return ClockGate{rcc_.clock_enabled(gate), rcc_.clock_ready_at(gate)};
      };
    cpu_.map_device(row.base, row.size, *device, std::move(clocked), row.gate ? &rcc_ : nullptr);
  }
}

void Board::wire_signals() {
  for (auto& n : nets_) n->report_contention_to(violations_);
  for (const char* signal : kI2cSignals) {
    pin_net(chip_.i2c1, signal).set_pull_up_rc(scheduler_, kI2cPullUpOhms, kI2cBusPicofarads);
    pin_net(chip_.i2c1, signal).fold_rises_while(&i2c_wire_fold_);
  }
  i2c1_.fold_edges_while(&i2c_wire_fold_);
  i2c_bus_.fold_edges_while(&i2c_wire_fold_);
  usart2_.fold_edges_while(&usart_tx_fold_);
  terminal_.fold_edges_while(&terminal_tx_fold_);
  rcc_.on_hclk_change([this](std::uint32_t hz) { cpu_.set_hclk(hz); });
  flash_.on_access_change([this] {
    cpu_.set_flash_access({flash_.latency(), flash_.prefetch_enabled(), flash_.icache_enabled(),
                           flash_.dcache_enabled()});
  });
  rcc_.connect_backup_domain(pwr_);
  rcc_.on_peripheral_reset([this](RccGate gate) { reset_block(gate); });
  cpu_.set_system_reset([this] { reset(); });

  const auto attach = [this](const Instance& row, const char* signal, AfOutput& out) {
    const PinRoute& p = row.pin(signal);
    gpio(p.port).attach_af(p.pin, p.af, out);
  };
  attach(chip_.usart2, "TX", usart2_.tx_out());
  usart2_.connect_rx(pin_net(chip_.usart2, "RX"), pin_mux_);
  attach(chip_.i2c1, "SCL", i2c1_.scl_out());
  attach(chip_.i2c1, "SDA", i2c1_.sda_out());
  i2c_bus_.attach(Accelerometer::kAddress, accelerometer_);

  cpu_.on_exception_entry([this](const ExceptionEvent& e) {
    exception_entries_.push_back(e);
    if (stop_on_fault_ && e.number >= exc::kHardFault && e.number <= exc::kUsageFault) cpu_.request_stop();
  });
  violations_.on_record([this] {
    if (stop_on_violation_ || (violation_limit_ != 0 && violations_.total() >= violation_limit_)) cpu_.request_stop();
  });
  net("PC13").on_change([this](bool level, Time t) { button_edges_.push_back({t, level}); });
}

void Board::apply(const Scenario& s) {
  accelerometer_.set_identity(s.identity);
  switch (s.samples.kind) {
    case SampleSource::Kind::Motion:
      accelerometer_.set_samples(std::make_shared<MotionSamples>());
      break;
    case SampleSource::Kind::Csv:
      accelerometer_.set_samples(std::make_shared<CsvSamples>(CsvSamples::load(s.samples.csv_path)));
      break;
    case SampleSource::Kind::Constant:
      for (std::uint8_t i = 0; i < s.samples.raw.size(); ++i)
        accelerometer_.set_raw(static_cast<std::uint8_t>(Accelerometer::kOutXLow + i), s.samples.raw[i]);
      break;
  }
  for (const Fault& f : s.faults) inject(f);
  for (const ButtonPress& p : s.button_presses) button_.press_at(p.at, p.duration);
  cpu_.set_idle_skip(s.idle_skip);
  rcc_.set_hsi_error_ppm(s.hsi_error_ppm);
}

void Board::inject(const Fault& f) {
  using Kind = Fault::Kind;
  using Point = Accelerometer::NackPoint;
  const Accelerometer::Match where{f.reg, f.transaction};
  switch (f.kind) {
    case Kind::Absent: accelerometer_.set_absent(true); break;
    case Kind::NackAddress: accelerometer_.nack(Point::WriteAddress, {std::nullopt, f.transaction}); break;
    case Kind::NackRegister: accelerometer_.nack(Point::RegisterByte, where); break;
    case Kind::NackData: accelerometer_.nack(Point::DataByte, where); break;
    case Kind::NackReadAddress: accelerometer_.nack(Point::ReadAddress, where); break;
    case Kind::SclLow: accelerometer_.hold_scl_low_from(f.from); break;
    case Kind::Stretch: accelerometer_.stretch_reads(f.stretch, where); break;
    case Kind::BusBusy: sda_jammer_.hold_low(f.from); break;
    case Kind::PllNoLock: rcc_.set_pll_never_locks(true); break;
    case Kind::BusyLockup: i2c1_.lock_busy_from(f.from); break;
  }
}

void Board::load(const ElfImage& image) {
  cpu_.load_flash(image.flash());
  for (const RamSegment& seg : image.ram_segments()) {
    if (!cpu_.write_memory(seg.address, seg.bytes)) {
      throw ElfError(image.name() + ": RAM segment at " + hex(seg.address) + " does not fit in RAM");
    }
  }
  reset();
}

// A reset bit of a block the board does not fit resets nothing.
void Board::reset_block(RccGate gate) {
  for (MmioDevice* device : devices_)
    if (device->instance().gate == gate) device->reset();
}

void Board::reset() {
  for (MmioDevice* device : devices_) device->reset();
  cpu_.reset();
  // The core restarts at the HSI's nominal 16 MHz; an erred HSI runs it off that.
  cpu_.set_hclk(rcc_.hclk_hz());
}

RunResult Board::run(Time until, const std::function<bool()>& stop) {
  for (;;) {
    RunResult r = cpu_.run(until, stop);
    if (r.reason != StopReason::ResetRequest) return r;
    reset();
  }
}

RunResult Board::step() {
  RunResult r = cpu_.step();
  if (r.reason == StopReason::ResetRequest) {
    reset();
    r = RunResult{StopReason::Step, cpu_.reg(Reg::PC), now(), "reset requested"};
  }
  return r;
}

void Board::drop_history() {
  i2c_bus_.clear_events();
  usart2_.clear_transmitted();
  terminal_.clear();
  exception_entries_.clear();
  button_edges_.clear();
}

}  // namespace vsim
