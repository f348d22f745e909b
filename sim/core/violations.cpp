/*
 * Folds repeated firmware mistakes into one counted entry each: record() updates the totals, finds
 * or adds the distinct entry through a key index, and calls the listeners last, so they see the
 * finished state.
 */
#include "violations.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vsim {

std::string format(const Violation& v) {
  return ms_text(v.time) + " pc=" + hex(v.pc) + " " + v.source + ": " + v.what;
}

void ViolationLog::record(Time t, std::string source, std::string what) {
  ++total_;
  auto total = std::find_if(totals_.begin(), totals_.end(), [&](const auto& e) { return e.first == source; });
  if (total == totals_.end()) totals_.emplace_back(source, 1);
  else ++total->second;

  std::string key = source;
  // The NUL keeps source and text from running together, and the PC bytes appended last give the
  // same mistake at two addresses two entries.
  key += '\0';
  key += what;
  key.append(reinterpret_cast<const char*>(&pc_), sizeof pc_);
  if (const auto found = index_.find(key); found != index_.end()) {
    Violation& v = items_[found->second];
    ++v.count;
    v.last_time = t;
    last_ = found->second;
  } else if (items_.size() < kMaxDistinct) {
    last_ = items_.size();
    index_.emplace(std::move(key), last_);
    items_.push_back(Violation{t, pc_, std::move(source), std::move(what), 1, t});
  } else {
    last_ = SIZE_MAX;
  }
  record_listeners_();
}

void ViolationLog::clear() {
  items_.clear();
  index_.clear();
  totals_.clear();
  total_ = 0;
  last_ = SIZE_MAX;
}

}  // namespace vsim
