// Speed of the simulated core on the real image, with the figures that explain it: simulated
// instructions per host CPU second, the real-time factor, how much of the run the idle
// skip-ahead accounted for, and what one sampling pass (one console line) costs: instructions
// executed, scheduler events run (and how many of them ran folded, the core not stopping for
// them), slices, idle proofs started and SysTick exceptions computed on the host with their
// wait. Host CPU time (not wall time) is measured, so a busy machine disturbs the figures less.
//
// Built with the host preset as `cpu-bench`; run:
//   build/host/tests/cpu-bench build/firmware/vornak.elf [virtual-seconds]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/board.hpp"
#include "board/fault_spec.hpp"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Case {
  const char* label;
  std::uint8_t identity;
  const char* fault;  // nullptr: none
  bool per_line;      // figures per console line (a sampling pass), else per virtual ms
};

void measure(const Case& c, const vsim::ElfImage& image, bool skip, double seconds) {
  vsim::Scenario scenario;
  scenario.identity = c.identity;
  scenario.idle_skip = skip;
  if (c.fault) scenario.faults.push_back(vsim::parse_fault_spec(c.fault));
  vsim::Board board(scenario);
  board.scheduler().count_folded(true);
  board.load(image);
  // Boot and bring-up are not what is measured: start after the first 100 ms.
  board.run(vsim::ms(100));
  const vsim::CpuStats before = board.cpu().stats();
  const std::uint64_t events_before = board.scheduler().events_run();
  const std::uint64_t folded_before = board.scheduler().folded_run();
  const std::size_t lines_before = board.terminal().lines().size();
  const double t0 = cpu_seconds();
  board.run(vsim::ms(100) + static_cast<vsim::Time>(seconds * 1e12));
  const double host = cpu_seconds() - t0;
  const vsim::CpuStats after = board.cpu().stats();
  const double virt = static_cast<double>(after.time - before.time) / 1e12;
  const double instr = static_cast<double>(after.instructions - before.instructions);
  // Cycles the core did not execute: skipped idle passes and computed counted loops.
  const double skipped = static_cast<double>(after.idle_skipped_cycles - before.idle_skipped_cycles +
                                             after.computed_cycles - before.computed_cycles);
  const double cycles = static_cast<double>(after.cycles - before.cycles);
  const double executed = instr - static_cast<double>(after.not_executed - before.not_executed);
  const double events = static_cast<double>(board.scheduler().events_run() - events_before);
  const double folded = static_cast<double>(board.scheduler().folded_run() - folded_before);
  const double slices = static_cast<double>(after.slices - before.slices);
  const double probes = static_cast<double>(after.idle_probes - before.idle_probes);
  const double computed = static_cast<double>(after.computed_exceptions - before.computed_exceptions);
  const double batched = static_cast<double>(after.batched_exceptions - before.batched_exceptions);
  const double rounds = static_cast<double>(after.advanced_rounds - before.advanced_rounds);
  std::printf("%-15s %-4s %7.3f s virt %7.3f s cpu %8.1f M instr/s %7.1fx real time %5.1f%% of cycles skipped or computed\n",
              c.label, skip ? "on" : "off", virt, host, instr / host / 1e6, virt / host,
              100.0 * skipped / cycles);
  const double lines = static_cast<double>(board.terminal().lines().size() - lines_before);
  const double per = c.per_line ? lines : virt * 1e3;
  std::printf("%-15s %-4s per %-4s %10.0f instr executed %8.1f events (%.1f folded) %8.1f slices %8.1f idle proofs %6.2f ticks computed (%.2f without running) %8.1f loop rounds advanced\n",
              c.label, skip ? "on" : "off", c.per_line ? "pass" : "ms", executed / per, events / per, folded / per,
              slices / per, probes / per, computed / per, batched / per, rounds / per);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE.elf [virtual-seconds]\n", argv[0]);
    return 2;
  }
  const vsim::ElfImage image = vsim::ElfImage::from_file(argv[1]);
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  // The stalled bus: SCL held low from the first transaction after the measurement starts,
  // so the loop spends its time in the driver's time-out polls.
  const Case cases[] = {{"sampling", 0x22, nullptr, true},
                        {"identity error", 0x21, nullptr, false},
                        {"stalled bus", 0x22, "scl-low@100ms", false}};
  for (const Case& c : cases)
    for (bool skip : {true, false}) measure(c, image, skip, seconds);
  vsim::Board board{vsim::Scenario{}};
  const vsim::EngineShims shims = board.cpu().stats().engine_shims;
  std::printf("engine shims: RAM stores %s, store path %s, mapped-block lookup %s, device accesses %s, "
              "device words %s\n",
              shims.stores_in_code ? "in generated code" : "through the store path",
              shims.store_path_shortened ? "without page bookkeeping" : "the engine's own",
              shims.memory_map_cached ? "cached per granule" : "the engine's own",
              shims.direct_mmio ? "straight to their callbacks" : "through the engine's dispatch",
              shims.direct_loads ? "straight from the load and store helpers" : "through the engine's helpers");
}
