#include "cpu.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#include "core/text.hpp"
#include "engine_shims.hpp"
#include "idle_detector.hpp"
#include "thumb_decode.hpp"

namespace vsim {

namespace {

int uc_reg_of(Reg r) {
  switch (r) {
    case Reg::SP: return UC_ARM_REG_SP;
    case Reg::LR: return UC_ARM_REG_LR;
    case Reg::PC: return UC_ARM_REG_PC;
    case Reg::XPSR: return UC_ARM_REG_XPSR;
    case Reg::MSP: return UC_ARM_REG_MSP;
    case Reg::PSP: return UC_ARM_REG_PSP;
    case Reg::PRIMASK: return UC_ARM_REG_PRIMASK;
    case Reg::BASEPRI: return UC_ARM_REG_BASEPRI;
    case Reg::FAULTMASK: return UC_ARM_REG_FAULTMASK;
    case Reg::CONTROL: return UC_ARM_REG_CONTROL;
    case Reg::FPSCR: return UC_ARM_REG_FPSCR;
    default: return UC_ARM_REG_R0 + static_cast<int>(r);
  }
}

bool in_sram(std::uint32_t address, std::uint32_t size) {
  return address >= memmap::kSramBase && size <= memmap::kSramSize &&
         address - memmap::kSramBase <= memmap::kSramSize - size;
}

}  // namespace

std::string_view to_string(StopReason r) {
  switch (r) {
    case StopReason::TimeReached: return "time reached";
    case StopReason::Predicate: return "stop condition";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Lockup: return "lockup";
    case StopReason::ResetRequest: return "reset request";
    case StopReason::Bkpt: return "bkpt instruction";
    case StopReason::EngineError: return "engine error";
    case StopReason::Step: return "step";
    case StopReason::Watchpoint: return "watchpoint";
    case StopReason::Requested: return "stop requested";
  }
  return "?";
}

// ---------------------------------------------------------------------------------------
// Engine hooks

// The idle detector's look at a block, and the skip a proof allows. True when the block was
// taken over (a counted loop computed instead of executed).
[[gnu::always_inline]] inline bool Cpu::idle_block(std::uint32_t address, const BlockInfo& block) {
  const IdleDetector::Proof* proof = idle_->on_block(address, block_start_, block.size, block.cost.instructions,
                                                        block.effects);
  return proof && use_proof(address, *proof);
}

bool Cpu::use_proof(std::uint32_t address, const IdleDetector::Proof& proof) {
  if (proof.counted && address != refused_loop_ && compute_counted_loop(address)) return true;
  if (proof.period) {
    // Skip whole periods, ending before the next event that could change what the loop
    // sees: any event if it reads devices (quiet ones included; folded ones too if it
    // reads a device that follows the pins), else the next waking one.
    std::uint64_t limit = budget_cycle_;
    if (proof.reads_devices) {
      const auto next = (proof.devices_read & bus_->pin_devices()) ? scheduler_.next() : scheduler_.next_unfolded();
      if (next) limit = std::min(limit, clock_.first_cycle_at(*next));
    }
    if (block_start_ + proof.period < limit) {
      const std::uint64_t periods = (limit - 1 - block_start_) / proof.period;
      const std::uint64_t skip = periods * proof.period;
      block_start_ += skip;
      instructions_ += periods * proof.instructions;
      not_executed_ += periods * proof.instructions;
      idle_skipped_cycles_ += skip;
      ++idle_skips_;
      idle_->skipped_to(block_start_);
    }
  }
  return false;
}

struct Cpu::Hooks {
  // Runs before every translated block. Kept minimal: it commits the previous block's
  // instructions and cycles (with its device stalls, and the refill if this block is not
  // where it ended) and stamps this one for the bus; everything else is behind one
  // comparison with check_cycle_, and the idle detector's look behind one with its next
  // check (every block while it probes a loop).
  static void block(uc_engine*, std::uint64_t address, std::uint32_t size, void* p) {
    Cpu& c = *static_cast<Cpu*>(p);
    const auto a = static_cast<std::uint32_t>(address);
    c.block_start_ += c.pending_cycles_ + c.bus_->take_stall();
    if (a != c.fall_through_) c.block_start_ += c.branch_cost(a);
    c.instructions_ += c.pending_instructions_;
    c.pending_instructions_ = c.pending_cycles_ = 0;
    c.fall_through_ = a;  // a slice that stops here resumes here without another refill
    const BlockInfo* e = &c.block_cache_[(a >> 1) & (kBlockCacheSize - 1)];
    if (e->address != a || e->size != size) e = &c.decode_block(a, size);
    if (e->first_fp != 1 && !c.scs_->fpu_open() && c.guard_fp(e->first_fp, a)) return;
    if (c.block_start_ >= c.check_cycle_) {
      if (c.block_slow_path(a, *e)) return;
    } else if (c.idle_skip_ && c.block_start_ >= c.idle_->next_check() && c.idle_block(a, *e)) {
      return;
    }
    c.pending_instructions_ = e->cost.instructions;
    c.pending_cycles_ = c.cycles_of(e->cost);
    c.fall_through_ = a + size;
    c.origin_address_ = a;
    c.origin_size_ = size;
    c.origin_spent_ = 0;
    c.cur_block_address_ = a;
    c.cur_block_size_ = size;
    c.bus_->begin_block(a, c.block_start_, e->cost);
  }

  static void intr(uc_engine* uc, std::uint32_t intno, void* p) {
    Cpu& c = *static_cast<Cpu*>(p);
    std::uint32_t pc = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    if (intno == kEngineExceptionExit) {
      c.return_from_exception(pc | 1u);
      return;
    }
    c.hook_stop_ = engine_event(intno);
    c.hook_intr_ = intno;
    c.hook_stop_pc_ = pc;
    uc_emu_stop(uc);
  }

  // Stops before the instruction at a breakpoint executes.
  static void breakpoint(uc_engine* uc, std::uint64_t address, std::uint32_t, void* p) {
    Cpu& c = *static_cast<Cpu*>(p);
    const auto a = static_cast<std::uint32_t>(address);
    if (a == c.step_over_) {
      c.step_over_ = 1;
      return;
    }
    c.stop_inside_block(a);
    c.hook_stop_ = EngineEvent::Breakpoint;
    c.hook_stop_pc_ = a;
    uc_emu_stop(uc);
  }

  // Installed over all code only during step(): the first call is the stepped instruction,
  // the second the one after it, before which the step ends.
  static void step(uc_engine* uc, std::uint64_t address, std::uint32_t, void* p) {
    Cpu& c = *static_cast<Cpu*>(p);
    if (!c.stepping_) return;
    if (!c.step_done_) {
      c.step_done_ = true;
      return;
    }
    const auto a = static_cast<std::uint32_t>(address);
    c.stop_inside_block(a);
    c.hook_stop_ = EngineEvent::Breakpoint;
    c.step_stopped_ = true;
    c.hook_stop_pc_ = a;
    uc_emu_stop(uc);
  }

  // Memory watchpoints. The engine's PC is stale here, so the hit only asks for a stop at
  // the end of the block.
  static void watch(uc_engine*, int type, std::uint64_t address, int size, std::int64_t, void* p) {
    static_cast<Cpu*>(p)->note_watch_hit(type == UC_MEM_WRITE ? WatchKind::Write : WatchKind::Read,
                                         static_cast<std::uint32_t>(address),
                                         static_cast<unsigned>(size));
  }

