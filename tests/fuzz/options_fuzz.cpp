// In-process fuzzing of the command line: the input, split at NUL bytes, is the argument list.
// Every outcome is options, help, or one printable usage line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cli/options.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"vornak-sim"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());

  const auto parsed = vsim::cli::parse_command_line(static_cast<int>(argv.size()), argv.data());
  if (const auto* err = std::get_if<vsim::cli::UsageError>(&parsed)) vsim::fuzz::check_message(err->message, "");
  if (const auto* o = std::get_if<vsim::cli::Options>(&parsed)) {
    if (o->image.empty() || (o->duration && *o->duration == 0)) __builtin_trap();
    for (const auto& p : o->scenario.button_presses)
      if (p.at + p.duration < p.at) __builtin_trap();  // the release wrapped around
  }
  return 0;
}
