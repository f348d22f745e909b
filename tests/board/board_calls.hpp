// Calling into the parked image: arguments placed in free RAM, calls timed in virtual time,
// newlib's errno, small Thumb routines in RAM for what the image itself never executes, and
// where the core currently is.
//
//   const std::uint32_t text = scratch(h(), 0);
//   put_text(h(), text, "fd 2\r\n");
//   const TimedCall c = timed_call(h(), "_write", {2, text, 6}, ms(5));
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "board/harness.hpp"

namespace board_test {

// Free RAM well above what the first print takes from the heap (newlib's stream table and the
// standard-output buffer, about 1.5 KB from _end on) and well below the stack at the top.
inline std::uint32_t scratch(vsim::Harness& h, std::uint32_t offset) { return h.address_of("_end") + 0x2000 + offset; }

// The heap's upper limit: the stack reserve below the top of RAM.
inline std::uint32_t heap_limit(vsim::Harness& h) {
  return h.address_of("_estack") - h.symbol("_Min_Stack_Size").value;
}

inline void put_text(vsim::Harness& h, std::uint32_t address, std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  h.write(address, bytes);
}

inline std::vector<std::uint8_t> get_bytes(vsim::Harness& h, std::uint32_t address, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  h.read(address, bytes);
  return bytes;
}

inline std::uint32_t as_arg(std::int32_t v) { return static_cast<std::uint32_t>(v); }

struct TimedCall {
  std::int32_t result;  // r0, as the C functions' int results
  vsim::Time elapsed;
};

inline TimedCall timed_call(vsim::Harness& h, std::string_view function,
                            std::initializer_list<std::uint32_t> args, vsim::Time budget) {
  const vsim::Time start = h.now();
  const std::uint32_t r0 = h.call(function, args, budget);
  return {static_cast<std::int32_t>(r0), h.now() - start};
}

// newlib keeps errno in its reentrancy record; __errno() is the one way to find it.
inline std::uint32_t errno_address(vsim::Harness& h) { return h.call("__errno", {}, vsim::ms(1)); }

// Thumb halfwords written at `address` (RAM executes, as on the chip); returns the address.
inline std::uint32_t put_code(vsim::Harness& h, std::uint32_t address, std::initializer_list<std::uint16_t> halfwords) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t hw : halfwords) {
    bytes.push_back(static_cast<std::uint8_t>(hw));
    bytes.push_back(static_cast<std::uint8_t>(hw >> 8));
  }
  h.write(address, bytes);
  return address;
}

// Lets `duration` of virtual time pass with the firmware parked: a counting loop in RAM,
// two instructions (two core cycles) per round, that touches no peripheral.
inline void spin_for(vsim::Harness& h, vsim::Time duration) {
  const std::uint32_t loop = put_code(h, scratch(h, 0x3000), {0x3801 /* subs r0, #1 */, 0xD1FD /* bne.n loop */,
                                                            0x4770 /* bx lr */});
  const std::uint64_t rounds = vsim::time_to_cycles_ceil(duration, h.board().cpu().hclk_hz()) / 2 + 1;
  const vsim::CallResult r = h.board().cpu().call(loop, {static_cast<std::uint32_t>(rounds)}, duration + vsim::ms(1));
  if (!r.ok) throw vsim::HarnessError("spin_for: " + vsim::describe_stop(r.stop, h.image()));
}

// The pc lies within the function's code.
inline bool pc_in(vsim::Harness& h, std::string_view function) {
  const vsim::ElfSymbol& s = h.symbol(function);
  const std::uint32_t pc = h.reg(vsim::Reg::PC) & ~1u;
  const std::uint32_t size = s.size ? s.size : 2;
  return pc >= s.address() && pc < s.address() + size;
}

inline std::vector<unsigned> exception_numbers(const vsim::Board& board) {
  std::vector<unsigned> out;
  for (const vsim::ExceptionEvent& e : board.exception_entries()) out.push_back(e.number);
  return out;
}

}  // namespace board_test
