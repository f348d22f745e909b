#include "violations.hpp"

#include <cstdio>

namespace vsim {

std::string format(const Violation& v) {
  char head[64];
  std::snprintf(head, sizeof head, "%llu.%06llu ms pc=0x%08x ",
                static_cast<unsigned long long>(v.time / kPicosPerMs),
                static_cast<unsigned long long>((v.time % kPicosPerMs) / kPicosPerNs), v.pc);
  return head + v.source + ": " + v.what;
}

void ViolationLog::record(Time t, std::string source, std::string what) {
  items_.push_back(Violation{t, pc_, std::move(source), std::move(what)});
  record_listeners_();
}

}  // namespace vsim
