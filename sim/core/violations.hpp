// Record of everything the firmware did that the silicon would not tolerate.
//
// Models never throw or abort on a firmware mistake: they do what the chip does (usually
// ignore the access or read zero) and log a violation with the virtual time and the PC of
// the access, so that a test can demand a clean run and a person can see what went wrong.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "listeners.hpp"
#include "time.hpp"

namespace vsim {

struct Violation {
  Time time;
  std::uint32_t pc;
  std::string source;  // the model that noticed, e.g. "I2C1", "RCC", "bus"
  std::string what;    // one line, e.g. "DR written while TXE=0"
};

std::string format(const Violation& v);

class ViolationLog {
 public:
  // The PC of the access being served; the CPU sets it before every MMIO callback.
  void set_pc(std::uint32_t pc) noexcept { pc_ = pc; }
  std::uint32_t pc() const noexcept { return pc_; }

  void record(Time t, std::string source, std::string what);
  // Called after every record (the board stops a debugged run there).
  void on_record(std::function<void()> cb) { record_listeners_.add(std::move(cb)); }
  const std::vector<Violation>& all() const noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  std::uint32_t pc_ = 0;
  std::vector<Violation> items_;
  Listeners<> record_listeners_;
};

}  // namespace vsim