  static void device_watch(void* p, std::uint32_t address, unsigned size, bool write) {
    static_cast<Cpu*>(p)->note_watch_hit(write ? WatchKind::Write : WatchKind::Read, address, size);
  }

  // On FP instructions that were about to run with CP10/CP11 closed (guard_fp): the engine
  // would run them anyway, the Cortex-M4 raises a NOCP UsageFault instead.
  static void fp_watch(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* p) {
    Cpu& c = *static_cast<Cpu*>(p);
    if (size != 4 || c.scs_->fpu_open()) return;
    const auto a = static_cast<std::uint32_t>(address);
    std::vector<std::uint8_t> scratch;
    const auto b = c.code_bytes(a, 4, scratch);
    if (b.size() < 4) return;
    const auto hw1 = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    const auto hw2 = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
    if (!thumb::is_fp(hw1, hw2)) return;
    c.stop_inside_block(a);
    c.hook_stop_ = EngineEvent::FpDenied;
    c.hook_stop_pc_ = a;
    uc_emu_stop(uc);
  }
};

// ---------------------------------------------------------------------------------------
// Construction

Cpu::Cpu(Scheduler& scheduler, ViolationLog& violations, const Instance& scs)
    : scheduler_(scheduler), violations_(violations), block_cache_(kBlockCacheSize) {
  // THUMB alone: adding MCLASS makes this engine version build an ARMv8-M core.
  if (uc_err e = uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_); e != UC_ERR_OK)
    throw std::runtime_error(std::string("cannot open the instruction engine: ") + uc_strerror(e));
  int model = -1;
  if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4) != UC_ERR_OK ||
      uc_ctl_get_cpu_model(uc_, &model) != UC_ERR_OK || model != UC_CPU_ARM_CORTEX_M4) {
    uc_close(uc_);
    uc_ = nullptr;
    throw std::runtime_error("the instruction engine did not accept the Cortex-M4 model (got " +
                             std::to_string(model) + "); refusing to simulate another core");
  }
  // Exits on, with none set: emulation ends only when a hook asks.
  uc_ctl_exits_enable(uc_);
  // Settles, before the first guest access, which engine shims are in effect; the reference
  // also links their definitions into every program with a core.
  shims_ = engine_shims();

  bus_ = std::make_unique<Bus>(uc_, scheduler_, violations_, clock_);
  systick_ = std::make_unique<SysTick>(scheduler_, clock_,
                                       [this] { exceptions_.set_pending(exc::kSysTick, true); });
  scs_ = std::make_unique<Scs>(scs, exceptions_, *systick_, violations_, [this] { return clock_.now(); });
  bus_->map_device(scs.base, scs.size, *scs_);
  idle_ = std::make_unique<IdleDetector>(uc_, *bus_, violations_);

  scs_->on_reset_request([this] {
    reset_requested_ = true;
    request_boundary();
  });
  exceptions_.on_change([this] { request_boundary(); });
  bus_->set_device_access_hook(
      [](void* self, bool events_ran) { static_cast<Cpu*>(self)->on_device_access(events_ran); }, this);

  code_reader_ = [this](std::uint32_t address, std::uint32_t size, std::vector<std::uint8_t>& scratch) {
    return code_bytes(address, size, scratch);
  };

  uc_hook h;
  uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Hooks::block), this, 1, 0);
  uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Hooks::intr), this, 1, 0);
  shims_.direct_loads = allow_direct_loads(uc_, reinterpret_cast<void*>(&Hooks::block), this);
}

Cpu::~Cpu() {
  idle_.reset();
  if (reset_context_) uc_context_free(reset_context_);
  if (uc_) uc_close(uc_);
}

void Cpu::load_flash(std::span<const std::uint8_t> image, std::uint32_t offset) {
  bus_->load_flash(image, offset);
  drop_code_caches();
}

void Cpu::map_device(std::uint32_t base, std::uint32_t size, MmioDevice& device,
                     std::function<ClockGate()> clocked, const MmioDevice* gate_from) {
  bus_->map_device(base, size, device, std::move(clocked), gate_from);
}

// ---------------------------------------------------------------------------------------
// Registers

std::uint32_t Cpu::uc_read(int uc_reg) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, uc_reg, &v);
  return v;
}

void Cpu::uc_write(int uc_reg, std::uint32_t value) { uc_reg_write(uc_, uc_reg, &value); }

// The engine caches handler/thread mode and privilege in flags that a write of IPSR or
// CONTROL does not refresh; writing APSR back to itself does.
void Cpu::refresh_mode_flags() { uc_write(UC_ARM_REG_APSR_NZCV, uc_read(UC_ARM_REG_APSR_NZCV)); }

CoreState Cpu::read_core_state() const {
  CoreState s{uc_read(UC_ARM_REG_XPSR), uc_read(UC_ARM_REG_CONTROL), 0, 0};
  const bool unprivileged = (s.xpsr & core::XPSR_IPSR) == 0 && (s.control & core::CONTROL_NPRIV);
  auto* self = const_cast<Cpu*>(this);
  if (unprivileged) {
    // The stack pointers read as 0 from unprivileged thread mode; look from handler mode.
    self->uc_write(UC_ARM_REG_IPSR, exc::kHardFault);
    self->refresh_mode_flags();
  }
  s.msp = uc_read(UC_ARM_REG_MSP);
  s.psp = uc_read(UC_ARM_REG_PSP);
  if (unprivileged) {
    self->uc_write(UC_ARM_REG_IPSR, 0);
    self->refresh_mode_flags();
  }
  return s;
}

// Sets mode, CONTROL and both stack pointers consistently. The engine ignores special-
// register writes from unprivileged code and SPSEL writes in handler mode, so the sequence
// passes through handler mode (to drop nPRIV) and privileged thread mode (to set SPSEL).
void Cpu::write_core_state(const CoreState& s) {
  const bool to_handler = (s.xpsr & core::XPSR_IPSR) != 0;
  const std::uint32_t control = to_handler ? (s.control & ~core::CONTROL_SPSEL) : s.control;
  uc_write(UC_ARM_REG_IPSR, exc::kHardFault);
  refresh_mode_flags();
  uc_write(UC_ARM_REG_CONTROL, control & ~core::CONTROL_NPRIV);
  uc_write(UC_ARM_REG_IPSR, 0);
  refresh_mode_flags();
  uc_write(UC_ARM_REG_CONTROL, control & ~core::CONTROL_NPRIV);
  uc_write(UC_ARM_REG_MSP, s.msp);
  uc_write(UC_ARM_REG_PSP, s.psp);
  uc_write(UC_ARM_REG_XPSR, s.xpsr & ~core::XPSR_FRAME_PADDED);
  refresh_mode_flags();
  if (control & core::CONTROL_NPRIV) uc_write(UC_ARM_REG_CONTROL, control);
  scs_->set_vectactive(s.xpsr & core::XPSR_IPSR);
}

std::uint32_t Cpu::reg(Reg r) const {
  switch (r) {
    case Reg::MSP: return read_core_state().msp;
    case Reg::PSP: return read_core_state().psp;
    default: return uc_read(uc_reg_of(r));
  }
}

