// The tick computed on the host.
//
// A firmware waiting with a millisecond tick spends every millisecond the same way: SysTick
// wraps, its exception is taken where the wait was interrupted, the handler adds to a counter
// in RAM and returns, and the wait reads the counter, finds it short and polls again until
// the next wrap. In the engine that is two runs (the handler's slice ends at the return,
// which lowers the execution priority) plus the entry, the return and a fresh idle proof,
// each with its register traffic. Here the same steps are done on the host, with the same
// rules the engine path follows:
// - the exception is taken at the same block start, with the frame, state, latency and
//   entry listeners of Cpu::enter_exception (the frame computed by exception_frame.hpp);
// - every block runs through HostBlock at the engine's block boundaries (from the block
//   cache), costing the cached cycles plus the same refills and instruction-cache lookups;
//   a block that would touch a device, or that HostBlock does not know, is taken back and
//   the engine runs the slice on from its start;
// - slices end where the engine's would: at the first block start at or after the next
//   waking event or `until`, and at the block the handler returns to; at each end the
//   scheduler is brought up to time and run()'s stops are checked;
// - a wait whose lap (from a block back to it) came back in the registers, memory and
//   instruction-cache lines it started with is idle: every lap until the slice ends is the
//   same, so whole laps are counted at the cost of that one and the rest of the slice is run
//   block by block.
// So the engine's registers are read once when this starts and written once when it stops,
// however many ticks pass in between.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "cpu.hpp"

namespace vsim {

namespace {
constexpr std::uint32_t kItState = 0x0600FC00;
constexpr std::size_t kSp = 13, kLr = 14, kXpsr = 15;
// Blocks in a slice without an idle proof before the engine takes over; a lap that has not
// come back to its block after this many blocks starts again at the current one.
constexpr unsigned kMaxUnprovedBlocks = 64;
constexpr unsigned kMaxLapBlocks = 16;

constexpr std::array<int, 14> kGeneralRegs = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,
    UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_LR};

// The stack pointer in use: PSP in thread mode with SPSEL, else MSP.
std::uint32_t& active_sp(CoreState& s) {
  return ((s.xpsr & core::XPSR_IPSR) == 0 && (s.control & core::CONTROL_SPSEL)) ? s.psp : s.msp;
}

}  // namespace

void Cpu::drop_code_caches() {
  std::fill(block_cache_.begin(), block_cache_.end(), BlockInfo{});
  for (HostCode& h : host_code_) h.address = 1;
}

// The block at `address` if the engine has translated it (its size is known) and the host
// can run it. Code outside flash could be changed by the stores the host makes.
const Cpu::HostCode* Cpu::host_code(std::uint32_t address) {
  const BlockInfo& e = block_cache_[(address >> 1) & (kBlockCacheSize - 1)];
  if (e.address != address || address - memmap::kFlashBase >= memmap::kFlashSize) return nullptr;
  HostCode& h = host_code_[(address >> 1) & (kHostCodeSize - 1)];
  if (h.address != address || h.size != e.size) {
    std::vector<std::uint8_t> scratch;
    h.address = address;
    h.size = e.size;
    h.runs = h.code.decode(address, code_bytes(address, e.size, scratch));
  }
  return h.runs ? &h : nullptr;
}

