// The accelerometer on I2C1 at 7-bit address 0x6A (bus bytes 0xD4 write, 0xD5 read).
//
// Register protocol: the first byte written after the write address sets the register
// pointer; further bytes are written to the pointed register with the pointer advancing by one
// (wrapping at 0xFF). A read (usually after a repeated start) returns the pointed register and
// advances the pointer the same way for each further byte. Register 0x0F (identity) reads 0x22
// unless set otherwise; 0x28..0x2D (X, Y, Z, low byte first) come from the sample series,
// taken at the moment each register is read, so a reading that changes between the low- and
// the high-byte transaction shows as it would on the real part. set_raw() pins any register,
// an output register included, to a byte. Every register write is logged with its time.
//
// Faults act on the part's own signals: it withholds an acknowledge, or it holds SCL low.
// Transactions are counted from 1: each start (not a repeated start) followed by this part's
// address is one, whether or not the part acknowledges it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/history.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"
#include "periph/i2c_bus.hpp"
#include "samples.hpp"

namespace vsim {

class Accelerometer : public I2cTarget {
 public:
  static constexpr std::uint8_t kAddress = 0x6A;
  static constexpr std::uint8_t kWhoAmI = 0x0F, kCtrl = 0x10, kOutXLow = 0x28;
  static constexpr std::uint8_t kIdentity = 0x22;

  struct RegisterWrite {
    Time time;  // the SCL fall that opens the data byte's acknowledge clock
    std::uint8_t reg;
    std::uint8_t value;
    bool operator==(const RegisterWrite&) const = default;
  };

  // Which byte a NACK fault refuses.
  enum class NackPoint : std::uint8_t {
    WriteAddress,  // the address byte with R/W=0 (0xD4)
    ReadAddress,   // the address byte with R/W=1 (0xD5); the write phase before it is accepted
    RegisterByte,  // the first byte after the write address
    DataByte,      // a byte written to a register
  };
  // Where a fault applies; an empty field matches anything. `reg` is the register the byte
  // concerns: the register number itself for RegisterByte, the pointed register for DataByte,
  // ReadAddress and stretched reads. `transaction` counts from 1.
  struct Match {
    std::optional<std::uint8_t> reg;
    std::optional<std::uint32_t> transaction;
  };

  // Samples start as the built-in motion.
  explicit Accelerometer(Scheduler& sched);

  // Register file.
  void set_identity(std::uint8_t id) { regs_[kWhoAmI] = id; }
  void set_raw(std::uint8_t reg, std::uint8_t value);
  void set_samples(std::shared_ptr<const Samples> samples);
  void set_constant(AccelSample s) { set_samples(std::make_shared<ConstantSamples>(s)); }
  // What a read of `reg` would return at `t` (no pointer movement, no log).
  std::uint8_t register_value(std::uint8_t reg, Time t) const;
  // The register writes, oldest first: the latest kKeptWrites at least (a firmware that
  // configures the sensor in a loop writes for ever).
  static constexpr std::size_t kKeptWrites = 1024;
  const std::vector<RegisterWrite>& writes() const noexcept { return writes_.items(); }
  std::uint32_t transactions() const noexcept { return transactions_; }

  // Faults.
  // Never acknowledges its address (as if not soldered on).
  void set_absent(bool absent) noexcept { absent_ = absent; }
  // Refuses the byte at `point` wherever `where` matches. WriteAddress comes before any
  // register is named, so it takes no register (throws std::invalid_argument).
  void nack(NackPoint point, Match where = {});
  // From `from` on, holds SCL low for ever.
  void hold_scl_low_from(Time from);
  // Holds SCL low for `duration` (kNever: without end) from the moment it is asked for each
  // byte it sends, wherever `where` matches.
  void stretch_reads(Time duration, Match where = {});
  void clear_faults();

  // I2cTarget.
  bool on_address(bool read, Time t) override;
  bool on_write(std::uint8_t byte, Time t) override;
  std::uint8_t on_read(Time t) override;
  void on_start(bool repeated, Time t) override;
  void on_stop(Time t) override;

 private:
  struct NackRule {
    NackPoint point;
    Match where;
  };
  struct StretchRule {
    Time duration;
    Match where;
  };

  bool matches(const Match& m, std::uint8_t reg) const;
  bool refuses(NackPoint point, std::uint8_t reg) const;
  static bool is_output(std::uint8_t reg) { return reg >= kOutXLow && reg < kOutXLow + 6; }

  Scheduler& sched_;
  std::array<std::uint8_t, 256> regs_{};
  std::uint8_t pinned_outputs_ = 0;  // bit n: output register 0x28+n pinned by set_raw()
  std::shared_ptr<const Samples> samples_;
  RecentHistory<RegisterWrite, kKeptWrites> writes_;

  std::uint8_t pointer_ = 0;
  bool expect_register_ = false;  // the next written byte is the register number
  bool fresh_start_ = false;      // a start came and no address of ours yet
  std::uint32_t transactions_ = 0;

  bool absent_ = false;
  std::vector<NackRule> nacks_;
  std::vector<StretchRule> stretches_;
  Event scl_hold_{[this](Time) { hold_scl(true, sched_.now()); }};
  Event scl_release_{[this](Time) { hold_scl(false, sched_.now()); }};
};

}  // namespace vsim
