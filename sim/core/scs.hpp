// The system control space (4 KiB of the private peripheral bus): SysTick, NVIC and SCB
// registers.
//
// The register interface over ExceptionModel (pending/active/enable/priority), SysTick and
// the SCB's own registers. Offsets are relative to the block's base. Registers are word registers
// except where the architecture makes them byte accessible (NVIC_IPR, SHPR1-3) and the
// halfword/byte views of CFSR. An offset with no register is logged as a violation, reads 0
// and ignores writes.
//
// What the core reads back from here: VTOR (vector fetch), CCR.STKALIGN (frame alignment),
// CPACR (whether FP instructions may run), SHCSR enables (fault escalation), FPCCR (whether
// exception entry stacks FP state), and the fault status registers it sets on a fault.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "exceptions.hpp"
#include "listeners.hpp"
#include "mmio.hpp"
#include "systick.hpp"
#include "violations.hpp"

namespace vsim {

namespace scb {
inline constexpr std::uint32_t CPUID_VALUE = 0x410FC241;  // Arm Cortex-M4 r0p1
inline constexpr std::uint32_t CCR_RESET = 0x00000200;  // STKALIGN
inline constexpr std::uint32_t CCR_STKALIGN = 1u << 9;
inline constexpr std::uint32_t FPCCR_RESET = 0xC0000000;  // ASPEN | LSPEN
inline constexpr std::uint32_t FPCCR_ASPEN = 1u << 31;
inline constexpr std::uint32_t CPACR_CP10_CP11 = 0xFu << 20;  // CP10 and CP11 access fields

// CFSR bits (MMFSR [7:0], BFSR [15:8], UFSR [31:16]).
inline constexpr std::uint32_t CFSR_IACCVIOL = 1u << 0, CFSR_DACCVIOL = 1u << 1, CFSR_MMARVALID = 1u << 7;
inline constexpr std::uint32_t CFSR_IBUSERR = 1u << 8, CFSR_PRECISERR = 1u << 9, CFSR_STKERR = 1u << 12,
                               CFSR_UNSTKERR = 1u << 11, CFSR_BFARVALID = 1u << 15;
inline constexpr std::uint32_t CFSR_UNDEFINSTR = 1u << 16, CFSR_INVSTATE = 1u << 17, CFSR_INVPC = 1u << 18,
                               CFSR_NOCP = 1u << 19, CFSR_UNALIGNED = 1u << 24, CFSR_DIVBYZERO = 1u << 25;
// HFSR bits.
inline constexpr std::uint32_t HFSR_VECTTBL = 1u << 1, HFSR_FORCED = 1u << 30;

// Register offsets from the SCS base.
inline constexpr std::uint32_t ICTR = 0x004, ACTLR = 0x008;
inline constexpr std::uint32_t CPUID = 0xD00, ICSR = 0xD04, VTOR = 0xD08, AIRCR = 0xD0C, SCR = 0xD10,
                               CCR = 0xD14, SHPR1 = 0xD18, SHPR_END = 0xD24, SHCSR = 0xD24,
                               CFSR = 0xD28, HFSR = 0xD2C, DFSR = 0xD30, MMFAR = 0xD34,
                               BFAR = 0xD38, AFSR = 0xD3C, CPACR = 0xD88;
inline constexpr std::uint32_t STIR = 0xF00, FPCCR = 0xF34, FPCAR = 0xF38, FPDSCR = 0xF3C,
                               MVFR0 = 0xF40, MVFR1 = 0xF44;

// Single-precision FPv4: MVFR0/1 as the Cortex-M4F reports them.
inline constexpr std::uint32_t MVFR0_VALUE = 0x10110021, MVFR1_VALUE = 0x11000011;

// ICSR bits.
inline constexpr std::uint32_t ICSR_RETTOBASE = 1u << 11, ICSR_ISRPENDING = 1u << 22, ICSR_PENDSTCLR = 1u << 25,
                               ICSR_PENDSTSET = 1u << 26, ICSR_PENDSVCLR = 1u << 27, ICSR_PENDSVSET = 1u << 28,
                               ICSR_NMIPENDSET = 1u << 31;
// AIRCR.
inline constexpr std::uint32_t AIRCR_VECTKEY = 0x05FA, AIRCR_VECTKEYSTAT = 0xFA05, AIRCR_SYSRESETREQ = 1u << 2;
// Writable bits of CCR, SCR and FPCCR (ASPEN, LSPEN and the lazy-state flags).
inline constexpr std::uint32_t CCR_WRITABLE = 0x31B, SCR_WRITABLE = 0x16, FPCCR_WRITABLE = 0xC000013B;
inline constexpr std::uint32_t VTOR_WRITABLE = 0xFFFFFF80;
}  // namespace scb

// NVIC register offsets from the SCS base.
namespace nvic {
inline constexpr std::uint32_t ISER = 0x100, ICER = 0x180, ISPR = 0x200, ICPR = 0x280, IABR = 0x300;
inline constexpr std::uint32_t BIT_REGS_SIZE = 0x40;  // 16 words each; lines >= 85 read as zero
inline constexpr std::uint32_t IPR = 0x400, IPR_END = 0x400 + 0xF0;
}  // namespace nvic

class Scs : public MmioDevice {
 public:
  Scs(const Instance& instance, ExceptionModel& exceptions, SysTick& systick, ViolationLog& violations,
      std::function<Time()> now);