void Cpu::set_reg(Reg r, std::uint32_t value) {
  // An event's handler may do this inside a slice whose idle probe goes on.
  idle_->registers_written();
  CoreState s = read_core_state();
  switch (r) {
    case Reg::XPSR: s.xpsr = value; break;
    case Reg::CONTROL: s.control = value; break;
    case Reg::MSP: s.msp = value; break;
    case Reg::PSP: s.psp = value; break;
    case Reg::SP:
      ((s.xpsr & core::XPSR_IPSR) == 0 && (s.control & core::CONTROL_SPSEL) ? s.psp : s.msp) = value;
      break;
    case Reg::PC: uc_write(UC_ARM_REG_PC, value | 1u); return;
    case Reg::PRIMASK:
    case Reg::BASEPRI:
    case Reg::FAULTMASK: {
      // Privileged registers: write them from handler mode, then restore the mode.
      uc_write(UC_ARM_REG_IPSR, exc::kHardFault);
      refresh_mode_flags();
      uc_write(uc_reg_of(r), value);
      write_core_state(s);
      return;
    }
    default: uc_write(uc_reg_of(r), value); return;
  }
  write_core_state(s);
}

std::uint32_t Cpu::sreg(unsigned index) const { return uc_read(UC_ARM_REG_S0 + static_cast<int>(index & 31)); }

void Cpu::set_sreg(unsigned index, std::uint32_t bits) {
  uc_write(UC_ARM_REG_S0 + static_cast<int>(index & 31), bits);
}

bool Cpu::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  return bus_->peek(address, out);
}

bool Cpu::write_memory(std::uint32_t address, std::span<const std::uint8_t> in) {
  const bool ok = bus_->poke(address, in);
  // Code may have changed under cached instruction counts.
  drop_code_caches();
  return ok;
}

bool Cpu::inspect_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  // Inside a block the scheduler stays at the block's last access; only what is due at that
  // instant runs (something the debugger itself scheduled, such as a button press), which
  // the block's next access would run first anyway.
  scheduler_.advance_to(continue_at_ == 1 ? clock_.now() : scheduler_.now());
  return bus_->inspect(address, out);
}

std::optional<std::uint32_t> Cpu::read_word(std::uint32_t address) {
  std::uint8_t b[4];
  if (!bus_->peek(address, b)) return std::nullopt;
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
         (std::uint32_t{b[3]} << 24);
}

std::uint32_t Cpu::read32(std::uint32_t address) {
  auto v = read_word(address);
  if (!v) throw std::out_of_range("read32: nothing mapped at " + hex(address));
  return *v;
}

void Cpu::write32(std::uint32_t address, std::uint32_t value) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 24)};
  if (!write_memory(address, b)) throw std::out_of_range("write32: nothing mapped at " + hex(address));
}

// ---------------------------------------------------------------------------------------
// Clock, reset, statistics

void Cpu::set_hclk(std::uint32_t hz) {
  if (hz == 0 || hz == clock_.hz()) return;
  clock_.set_hz(hz);
  systick_->clock_changed();
  if (emulating_) retime_slice();
}

void Cpu::reset() {
  exceptions_.reset();
  scs_->reset();
  systick_->reset();
  if (clock_.hz() != CoreClock::kResetHz) set_hclk(CoreClock::kResetHz);
  set_flash_access({});
  icache_.fill(~0u);
  locked_up_ = sleeping_ = reset_requested_ = watch_masks_ = continue_slice_ = false;
  continue_at_ = 1;
  in_continuation_ = false;
  idle_->abandon();

  // Vector words 0 and 1 through the boot alias: VTOR is 0 after reset.
  const std::uint32_t sp = read_word(memmap::kAliasBase).value_or(0);
  const std::uint32_t entry = read_word(memmap::kAliasBase + 4).value_or(0);
  // A firmware that resets itself in a loop spends most of its time here, and every engine
  // register write rebuilds the engine's cached mode flags. The engine's whole register file
  // after a reset depends only on the two vector words, so it is written register by
  // register once and copied back from a snapshot afterwards (the copy carries the cached
  // flags that belong to it).
  if (reset_context_ && reset_vectors_ == std::pair{sp, entry}) {
    uc_context_restore(uc_, reset_context_);
    return;
  }
  write_reset_registers(sp, entry);
  reset_vectors_ = {sp, entry};
  if (!reset_context_ && uc_context_alloc(uc_, &reset_context_) != UC_ERR_OK) reset_context_ = nullptr;
  if (!reset_context_) return;
  if (uc_context_save(uc_, reset_context_) != UC_ERR_OK) {
    uc_context_free(reset_context_);
    reset_context_ = nullptr;
  }
}

void Cpu::write_reset_registers(std::uint32_t sp, std::uint32_t entry) {
  // One engine call for the registers that reset to 0 (r0-r12, s0-s31, FPSCR).
  constexpr std::size_t kZeroed = 13 + 32 + 1;
  static std::array<int, kZeroed> ids = [] {
    std::array<int, kZeroed> a{};
    std::size_t n = 0;
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) a[n++] = r;
    for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S31; ++r) a[n++] = r;
    a[n] = UC_ARM_REG_FPSCR;
    return a;
  }();
  static std::uint32_t zero = 0;
  static std::array<void*, kZeroed> values = [] {
    std::array<void*, kZeroed> a{};
    a.fill(&zero);
    return a;
  }();
  uc_reg_write_batch(uc_, ids.data(), values.data(), static_cast<int>(kZeroed));
  uc_write(UC_ARM_REG_IPSR, exc::kHardFault);
  refresh_mode_flags();
  uc_write(UC_ARM_REG_PRIMASK, 0);
  uc_write(UC_ARM_REG_FAULTMASK, 0);
  uc_write(UC_ARM_REG_BASEPRI, 0);
  write_core_state({(entry & 1u) ? core::XPSR_T : 0u, 0, sp & ~3u, 0});
  uc_write(UC_ARM_REG_LR, 0xFFFFFFFF);
  // A vector without the Thumb bit starts the core in a state it cannot execute in.
  uc_write(UC_ARM_REG_PC, entry);
}

CpuStats Cpu::stats() const {
  CpuStats s;
  s.instructions = instructions_;
  s.cycles = clock_.cycle();
  s.idle_skipped_cycles = idle_skipped_cycles_;
  s.idle_skips = idle_skips_;
  s.computed_cycles = computed_cycles_;
  s.computed_exceptions = computed_exceptions_;
  s.batched_exceptions = batched_exceptions_;
  s.advanced_rounds = advanced_rounds_;
  s.not_executed = not_executed_;
  s.idle_probes = idle_->probes();
  s.slices = slices_;
  s.exceptions_taken = exceptions_taken_;
  s.code_invalidations = bus_->invalidations();
  s.engine_shims = shims_;
  s.time = clock_.now();
  return s;
}

unsigned Cpu::active_exception() const { return uc_read(UC_ARM_REG_IPSR) & core::XPSR_IPSR; }

void Cpu::raise_nmi() { exceptions_.set_pending(exc::kNmi, true); }

void Cpu::pend_exception(unsigned number) { exceptions_.set_pending(number, true); }

// ---------------------------------------------------------------------------------------
// Breakpoints

void Cpu::add_breakpoint(std::uint32_t address) {
  address &= ~1u;
  for (auto& b : breakpoints_)
    if (b.first == address) return;
  uc_hook h;
  if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::breakpoint), this,
                  address, address) != UC_ERR_OK)
    throw std::runtime_error("cannot set a breakpoint at " + hex(address));
  breakpoints_.emplace_back(address, h);
  // Code hooks are compiled into translations: drop the ones covering the address.
  uc_ctl_remove_cache(uc_, address, address + 2);
}

