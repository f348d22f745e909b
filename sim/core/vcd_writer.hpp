// Value Change Dump (IEEE 1364 section 18) of chosen board nets, for waveform viewers and
// protocol decoders (GTKWave, PulseView's VCD import).
//
// Each net becomes a 1-bit wire under its display name in one `$scope module vornak`, with
// short letter identifiers, a 1 ns timescale, `#0` and the initial levels in `$dumpvars`, then
// every change in time order. Changes at time 0 only set the initial levels, so nets may be
// added until the first change after time 0; the header is written then (or at close()).
//
// The writer listens on the nets. Nets cannot drop a listener, so the listeners share the
// open file with the writer and fall silent once it is closed: the writer may be destroyed
// before the nets.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "net.hpp"
#include "time.hpp"

namespace vsim {

class VcdWriter {
 public:
  // Changes are gathered in memory and handed to the file once this many bytes are waiting,
  // and at every flush(): a run of hours holds at most about this much.
  static constexpr std::size_t kFlushThreshold = 1 << 20;

  // Throws std::runtime_error naming the file and the reason if it cannot be opened.
  explicit VcdWriter(const std::string& path);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // `display_name` must be a non-empty word without white space (std::invalid_argument);
  // adding after the header is written throws std::logic_error.
  void add(Net& net, std::string display_name);

  // Writes the header if not yet written, a final timestamp `end` if it lies after the last
  // change (so viewers show the levels up to then), flushes and closes. Later changes are
  // ignored. Throws std::runtime_error if writing failed. The destructor closes quietly.
  void close(Time end = 0);
  bool is_open() const noexcept;

  // Writes what is buffered through to the file (nothing before the header is due).
  void flush();
  // Bytes gathered and not yet handed to the file.
  std::size_t buffered() const noexcept;
  // The first failure to write, one line naming the file; empty while there was none. Writing
  // stops at the first failure.
  const std::string& error() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vsim
