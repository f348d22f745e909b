// Where the accelerometer's output registers get their reading: a series of samples over
// virtual time, asked at the moment each output register is read.
#pragma once

#include <cstdint>

#include "core/time.hpp"

namespace vsim {

// One reading in raw counts, as the part puts it in its output registers.
struct AccelSample {
  std::int16_t x = 0, y = 0, z = 0;
  bool operator==(const AccelSample&) const = default;
};

class Samples {
 public:
  virtual ~Samples() = default;
  // The reading current at `t`. The same `t` always gives the same reading.
  virtual AccelSample at(Time t) const = 0;
};

class ConstantSamples : public Samples {
 public:
  explicit ConstantSamples(AccelSample s) : sample_(s) {}
  AccelSample at(Time) const override { return sample_; }

 private:
  AccelSample sample_;
};

}  // namespace vsim