void Cpu::remove_breakpoint(std::uint32_t address) {
  address &= ~1u;
  for (auto it = breakpoints_.begin(); it != breakpoints_.end(); ++it) {
    if (it->first != address) continue;
    uc_hook_del(uc_, it->second);
    uc_ctl_remove_cache(uc_, address, address + 2);
    breakpoints_.erase(it);
    return;
  }
}

void Cpu::clear_breakpoints() {
  while (!breakpoints_.empty()) remove_breakpoint(breakpoints_.back().first);
}

// The engine runs FP instructions whatever CPACR says, so the core watches them with code
// hooks. A hook over all code would tax every instruction, and installing and removing one as
// CP10/CP11 close and open is what a reset and the start-up code do: this engine version drops
// every translation made under a code hook when the hook is deleted, so a firmware that resets
// itself in a loop retranslated its code at every boot, and the engine reclaims translation
// space only when its buffer is full. Instead each FP instruction that is about to run with the
// unit closed gets a hook of its own, for good: the block hook sees the block's first FP
// instruction while the unit is closed, installs the hook there and drops the translations
// holding that instruction, then stops before the block so that it runs again translated with
// the hook. With the unit open the hook returns at once; it costs only that instruction.
bool Cpu::guard_fp(std::uint32_t fp_address, std::uint32_t block_address) {
  if (!fp_guards_.insert(fp_address).second) return false;
  uc_hook h;
  // Called from the engine's block hook, where nothing may throw; the engine refuses a hook
  // only when it runs out of memory.
  if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::fp_watch), this, fp_address,
                  fp_address) != UC_ERR_OK)
    return false;
  bus_->invalidate_translations(fp_address, fp_address + 4);
  hook_stop_ = EngineEvent::Slice;
  hook_stop_pc_ = block_address;
  clock_.set_cycle(block_start_);
  uc_emu_stop(uc_);
  return true;
}

// ---------------------------------------------------------------------------------------
// Blocks and slices

std::span<const std::uint8_t> Cpu::code_bytes(std::uint32_t address, std::uint32_t size,
                                              std::vector<std::uint8_t>& scratch) {
  if (address - memmap::kFlashBase < memmap::kFlashSize &&
      memmap::kFlashSize - (address - memmap::kFlashBase) >= size)
    return bus_->flash().subspan(address - memmap::kFlashBase, size);
  if (address - memmap::kAliasBase < memmap::kFlashSize &&
      memmap::kFlashSize - (address - memmap::kAliasBase) >= size)
    return bus_->flash().subspan(address - memmap::kAliasBase, size);
  if (in_sram(address, size)) return bus_->sram().subspan(address - memmap::kSramBase, size);
  scratch.resize(size);
  if (uc_mem_read(uc_, address, scratch.data(), size) != UC_ERR_OK) scratch.clear();
  return scratch;
}

// A block the cache does not know (or that evicted another from its slot): decode it.
const Cpu::BlockInfo& Cpu::decode_block(std::uint32_t address, std::uint32_t size) {
  BlockInfo& e = block_cache_[(address >> 1) & (kBlockCacheSize - 1)];
  std::vector<std::uint8_t> scratch;
  const auto bytes = code_bytes(address, size, scratch);
  const std::optional<std::uint32_t> fp = thumb::first_fp(bytes);
  e = BlockInfo{address, size, fp ? address + *fp : 1, thumb::block_effects(bytes),
                thumb::block_cost(bytes, address)};
  // A block always advances time, even one the decoder could not read.
  e.cost.instructions = std::max(e.cost.instructions, 1u);
  e.cost.cycles = std::max(e.cost.cycles, 1u);
  return e;
}

const thumb::BlockCost& Cpu::block_info(std::uint32_t address, std::uint32_t size) {
  const BlockInfo& e = block_cache_[(address >> 1) & (kBlockCacheSize - 1)];
  return (e.address == address && e.size == size) ? e.cost : decode_block(address, size).cost;
}

// A hook stopped the engine before the instruction at `address`: only the instructions of
// the current block before it have executed.
// Cycles are counted against the block as first translated (a continuation after an earlier
// stop is part of it), so a block split by stops costs what it costs whole.
void Cpu::stop_inside_block(std::uint32_t address) {
  std::vector<std::uint8_t> scratch;
  pending_instructions_ = thumb::block_cost(code_bytes(cur_block_address_, cur_block_size_, scratch),
                                            cur_block_address_, address - cur_block_address_)
                              .instructions;
  const std::uint32_t spent = cycles_of(thumb::block_cost(code_bytes(origin_address_, origin_size_, scratch),
                                                          origin_address_, address - origin_address_));
  pending_cycles_ = spent > origin_spent_ ? spent - origin_spent_ : 0;
  origin_spent_ = std::max(spent, origin_spent_);
}

void Cpu::set_flash_access(const FlashAccess& f) {
  if (f == flash_) return;
  flash_ = f;
  fetch_wait_ = f.prefetch ? 0 : f.wait_states;
  literal_wait_ = f.dcache ? 0 : f.wait_states;
  // The cache model starts cold on any change (the firmware resets the caches with ICRST
  // only while they are off).
  icache_.fill(~0u);
}

// A branch target in flash the cache does not hold (or no cache): the line is fetched.
std::uint32_t Cpu::flash_fetch_cost(std::uint32_t offset) noexcept {
  if (flash_.icache) {
    icache_[(offset >> 4) & (kIcacheLines - 1)] = offset >> 4;
    ++icache_fills_;
  }
  return thumb::cost::kRefill + flash_.wait_states;
}

void Cpu::request_boundary() noexcept {
  boundary_requested_ = true;
  check_cycle_ = 0;
}

bool Cpu::must_check_every_block() const noexcept {
  return watch_masks_ || stepping_ || continue_at_ != 1;
}

bool Cpu::block_slow_path(std::uint32_t address, const BlockInfo& block) {
  if (continue_at_ != 1) {
    if (address == continue_at_) {
      // The rest of a block a debugging stop interrupted. It runs as part of that block: the
      // bus keeps stamping accesses from the block's start, no boundary check is made here,
      // and the next block is a boundary again (where the exceptions due are taken).
      continue_at_ = 1;
      in_continuation_ = true;
      boundary_requested_ = true;
      check_cycle_ = 0;
      pending_instructions_ = block.cost.instructions;
      const std::uint32_t whole = block_cycles(origin_address_, origin_size_);
      pending_cycles_ = whole > origin_spent_ ? whole - origin_spent_ : 0;
      fall_through_ = address + block.size;
      cur_block_address_ = address;
      cur_block_size_ = block.size;
      return true;
    }
    continue_at_ = 1;  // the core was moved elsewhere meanwhile
  }
  in_continuation_ = false;
  if (stepping_ && step_done_) {
    // The stepped instruction ended its block: stop before the next one begins, at a
    // boundary.
    cur_block_address_ = address;
    cur_block_size_ = block.size;
    hook_stop_ = EngineEvent::Breakpoint;
    step_stopped_ = true;
    hook_stop_pc_ = address;
    clock_.set_cycle(block_start_);
    uc_emu_stop(uc_);
    return true;
  }
  if (boundary_requested_ || block_start_ >= budget_cycle_ ||
      (watch_masks_ && exceptions_.next_to_take(masks()))) {
    if (reset_requested_ && system_reset_ && reset_in_run()) return true;
    const bool at_budget = !boundary_requested_ && block_start_ >= budget_cycle_;
    if (at_budget && next_slice_in_run()) return block_slow_path(address, block);
    // Stopping here keeps this block from executing: the slice ends on its first instruction.
    // The engine's PC is stale inside hooks, so the resume address is noted here.
    slice_hit_budget_ = at_budget;
    hook_stop_ = EngineEvent::Slice;
    hook_stop_pc_ = address;
    clock_.set_cycle(block_start_);
    uc_emu_stop(uc_);
    return true;
  }
  if (idle_skip_ && !stepping_ && block_start_ >= idle_->next_check() && idle_block(address, block))
    return true;
  check_cycle_ = must_check_every_block() ? 0 : budget_cycle_;
  return false;
}

