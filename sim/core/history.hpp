// The latest records of a timeline that grows with virtual time (LED edges, clock enables,
// register writes): a run of hours keeps at least the latest `Kept` and at most twice as
// many, and counts every record, kept or dropped. Dropping half at once keeps a push O(1)
// amortised and the kept records contiguous, oldest first.
#pragma once

#include <cstddef>
#include <vector>

namespace vsim {

template <typename T, std::size_t Kept>
class RecentHistory {
 public:
  static constexpr std::size_t kKept = Kept;

  void push(const T& record) {
    if (items_.size() == 2 * Kept) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(Kept));
      dropped_ += Kept;
    }
    items_.push_back(record);
  }
  // The kept records, oldest first: items().front() is record number dropped().
  const std::vector<T>& items() const noexcept { return items_; }
  std::size_t dropped() const noexcept { return dropped_; }
  std::size_t total() const noexcept { return dropped_ + items_.size(); }

 private:
  std::vector<T> items_;
  std::size_t dropped_ = 0;
};

}  // namespace vsim
