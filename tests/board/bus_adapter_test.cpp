// The I2C1 register adapter called in the image once bring-up is done: what each call puts on
// the wire, the code it returns for every way the board can make a transaction fail, how long
// a failure takes, and that a failed read leaves its destination alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board_calls.hpp"
#include "firmware_board.hpp"

namespace board_test {
namespace {

using vsim::Accelerometer;
using NackPoint = vsim::Accelerometer::NackPoint;

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kPeriphFailure = -4;
constexpr std::int32_t kAcknowledgeFailure = -102;
constexpr std::uint32_t kErrorAf = 0x04, kErrorTimeout = 0x20, kWrongStart = 0x200;
constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::uint8_t kIdentityRegister = 0x0F, kConfigurationRegister = 0x10;
// Polling and the stop condition after the limit has been seen to pass.
constexpr Time kGiveUpSlack = us(100);

struct AdapterCall {
  std::int32_t result;
  Time elapsed;
  std::uint8_t destination;      // the byte at pData afterwards
  std::vector<std::string> bus;  // the transactions the call put on the wire
};

class BusAdapter : public FirmwareBoard {
 protected:
  // The firmware stays parked at its identity read while the tests call the adapter; the
  // tick keeps running during the calls.
  void park(const vsim::Scenario& scenario = {}) {
    boot(scenario);
    ASSERT_TRUE(run_to_bringup_done());
  }

  AdapterCall read_reg(std::uint16_t dev, std::uint16_t reg, Time budget = ms(50)) {
    const std::uint32_t dest = scratch(h(), 0);
    h().write_u8(dest, kUntouched);
    return adapter("BSP_I2C1_ReadReg", dev, reg, dest, budget);
  }
  AdapterCall write_reg(std::uint16_t dev, std::uint16_t reg, std::uint8_t value, Time budget = ms(50)) {
    const std::uint32_t data = scratch(h(), 0);
    h().write_u8(data, value);
    return adapter("BSP_I2C1_WriteReg", dev, reg, data, budget);
  }
  std::uint32_t platform_error_code() { return h().call("HAL_I2C_GetError", {addr("hi2c1")}, ms(1)); }

