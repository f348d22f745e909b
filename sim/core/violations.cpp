#include "violations.hpp"

#include "core/text.hpp"

namespace vsim {

std::string format(const Violation& v) {
  return ms_text(v.time) + " pc=" + hex(v.pc) + " " + v.source + ": " + v.what;
}

void ViolationLog::record(Time t, std::string source, std::string what) {
  items_.push_back(Violation{t, pc_, std::move(source), std::move(what)});
  record_listeners_();
}

}  // namespace vsim