// What run() does first between a slice's end and the next, done at this block boundary
// without leaving the engine: catch the scheduler up to the block and ask the stops and the
// predicate. False when the engine must stop after all (stepping, a call, breakpoints or
// watchpoints, a stop, a predicate hit, the run's end).
bool Cpu::catch_up_in_run() {
  if (stepping_ || calling_ || call_returned_ || stop_requested_ || watch_hit_ || predicate_hit_ ||
      !breakpoints_.empty() || !watches_.empty())
    return false;
  clock_.set_cycle(block_start_);
  scheduler_.advance_to(clock_.now());
  if (stop_requested_ || watch_hit_ || predicate_hit_ || clock_.now() >= slice_until_) return false;
  if (stop_predicate_ && (*stop_predicate_)()) {
    predicate_hit_ = true;  // the run returns Predicate without asking again
    return false;
  }
  return true;
}

// A reset the firmware requested, carried out at this block boundary without leaving the
// engine (a firmware that resets itself in a loop would pay an engine stop and start per
// boot): what run() and the board do between the stop and the next slice, in the same
// order, whenever none of it would end the run. Otherwise the engine stops as before and
// run() returns ResetRequest.
bool Cpu::reset_in_run() {
  if (!catch_up_in_run()) return false;
  reset_requested_ = false;
  system_reset_();
  begin_slice(slice_until_);
  // A reset leaves nothing takeable, but a model's reset may pend a line (against the
  // reset's masks: PRIMASK, FAULTMASK and BASEPRI all 0).
  if (exceptions_.next_to_take(PriorityMasks{})) request_boundary();
  // A new run would check its predicate before the first block: a hit stops the engine on
  // the reset vector's block, before it executes.
  if (stop_predicate_ && (*stop_predicate_)()) {
    predicate_hit_ = true;
    request_boundary();
  }
  // Writing the PC makes the engine drop this block, which has not begun, and go on at the
  // reset vector (written as reset() writes it: its bit 0 is the Thumb state).
  const std::uint32_t entry = reset_vectors_.second;
  fall_through_ = entry & ~1u;
  uc_write(UC_ARM_REG_PC, entry);
  ++slices_;
  return true;
}

// The end of a slice at a waking event, carried out at this block boundary without leaving
// the engine when the event leaves the core nothing to do: what the stop and run() would do
// before the next slice (catch the clock up, ask the predicate, look for an exception to take),
// in the same order. An engine stop and start per event (a flag that rose, a frame that left)
// is most of what a short wait costs. Declines (the engine stops as before) whenever run()
// would do more than start the next slice: an exception to take, the SysTick computation, a
// stop or predicate, the run's end, stepping, calls, breakpoints and watchpoints.
bool Cpu::next_slice_in_run() {
  if (watch_masks_ || tick_resume_ || continue_slice_ || !catch_up_in_run() || reset_requested_) return false;
  if (exceptions_.any_pending()) {
    if ((idle_skip_ && exceptions_.pending(exc::kSysTick)) || exceptions_.next_to_take(masks())) return false;
    update_mask_watch();
  }
  // Only scheduled events ran since the last block: the idle probe goes on, as run() lets it
  // after a slice that stopped at its budget.
  begin_slice(slice_until_, true);
  ++slices_;
  return true;
}

// Runs the counted loop at `address` (a block start, with the registers the detector just
// read) on the host, whole cached blocks at a time, while the next block starts before the
// slice's budget, then stops the engine at the block it reached. Declines (false, nothing
// changed) when the loop's blocks are not ones the runner can do for long enough to pay
// for the engine's stop.
//
// A round (from `address` back to it) that the shadow proves to be the same every round,
// apart from stack words it moves by a constant, is not run again: the rounds before one of
// its branches goes the other way or the budget is reached are advanced at once, and the
// rest runs block by block, so the loop's exit is run as the engine would.
bool Cpu::compute_counted_loop(std::uint32_t address) {
  constexpr std::uint32_t kItState = 0x0600FC00;
  constexpr std::size_t kMaxBlocks = 8;
  constexpr std::uint64_t kMinCycles = 256;
  HostBlock::Regs regs = idle_->now_regs();
  const HostBlock::Regs before = regs;
  // An open IT block changes what the instructions do; a watchpoint must see every access.
  if ((regs[15] & kItState) || !watches_.empty()) return false;
  const std::uint32_t sp = regs[13];
  if (!in_sram(sp, 4)) return false;
  std::array<std::uint8_t, HostBlock::kStackReach> stack;
  const std::size_t stack_size =
      std::min<std::size_t>(stack.size(), memmap::kSramBase + memmap::kSramSize - sp);
  std::uint8_t* const sram_at_sp = bus_->sram().data() + (sp - memmap::kSramBase);
  std::memcpy(stack.data(), sram_at_sp, stack_size);
  HostBlock::Memory memory(sp, std::span<std::uint8_t>(stack.data(), stack_size), 0, {}, false);

  // The run's blocks, copied from the decoded flash code into slots kept from earlier runs,
  // whose storage is reused: a sampling pass runs its wait in several runs, and would
  // otherwise decode and allocate for every block of each.
  std::size_t used = 0;
  // The branch costs below move the instruction cache as the engine's blocks would.
  const auto icache = icache_;
  const std::uint64_t fills = icache_fills_;
  const std::uint64_t start = block_start_;
  std::uint64_t cycle = start, instructions = 0;
  std::uint32_t pc = address;
  static_assert(std::is_same_v<decltype(icache_), CountedRounds::Icache>);
  CountedRounds& cr = counted_rounds_;
  cr.begin(pc, regs);
  while (cycle < budget_cycle_) {
    const auto in_use = counted_blocks_.begin() + static_cast<std::ptrdiff_t>(used);
    auto it = std::find_if(counted_blocks_.begin(), in_use, [pc](const CountedBlock& b) { return b.address == pc; });
    if (it == in_use) {
      // Only blocks the engine has translated, so the block boundaries (and with them the
      // cycles and the points where exceptions are taken) are the engine's.
      const HostCode* h = used < kMaxBlocks ? host_code(pc) : nullptr;
      if (!h || !h->code.stack_slots(stack_size)) break;
      if (std::any_of(breakpoints_.begin(), breakpoints_.end(),
                      [h](const auto& b) { return b.first - h->address < h->size; }))
        break;
      const BlockInfo& e = block_cache_[(pc >> 1) & (kBlockCacheSize - 1)];
      if (used == counted_blocks_.size()) counted_blocks_.emplace_back();
      CountedBlock& b = counted_blocks_[used];
      b.address = pc;
      b.size = e.size;
      b.instructions = e.cost.instructions;
      b.cycles = cycles_of(e.cost);
      b.loop = h->code;  // a copy: a block of the loop may take the cache slot of another
      it = counted_blocks_.begin() + static_cast<std::ptrdiff_t>(used++);
    }
    // What the block hook adds at the next block's start: this block's cycles and, unless
    // it falls through, the branch's refill (no device access, so no bus stall).
    pc = it->loop.execute(regs, memory, cr.shadowing() ? &cr.shadow : nullptr).address;
    cycle += it->cycles;
    if (pc != it->address + it->size) cycle += branch_cost(pc);
    instructions += it->instructions;
    if (!cr.shadowing()) continue;
    const CountedRounds::Advance a =
        cr.after_block(pc, regs, memory, cycle, instructions, icache_, icache_fills_, budget_cycle_);
    cycle += a.cycles;
    instructions += a.instructions;
    icache_fills_ += a.fills;
    advanced_rounds_ += a.rounds;
  }
  if (cycle - start < kMinCycles && cycle < budget_cycle_) {
    icache_ = icache;
    icache_fills_ = fills;
    refused_loop_ = address;
    return false;
  }
  std::memcpy(sram_at_sp, stack.data(), stack_size);
  for (int r = 0; r <= 12; ++r)
    if (regs[r] != before[r]) uc_write(UC_ARM_REG_R0 + r, regs[r]);
  if ((regs[15] ^ before[15]) & 0xF0000000u) uc_write(UC_ARM_REG_APSR_NZCV, regs[15] & 0xF0000000u);
  block_start_ = cycle;
  instructions_ += instructions;
  not_executed_ += instructions;
  computed_cycles_ += cycle - start;
  hook_stop_ = EngineEvent::Slice;
  hook_stop_pc_ = pc;
  fall_through_ = pc;  // the refill into `pc` is counted already
  clock_.set_cycle(block_start_);
  // Reaching the budget ends the slice where the engine would have ended it; stopping
  // earlier must look to the rest of the run as if the slice went on.
  continue_slice_ = cycle < budget_cycle_;
  uc_emu_stop(uc_);
  return true;
}

