// Speed of the simulated core on the real image, with the figures that explain it: simulated
// instructions per host CPU second, the real-time factor, and how much of the run the idle
// skip-ahead accounted for. Host CPU time (not wall time) is measured, so a busy machine
// disturbs the figures less.
//
// Built with the host preset as `cpu-bench`; run:
//   build/host/tests/cpu-bench build/firmware/vornak.elf [virtual-seconds]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.hpp"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void measure(const char* label, const vsim::ElfImage& image, std::uint8_t identity, bool skip,
             double seconds) {
  vsim::Scenario scenario;
  scenario.identity = identity;
  scenario.idle_skip = skip;
  vsim::Board board(scenario);
  board.load(image);
  // Boot and bring-up are not what is measured: start after the first 100 ms.
  board.run(vsim::ms(100));
  const vsim::CpuStats before = board.cpu().stats();
  const double t0 = cpu_seconds();
  board.run(vsim::ms(100) + static_cast<vsim::Time>(seconds * 1e12));
  const double host = cpu_seconds() - t0;
  const vsim::CpuStats after = board.cpu().stats();
  const double virt = static_cast<double>(after.time - before.time) / 1e12;
  const double instr = static_cast<double>(after.instructions - before.instructions);
  const double skipped = static_cast<double>(after.idle_skipped_cycles - before.idle_skipped_cycles);
  const double executed = instr - skipped;
  std::printf("%-15s %-4s %7.3f s virt %7.3f s cpu %8.1f M instr/s %7.1f MIPS executed %7.1fx real time"
              "  %5.1f%% skipped  %llu slices\n",
              label, skip ? "on" : "off", virt, host, instr / host / 1e6, executed / host / 1e6,
              virt / host, 100.0 * skipped / instr,
              static_cast<unsigned long long>(after.slices - before.slices));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE.elf [virtual-seconds]\n", argv[0]);
    return 2;
  }
  const vsim::ElfImage image = vsim::ElfImage::from_file(argv[1]);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  for (bool skip : {true, false}) {
    measure("sampling", image, 0x22, skip, seconds);
    measure("identity error", image, 0x21, skip, seconds);
  }
}
