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
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu.hpp"

namespace vsim {

namespace {
constexpr std::uint32_t kItState = 0x0600FC00;
constexpr std::size_t kSp = 13, kLr = 14, kXpsr = 15;
// Blocks in a slice without an idle proof before the engine takes over; a lap that has not
// come back to its block after this many blocks starts again at the current one.
constexpr unsigned kMaxUnprovedBlocks = 64;
constexpr unsigned kMaxLapBlocks = 16;
// Rounds a run follows with the shadow before it gives up proving them.
constexpr unsigned kMaxProofRounds = 4;
constexpr std::uint32_t kNzcv = 0xF0000000u;
using Form = HostBlock::Form;
using Shadow = HostBlock::Shadow;

constexpr std::array<int, 14> kGeneralRegs = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,
    UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_LR};

// The stack pointer in use: PSP in thread mode with SPSEL, else MSP.
std::uint32_t& active_sp(CoreState& s) {
  return ((s.xpsr & core::XPSR_IPSR) == 0 && (s.control & core::CONTROL_SPSEL)) ? s.psp : s.msp;
}

}  // namespace

// What compute_ticks proved of a round, kept for the next run while nothing else ran.
struct TickProof {
  using Counters = std::array<std::uint64_t, 8>;
  struct Point {  // the round seen, at its entry, its return or its end
    std::array<Form, 16> forms;
    HostBlock::Regs regs;
    CoreState state;
    std::uint32_t pc;
    std::vector<Shadow::Slot> memory;
    std::uint64_t cycle;  // since the round began
    Counters counters;    // since the round began
  };
  struct Round {  // how the round seen began
    std::uint32_t pc;
    HostBlock::Regs regs;
    CoreState state;
    std::uint64_t cycle, wrap;
    std::array<std::uint32_t, 64> icache;
    Counters counters;
    std::array<Form, 16> forms;
    std::vector<std::uint32_t> words, word_values;
  };
  struct Word {
    std::uint32_t address, start, step;
  };
  Shadow shadow;
  std::optional<Round> round;
  EngineCore core;  // empty if the engine's layout is not the one known
  bool core_probed = false;
  Point entry, ret, end;
  std::vector<Word> words;
  std::uint64_t period = 0;
  std::vector<std::uint32_t> assumed_values;  // of shadow.assumed, as the round seen read them
  // A run that stopped inside round `next`'s wait: the state it stopped in.
  HostBlock::Regs mid_regs;
  CoreState mid_state;
  std::uint32_t mid_pc = 0;
  std::uint64_t mid_cycle = 0;
  std::vector<std::array<std::uint32_t, 3>> mid_memory;  // address, size, value
  // A run that ended at the start of round `next`: what must not have moved since.
  bool kept = false;
  std::uint64_t next = 0, slices = 0, invalidations = 0;
  std::uint32_t hz = 0, vector = 0;
  bool stkalign = false;
  Cpu::FlashAccess flash;
  FrameRegisters fp;
};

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
    h.left_to_engine = false;
    h.runs = h.code.decode(address, code_bytes(address, e.size, scratch));
  }
  return h.runs ? &h : nullptr;
}

