// vornak-sim: runs a firmware image on the simulated board and shows its console.
#include <cstdio>
#include <exception>
#include <variant>

#include "cli/options.hpp"
#include "core/elf_image.hpp"

namespace {

constexpr int kBadInput = 2;

int fail(const std::string& message) {
  std::fprintf(stderr, "vornak-sim: %s\n", message.c_str());
  return kBadInput;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = vsim::cli::parse_command_line(argc, argv);
  if (auto* help = std::get_if<vsim::cli::HelpRequested>(&parsed)) {
    std::fputs(help->text.c_str(), stdout);
    return 0;
  }
  if (auto* err = std::get_if<vsim::cli::UsageError>(&parsed)) return fail(err->message);
  const auto& options = std::get<vsim::cli::Options>(parsed);

  try {
    const vsim::ElfImage image = vsim::ElfImage::from_file(options.image);
    (void)image;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
