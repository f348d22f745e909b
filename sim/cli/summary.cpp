/*
 * Produces the text that reports how a run went. summary_line formats the figures piece by piece,
 * while halted_state looks for a core that has stopped, trying the run's stop reason first, then
 * the active exception, then a masked tick. Both only read what they are given.
 */
#include "summary.hpp"

#include <algorithm>
#include <cstdio>

#include "board/trace.hpp"
#include "board/value_text.hpp"

namespace vsim::cli {

std::string summary_line(const RunFigures& f) {
  const double virtual_seconds = static_cast<double>(f.virtual_time) / static_cast<double>(kPicosPerSecond);
  // A host time of 0 gives a factor of 0 instead of a division by zero.
  const double factor = f.host_seconds > 0 ? virtual_seconds / f.host_seconds : 0.0;
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "%s virtual, %.1f M instructions, %.3f s host, %.1fx real time, %llu violation%s",
                format_time(f.virtual_time).c_str(), static_cast<double>(f.instructions) / 1e6, f.host_seconds,
                factor, static_cast<unsigned long long>(f.violations), f.violations == 1 ? "" : "s");
  std::string line = buf;
  // Added to the string directly, because a long list would be cut at the size of buf.
  if (!f.violation_kinds.empty()) line += " (" + f.violation_kinds + ")";
  std::snprintf(buf, sizeof buf, ", %llu framing error%s", static_cast<unsigned long long>(f.framing_errors),
                f.framing_errors == 1 ? "" : "s");
  line += buf;
  // A stretch always ends a little after the moment the pace allowed it (the time it took to
  // run); only lateness well beyond that means the host could not keep up.
  constexpr double kNoticeable = 0.05;
  // A free run has speed 0 and no pace to miss. With a pace, 0.03 s late stays unmentioned.
  if (f.speed > 0 && f.behind > kNoticeable) {
    std::snprintf(buf, sizeof buf, ", fell %.3f s behind the %gx pace", f.behind, f.speed);
    line += buf;
  }
  return line;
}

std::optional<std::string> halted_state(const Board& board, const ElfImage& image, const RunResult& last,
                                        const std::optional<ExceptionEvent>& fault) {
  const Cpu& cpu = board.cpu();
  // The live PC serves the two checks after the switch; the stop reasons use the PC recorded in
  // last.
  const std::uint32_t pc = cpu.reg(Reg::PC);
  switch (last.reason) {
    case StopReason::Lockup:
      return "core locked up in " + image.describe(last.pc) + " at " + format_time(last.time) +
             (last.detail.empty() ? "" : " (" + last.detail + ")");
    case StopReason::Bkpt:
      return "core stopped at a bkpt in " + image.describe(last.pc) + " at " + format_time(last.time);
    case StopReason::EngineError:
      return "instruction engine failed in " + image.describe(last.pc) + " at " + format_time(last.time) + ": " +
             last.detail;
    default: break;
  }
  const unsigned active = cpu.active_exception();
  // Being inside SysTick is part of normal running, so it does not count as a halt.
  if (active != 0 && active != exc::kSysTick) {
    std::string s = "core halted in " + image.describe(pc) + " (" + exception_name(active);
    // The entry time is added only if the recorded event is for this same exception.
    if (fault && fault->number == active) s += " entered at " + format_time(fault->time);
    return s + ")";
  }
  // The tick held off by PRIMASK: not a short critical section but the fatal-error loop.
  const auto pending = cpu.pending_exceptions();
  const bool tick_held_off = std::find(pending.begin(), pending.end(), exc::kSysTick) != pending.end();
  // Masked interrupts without a pending tick are not reported.
  if (active == 0 && (cpu.reg(Reg::PRIMASK) & 1u) && tick_held_off)
    return "core halted with interrupts masked in " + image.describe(pc);
  return std::nullopt;
}

}  // namespace vsim::cli
