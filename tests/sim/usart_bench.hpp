// USART2 on its own: PCLK1 fixed at 42 MHz, the TX signal driving the PA2 net directly (no
// GPIO in between), the RX signal listening on the PA3 net through a routing switch, interrupt
// requests recorded.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "board/instances.hpp"
#include "core/clock_tree.hpp"
#include "core/irq.hpp"
#include "core/net.hpp"
#include "core/pin_mux.hpp"
#include "core/scheduler.hpp"
#include "core/time.hpp"
#include "core/violations.hpp"
#include "model_stubs.hpp"
#include "periph/usart.hpp"

namespace vsim::test {

inline constexpr std::uint32_t kPclk1 = stubs::FixedClocks::kPclk1Hz;
inline constexpr std::uint32_t kBrr115200 = 0x016C;  // 364 PCLK1 cycles per bit

// Duration of `bits` bit times at `cycles_per_bit` PCLK1 cycles.
constexpr Time bit_times(unsigned bits, std::uint32_t cycles_per_bit = kBrr115200) {
  return cycles_to_time(std::uint64_t{bits} * cycles_per_bit, kPclk1);
}


// Says whether PA3 is routed to the USART (AF7), as a test sets it.
struct RxRouting : PinMux {
  bool on = true;
  bool routed(char port, unsigned pin, unsigned af) const override { return on && port == 'A' && pin == 3 && af == 7; }
};

// A level held on the RX line for `sixteenths` of a bit at 115200.
struct RxSegment {
  bool level;
  unsigned sixteenths;
};

// An 8N1 frame of `byte` at 115200, with the stop bit's level given.
inline std::vector<RxSegment> rx_frame(std::uint8_t byte, bool stop_high = true) {
  std::vector<RxSegment> f{{false, 16}};
  for (unsigned i = 0; i < 8; ++i) f.push_back({((byte >> i) & 1u) != 0, 16});
  f.push_back({stop_high, 16});
  return f;
}

struct UsartBench {
  Scheduler sched;
  ViolationLog violations;
  stubs::FixedClocks clocks;
  stubs::RecordingIrq irq;
  Usart usart{chip_instances().usart2, sched, violations, clocks, irq};
  Net pa2{"PA2"};
  int tx_driver = pa2.add_driver();
  Net pa3{"PA3"};
  int rx_driver = pa3.add_driver();
  RxRouting rx_routing;

  UsartBench() {
    pa2.drive(tx_driver, Drive::High, 0);
    pa3.drive(rx_driver, Drive::High, 0);
    usart.connect_rx(pa3, rx_routing);
    usart.tx_out().on_change([this](Time t) {
      pa2.drive(tx_driver, usart.tx_out().level() ? Drive::High : Drive::Low, t);
    });
  }

  std::uint32_t sr() { return usart.read(usart::SR, 4); }
  void write(std::uint32_t offset, std::uint32_t value) { usart.write(offset, value, 4); }

  // The set-up a driver does: divider and frame format with UE=0, then UE. Returns when the
  // idle frame sent on enabling has left the line, so the transmitter is idle.
  void enable(std::uint32_t brr = kBrr115200, std::uint32_t cr1_extra = 0, std::uint32_t cr2 = 0) {
    write(usart::BRR, brr);
    write(usart::CR2, cr2);
    const std::uint32_t cr1 = usart::CR1_TE | usart::CR1_RE | cr1_extra;
    write(usart::CR1, cr1);
    write(usart::CR1, cr1 | usart::CR1_UE);
    sched.advance_to(sched.now() + ms(5));  // longer than a frame down to 2400 baud
  }

  // A polling driver's transmit: wait for TXE before each byte, then for TC.
  void send_polled(std::initializer_list<std::uint8_t> bytes) { send_polled(std::vector(bytes)); }
  template <typename Bytes>
  void send_polled(const Bytes& bytes) {
    for (auto b : bytes) {
      wait_for(usart::SR_TXE);
      write(usart::DR, static_cast<std::uint8_t>(b));
    }
    wait_for(usart::SR_TC);
  }

  // Draws `segments` on the RX line from now, advancing the clock to each change (the USART's
  // sampling events run in between), and returns at the start of the last segment, which
  // stays on the line. Returns the time of the first change.
  Time draw_rx(const std::vector<RxSegment>& segments) {
    const Time start = sched.now();
    unsigned at = 0;
    for (const RxSegment& seg : segments) {
      const Time t = start + cycles_to_time(std::uint64_t{at} * kBrr115200, kPclk1 * 16);
      sched.advance_to(t);
      pa3.drive(rx_driver, seg.level ? Drive::High : Drive::Low, t);
      at += seg.sixteenths;
    }
    return start;
  }
  // A whole frame, then the idle line until the frame's end.
  void receive(const std::vector<RxSegment>& frame) {
    draw_rx(frame);
    sched.advance_to(sched.now() + bit_times(1));
    pa3.drive(rx_driver, Drive::High, sched.now());
  }

  // Advances to the next scheduled event until SR shows `flag` (as a core polling SR would see).
  void wait_for(std::uint32_t flag) {
    while (!(sr() & flag)) {
      const auto next = sched.next();
      if (!next) return;
      sched.advance_to(*next);
    }
  }
};

}  // namespace vsim::test