 private:
  AdapterCall adapter(std::string_view function, std::uint16_t dev, std::uint16_t reg, std::uint32_t data,
                      Time budget) {
    const std::size_t events_before = board().i2c_bus().events().size();
    const TimedCall c = timed_call(h(), function, {dev, reg, data, 1}, budget);
    // The call returns once it has requested the stop condition, which then takes a few
    // microseconds on the wire.
    spin_for(h(), us(50));
    const auto& all = board().i2c_bus().events();
    std::vector<std::string> shapes;
    for (const BusTransaction& t : split_transactions({all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end()}))
      shapes.push_back(t.shape);
    return {c.result, c.elapsed, h().read_u8(data), shapes};
  }
};

using Bus = std::vector<std::string>;

TEST_F(BusAdapter, AddressBytesComeFromTheDeviceAddressAndOnlyTheRegisterLowByteIsSent) {
  ASSERT_NO_FATAL_FAILURE(park());
  // Either form of the device address names the same device; bits above the register's low
  // byte never reach the wire.
  for (const std::uint16_t dev : {0xD4, 0xD5}) {
    SCOPED_TRACE(dev == 0xD4 ? "DevAddr 0xD4" : "DevAddr 0xD5");
    const AdapterCall r = read_reg(dev, 0x10F);
    EXPECT_EQ(r.result, kOk);
    EXPECT_EQ(r.destination, 0x22);
    EXPECT_EQ(r.bus, Bus{read_shape(0x0F, 0x22)});

    const AdapterCall w = write_reg(dev, 0x110, 0x50);
    EXPECT_EQ(w.result, kOk);
    EXPECT_EQ(w.bus, Bus{write_shape(0x10, 0x50)});
  }
  ASSERT_EQ(board().accelerometer().writes().size(), 2u);
  EXPECT_EQ(board().accelerometer().writes()[1].reg, kConfigurationRegister);
  EXPECT_EQ(board().accelerometer().writes()[1].value, 0x50);
}

struct RefusalCase {
  const char* what;
  std::function<void(Accelerometer&)> inject;
  bool write;
  std::uint8_t reg;
  const char* wire;
};

TEST_F(BusAdapter, RefusedByteGivesAcknowledgeFailureAtOnceAndTheNextCallSucceeds) {
  const RefusalCase cases[] = {
      {"no device, read", [](Accelerometer& a) { a.set_absent(true); }, false, kIdentityRegister, "S d4- P"},
      {"no device, write", [](Accelerometer& a) { a.set_absent(true); }, true, kConfigurationRegister, "S d4- P"},
      {"register byte refused, read", [](Accelerometer& a) { a.nack(NackPoint::RegisterByte); }, false, 0x28,
       "S d4+ 28- P"},
      {"register byte refused, write", [](Accelerometer& a) { a.nack(NackPoint::RegisterByte); }, true,
       kConfigurationRegister, "S d4+ 10- P"},
      {"data byte refused", [](Accelerometer& a) { a.nack(NackPoint::DataByte); }, true, kConfigurationRegister,
       "S d4+ 10+ 50- P"},
      {"read address refused", [](Accelerometer& a) { a.nack(NackPoint::ReadAddress); }, false,
       kIdentityRegister, "S d4+ 0f+ Sr d5- P"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(park());
    c.inject(board().accelerometer());
    const AdapterCall failed = c.write ? write_reg(0xD4, c.reg, 0x50) : read_reg(0xD5, c.reg);
    EXPECT_EQ(failed.result, kAcknowledgeFailure);
    EXPECT_EQ(failed.bus, Bus{c.wire});
    EXPECT_LT(failed.elapsed, ms(1)) << "a refusal costs only the bytes up to it";
    if (!c.write) {
      EXPECT_EQ(failed.destination, kUntouched);
    }
    EXPECT_EQ(platform_error_code(), kErrorAf);

    // The refusal left the platform's error code at AF; a clean transaction ignores it.
    board().accelerometer().set_absent(false);
    board().accelerometer().clear_faults();
    const AdapterCall next = read_reg(0xD5, kIdentityRegister);
    EXPECT_EQ(next.result, kOk);
    EXPECT_EQ(next.destination, 0x22);
    EXPECT_EQ(next.bus, Bus{read_shape(kIdentityRegister, 0x22)});
    EXPECT_TRUE(no_violations());
  }
}

TEST_F(BusAdapter, BusBusyForGoodFailsEveryCallAfterALittleOver25msWithNothingSent) {
  ASSERT_NO_FATAL_FAILURE(park(with_faults({}, {"bus-busy"})));
  const AdapterCall first_read = read_reg(0xD5, kIdentityRegister);
  const AdapterCall write = write_reg(0xD4, kConfigurationRegister, 0x50);
  const AdapterCall second_read = read_reg(0xD5, 0x28);
  for (const AdapterCall* c : {&first_read, &write, &second_read}) {
    EXPECT_EQ(c->result, kPeriphFailure);
    EXPECT_GT(c->elapsed, ms(25)) << vsim::format_time(c->elapsed);
    EXPECT_LE(c->elapsed, ms(26) + kGiveUpSlack) << vsim::format_time(c->elapsed);
  }
  EXPECT_EQ(first_read.destination, kUntouched);
  EXPECT_EQ(second_read.destination, kUntouched);
  for (const vsim::I2cWireEvent& e : board().i2c_bus().events())
    EXPECT_NE(e.kind, vsim::I2cWireEvent::Kind::Byte) << "a byte went out: " << vsim::describe(e);
}

TEST_F(BusAdapter, AcknowledgeFailureMixedWithATimeoutIsAPeripheralFailure) {
  ASSERT_NO_FATAL_FAILURE(park());
  board().accelerometer().nack(NackPoint::RegisterByte);
  ASSERT_EQ(read_reg(0xD5, kIdentityRegister).result, kAcknowledgeFailure);

  // The device then holds SCL low: the bus stays busy, and the busy wait adds TIMEOUT to the
  // AF that the refusal left.
  board().accelerometer().clear_faults();
  board().accelerometer().hold_scl_low_from(now());
  const AdapterCall busy = read_reg(0xD5, kIdentityRegister);
  EXPECT_EQ(platform_error_code(), kErrorAf | kErrorTimeout);
  EXPECT_EQ(busy.result, kPeriphFailure);
  EXPECT_TRUE(busy.bus.empty());
  EXPECT_EQ(busy.destination, kUntouched);
}

struct StallCase {
  const char* what;
  // Sets the stall up for a call starting at `call_start`; `byte_ends` are the ends of the
  // bytes of a clean read, counted from the start of its call.
  std::function<void(Accelerometer&, Time call_start, const std::vector<Time>& byte_ends)> inject;
  const char* wire;  // what the stalled call puts on the wire: no stop condition
  std::uint32_t error_code;
};

TEST_F(BusAdapter, StalledClockFailsALittleOver4096msAfterTheCallAndLeavesTheBusBusy) {
  const StallCase cases[] = {
      {"the device stretches the clock without end before its data byte",
       [](Accelerometer& a, Time, const std::vector<Time>&) {
         a.stretch_reads(vsim::kNever, {kIdentityRegister, {}});
       },
       "S d4+ 0f+ Sr d5+", kErrorTimeout},
      {"the device holds the clock low in the middle of the register byte",
       [](Accelerometer& a, Time start, const std::vector<Time>& ends) {
         a.hold_scl_low_from(start + (ends[0] + ends[1]) / 2);
       },
       "S d4+", kErrorTimeout},
      {"the device holds the clock low before the repeated start",
       [](Accelerometer& a, Time start, const std::vector<Time>& ends) {
         // The register byte has ended and the master holds SCL low (BTF) for a few
         // microseconds more; the device joins in, so the repeated start is never made.
         a.hold_scl_low_from(start + ends[1] + us(2));
       },
       "S d4+ 0f+", kWrongStart},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(park());
    // A clean read for the wire timing relative to its call. Each call starts right after a
    // tick (HAL_Delay returns on one), so the stalled call runs the same instructions with
    // the same interruptions and its bytes end at the same offsets.
    h().call("HAL_Delay", {1}, ms(5));
    const std::size_t first = board().i2c_bus().events().size();
    const Time clean_start = now();
    ASSERT_EQ(read_reg(0xD5, kIdentityRegister).result, kOk);
    std::vector<Time> byte_ends;
    for (std::size_t i = first; i < board().i2c_bus().events().size(); ++i) {
      const vsim::I2cWireEvent& e = board().i2c_bus().events()[i];
      if (e.kind == vsim::I2cWireEvent::Kind::Byte) byte_ends.push_back(e.time - clean_start);
    }
    ASSERT_EQ(byte_ends.size(), 4u);

    h().call("HAL_Delay", {1}, ms(5));
    c.inject(board().accelerometer(), now(), byte_ends);
    const AdapterCall stalled = read_reg(0xD5, kIdentityRegister, seconds(5));
    EXPECT_EQ(stalled.result, kPeriphFailure);
    EXPECT_GT(stalled.elapsed, ms(4096)) << vsim::format_time(stalled.elapsed);
    EXPECT_LE(stalled.elapsed, ms(4097) + kGiveUpSlack) << vsim::format_time(stalled.elapsed);
    EXPECT_EQ(stalled.destination, kUntouched);
    EXPECT_EQ(stalled.bus, Bus{c.wire});
    EXPECT_EQ(platform_error_code(), c.error_code);

    // No stop was sent and nothing frees the bus: the next call meets a busy bus.
    const AdapterCall after = read_reg(0xD5, kIdentityRegister);
    EXPECT_EQ(after.result, kPeriphFailure);
    EXPECT_GT(after.elapsed, ms(25));
    EXPECT_LE(after.elapsed, ms(26) + kGiveUpSlack);
    EXPECT_TRUE(after.bus.empty());
    EXPECT_TRUE(no_violations());
  }
}

TEST_F(BusAdapter, TimeLimitCountsFromTheStartOfTheCallNotFromEachWait) {
  ASSERT_NO_FATAL_FAILURE(park());
  // Four bytes, each held back 3 s by the device: the first arrives within the limit, the
  // wait after it runs out 4096 ms after the call began (a per-wait limit would give up at
  // about 7 s).
  board().accelerometer().stretch_reads(seconds(3));
  const std::uint32_t dest = scratch(h(), 0);
  h().write(dest, std::vector<std::uint8_t>(4, kUntouched));
  const TimedCall c = timed_call(h(), "BSP_I2C1_ReadReg", {0xD5, 0x28, dest, 4}, seconds(10));
  EXPECT_EQ(c.result, kPeriphFailure);
  EXPECT_GT(c.elapsed, ms(4096)) << vsim::format_time(c.elapsed);
  EXPECT_LE(c.elapsed, ms(4097) + kGiveUpSlack) << vsim::format_time(c.elapsed);
  EXPECT_EQ(platform_error_code(), kErrorTimeout);
}

}  // namespace
}  // namespace board_test