void Cpu::retime_slice() {
  budget_cycle_ = clock_.first_cycle_at(slice_end_);
  check_cycle_ = std::min(check_cycle_, budget_cycle_);
}

void Cpu::on_device_access(bool events_ran) {
  if (!emulating_) return;
  // A device may have scheduled a waking event earlier than the slice's end.
  const std::optional<Time> wake = scheduler_.next_unfolded_wake();
  if (wake != known_wake_) {
    known_wake_ = wake;
    if (wake && *wake < slice_end_) {
      slice_end_ = *wake;
      retime_slice();
    }
  }
  if (events_ran && stop_predicate_ && (*stop_predicate_)()) {
    predicate_hit_ = true;
    request_boundary();
  }
}

void Cpu::begin_slice(Time until, bool resume_probe) {
  slice_until_ = until;
  // A slice need not end at a folded event: nothing it does needs the core stopped.
  known_wake_ = scheduler_.next_unfolded_wake();
  slice_end_ = known_wake_ ? std::min(until, *known_wake_) : until;
  block_start_ = clock_.cycle();
  pending_instructions_ = pending_cycles_ = 0;
  // At least one block runs, so every slice makes progress.
  budget_cycle_ = std::max(clock_.first_cycle_at(slice_end_), block_start_ + 1);
  boundary_requested_ = false;
  hook_stop_ = EngineEvent::None;
  if (idle_skip_) idle_->start_slice(block_start_, resume_probe && !stepping_);
  check_cycle_ = must_check_every_block() ? 0 : budget_cycle_;
}

RunResult Cpu::make_result(StopReason reason, std::string detail) const {
  return RunResult{reason, uc_read(UC_ARM_REG_PC), clock_.now(), std::move(detail)};
}

std::optional<RunResult> Cpu::step_slice(Time until, bool resume_probe) {
  begin_slice(until, resume_probe);
  slice_hit_budget_ = false;
  const std::uint32_t pc = uc_read(UC_ARM_REG_PC);
  const bool thumb = uc_read(UC_ARM_REG_XPSR) & core::XPSR_T;
  // A slice resumes where the last one stopped (or where an exception entry or a call put
  // the PC), and those costs are already counted: its first block pays no refill.
  fall_through_ = pc & ~1u;
  emulating_ = true;
  bus_->set_emulating(true);
  const uc_err err = uc_emu_start(uc_, pc | (thumb ? 1u : 0u), 0, 0, 0);
  emulating_ = false;
  bus_->set_emulating(false);
  ++slices_;
  if (err != UC_ERR_OK) slice_hit_budget_ = false;
  if (!slice_hit_budget_) idle_->abandon();
  auto r = after_engine_stop(err);
  if (r) {
    slice_hit_budget_ = false;
    idle_->abandon();
  }
  return r;
}

std::optional<RunResult> Cpu::after_engine_stop(int err) {
  // An instruction the engine refused has a precise PC: the rest of its block did not run.
  if (err == UC_ERR_INSN_INVALID) {
    const std::uint32_t at = uc_read(UC_ARM_REG_PC);
    if (at - cur_block_address_ < cur_block_size_) stop_inside_block(at);
  }
  block_start_ += pending_cycles_ + bus_->take_stall();
  instructions_ += pending_instructions_;
  pending_instructions_ = pending_cycles_ = 0;
  clock_.set_cycle(block_start_);
  EngineStop stop;
  stop.error = err;
  stop.event = hook_stop_;
  stop.event_pc = hook_stop_pc_;
  stop.interrupt = hook_intr_;
  stop.pc = uc_read(UC_ARM_REG_PC);
  stop.thumb = uc_read(UC_ARM_REG_XPSR) & core::XPSR_T;
  if (err != UC_ERR_OK) stop.bus_error = bus_->take_error();
  stop.block_address = cur_block_address_;
  stop.block_size = cur_block_size_;
  if (calling_) stop.call_return = kCallReturnAddress;
  const StopOutcome o = translate_engine_stop(stop, code_reader_);

  using Kind = StopOutcome::Kind;
  if (o.pc) uc_write(UC_ARM_REG_PC, *o.pc);
  switch (o.kind) {
    case Kind::Resume: return std::nullopt;
    case Kind::Sleep: sleeping_ = true; return std::nullopt;
    case Kind::CallReturned: call_returned_ = true; return std::nullopt;
    case Kind::Fault:
      if (o.bfar) scs_->record_bfar(*o.bfar);
      return raise_fault(o.exception, o.cfsr, o.return_pc, o.detail);
    case Kind::Breakpoint: {
      // Inside a block (or its remainder): the run that resumes here finishes that block.
      if (hook_stop_pc_ != cur_block_address_ || in_continuation_) continue_at_ = hook_stop_pc_;
      const bool step = step_stopped_;
      step_stopped_ = false;
      return make_result(step ? StopReason::Step : StopReason::Breakpoint);
    }
    case Kind::Bkpt: {
      RunResult r = make_result(StopReason::Bkpt);
      r.pc = o.report_pc;
      return r;
    }
    case Kind::EngineError: break;
  }
  return make_result(StopReason::EngineError, o.detail);
}

std::optional<RunResult> Cpu::sleep_until(Time until, bool can_wake) {
  if (can_wake) {
    // WFI wakes on any exception that would pre-empt with PRIMASK ignored.
    PriorityMasks m = masks();
    m.primask = false;
    if (exceptions_.next_to_take(m)) {
      sleeping_ = false;
      return std::nullopt;
    }
  }
  Time target = until;
  if (auto w = scheduler_.next_wake()) target = std::min(target, *w);
  if (target == kNever)
    return locked_up_ ? make_result(StopReason::Lockup, "locked up with nothing scheduled")
                      : make_result(StopReason::EngineError, "asleep with nothing scheduled to wake the core");
  const std::uint64_t c = clock_.first_cycle_at(target);
  if (c > clock_.cycle()) clock_.set_cycle(c);
  return std::nullopt;
}