std::optional<RunResult> Cpu::compute_ticks(Time until, const std::function<bool()>& stop) {
  if (stepping_ || locked_up_ || sleeping_ || continue_at_ != 1 || !watches_.empty() || !breakpoints_.empty())
    return std::nullopt;
  // Nothing the host runs changes the masks.
  const PriorityMasks masks_now = masks();
  if (exceptions_.next_to_take(masks_now) != exc::kSysTick) return std::nullopt;
  const std::optional<std::uint32_t> vector = read_word(scs_->vtor() + 4 * exc::kSysTick);
  if (!vector || !(*vector & 1u) || !host_code(*vector & ~1u)) return std::nullopt;
  CoreState state = read_core_state();
  if ((state.xpsr & kItState) || !(state.xpsr & core::XPSR_T)) return std::nullopt;

  HostBlock::Regs r;
  {
    std::array<void*, kGeneralRegs.size()> ptrs;
    for (std::size_t i = 0; i < 13; ++i) ptrs[i] = &r[i];
    ptrs[13] = &r[kLr];
    uc_reg_read_batch(uc_, const_cast<int*>(kGeneralRegs.data()), ptrs.data(), static_cast<int>(ptrs.size()));
  }
  r[kSp] = active_sp(state);
  r[kXpsr] = state.xpsr;
  std::uint32_t pc = uc_read(UC_ARM_REG_PC) & ~1u;
  // The FP registers of an extended frame: no block run here touches them, so the values
  // stacked are the values unstacked.
  FrameRegisters fp_regs;
  if (state.control & core::CONTROL_FPCA) {
    for (int i = 0; i < 16; ++i) fp_regs.s[i] = uc_read(UC_ARM_REG_S0 + i);
    fp_regs.fpscr = uc_read(UC_ARM_REG_FPSCR);
  }
  const bool stkalign = scs_->ccr() & scb::CCR_STKALIGN;
  const StackMemory stack_memory{memmap::kSramBase, bus_->sram()};
  HostBlock::Memory memory(memmap::kSramBase, bus_->sram(), memmap::kFlashBase, bus_->flash());

  const auto core = [&] {
    state.xpsr = r[kXpsr];
    active_sp(state) = r[kSp];
    return state;
  };
  const auto set_core = [&](const CoreState& s) {
    state = s;
    r[kXpsr] = s.xpsr;
    r[kSp] = active_sp(state);
  };
  const auto sync = [&] {
    std::array<const void*, kGeneralRegs.size()> ptrs;
    for (std::size_t i = 0; i < 13; ++i) ptrs[i] = &r[i];
    ptrs[13] = &r[kLr];
    uc_reg_write_batch(uc_, const_cast<int*>(kGeneralRegs.data()), const_cast<void* const*>(ptrs.data()),
                       static_cast<int>(ptrs.size()));
    write_core_state(core());
    uc_write(UC_ARM_REG_PC, pc | 1u);
  };
  const auto account = [this](std::uint64_t instructions, std::uint64_t cycles) {
    instructions_ += instructions;
    not_executed_ += instructions;
    computed_cycles_ += cycles;
  };

  // One slice from `pc` at the clock's cycle: true when it ended at a block start (the
  // clock there), false when the engine must run it on from the block at `pc`.
  const auto slice = [&]() -> bool {
    const std::optional<Time> wake = scheduler_.next_wake();
    std::uint64_t cycle = clock_.cycle();
    const std::uint64_t budget =
        std::max(clock_.first_cycle_at(wake ? std::min(until, *wake) : until), cycle + 1);
    std::uint32_t lap_pc = pc;
    HostBlock::Regs lap_regs = r;
    std::uint64_t lap_changes = memory.changes(), lap_cycle = cycle, lap_instructions = 0;
    unsigned lap_blocks = 0, unproved = 0;
    std::uint64_t lap_fills = icache_fills_;
    for (;;) {
      clock_.set_cycle(cycle);
      if (cycle >= budget) return true;
      const HostCode* h = host_code(pc);
      if (!h || ++unproved > kMaxUnprovedBlocks) return false;
      const thumb::BlockCost& cost = block_cache_[(pc >> 1) & (kBlockCacheSize - 1)].cost;
      const std::uint32_t cycles = cycles_of(cost);
      const HostBlock::Regs before = r;
      const HostBlock::Next next = h->code.execute(r, memory);
      if (next.kind == HostBlock::Next::Kind::ExceptionReturn) {
        // As the engine's exception return: only from handler mode, and only to a valid
        // frame and Thumb state; anything else is a fault the engine raises.
        const ExceptionReturn ret = (r[kXpsr] & core::XPSR_IPSR)
                                        ? vsim::return_from_exception(core(), next.address, stack_memory)
                                        : ExceptionReturn{ReturnFault::InvalidReturn};
        if (ret.fault != ReturnFault::None || !(ret.registers.pc & 1u)) {
          memory.rollback();
          r = before;
          return false;
        }
        memory.commit();
        exceptions_.leave(ret.returning_from);
        for (int i = 0; i < 4; ++i) r[i] = ret.registers.r[i];
        r[12] = ret.registers.r12;
        r[kLr] = ret.registers.lr;
        set_core(ret.state);
        pc = ret.registers.pc & ~1u;
        const std::uint64_t spent = cycles + (ret.fp ? kExceptionFpCycles : kExceptionCycles);
        account(cost.instructions, spent);
        // The lower execution priority ends the slice at the block returned to.
        clock_.set_cycle(cycle + spent);
        return true;
      }
      if (next.kind == HostBlock::Next::Kind::Refused) {
        memory.rollback();
        r = before;
        return false;
      }
      memory.commit();
      std::uint64_t spent = cycles;
      if (next.address != pc + h->size) spent += branch_cost(next.address);
      account(cost.instructions, spent);
      cycle += spent;
      lap_instructions += cost.instructions;
      pc = next.address;
      if (pc != lap_pc) {
        if (++lap_blocks > kMaxLapBlocks) {
          lap_pc = pc;
          lap_regs = r;
          lap_changes = memory.changes();
          lap_cycle = cycle;
          lap_fills = icache_fills_;
          lap_instructions = lap_blocks = 0;
        }
        continue;
      }
      // A lap that came back in the state it started from, memory and instruction cache
      // included, is the next lap too.
      const bool same = r == lap_regs && memory.changes() == lap_changes && icache_fills_ == lap_fills;
      lap_fills = icache_fills_;
      const std::uint64_t period = cycle - lap_cycle;
      if (same && cycle + period < budget) {
        const std::uint64_t laps = (budget - 1 - cycle) / period;
        cycle += laps * period;
        instructions_ += laps * lap_instructions;
        not_executed_ += laps * lap_instructions;
        idle_skipped_cycles_ += laps * period;
        ++idle_skips_;
        unproved = 0;
      }
      lap_regs = r;
      lap_changes = memory.changes();
      lap_cycle = cycle;
      lap_instructions = lap_blocks = 0;
    }
  };

  EntryRequest request{state, fp_regs, exc::kSysTick, *vector, stkalign};
  for (;;) {
    // SysTick is the exception to take at the block start `pc`.
    request.state = core();
    FrameRegisters& regs = request.registers;
    for (int i = 0; i < 4; ++i) regs.r[i] = r[i];
    regs.r12 = r[12];
    regs.lr = r[kLr];
    regs.pc = pc;
    const ExceptionEntry entry = vsim::enter_exception(request, stack_memory);
    if (!entry.stacked) break;  // the engine path locks up
    std::memcpy(bus_->sram().data() + (entry.frame - memmap::kSramBase), entry.words.data(), entry.frame_bytes);
    exceptions_.enter(exc::kSysTick);
    set_core(entry.state);
    r[kLr] = entry.exc_return;
    ++exceptions_taken_;
    ++computed_exceptions_;
    exception_entry_listeners_(ExceptionEvent{exc::kSysTick, clock_.now(), pc});
    pc = *vector & ~1u;
    const bool fp_frame = request.state.control & core::CONTROL_FPCA;
    const std::uint64_t latency = fp_frame ? kExceptionFpCycles : kExceptionCycles;
    clock_.set_cycle(clock_.cycle() + latency);
    computed_cycles_ += latency;
    if (stop_requested_) {  // by an entry listener: run() stops on the handler's first instruction
      sync();
      return debug_stop();
    }

    bool next_tick = false;
    while (!next_tick) {
      if (!slice()) {
        sync();
        continue_slice_ = true;
        return std::nullopt;
      }
      // The slice boundary, as run() handles it.
      scheduler_.advance_to(clock_.now());
      if (predicate_hit_ || (stop && stop())) {
        sync();
        return make_result(StopReason::Predicate);
      }
      if (reset_requested_ || call_returned_ || stop_requested_ || watch_hit_ || clock_.now() >= until) {
        sync();
        return run_stops(until);
      }
      if (!exceptions_.any_pending()) continue;
      if (exceptions_.next_to_take(masks_now) != exc::kSysTick || !host_code(*vector & ~1u)) break;
      next_tick = true;
    }
    if (!next_tick) break;
  }
  sync();
  return std::nullopt;
}

}  // namespace vsim
