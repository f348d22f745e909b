// Record of everything the firmware did that the silicon would not tolerate.
//
// Models never throw or abort on a firmware mistake: they do what the chip does (usually
// ignore the access or read zero) and log a violation with the virtual time and the PC of
// the access, so that a test can demand a clean run and a person can see what went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "listeners.hpp"
#include "time.hpp"

namespace vsim {

struct Violation {
  Time time;  // of the first occurrence
  std::uint32_t pc;
  std::string source;  // the model that noticed, e.g. "I2C1", "RCC", "bus"
  std::string what;    // one line, e.g. "DR written while TXE=0"
  std::uint64_t count = 1;  // occurrences of this same violation: same source, text and PC
  Time last_time = 0;       // of the latest occurrence
};

std::string format(const Violation& v);

// A firmware stuck in a loop that does something wrong repeats the same violation millions of
// times a second. The log keeps each distinct violation once, with its count, and a total per
// source, so its memory is bounded whatever the firmware does: beyond kMaxDistinct distinct
// violations, new ones are only counted.
class ViolationLog {
 public:
  static constexpr std::size_t kMaxDistinct = 4096;

  // The PC of the access being served; the CPU sets it before every MMIO callback.
  void set_pc(std::uint32_t pc) noexcept { pc_ = pc; }
  std::uint32_t pc() const noexcept { return pc_; }

  void record(Time t, std::string source, std::string what);
  // Called after every record, repeats included (the board stops a debugged run there).
  void on_record(std::function<void()> cb) { record_listeners_.add(std::move(cb)); }

  // The distinct violations in the order of their first occurrence.
  const std::vector<Violation>& all() const noexcept { return items_; }
  // Every occurrence counted, kept or not.
  std::uint64_t total() const noexcept { return total_; }
  // Occurrences per source, in the order the sources first occurred.
  const std::vector<std::pair<std::string, std::uint64_t>>& totals() const noexcept { return totals_; }
  // The latest occurrence as its distinct entry; null when it was only counted (or none yet).
  const Violation* last() const noexcept { return last_ < items_.size() ? &items_[last_] : nullptr; }
  bool empty() const noexcept { return total_ == 0; }
  void clear();

 private:
  std::uint32_t pc_ = 0;
  std::vector<Violation> items_;
  std::unordered_map<std::string, std::size_t> index_;  // source, what and PC -> items_
  std::vector<std::pair<std::string, std::uint64_t>> totals_;
  std::uint64_t total_ = 0;
  std::size_t last_ = SIZE_MAX;
  Listeners<> record_listeners_;
};

}  // namespace vsim
