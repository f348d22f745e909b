// A built-in motion: the board turning slowly about its Y axis while it rocks a little about
// X, as a hand would hold it. Gravity is 16384 counts (1 g at the +-2 g range of a 16-bit
// output), so X and Z trace a circle of that radius once per `period` and Y swings by an
// eighth of it at a different, unrelated rate. Pure function of virtual time.
#pragma once

#include "samples.hpp"

namespace vsim {

class MotionSamples : public Samples {
 public:
  static constexpr int kOneG = 16384;

  // `period`: one full turn; at least 1 ms (throws std::invalid_argument).
  explicit MotionSamples(Time period = seconds(8));
  AccelSample at(Time t) const override;

 private:
  Time period_;
};

}  // namespace vsim
