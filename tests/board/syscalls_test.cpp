// The system calls newlib reaches: which ones the first print makes and that later prints make
// none, the heap break's limits, and the console device's answers to everything else.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board_calls.hpp"
#include "firmware_board.hpp"

namespace board_test {
namespace {

constexpr std::uint32_t kRefused = 0xFFFFFFFF;  // (void *)-1
constexpr std::uint32_t kEnomem = 12;
constexpr std::uint32_t kSIfchr = 0x2000;
// newlib's struct stat on this target: st_dev and st_ino are 16 bits each, st_mode follows.
constexpr std::uint32_t kStModeOffset = 4;
constexpr std::uint8_t kUntouched = 0xA5;

class Syscalls : public FirmwareBoard {
 protected:
  std::uint32_t heap_break() { return sym<std::uint32_t>("__sbrk_heap_end"); }
  std::uint32_t sbrk(std::int32_t incr) { return h().call("_sbrk", {as_arg(incr)}, ms(1)); }
  std::uint32_t errno_now() { return h().read_u32(errno_address(h())); }
  void set_errno(std::uint32_t v) { h().write_u32(errno_address(h()), v); }
};

// The newlib-nano that Debian's toolchain ships (3.3.0) allocates its table of the three
// standard streams from the heap when the first print creates them (428 bytes plus the
// allocator's 8-byte header), before standard output asks for its 1024-byte buffer. So the
// first print grows the heap twice, and never again afterwards.
constexpr std::uint32_t kStreamTableRequest = 436;
constexpr std::uint32_t kStdoutBufferRequest = 1032;

TEST_F(Syscalls, FirstPrintAllocatesStreamsAndBufferThenLaterPrintsOnlyWrite) {
  ASSERT_TRUE(run_to_main());
  bool met = false;
  const std::vector<Hit> hits = run_recording({"_fstat", "_sbrk", "_isatty", "_write", "_read", "_close", "_lseek"},
                                              h().console_lines(5).met, ms(300), &met);
  ASSERT_TRUE(met);

  std::vector<std::string> calls;
  for (const Hit& hit : hits) calls.push_back(hit.function + "(" + std::to_string(static_cast<std::int32_t>(hit.r0)) + ")");
  const std::vector<std::string> expected = {
      "_sbrk(0)", "_sbrk(" + std::to_string(kStreamTableRequest) + ")", "_fstat(1)",
      "_sbrk(" + std::to_string(kStdoutBufferRequest) + ")", "_isatty(1)", "_write(1)",
      "_write(1)", "_write(1)", "_write(1)", "_write(1)"};
  EXPECT_EQ(calls, expected);
  for (const Hit& hit : hits) {
    if (hit.function == "_write") {
      EXPECT_EQ(hit.r2, 17u) << "the greeting in one write";
      break;
    }
  }
  EXPECT_EQ(heap_break(), addr("_end") + kStreamTableRequest + kStdoutBufferRequest)
      << "the heap grew by more than the streams and the buffer asked for";
}

struct SbrkStep {
  std::int32_t incr;
  std::optional<std::int64_t> returns;  // the previous break, relative to _end; empty: refused
  std::int64_t break_after;             // relative to _end
};

TEST_F(Syscalls, BreakMovesBetweenEndAndTheStackReserveAndRefusalsChangeNothing) {
  ASSERT_TRUE(run_to_main());
  ASSERT_EQ(heap_break(), 0u) << "the break starts null";
  const std::int64_t room = static_cast<std::int64_t>(heap_limit(h())) - addr("_end");
  const SbrkStep steps[] = {
      {0, 0, 0},                                    // the first call places the break at _end
      {1032, 0, 1032},                              // the standard-output buffer's request
      {-8, 1032, 1024},                             // a decrease returns the old break
      {-1025, std::nullopt, 1024},                  // below _end: refused
      {-1024, 1024, 0},                             // back to _end exactly
      {static_cast<std::int32_t>(room), 0, room},   // up to the limit exactly
      {1, std::nullopt, room},                      // one byte beyond: refused
      {0, room, room},                              // the refusal left the break alone
  };
  for (const SbrkStep& s : steps) {
    SCOPED_TRACE("_sbrk(" + std::to_string(s.incr) + ")");
    set_errno(0);
    const std::uint32_t r = sbrk(s.incr);
    if (s.returns) {
      EXPECT_EQ(r, addr("_end") + *s.returns);
      EXPECT_EQ(errno_now(), 0u);
    } else {
      EXPECT_EQ(r, kRefused);
      EXPECT_EQ(errno_now(), kEnomem);
    }
    EXPECT_EQ(heap_break(), addr("_end") + s.break_after);
  }
}

TEST_F(Syscalls, RefusedFirstCallStillPlacesTheBreakAtEnd) {
  ASSERT_TRUE(run_to_main());
  set_errno(0);
  EXPECT_EQ(sbrk(static_cast<std::int32_t>(heap_limit(h()) - addr("_end") + 1)), kRefused);
  EXPECT_EQ(errno_now(), kEnomem);
  EXPECT_EQ(heap_break(), addr("_end"));
  EXPECT_EQ(sbrk(0), addr("_end"));
}

TEST_F(Syscalls, EveryDescriptorIsATerminalThatCannotSeekCloseOrReadAndErrnoStaysAlone) {
  ASSERT_TRUE(run_to_bringup_done());
  constexpr std::uint32_t kSentinel = 77;
  constexpr std::size_t kRecord = 96;  // more than newlib's struct stat
  const std::uint32_t record = scratch(h(), 0);
  for (const std::int32_t fd : {0, 1, 2, 3, -1, 1000}) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    set_errno(kSentinel);
    h().write(record, std::vector<std::uint8_t>(kRecord, kUntouched));

    EXPECT_EQ(h().call("_fstat", {as_arg(fd), record}, ms(1)), 0u);
    const std::vector<std::uint8_t> after = get_bytes(h(), record, kRecord);
    EXPECT_EQ(h().read_u32(record + kStModeOffset), kSIfchr);
    for (std::size_t i = 0; i < kRecord; ++i) {
      if (i < kStModeOffset || i >= kStModeOffset + 4) {
        EXPECT_EQ(after[i], kUntouched) << "byte " << i << " of the record";
      }
    }

    EXPECT_EQ(h().call("_isatty", {as_arg(fd)}, ms(1)), 1u);
    EXPECT_EQ(h().call("_lseek", {as_arg(fd), 100, 0}, ms(1)), 0u);
    EXPECT_EQ(h().call("_lseek", {as_arg(fd), as_arg(-5), 2}, ms(1)), 0u);
    EXPECT_EQ(h().call("_close", {as_arg(fd)}, ms(1)), kRefused);
    EXPECT_EQ(errno_now(), kSentinel) << "only _sbrk may touch errno";
  }
}

TEST_F(Syscalls, ReadWithoutAnInputSourceStoresNothingAndReportsEndOfInput) {
  ASSERT_TRUE(run_to_bringup_done());
  const std::uint32_t buffer = scratch(h(), 0);
  for (const std::int32_t len : {0, 16, -1}) {
    SCOPED_TRACE("len " + std::to_string(len));
    h().write(buffer, std::vector<std::uint8_t>(32, kUntouched));
    EXPECT_EQ(h().call("_read", {0, buffer, as_arg(len)}, ms(1)), 0u);
    EXPECT_EQ(get_bytes(h(), buffer, 32), std::vector<std::uint8_t>(32, kUntouched));
  }
}

}  // namespace
}  // namespace board_test
