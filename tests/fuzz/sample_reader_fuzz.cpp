// In-process fuzzing of the sample-file reader: any text is either samples or one
// SampleFileError line.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_check.hpp"
#include "parts/csv_samples.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const vsim::CsvSamples samples = vsim::CsvSamples::parse(in, "fuzz.csv");
    // Rows are strictly increasing in time: a reading at each row's time is that row's.
    for (const auto& row : samples.rows())
      if (!(samples.at(row.time) == row.sample)) __builtin_trap();
  } catch (const vsim::SampleFileError& e) {
    vsim::fuzz::check_message(e.what(), "fuzz.csv");
  }
  return 0;
}
