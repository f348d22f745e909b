// Everything one run of the board varies: what the accelerometer answers, what goes wrong on
// the bus or in the clock tree, what a person does with the button, how the terminal listens,
// and whether the core may skip idle loops. The same image with the same scenario gives the
// same bytes at the same virtual times.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"

namespace vsim {

// One injected fault; `parse_fault_spec` (fault_spec.hpp) reads them from text.
struct Fault {
  enum class Kind : std::uint8_t {
    Absent,           // the accelerometer never acknowledges its address
    NackAddress,      // the write address byte (0xD4) is not acknowledged
    NackRegister,     // the register-number byte is not acknowledged
    NackData,         // a data byte the master writes is not acknowledged
    NackReadAddress,  // the write phase is accepted, the read address (0xD5) is not
    SclLow,           // the accelerometer holds SCL low for ever from `from`
    Stretch,          // the accelerometer stretches SCL by `stretch` before each byte it sends
    BusBusy,          // SDA held low from `from`: the bus never becomes free
    PllNoLock,        // the PLL never reports lock
    BusyLockup,       // I2C1's BUSY sticks at 1 from `from` (the analog filter erratum)
  };

  Kind kind;
  // Only this register (NackRegister, NackData); any register when empty.
  std::optional<std::uint8_t> reg;
  // Only the n-th bus transaction of the run, counting from 1 (the NACK kinds); every
  // transaction when empty.
  std::optional<std::uint32_t> transaction;
  Time from = 0;     // SclLow, BusBusy, BusyLockup
  Time stretch = 0;  // Stretch
  std::string text;  // as written, for messages and the trace

  bool operator==(const Fault&) const = default;
};

// What the accelerometer's output registers 0x28..0x2D hold.
struct SampleSource {
  enum class Kind : std::uint8_t { Constant, Motion, Csv };
  Kind kind = Kind::Motion;
  std::array<std::uint8_t, 6> raw{};  // Constant: X low, X high, Y low, Y high, Z low, Z high
  std::string csv_path;               // Csv

  bool operator==(const SampleSource&) const = default;
};

struct ButtonPress {
  Time at;
  Time duration;
  bool operator==(const ButtonPress&) const = default;
};

struct Scenario {
  std::uint8_t identity = 0x22;  // what register 0x0F answers; the firmware accepts only 0x22
  SampleSource samples;
  std::vector<Fault> faults;
  std::vector<ButtonPress> button_presses;
  std::uint32_t terminal_baud = 115200;
  // How far the HSI runs off its nominal 16 MHz, in parts per million (Rcc's range); the
  // terminal keeps its own exact baud rate.
  std::int32_t hsi_error_ppm = 0;
  bool idle_skip = true;

  bool has(Fault::Kind kind) const {
    for (const Fault& f : faults)
      if (f.kind == kind) return true;
    return false;
  }
};

}  // namespace vsim
