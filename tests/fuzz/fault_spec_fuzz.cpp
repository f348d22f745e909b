// In-process fuzzing of the fault grammar (--fault): any text is a fault or one message line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "board/fault_spec.hpp"
#include "board/value_text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const vsim::Fault f = vsim::parse_fault_spec(text);
    if (f.text != text) __builtin_trap();
  } catch (const vsim::ValueTextError& e) {
    vsim::fuzz::check_message(e.what(), "bad ");
  }
  return 0;
}