RunResult Cpu::run(Time until, const std::function<bool()>& stop) {
  stop_predicate_ = stop ? &stop : nullptr;
  predicate_hit_ = false;
  bool first_slice = true;
  // The last slice stopped only at its budget and nothing but scheduled events has run
  // since: the idle probe goes on in the next one.
  bool resume_probe = false;
  auto done = [this](RunResult r) {
    stop_predicate_ = nullptr;
    return r;
  };
  for (;;) {
    if (continue_slice_) {
      continue_slice_ = false;
    } else {
      // Resuming inside a block, the scheduler stays where the block's last access left it:
      // the accesses still to come are stamped from the block's start, possibly before the
      // instant the core stopped at.
      if ((uc_read(UC_ARM_REG_PC) & ~1u) != continue_at_) scheduler_.advance_to(clock_.now());
      if (predicate_hit_ || (stop && stop())) return done(make_result(StopReason::Predicate));
    }
    if (auto r = run_stops(until)) return done(*r);
    if (locked_up_ || sleeping_) {
      resume_probe = false;
      if (auto r = sleep_until(until, !locked_up_)) return done(*r);
      if (locked_up_ || sleeping_) continue;
    }
    const std::uint32_t pc = uc_read(UC_ARM_REG_PC) & ~1u;
    if (pc != continue_at_) {
      if (idle_skip_ && (exceptions_.pending(exc::kSysTick) || tick_resume_)) {
        resume_probe = false;
        if (auto r = compute_ticks(until, stop)) return done(*r);
        if (continue_slice_) continue;
      }
      const std::uint64_t taken = exceptions_taken_;
      if (auto r = take_pending_exception()) return done(*r);
      if (exceptions_taken_ != taken) resume_probe = false;
      // A step that took an exception ends on the handler's first instruction.
      if (stepping_ && exceptions_taken_ != taken) step_done_ = true;
      if (auto r = debug_stop()) return done(*r);
    } else {
      resume_probe = false;
    }
    const std::uint32_t at = uc_read(UC_ARM_REG_PC) & ~1u;
    step_over_ = 1;
    if (first_slice)
      for (auto& b : breakpoints_)
        if (b.first == at) step_over_ = at;
    first_slice = false;
    if (auto r = step_slice(until, resume_probe)) return done(*r);
    resume_probe = slice_hit_budget_;
  }
}

std::optional<RunResult> Cpu::run_stops(Time until) {
  if (reset_requested_) {
    reset_requested_ = false;
    return make_result(StopReason::ResetRequest);
  }
  if (call_returned_) return make_result(StopReason::Breakpoint, "call returned");
  if (auto r = debug_stop()) return r;
  if (clock_.now() >= until) return make_result(StopReason::TimeReached);
  return std::nullopt;
}

std::optional<RunResult> Cpu::debug_stop() {
  if (stepping_ && step_done_) return make_result(StopReason::Step);
  if (watch_hit_) {
    last_watch_ = watch_hit_;
    watch_hit_.reset();
    return make_result(StopReason::Watchpoint, "watchpoint at " + hex(last_watch_->address));
  }
  if (stop_requested_) {
    stop_requested_ = false;
    return make_result(StopReason::Requested);
  }
  return std::nullopt;
}

void Cpu::request_stop() noexcept {
  stop_requested_ = true;
  request_boundary();
}

RunResult Cpu::step() {
  if (locked_up_) return make_result(StopReason::Lockup, "locked up: nothing executes until reset");
  const std::uint32_t pc = uc_read(UC_ARM_REG_PC) & ~1u;
  uc_hook h;
  if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::step), this, 1, 0) != UC_ERR_OK)
    throw std::runtime_error("cannot install the single-step hook");
  step_hook_ = h;
  // Code hooks are compiled into translations: the block holding the instruction is
  // translated again with the hook, and once more without it afterwards.
  uc_ctl_remove_cache(uc_, pc, pc + 4);
  stepping_ = true;
  step_done_ = false;
  RunResult r = run(kNever);
  stepping_ = step_done_ = false;
  uc_hook_del(uc_, step_hook_);
  uc_ctl_remove_cache(uc_, pc, pc + 4);
  uc_ctl_remove_cache(uc_, r.pc & ~1u, (r.pc & ~1u) + 4);
  return r;
}

void Cpu::note_watch_hit(WatchKind access, std::uint32_t address, unsigned size) {
  if (watch_hit_) return;
  for (const Watch& w : watches_) {
    const bool kind_matches = w.kind == WatchKind::Access || w.kind == access;
    if (kind_matches && address < w.address + w.length && w.address < address + size) {
      watch_hit_ = WatchHit{w.kind, w.address};
      request_boundary();
      return;
    }
  }
}

void Cpu::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) throw std::invalid_argument("watchpoint of no bytes");
  const Bus::Region* region = bus_->find(address);
  if (!region) throw std::out_of_range("watchpoint: nothing mapped at " + hex(address));
  std::size_t hook = 0;
  if (region->kind != Bus::RegionKind::Device) {
    const int type = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                     : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                               : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook h;
    // The engine matches a hook's range against the access's first byte: start early enough
    // for a word access that overlaps the watched bytes.
    const std::uint64_t first = address >= 3 ? address - 3 : 0;
    if (uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(&Hooks::watch), this, first,
                    std::uint64_t{address} + length - 1) != UC_ERR_OK)
      throw std::runtime_error("cannot set a watchpoint at " + hex(address));
    hook = h;
  }
  watches_.push_back(Watch{address, length, kind, hook});
  if (!hook) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const Watch& w : watches_)
      if (!w.hook) ranges.emplace_back(w.address, w.address + w.length - 1);
    bus_->watch_devices(std::move(ranges), &Hooks::device_watch, this);
  }
}

void Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->address != address || it->length != length || it->kind != kind) continue;
    if (it->hook) uc_hook_del(uc_, it->hook);
    watches_.erase(it);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const Watch& w : watches_)
      if (!w.hook) ranges.emplace_back(w.address, w.address + w.length - 1);
    bus_->watch_devices(std::move(ranges), &Hooks::device_watch, this);
    return;
  }
}

void Cpu::clear_watchpoints() {
  while (!watches_.empty()) {
    const Watch w = watches_.back();
    remove_watchpoint(w.address, w.length, w.kind);
  }
  watch_hit_.reset();
}

