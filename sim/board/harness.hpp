// The firmware image on the simulated board, as tests and the command line drive it: run for
// a virtual time or until a condition, read and write memory, registers and symbols, call a
// function of the image.
//
//   Harness h(VORNAK_FIRMWARE_DIR "/vornak.elf");
//   RunOutcome o = h.run_until(h.console_line("Hello World"), ms(500));
//   ASSERT_TRUE(o.met) << o.describe(h.image());
//   EXPECT_EQ(h.read_symbol<std::int16_t>("acc_x"), 0);
//   std::uint32_t r0 = h.call("BSP_I2C1_ReadReg", {0xD5, 0x0F, buf, 1}, ms(50));
//
// Failures of the harness's own requests (an unknown symbol, an unmapped address, a call that
// does not return) are exceptions with one-line messages; what the firmware does is never an
// exception, it is what the run outcome and the models report.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "board/board.hpp"
#include "board/scenario.hpp"
#include "core/cpu.hpp"
#include "core/elf_image.hpp"

namespace vsim {

class HarnessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something to run until. `met` is checked after every CPU slice and after every device
// access that ran scheduler events, so a console line is seen at the first such check after
// its last byte arrived (the next register access or event that wakes the core); the run
// then stops at the end of that block of instructions. `breakpoint`, when set, is met when
// the core is about to execute that address.
struct Condition {
  std::string description;
  std::function<bool()> met;
  std::optional<std::uint32_t> breakpoint;
};

struct RunOutcome {
  bool met;        // the condition held (run_for: the whole time ran)
  RunResult stop;  // why and where the core stopped

  // "met at 12.345 ms" or "not met: time reached at 1.000 s, pc 0x08000d2c (HAL_Delay+0x12)".
  std::string describe(const ElfImage& image) const;
};

// "time reached at 1.000 s, pc 0x08000d2c (HAL_Delay+0x12)", with the core's detail if any.
std::string describe_stop(const RunResult& r, const ElfImage& image);

class Harness {
 public:
  // Loads the image (throws ElfError) onto a board built for `scenario` and resets it.
  explicit Harness(const std::string& elf_path, const Scenario& scenario = {});
  explicit Harness(ElfImage image, const Scenario& scenario = {});
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Board& board() noexcept { return board_; }
  const ElfImage& image() const noexcept { return image_; }
  Time now() const noexcept { return board_.now(); }

  // --- symbols ---------------------------------------------------------------------
  // Throws ElfError for an unknown name.
  const ElfSymbol& symbol(std::string_view name) const { return image_.symbol(name); }
  // The first byte of the function or object (Thumb bit cleared).
  std::uint32_t address_of(std::string_view name) const { return symbol(name).address(); }

  // --- running ---------------------------------------------------------------------
  RunOutcome run_for(Time duration);
  RunOutcome run_until(const Condition& condition, Time budget);
  RunOutcome run_until(std::function<bool()> predicate, Time budget);

  // Conditions count from the moment they are made, so waiting twice for the same text
  // waits for its next occurrence.
  // `count` more complete console lines ("\n"-terminated) arrive on the terminal.
  Condition console_lines(std::size_t count);
  // A complete console line containing `text` arrives.
  Condition console_line(std::string text);
  // The core is about to execute the first instruction of the function `symbol`.
  Condition reached(std::string_view symbol);

  // One instruction (Board::step).
  RunResult step() { return board_.step(); }

  // Warm reset (see Board::reset).
  void reset() { board_.reset(); }

  // --- memory, registers, symbols ----------------------------------------------------
  // Any mapped address; device registers are read and written at the current virtual time,
  // with their side effects. Throw HarnessError for an unmapped byte.
  void read(std::uint32_t address, std::span<std::uint8_t> out);
  void write(std::uint32_t address, std::span<const std::uint8_t> in);
  // The debugger's read: as read, but device registers are read without side effects (no
  // flag cleared, no data popped). False for an unmapped byte.
  bool inspect(std::uint32_t address, std::span<std::uint8_t> out) {
    return board_.cpu().inspect_memory(address, out);
  }
  std::uint8_t read_u8(std::uint32_t address) { return read_as<std::uint8_t>(address); }
  std::uint16_t read_u16(std::uint32_t address) { return read_as<std::uint16_t>(address); }
  std::uint32_t read_u32(std::uint32_t address) { return read_as<std::uint32_t>(address); }
  void write_u8(std::uint32_t address, std::uint8_t v) { write_as(address, v); }
  void write_u16(std::uint32_t address, std::uint16_t v) { write_as(address, v); }
  void write_u32(std::uint32_t address, std::uint32_t v) { write_as(address, v); }

  // A variable of the image by name; throws HarnessError when T is larger than the symbol.
  template <class T>
  T read_symbol(std::string_view name) {
    return read_as<T>(data_address(name, sizeof(T)));
  }
  template <class T>
  void write_symbol(std::string_view name, const T& value) {
    write_as(data_address(name, sizeof(T)), value);
  }

  std::uint32_t reg(Reg r) const { return board_.cpu().reg(r); }
  void set_reg(Reg r, std::uint32_t value) { board_.cpu().set_reg(r, value); }

  // Calls the image's function `function` with up to four arguments in r0-r3 and returns
  // r0. Exceptions (the tick) keep being taken meanwhile and virtual time advances. Throws
  // HarnessError naming the function and the stop when it does not return within `budget`
  // or the core faults or locks up on the way.
  std::uint32_t call(std::string_view function, std::initializer_list<std::uint32_t> args, Time budget);

 private:
  std::uint32_t data_address(std::string_view name, std::size_t size) const;

  template <class T>
  T read_as(std::uint32_t address) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::uint8_t bytes[sizeof(T)];
    read(address, bytes);
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
  }
  template <class T>
  void write_as(std::uint32_t address, const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    write(address, bytes);
  }

  ElfImage image_;
  Board board_;
};

}  // namespace vsim