std::optional<RunResult> Cpu::compute_ticks(Time until, const std::function<bool()>& stop) {
  // Resuming: the last run stopped inside a wait of the computed ticks, which goes on here.
  const bool resume = std::exchange(tick_resume_, false);
  if (stepping_ || locked_up_ || sleeping_ || continue_at_ != 1 || !watches_.empty() || !breakpoints_.empty())
    return std::nullopt;
  if (!tick_proof_) tick_proof_ = std::make_shared<TickProof>();
  TickProof& tp = *tick_proof_;
  if (!tp.core_probed) {
    tp.core = engine_core(uc_);
    tp.core_probed = true;
  }
  // The core's registers where the engine keeps them, SP being the stack pointer in use. From
  // unprivileged thread mode the engine reads the stack pointers and the masks as 0, and
  // read_core_state looks from handler mode: there they are read as before, through the engine.
  EngineCore::Special special{};
  const std::uint32_t xpsr = tp.core ? tp.core.xpsr() : 0;
  const bool privileged =
      tp.core && tp.core.special(special) && ((xpsr & core::XPSR_IPSR) || !(special.control & core::CONTROL_NPRIV));
  // Nothing the host runs changes the masks.
  const PriorityMasks masks_now =
      privileged ? PriorityMasks{(special.primask & 1u) != 0, (special.faultmask & 1u) != 0,
                                 static_cast<std::uint8_t>(special.basepri)}
                 : masks();
  if (resume ? exceptions_.any_pending() : exceptions_.next_to_take(masks_now) != exc::kSysTick) return std::nullopt;
  const std::optional<std::uint32_t> vector = read_word(scs_->vtor() + 4 * exc::kSysTick);
  if (!vector || !(*vector & 1u) || !host_code(*vector & ~1u)) return std::nullopt;

  HostBlock::Regs r;
  CoreState state{};
  if (privileged) {
    std::copy_n(tp.core.regs(), 15, r.begin());
    r[kXpsr] = state.xpsr = xpsr;
    state.control = special.control;
    const bool psp = !(state.xpsr & core::XPSR_IPSR) && (state.control & core::CONTROL_SPSEL);
    (psp ? state.psp : state.msp) = r[kSp];
    (psp ? state.msp : state.psp) = special.other_sp;
  } else {
    state = read_core_state();
    std::array<void*, kGeneralRegs.size()> ptrs;
    for (std::size_t i = 0; i < 13; ++i) ptrs[i] = &r[i];
    ptrs[13] = &r[kLr];
    uc_reg_read_batch(uc_, const_cast<int*>(kGeneralRegs.data()), ptrs.data(), static_cast<int>(ptrs.size()));
    r[kSp] = active_sp(state);
    r[kXpsr] = state.xpsr;
  }
  if ((state.xpsr & kItState) || !(state.xpsr & core::XPSR_T)) return std::nullopt;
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
  // Written back: only what differs from what was read. A round that ran entry, handler and
  // return and then stopped in the wait leaves the core as it found it, apart from the
  // registers and flags of the wait's blocks run here; flags alone are written as the
  // engine's APSR, which leaves its mode flags as they are.
  const HostBlock::Regs read_regs = r;
  const CoreState read_state = state;
  const std::uint32_t read_pc = pc;
  const auto sync = [&] {
    for (std::size_t i = 0; i < kGeneralRegs.size(); ++i) {
      const std::size_t reg = i < 13 ? i : kLr;
      if (r[reg] != read_regs[reg]) uc_write(kGeneralRegs[i], r[reg]);
    }
    const CoreState now = core();
    if (now.control != read_state.control || now.msp != read_state.msp || now.psp != read_state.psp ||
        ((now.xpsr ^ read_state.xpsr) & ~kNzcv))
      write_core_state(now);
    else if (now.xpsr != read_state.xpsr)
      uc_write(UC_ARM_REG_APSR_NZCV, now.xpsr);
    if (pc != read_pc) uc_write(UC_ARM_REG_PC, pc | 1u);
  };
  const auto account = [this](std::uint64_t instructions, std::uint64_t cycles) {
    instructions_ += instructions;
    not_executed_ += instructions;
    computed_cycles_ += cycles;
  };

  // The counters a round moves, so that a round advanced without running moves them as the
  // round run did.
  using Counters = std::array<std::uint64_t, 8>;
  const std::array<std::uint64_t*, 8> counter_refs = {&instructions_,        &not_executed_, &computed_cycles_,
                                                      &idle_skipped_cycles_, &idle_skips_,   &exceptions_taken_,
                                                      &computed_exceptions_, &icache_fills_};
  const auto counters = [&] {
    Counters c;
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = *counter_refs[i];
    return c;
  };

  // The proof that every round (a SysTick entry, the handler, the return and the wait up to
  // the next entry) does what the round seen did: the shadow follows each value's form. It
  // holds when the round ends in the state it began in, apart from RAM words it moves by a
  // constant (tick += 1) and values derived from them, no branch depends on those words
  // other than through a compare the proof can evaluate for any round, the round lasts
  // exactly one SysTick period and nothing else is due. Round q after the round seen then
  // differs only in those words (each its start value plus q times its step), so each
  // following round is advanced by evaluating the forms (the branches first: the round in
  // which one goes the other way, the wait's end, runs). A state is written out only where
  // the run stops or the computed rounds end.
  using Point = TickProof::Point;
  using Round = TickProof::Round;
  using Word = TickProof::Word;
  static_assert(std::is_same_v<decltype(icache_), decltype(Round::icache)>);
  Shadow& shadow = tp.shadow;
  std::optional<Round>& round = tp.round;
  std::optional<Round> last_round;
  std::vector<Shadow::Slot> last_stores;
  std::optional<std::array<Form, 16>> last_forms;
  Point &entry_point = tp.entry, &return_point = tp.ret, &end_point = tp.end;
  bool proved = false;
  std::vector<Word>& words = tp.words;
  std::uint64_t& period = tp.period;
  unsigned proof_rounds = 0, round_slices = 0;
  bool shadowing = false;                   // the round now run is followed by the shadow
  // The block the round now run was taken at (odd: none). A round whose wait the host cannot
  // run to its end (it polls a device, as waits for a peripheral flag do) proves nothing, and
  // the block it was taken at is marked so that the next round taken there is not followed.
  std::uint32_t round_pc = 1;
  const auto note_round_end = [&](bool in_engine) {
    HostCode& h = host_code_[(round_pc >> 1) & (kHostCodeSize - 1)];
    if (h.address == round_pc) h.left_to_engine = in_engine;
  };
  std::optional<std::uint64_t> kept_round;  // the round of a kept proof run here up to its end

  const auto snap = [&](Point& p) {
    p.forms = shadow.regs;
    p.regs = r;
    p.state = core();
    p.pc = pc;
    p.memory = shadow.memory;
    p.cycle = clock_.cycle() - round->cycle;
    const Counters now = counters();
    for (std::size_t i = 0; i < now.size(); ++i) p.counters[i] = now[i] - round->counters[i];
  };
  const auto word_at = [&](std::uint32_t address, std::uint64_t q) -> std::uint32_t {
    for (const Word& w : words)
      if (w.address == address) return w.start + static_cast<std::uint32_t>(q) * w.step;
    return 0;  // a proof refers to no other word
  };
  // A value in round q (0: the round seen) of form `f`, seen as `seen`: an xPSR form gives its
  // NZCV only.
  const auto value_of = [&](const Form& f, std::uint64_t q, std::uint32_t seen) -> std::uint32_t {
    return f.value(word_at(f.word, q), seen);
  };
  const auto value = [&](const Form& f, std::uint64_t q, std::uint32_t seen) -> std::uint32_t {
    if (f.kind != Form::Kind::Start) return value_of(f, q, seen);
    const std::uint32_t v = q == 0 ? round->regs[f.word] : value_of(end_point.forms[f.word], q - 1, end_point.regs[f.word]);
    return f.word == kXpsr ? (seen & ~kNzcv) | (v & kNzcv) : v;
  };
  const auto tests_hold = [&](std::uint64_t q) {
    return std::all_of(shadow.tests.begin(), shadow.tests.end(),
                       [&](const Shadow::Test& t) { return t.holds(word_at(t.form.word, q)); });
  };
  // Round q's state at its start (p null) or at point p of it.
  const auto materialize = [&](std::uint64_t q, const Point* p) {
    const auto put = [&](const Shadow::Slot& s, std::uint32_t v) {
      std::uint8_t* const d = bus_->sram().data() + (s.address - memmap::kSramBase);
      for (std::uint32_t b = 0; b < s.size; ++b) d[b] = static_cast<std::uint8_t>(v >> (8 * b));
    };
    if (q >= 2)
      for (const Shadow::Slot& s : end_point.memory) put(s, value(s.form, q - 1, s.value));
    if (p)
      for (const Shadow::Slot& s : p->memory) put(s, value(s.form, q, s.value));
    if (p || q >= 2) {
      const Point& base = p ? *p : end_point;
      const std::uint64_t at = p ? q : q - 1;
      CoreState s = base.state;
      s.xpsr = value(base.forms[kXpsr], at, base.regs[kXpsr]);
      set_core(s);
      for (std::size_t i = 0; i < 15; ++i)
        if (i != kSp) r[i] = value(base.forms[i], at, base.regs[i]);
      pc = base.pc;
    }
    clock_.set_cycle(round->cycle + q * period + (p ? p->cycle : 0));
  };

  // The round seen has just ended (SysTick to take again at `pc`): true if it is proved.
  const auto prove = [&]() -> bool {
    const Round& st = *round;
    const CoreState now = core();
    // The first round seen only tells which words move.
    if (shadow.failed || shadow.all_words || round_slices != 2 || pc != st.pc || now.control != st.state.control ||
        now.msp != st.state.msp || now.psp != st.state.psp || ((now.xpsr ^ st.state.xpsr) & ~kNzcv) ||
        icache_ != st.icache || !systick_->ticking())
      return false;
    period = systick_->period_cycles();
    if (clock_.cycle() - st.cycle != period || systick_->next_wrap_cycle() != st.wrap + period) return false;
    using K = Form::Kind;
    const auto bad = [](const Form& f) { return f.kind == K::Bad; };
    for (std::size_t i = 0; i < 16; ++i) {
      const Form& f = shadow.regs[i];
      const bool xpsr = i == kXpsr;
      if (st.forms[i].kind == K::Same) {
        if (f.kind != K::Same || ((r[i] ^ st.regs[i]) & (xpsr ? kNzcv : ~0u))) return false;
      } else if (f.kind != K::Same && f.kind != (xpsr ? K::Flags : K::Word)) {
        return false;
      }
    }
    for (const Point* p : {&entry_point, &return_point}) {
      if (std::any_of(p->forms.begin(), p->forms.end(), bad)) return false;
      for (const Shadow::Slot& s : p->memory)
        if (bad(s.form)) return false;
    }
    if (shadow.stores_assumed()) return false;
    for (const Shadow::Slot& s : shadow.memory)
      if (bad(s.form)) return false;
    words.clear();
    for (std::size_t i = 0; i < st.words.size(); ++i) {
      const std::uint32_t a = st.words[i];
      if (std::find(shadow.read_words.begin(), shadow.read_words.end(), a) == shadow.read_words.end()) continue;
      Word w{a, st.word_values[i], 0};
      for (const Shadow::Slot& s : shadow.memory) {
        if (s.address != a) continue;
        if (s.form.kind == K::Word && s.form.word == a) w.step = s.form.k;
        else if (!(s.form.kind == K::Same && s.value == w.start)) return false;
      }
      words.push_back(w);
    }
    tp.assumed_values.clear();
    for (const auto& [a, n] : shadow.assumed) {
      std::uint32_t v = 0;
      if (!memory.load(a, n, v)) return false;
      tp.assumed_values.push_back(v);
    }
    snap(end_point);
    return true;
  };

  enum class Boundary { Wait, NextTick, Engine, Predicate, Stops };
  // A slice boundary, as run() handles it.
  const auto boundary = [&] {
    scheduler_.advance_to(clock_.now());
    if (predicate_hit_ || (stop && stop())) return Boundary::Predicate;
    if (reset_requested_ || call_returned_ || stop_requested_ || watch_hit_ || clock_.now() >= until)
      return Boundary::Stops;
    if (!exceptions_.any_pending()) return Boundary::Wait;
    if (exceptions_.next_to_take(masks_now) != exc::kSysTick || !host_code(*vector & ~1u)) return Boundary::Engine;
    return Boundary::NextTick;
  };
  const auto stop_at = [&](Boundary b) {
    sync();
    return b == Boundary::Predicate ? make_result(StopReason::Predicate) : run_stops(until);
  };

  // One slice from `pc` at the clock's cycle: true when it ended at a block start (the
  // clock there), false when the engine must run it on from the block at `pc`.
  bool returned = false;
  const auto slice = [&]() -> bool {
    ++round_slices;
    Shadow* const sh = shadowing ? &shadow : nullptr;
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
      const HostBlock::Next next = h->code.execute(r, memory, sh);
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
        if (sh) {
          // The registers unstacked take the forms of what the frame holds now.
          const std::uint32_t frame = r[kSp];
          std::array<Form, 8> f;
          for (std::size_t i = 0; i < f.size(); ++i) f[i] = sh->load(memory, frame + 4 * static_cast<std::uint32_t>(i), 4);
          for (std::size_t i = 0; i < 4; ++i) sh->regs[i] = f[i];
          sh->regs[12] = f[4];
          sh->regs[kLr] = f[5];
          if (f[6].kind != Form::Kind::Same) sh->failed = true;
          const bool flags = f[7].kind == Form::Kind::Same || f[7].kind == Form::Kind::Flags ||
                             (f[7].kind == Form::Kind::Start && f[7].word == kXpsr);
          sh->regs[kXpsr] = flags ? f[7] : Form{Form::Kind::Bad};
          if (ret.fp)
            for (std::uint32_t i = 8; i < core::FP_FRAME_BYTES / 4; ++i)
              if (sh->load(memory, frame + 4 * i, 4).kind != Form::Kind::Same) sh->failed = true;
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
        returned = true;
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

  // The rounds after the proved one, advanced from their forms while each is sure to run as
  // it did: its branches go the same way, its next wrap is due before `until` and nothing
  // else is due first. Returns a result to stop with, or nothing with the state written out
  // where the host goes on (`resume_wait`: at a slice boundary inside the round).
  bool resume_wait = false, leave_engine = false;
  const auto batch = [&](std::uint64_t first) -> std::optional<RunResult> {
    Counters base = counters();
    const Round& st = *round;
    const auto set_counters = [&](const Counters& delta) {
      for (std::size_t i = 0; i < base.size(); ++i) *counter_refs[i] = base[i] + delta[i];
    };
    const auto due_as_proved = [&](std::uint64_t q) {
      const std::uint64_t wrap = st.wrap + q * period;
      return systick_->next_wrap_cycle() == wrap && scheduler_.next_wake() == clock_.time_of(wrap);
    };
    // Stopping at the start of round q: the next run may go on from there.
    const auto keep = [&](std::uint64_t q) {
      tp.kept = true;
      tp.next = q;
      tp.slices = slices_;
      tp.invalidations = bus_->invalidations();
      tp.hz = clock_.hz();
      tp.vector = *vector;
      tp.stkalign = stkalign;
      tp.flash = flash_;
      tp.fp = fp_regs;
    };
    for (std::uint64_t q = first;; ++q) {
      if (!tests_hold(q) || !due_as_proved(q) || clock_.time_of(st.wrap + q * period) > until) {
        materialize(q, nullptr);
        keep(q);
        // A round cut by `until` runs here; the next run may go on with it.
        if (tests_hold(q)) kept_round = q;
        return std::nullopt;
      }
      const std::uint64_t start = st.cycle + q * period;
      exceptions_.enter(exc::kSysTick);
      set_counters(entry_point.counters);
      ++batched_exceptions_;
      exception_entry_listeners_(ExceptionEvent{exc::kSysTick, clock_.time_of(start), st.pc});
      clock_.set_cycle(start + entry_point.cycle);
      if (stop_requested_) {
        materialize(q, &entry_point);
        sync();
        return debug_stop();
      }
      exceptions_.leave(exc::kSysTick);
      set_counters(return_point.counters);
      clock_.set_cycle(start + return_point.cycle);
      Boundary b = boundary();
      if (b != Boundary::Wait || !due_as_proved(q)) {
        materialize(q, &return_point);
        if (b == Boundary::Predicate || b == Boundary::Stops) return stop_at(b);
        leave_engine = b == Boundary::Engine;
        resume_wait = b == Boundary::Wait;
        return std::nullopt;  // a SysTick due at the return: taken there, as the run would
      }
      set_counters(end_point.counters);
      clock_.set_cycle(start + period);
      b = boundary();
      if (b != Boundary::NextTick) {
        materialize(q + 1, nullptr);
        keep(q + 1);
        if (b == Boundary::Predicate || b == Boundary::Stops) return stop_at(b);
        leave_engine = b == Boundary::Engine;
        resume_wait = b == Boundary::Wait;
        return std::nullopt;
      }
      for (std::size_t i = 0; i < base.size(); ++i) base[i] += end_point.counters[i];
    }
  };

  // A proof kept from the last run holds again if nothing it relies on moved since: no code
  // ran in the engine, the code, clocks and timing are the same, and the registers and every
  // word the round reads are what the proof says round `next` begins with.
  const auto reads = [&](std::uint32_t a, std::uint32_t n, std::uint32_t v) {
    std::uint32_t seen = 0;
    return memory.load(a, n, seen) && seen == (n < 4 ? v & ((1u << (8 * n)) - 1) : v);
  };
  const auto same_run = [&] {
    return tp.slices == slices_ && tp.invalidations == bus_->invalidations() && tp.hz == clock_.hz() &&
           tp.vector == *vector && tp.stkalign == stkalign && tp.flash == flash_ &&
           (!(state.control & core::CONTROL_FPCA) || (fp_regs.s == tp.fp.s && fp_regs.fpscr == tp.fp.fpscr));
  };
  const auto kept_holds = [&](std::uint64_t q) {
    const Round& st = *round;
    bool holds = q >= 1 && same_run() && pc == st.pc && clock_.cycle() == st.cycle + q * period &&
                 icache_ == st.icache && systick_->ticking() && systick_->period_cycles() == period &&
                 systick_->next_wrap_cycle() == st.wrap + q * period && state.control == end_point.state.control &&
                 state.msp == end_point.state.msp && state.psp == end_point.state.psp;
    for (std::size_t i = 0; holds && i < 16; ++i)
      holds = r[i] == value(end_point.forms[i], q - 1, end_point.regs[i]);
    for (const Shadow::Slot& s : end_point.memory)
      holds = holds && reads(s.address, s.size, value(s.form, q - 1, s.value));
    for (const Word& w : words) holds = holds && reads(w.address, 4, word_at(w.address, q));
    for (std::size_t i = 0; holds && i < shadow.assumed.size(); ++i)
      holds = reads(shadow.assumed[i].first, shadow.assumed[i].second, tp.assumed_values[i]);
    return holds;
  };
  std::uint64_t first = 1;
  if (tp.kept && round) {
    tp.kept = false;
    if (resume) {
      bool holds = same_run() && pc == tp.mid_pc && r == tp.mid_regs && clock_.cycle() == tp.mid_cycle &&
                   icache_ == round->icache && state.control == tp.mid_state.control &&
                   state.msp == tp.mid_state.msp && state.psp == tp.mid_state.psp;
      for (const auto& [a, n, v] : tp.mid_memory) holds = holds && reads(a, n, v);
      if (!holds) return std::nullopt;
      resume_wait = true;
      kept_round = tp.next;
    } else if (kept_holds(tp.next)) {
      proved = true;
      first = tp.next;
    }
  } else if (resume) {
    return std::nullopt;
  }

  EntryRequest request{state, fp_regs, exc::kSysTick, *vector, stkalign};
  for (;;) {
    if (!resume_wait) {
      if (proved) {
        proved = false;
        const std::uint64_t q = first;
        first = 1;
        if (auto result = batch(q)) return result;
        if (leave_engine) break;
        if (resume_wait) {
          kept_round.reset();
          continue;
        }
      }
      // SysTick is the exception to take at the block start `pc`.
      shadowing = false;
      if (kept_round) {
        // The round the computed ones stopped before: the proof stays for its end.
      } else if (const HostCode* at = host_code(pc);
                 proof_rounds < kMaxProofRounds && (proof_rounds > 0 || (at && !at->left_to_engine))) {
        // The round a proof of an earlier run began with tells nothing of this one.
        if (proof_rounds > 0) last_round = std::move(round);
        round.reset();
        shadowing = true;
        ++proof_rounds;
        tp.kept = false;
        Round& st = round.emplace();
        st.pc = pc;
        st.regs = r;
        st.state = core();
        st.cycle = clock_.cycle();
        st.wrap = systick_->next_wrap_cycle();
        st.icache = icache_;
        st.counters = counters();
        // Guesses, which the proof checks: a register that differed as the last round began,
        // or that the last round left in a form other than Same, is carried; the others are
        // the same; the RAM the last round stored may move.
        for (std::size_t i = 0; i < 16; ++i) {
          const std::uint32_t mask = i == kXpsr ? kNzcv : ~0u;
          const Form* left = last_forms ? &(*last_forms)[i] : nullptr;
          const bool moved = (last_round && ((last_round->regs[i] ^ r[i]) & mask)) ||
                             (left && left->kind != Form::Kind::Same &&
                              !(left->kind == Form::Kind::Start && left->word == i));
          st.forms[i] = moved && i != kSp ? Form{Form::Kind::Start, static_cast<std::uint32_t>(i)} : Form{};
        }
        for (const Shadow::Slot& s : last_stores)
          if (s.size == 4 && s.address % 4 == 0 && memory.in_ram(s.address, 4)) {
            st.words.push_back(s.address);
            std::uint32_t v = 0;
            memory.load(s.address, 4, v);
            st.word_values.push_back(v);
          }
        shadow.memory.clear();
        shadow.read_words.clear();
        shadow.assumed.clear();
        shadow.tests.clear();
        shadow.failed = false;
        shadow.regs = st.forms;
        shadow.words = st.words;
        shadow.all_words = !last_round;
        round_slices = 0;
      }
      round_pc = pc;
      request.state = core();
      FrameRegisters& regs = request.registers;
      for (int i = 0; i < 4; ++i) regs.r[i] = r[i];
      regs.r12 = r[12];
      regs.lr = r[kLr];
      regs.pc = pc;
      const ExceptionEntry entry = vsim::enter_exception(request, stack_memory);
      if (!entry.stacked) break;  // the engine path locks up
      std::memcpy(bus_->sram().data() + (entry.frame - memmap::kSramBase), entry.words.data(), entry.frame_bytes);
      if (shadowing) {
        for (std::uint32_t i = 0; i < entry.frame_bytes / 4; ++i) {
          static constexpr std::size_t kFrameReg[8] = {0, 1, 2, 3, 12, kLr, 16, kXpsr};
          const Form f = i < 8 && kFrameReg[i] < 16 ? shadow.regs[kFrameReg[i]] : Form{};
          shadow.store(memory, entry.frame + 4 * i, 4, f, entry.words[i]);
        }
        shadow.regs[kLr] = Form{};
        if ((entry.state.xpsr ^ request.state.xpsr) & kNzcv) shadow.regs[kXpsr] = Form{};
      }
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
      if (shadowing) snap(entry_point);
      if (stop_requested_) {  // by an entry listener: run() stops on the handler's first instruction
        sync();
        return debug_stop();
      }
    }
    resume_wait = false;

    bool next_tick = false;
    while (!next_tick) {
      returned = false;
      if (!slice()) {
        note_round_end(true);
        sync();
        continue_slice_ = true;
        return std::nullopt;
      }
      if (returned && shadowing) snap(return_point);
      const Boundary b = boundary();
      if (b == Boundary::Stops && kept_round) {
        // Stopped inside the round: what the next run must find to go on.
        tp.kept = true;
        tp.next = *kept_round;
        tp.mid_regs = r;
        tp.mid_state = core();
        tp.mid_pc = pc;
        tp.mid_cycle = clock_.cycle();
        tp.mid_memory.clear();
        std::uint32_t v = 0;
        for (const Shadow::Slot& s : end_point.memory)
          if (memory.load(s.address, s.size, v)) tp.mid_memory.push_back({s.address, s.size, v});
        for (const Word& w : words)
          if (memory.load(w.address, 4, v)) tp.mid_memory.push_back({w.address, 4, v});
        for (const auto& [a, n] : shadow.assumed)
          if (memory.load(a, n, v)) tp.mid_memory.push_back({a, n, v});
        tick_resume_ = true;
      }
      if (b == Boundary::Predicate || b == Boundary::Stops) return stop_at(b);
      if (b == Boundary::Wait) continue;
      if (b == Boundary::Engine) break;
      next_tick = true;
    }
    if (!next_tick) break;
    note_round_end(false);
    if (kept_round) {
      const std::uint64_t q = *kept_round + 1;
      kept_round.reset();
      if (kept_holds(q)) {
        proved = true;
        first = q;
        continue;
      }
    }
    kept_round.reset();
    if (shadowing) {
      last_stores = shadow.memory;
      last_forms = shadow.regs;
      proved = prove();
    } else {
      last_forms.reset();
      last_stores.clear();
    }
  }
  sync();
  return std::nullopt;
}

}  // namespace vsim
