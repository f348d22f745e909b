// Samples played from a text file of timestamped raw readings.
//
// Format: a header line `time_ms,x,y,z`, then one row per reading: the time in whole
// milliseconds of virtual time (from 0, strictly increasing from row to row) and X, Y, Z as
// signed 16-bit integers (-32768..32767), separated by commas. Spaces around a field, blank
// lines, a UTF-8 byte-order mark and LF, CR LF or CR line ends are allowed; a file may hold
// up to kMaxFileBytes. Each row's reading holds from its time until
// the next row's; before the first row the part reads 0, 0, 0; after the last row the last
// reading holds for ever.
#pragma once

#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

#include "samples.hpp"

namespace vsim {

// A file that cannot be read or does not follow the format. The message names the file and,
// for a format error, the line: "motion.csv:4: time 10 ms is not after the previous row (12 ms)".
// It is one printable line: text quoted from the file is escaped and cut.
class SampleFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CsvSamples : public Samples {
 public:
  struct Row {
    Time time;
    AccelSample sample;
  };

  // 64 MiB: an hour of readings at one per millisecond, with room to spare.
  static constexpr std::size_t kMaxFileBytes = std::size_t{64} << 20;

  // Both throw SampleFileError. `origin` names the text in messages. load() refuses
  // directories and devices.
  static CsvSamples load(const std::string& path);
  static CsvSamples parse(std::istream& in, const std::string& origin);

  AccelSample at(Time t) const override;
  const std::vector<Row>& rows() const noexcept { return rows_; }

 private:
  explicit CsvSamples(std::vector<Row> rows) : rows_(std::move(rows)) {}
  std::vector<Row> rows_;
};

}  // namespace vsim