CallResult Cpu::call(std::uint32_t address, std::initializer_list<std::uint32_t> args, Time budget) {
  if (args.size() > 4) throw std::invalid_argument("call: at most four arguments");
  std::array<std::uint32_t, 13> saved_r{};
  for (int r = 0; r <= 12; ++r) saved_r[r] = uc_read(UC_ARM_REG_R0 + r);
  const std::uint32_t saved_lr = uc_read(UC_ARM_REG_LR);
  const std::uint32_t saved_pc = uc_read(UC_ARM_REG_PC);
  const CoreState saved_state = read_core_state();
  const std::uint32_t saved_primask = uc_read(UC_ARM_REG_PRIMASK);

  unsigned i = 0;
  for (std::uint32_t a : args) uc_write(UC_ARM_REG_R0 + static_cast<int>(i++), a);
  uc_write(UC_ARM_REG_LR, kCallReturnAddress | 1u);
  uc_write(UC_ARM_REG_PC, address | 1u);
  const bool was_sleeping = sleeping_;
  sleeping_ = false;
  continue_at_ = 1;  // the call's own code runs first; the interrupted block cannot resume
  calling_ = true;
  call_returned_ = false;
  const RunResult r = run(clock_.now() + budget);
  calling_ = false;

  CallResult out;
  if (call_returned_) {
    out.ok = true;
    out.r0 = uc_read(UC_ARM_REG_R0);
  } else {
    out.stop = r;
  }
  call_returned_ = false;
  for (int r = 0; r <= 12; ++r) uc_write(UC_ARM_REG_R0 + r, saved_r[r]);
  uc_write(UC_ARM_REG_LR, saved_lr);
  write_core_state(saved_state);
  if (uc_read(UC_ARM_REG_PRIMASK) != saved_primask) set_reg(Reg::PRIMASK, saved_primask);
  uc_write(UC_ARM_REG_PC, saved_pc | 1u);
  sleeping_ = was_sleeping;
  return out;
}

// ---------------------------------------------------------------------------------------
// Exceptions

PriorityMasks Cpu::masks() const {
  PriorityMasks m;
  m.primask = uc_read(UC_ARM_REG_PRIMASK) & 1u;
  m.faultmask = uc_read(UC_ARM_REG_FAULTMASK) & 1u;
  m.basepri = static_cast<std::uint8_t>(uc_read(UC_ARM_REG_BASEPRI));
  return m;
}

void Cpu::update_mask_watch() {
  const unsigned best = exceptions_.highest_pending();
  // Held off only by a mask: the mask can change in an instruction the core runs natively
  // (cpsie, msr), so every block start must look again.
  watch_masks_ = best != 0 &&
                 exceptions_.group_priority(exceptions_.priority(best)) < exceptions_.active_priority();
}

std::optional<RunResult> Cpu::take_pending_exception() {
  if (exceptions_.any_pending()) {
    if (auto n = exceptions_.next_to_take(masks())) {
      if (auto r = enter_exception(*n, uc_read(UC_ARM_REG_PC) & ~1u)) return r;
    }
  }
  update_mask_watch();
  return std::nullopt;
}

std::optional<RunResult> Cpu::lockup(std::string what) {
  locked_up_ = true;
  sleeping_ = false;
  return make_result(StopReason::Lockup, "lockup: " + what);
}

std::optional<RunResult> Cpu::raise_fault(unsigned number, std::uint32_t cfsr_bits,
                                          std::uint32_t return_pc, std::string what) {
  if (cfsr_bits) scs_->record_cfsr(cfsr_bits);
  const int exec = exceptions_.execution_priority(masks());
  unsigned target = number;
  if (number != exc::kHardFault) {
    const bool can_preempt = exceptions_.enabled(number) &&
                             exceptions_.group_priority(exceptions_.priority(number)) < exec;
    if (!can_preempt) {
      target = exc::kHardFault;
      scs_->record_hfsr(scb::HFSR_FORCED);
    }
  }
  // HardFault (-1) cannot pre-empt itself, NMI or FAULTMASK.
  if (target == exc::kHardFault && exec <= -1) return lockup(what + " while in HardFault or NMI");
  return enter_exception(target, return_pc & ~1u);
}

std::optional<RunResult> Cpu::enter_exception(unsigned number, std::uint32_t return_pc) {
  const std::optional<std::uint32_t> vector = read_word(scs_->vtor() + 4 * number);
  if (!vector) {
    scs_->record_hfsr(scb::HFSR_VECTTBL);
    if (number == exc::kHardFault) return lockup("HardFault vector unreadable");
    exceptions_.set_pending(number, false);
    return enter_exception(exc::kHardFault, return_pc);
  }
  EntryRequest request{read_core_state(), {}, number, *vector, (scs_->ccr() & scb::CCR_STKALIGN) != 0};
  FrameRegisters& regs = request.registers;
  for (int i = 0; i < 4; ++i) regs.r[i] = uc_read(UC_ARM_REG_R0 + i);
  regs.r12 = uc_read(UC_ARM_REG_R12);
  regs.lr = uc_read(UC_ARM_REG_LR);
  regs.pc = return_pc;
  if (request.state.control & core::CONTROL_FPCA) {
    for (int i = 0; i < 16; ++i) regs.s[i] = uc_read(UC_ARM_REG_S0 + i);
    regs.fpscr = uc_read(UC_ARM_REG_FPSCR);
  }
  const ExceptionEntry entry = vsim::enter_exception(request, {memmap::kSramBase, bus_->sram()});
  if (!entry.stacked) {
    scs_->record_cfsr(scb::CFSR_STKERR);
    return lockup("exception frame at " + hex(entry.frame) + " is outside SRAM");
  }
  std::memcpy(bus_->sram().data() + (entry.frame - memmap::kSramBase), entry.words.data(), entry.frame_bytes);

  exceptions_.enter(number);
  write_core_state(entry.state);
  uc_write(UC_ARM_REG_LR, entry.exc_return);
  uc_write(UC_ARM_REG_PC, *vector);
  ++exceptions_taken_;
  sleeping_ = false;
  idle_->abandon();
  exception_entry_listeners_(ExceptionEvent{number, clock_.now(), return_pc});
  // Stacking, the vector fetch and the handler's first fetch: the entry's latency, from the
  // moment the exception is taken (the time the event reports) to the handler's first
  // instruction.
  const bool fp_frame = request.state.control & core::CONTROL_FPCA;
  clock_.set_cycle(clock_.cycle() + (fp_frame ? kExceptionFpCycles : kExceptionCycles));
  return std::nullopt;
}

// Runs inside the engine's interrupt hook, on a branch to EXC_RETURN in handler mode.
void Cpu::return_from_exception(std::uint32_t exc_return) {
  const ExceptionReturn ret =
      vsim::return_from_exception(read_core_state(), exc_return, {memmap::kSramBase, bus_->sram()});
  if (ret.fault != ReturnFault::None) {
    scs_->record_cfsr(ret.fault == ReturnFault::Unstacking ? scb::CFSR_UNSTKERR : scb::CFSR_INVPC);
    hook_stop_ = EngineEvent::InvPc;
    hook_stop_pc_ = exc_return;
    uc_emu_stop(uc_);
    return;
  }
  exceptions_.leave(ret.returning_from);
  const FrameRegisters& regs = ret.registers;
  for (int i = 0; i < 4; ++i) uc_write(UC_ARM_REG_R0 + i, regs.r[i]);
  uc_write(UC_ARM_REG_R12, regs.r12);
  uc_write(UC_ARM_REG_LR, regs.lr);
  if (ret.fp) {
    for (int i = 0; i < 16; ++i) uc_write(UC_ARM_REG_S0 + i, regs.s[i]);
    uc_write(UC_ARM_REG_FPSCR, regs.fpscr);
  }
  write_core_state(ret.state);
  uc_write(UC_ARM_REG_PC, regs.pc);
  // Unstacking and the refill at the return address are the return's latency, not a branch.
  pending_cycles_ += ret.fp ? kExceptionFpCycles : kExceptionCycles;
  fall_through_ = regs.pc & ~1u;
  // The code returned to is usually the wait the exception interrupted: prove it again from
  // the next block on.
  if (idle_skip_) {
    idle_->start_slice(block_start_);
  } else {
    idle_->abandon();
  }
}

}  // namespace vsim
