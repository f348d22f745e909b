/*
 * Runs a firmware image on a simulated board until a time, a predicate or a breakpoint is reached,
 * and gives tests access to its memory and functions. Conditions are built first and then passed
 * to run_until. The console conditions note the number of terminal lines when they are built, so
 * they must be made before the run whose output they wait for. Runs report an unmet goal in their
 * outcome, while unmapped memory, oversized accesses and calls that do not return throw
 * HarnessError.
 */
#include "harness.hpp"

#include <memory>

#include "board/value_text.hpp"
#include "core/text.hpp"

namespace vsim {

std::string describe_stop(const RunResult& r, const ElfImage& image) {
  std::string s = std::string(to_string(r.reason)) + " at " + format_time(r.time) + ", pc " +
                  hex(r.pc, 8) + " (" + image.describe(r.pc) + ")";
  if (!r.detail.empty()) s += ": " + r.detail;
  return s;
}

std::string RunOutcome::describe(const ElfImage& image) const {
  if (met) return "met at " + format_time(stop.time);
  return "not met: " + describe_stop(stop, image);
}

Harness::Harness(const std::string& elf_path, const Scenario& scenario)
    : Harness(ElfImage::from_file(elf_path), scenario) {}

Harness::Harness(ElfImage image, const Scenario& scenario) : image_(std::move(image)), board_(scenario) {
  board_.load(image_);
}

// The goal is met if the full duration passed. A breakpoint, a requested stop or another early end
// gives an unmet outcome that keeps the reason for describe().
RunOutcome Harness::run_for(Time duration) {
  const RunResult r = board_.run(board_.now() + duration);
  return {r.reason == StopReason::TimeReached, r};
}

RunOutcome Harness::run_until(std::function<bool()> predicate, Time budget) {
  return run_until(Condition{"predicate", std::move(predicate), std::nullopt}, budget);
}

RunOutcome Harness::run_until(const Condition& condition, Time budget) {
  // A condition that already holds is met without executing an instruction. Conditions from
  // reached() have no predicate, and calling an empty std::function would throw, hence the first
  // test.
  if (condition.met && condition.met()) {
    return {true, RunResult{StopReason::Predicate, board_.cpu().reg(Reg::PC), board_.now(), {}}};
  }
  Cpu& cpu = board_.cpu();
  if (condition.breakpoint) cpu.add_breakpoint(*condition.breakpoint);
  const RunResult r = board_.run(board_.now() + budget, condition.met);
  if (condition.breakpoint) cpu.remove_breakpoint(*condition.breakpoint);

  // Bit 0 can mark Thumb code in an address, so it is masked on both sides: 0x08000101 and
  // 0x08000100 are the same place. Stopping at a different breakpoint does not meet the condition.
  const bool at_breakpoint = condition.breakpoint && r.reason == StopReason::Breakpoint &&
                             (r.pc & ~1u) == (*condition.breakpoint & ~1u);
  // Asked again whatever ended the run, so a predicate that holds when the budget runs out still
  // counts. Predicates must therefore give a stable answer when called repeatedly.
  const bool predicate_held = condition.met && condition.met();
  return {at_breakpoint || predicate_held, r};
}

Condition Harness::console_lines(std::size_t count) {
  const Terminal& terminal = board_.terminal();
  // An absolute target: with 3 lines present and a count of 2, the condition holds from 5 lines
  // on.
  const std::size_t target = terminal.lines().size() + count;
  return {std::to_string(count) + " console line(s)",
          [&terminal, target] { return terminal.lines().size() >= target; }, std::nullopt};
}

Condition Harness::console_line(std::string text) {
  const Terminal& terminal = board_.terminal();
  const std::size_t first = terminal.lines().size();
  // Lines only ever grow; each check looks at the lines that arrived since the last one.
  auto checked = std::make_shared<std::size_t>(first);
  return {"a console line containing \"" + text + "\"",
          [&terminal, checked, text = std::move(text)] {
            const auto& lines = terminal.lines();
            // A match returns before the index moves on, so the next call finds the same line
            // again and the condition stays true for the second check in run_until.
            for (; *checked < lines.size(); ++*checked)
              if (lines[*checked].text.find(text) != std::string::npos) return true;
            return false;
          },
          std::nullopt};
}

Condition Harness::reached(std::string_view name) {
  const ElfSymbol& s = symbol(name);
  if (s.kind != ElfSymbol::Kind::Function)
    throw HarnessError("reached(\"" + std::string(name) + "\"): not a function of " + image_.name());
  return {"reached " + s.name, {}, s.address()};
}

void Harness::read(std::uint32_t address, std::span<std::uint8_t> out) {
  if (!board_.cpu().read_memory(address, out))
    throw HarnessError("read of " + std::to_string(out.size()) + " byte(s) at " + hex(address, 8) +
                       ": not mapped");
}

void Harness::write(std::uint32_t address, std::span<const std::uint8_t> in) {
  if (!board_.cpu().write_memory(address, in))
    throw HarnessError("write of " + std::to_string(in.size()) + " byte(s) at " + hex(address, 8) +
                       ": not mapped");
}

std::uint32_t Harness::data_address(std::string_view name, std::size_t size) const {
  const ElfSymbol& s = symbol(name);
  // A symbol of size 0 gives no length to check against and is let through. For a 4-byte object, 2
  // bytes are accepted and 8 are refused.
  if (s.size != 0 && size > s.size) {
    throw HarnessError(quote(s.name) + " is " + std::to_string(s.size) + " byte(s); cannot access " +
                       std::to_string(size));
  }
  return s.address();
}

std::uint32_t Harness::call(std::string_view function, std::initializer_list<std::uint32_t> args,
                            Time budget) {
  const ElfSymbol& s = symbol(function);
  if (s.kind != ElfSymbol::Kind::Function)
    throw HarnessError("call " + s.name + ": not a function of " + image_.name());
  // The ARM calling convention passes the first four argument words in r0 to r3; further ones
  // would have to go on the stack.
  if (args.size() > 4) throw HarnessError("call " + s.name + ": at most four arguments");
  const CallResult c = board_.cpu().call(s.value, args, budget);
  if (!c.ok) {
    throw HarnessError("call " + s.name + " did not return within " + format_time(budget) + ": " +
                       describe_stop(c.stop, image_));
  }
  return c.r0;
}

}  // namespace vsim