  std::uint32_t serve_read(std::uint32_t offset, unsigned size) override;
  std::uint32_t serve_peek(std::uint32_t offset, unsigned size) override;
  void serve_write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  bool read_depends_on_time(std::uint32_t offset) const override;

  // Called on AIRCR.SYSRESETREQ (written with the right key); the board resets the chip.
  void on_reset_request(std::function<void()> cb) { reset_request_listeners_.add(std::move(cb)); }

  std::uint32_t vtor() const noexcept { return vtor_; }
  std::uint32_t ccr() const noexcept { return ccr_; }
  std::uint32_t cpacr() const noexcept { return cpacr_; }
  bool fpu_open() const noexcept { return (cpacr_ & scb::CPACR_CP10_CP11) == scb::CPACR_CP10_CP11; }
  std::uint32_t fpccr() const noexcept { return fpccr_; }
  std::uint32_t scr() const noexcept { return scr_; }

  // Fault status, as the core records it when it raises a fault.
  void record_cfsr(std::uint32_t bits) { cfsr_ |= bits; touch(); }
  void record_hfsr(std::uint32_t bits) { hfsr_ |= bits; touch(); }
  void record_mmfar(std::uint32_t addr) { mmfar_ = addr; }
  void record_bfar(std::uint32_t addr) { bfar_ = addr; }
  std::uint32_t cfsr() const noexcept { return cfsr_; }
  std::uint32_t hfsr() const noexcept { return hfsr_; }
  std::uint32_t bfar() const noexcept { return bfar_; }
  std::uint32_t mmfar() const noexcept { return mmfar_; }

  // The core publishes its active exception (IPSR) so ICSR.VECTACTIVE reads right.
  void set_vectactive(unsigned number) noexcept { vectactive_ = number; }

  // Register state back to its reset values (the ExceptionModel and SysTick are reset by
  // their owner).
  void reset() override;

 private:
  std::uint32_t read_word(std::uint32_t offset);
  void write_word(std::uint32_t offset, std::uint32_t value);
  bool byte_register(std::uint32_t offset) const;
  std::uint32_t read_bytes(std::uint32_t offset, unsigned size);
  void write_bytes(std::uint32_t offset, std::uint32_t value, unsigned size);
  std::uint32_t icsr() const;
  std::uint32_t shcsr() const;
  void write_shcsr(std::uint32_t value);
  void unknown(std::uint32_t offset, bool is_write);

  ExceptionModel& exc_;
  SysTick& systick_;
  Listeners<> reset_request_listeners_;

  unsigned vectactive_ = 0;
  std::uint32_t vtor_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = scb::CCR_RESET;
  std::uint32_t cfsr_ = 0;
  std::uint32_t hfsr_ = 0;
  std::uint32_t mmfar_ = 0;
  std::uint32_t bfar_ = 0;
  std::uint32_t cpacr_ = 0;
  std::uint32_t fpccr_ = scb::FPCCR_RESET;
  std::uint32_t fpcar_ = 0;
  std::uint32_t fpdscr_ = 0;
  bool peeking_ = false;  // a debugger read: unmodelled registers read 0 without a violation
};

}  // namespace vsim
