// The Cortex-M4F core of the simulated board: the instruction engine, virtual time, the bus,
// the system control space and the exception model, behind one object.
//
// Instructions run on Unicorn (Cortex-M4 model, Thumb only). Unicorn executes instructions
// and nothing else, so this class owns what a real core does around them:
// - time: each instruction costs what the Cortex-M4 instruction timing gives (see below),
//   summed per translated block; HCLK follows the clock tree (16 MHz after reset);
// - exceptions: SysTick, NVIC lines, PendSV, SVCall, NMI and faults are taken at block
//   boundaries with the architectural stacking, EXC_RETURN and return (the frames are
//   computed by exception_frame.hpp);
// - faults: unmapped accesses and fetches (BusFault), undefined instructions and FP
//   instructions with CP10/CP11 closed (UsageFault), escalated to HardFault when their
//   handler is disabled or cannot pre-empt; a fault that cannot be taken locks the core up
//   (engine_stop.hpp decides which fault an engine stop is).
//
// Cycle costs. A block's Thumb instructions are decoded once, when the engine first runs it
// (thumb::block_cost, kept in one block cache with the instruction count):
// - zero-wait-state cost per instruction: 1 for data processing, MUL and the long multiplies;
//   2 for MLA/MLS; 12 for UDIV/SDIV (their worst case: the early termination depends on the
//   operands, which a per-block cost cannot see); single loads and stores 2, or 1 when they
//   follow another single load or store (pipelined) and for stores with an immediate offset;
//   LDM/STM/PUSH/POP 1 + registers; LDRD/STRD 3; ISB 1 + P; VDIV/VSQRT 14;
// - a taken branch (any block that does not start where the previous one ended) costs the
//   refill P = 2 more;
// - flash wait states (FLASH_ACR.LATENCY, forwarded by the board with set_flash_access):
//   each 16-byte line the fetch enters sequentially costs them unless the prefetch buffer is
//   on; a taken branch into flash costs them unless the instruction cache is on and holds the
//   target's line (a 64-line direct-mapped model that learns branch targets); a PC-relative
//   data read (literal pool, TBB/TBH table) costs them unless the data cache is on (always a
//   hit then). Only this flash term depends on ACR: a change of ACR changes no decoded cost.
// - a device access through the AHB-APB bridges costs Bus::kApbWaitCycles more;
// - exception entry and return cost kExceptionCycles each, kExceptionFpCycles with the
//   extended frame (stacked eagerly, as with lazy stacking off). Tail-chaining is not
//   modelled: a return straight into the next exception costs a full return and entry.
// CpuStats counts instructions and cycles apart; block_info() gives a block's cost.
//
// Execution runs in slices. A slice ends at the next *waking* scheduler event (or the end of
// the run); then the scheduler is brought to the slice's end and pending exceptions are taken.
// Device accesses inside a slice bring the scheduler to the access time first.
//
// Timing model, and where it departs from the silicon:
// - A device access is stamped at the cycle offset, within its block, of the block's k-th
//   load or store that can reach a device (the engine does not say which instruction of a
//   block is running); flash wait states inside the block do not move the stamp.
// - Exceptions are taken at the first block boundary at or after the moment they become
//   takeable. With the firmware's tight loops that is the exact cycle; inside a long
//   straight block it can be a few instructions late.
// - A data BusFault (unmapped address, store to flash) stacks the start of the faulting
//   block as return address, with the instructions before the access executed: the engine
//   does not report the faulting instruction. Fetch faults, undefined instructions and FP
//   instructions with the FPU closed stack the exact address.
// - WFI sleeps until an exception could be taken (PRIMASK ignored, as on the chip); WFE
//   completes at once (a spurious wake-up, which the architecture allows).
// - The MPU, the debug registers and the DWT/ITM are not modelled (their registers are
//   violations); CCR.DIV_0_TRP and UNALIGN_TRP are stored but not enforced.
// - Lazy FP stacking is done eagerly: the extended frame always holds s0-s15 and FPSCR.
//
// Typical board use:
//   Cpu cpu(scheduler, violations, scs_row);
//   cpu.load_flash(image_bytes);
//   cpu.map_device(rcc_row.base, rcc_row.size, rcc, {});
//   cpu.map_device(gpioa_row.base, gpioa_row.size, gpioa, [&] { return ClockGate{...}; });
//   clock_tree.on_hclk_change([&](std::uint32_t hz) { cpu.set_hclk(hz); });
//   cpu.reset();
//   RunResult r = cpu.run(seconds(1), [&] { return terminal.lines() >= 3; });
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bus.hpp"
#include "core_clock.hpp"
#include "engine_stop.hpp"
#include "engine_shims.hpp"
#include "exception_frame.hpp"
#include "exceptions.hpp"
#include "counted_rounds.hpp"
#include "host_block.hpp"
#include "idle_detector.hpp"
#include "instance.hpp"
#include "irq.hpp"
#include "listeners.hpp"
#include "mmio.hpp"
#include "scheduler.hpp"
#include "scs.hpp"
#include "systick.hpp"
#include "thumb_decode.hpp"
#include "time.hpp"
#include "violations.hpp"

struct uc_struct;
struct uc_context;

namespace vsim {

enum class StopReason : std::uint8_t {
  TimeReached,   // virtual time reached `until`
  Predicate,     // the stop predicate returned true
  Breakpoint,    // an address registered with add_breakpoint is about to execute
  Lockup,        // a fault the core could not take (in HardFault or NMI): the core is stopped
  ResetRequest,  // the firmware wrote AIRCR.SYSRESETREQ; the board resets the chip
  Bkpt,          // a `bkpt` instruction executed (pc = its address)
  EngineError,   // the instruction engine failed in a way the core has no answer for
  Step,          // step() executed its instruction (or took the exception due first)
  Watchpoint,    // an access matched a watchpoint (last_watch() says which)
  Requested,     // request_stop() was called
};
std::string_view to_string(StopReason r);

struct RunResult {
  StopReason reason;
  std::uint32_t pc;    // address of the next instruction to execute
  Time time;           // virtual time at the stop
  std::string detail;  // human-readable context (fault, engine error text)
};

enum class Reg : std::uint8_t {
  R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
  SP, LR, PC,
  XPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL, FPSCR,
};

struct CpuStats {
  std::uint64_t instructions = 0;         // executed plus idle-skipped and computed
  std::uint64_t not_executed = 0;         // of those, the idle-skipped and computed ones
  std::uint64_t cycles = 0;               // HCLK cycles, sleep (WFI) included
  std::uint64_t idle_skipped_cycles = 0;  // cycles accounted by idle skip-ahead
  std::uint64_t idle_skips = 0;
  std::uint64_t computed_cycles = 0;      // cycles of counted busy loops computed, not executed
  std::uint64_t computed_exceptions = 0;  // SysTick entries computed with their handler and wait
  std::uint64_t batched_exceptions = 0;   // of those, rounds advanced by their proved effect alone
  std::uint64_t advanced_rounds = 0;      // rounds of counted busy loops advanced by their proved effect
  std::uint64_t idle_probes = 0;          // idle proofs started
  std::uint64_t slices = 0;
  std::uint64_t exceptions_taken = 0;
  std::uint64_t code_invalidations = 0;  // requests to drop translated code (bus().invalidations())
  EngineShims engine_shims;              // which engine shims are in effect
  Time time = 0;
};

struct CallResult {
  bool ok = false;          // the function returned within the budget
  std::uint32_t r0 = 0;     // its result
  RunResult stop{};         // why it did not return (when !ok)
};

enum class WatchKind : std::uint8_t { Write, Read, Access };

struct WatchHit {
  WatchKind kind;         // the watchpoint's kind
  std::uint32_t address;  // the watchpoint's first byte
};

struct ExceptionEvent {
  unsigned number;        // exception number (16 + n for IRQ n)
  Time time;              // virtual time the entry began (its latency follows)
  std::uint32_t from_pc;  // the return address stacked
};

struct TickProof;

class Cpu : public IrqSink {
 public:
  // Creates the engine and maps memory and the SCS, where the `scs` row places it. Throws
  // std::runtime_error if the engine cannot be opened as a Cortex-M4.
  Cpu(Scheduler& scheduler, ViolationLog& violations, const Instance& scs);
  ~Cpu() override;
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // --- memory map --------------------------------------------------------------------
  void load_flash(std::span<const std::uint8_t> image, std::uint32_t offset = 0);
  void map_device(std::uint32_t base, std::uint32_t size, MmioDevice& device,
                  std::function<ClockGate()> clocked = {}, const MmioDevice* gate_from = nullptr);
  Bus& bus() noexcept { return *bus_; }

  // --- clock -------------------------------------------------------------------------
  // New HCLK from the current instant on (call it from the clock tree's listener).
  void set_hclk(std::uint32_t hz);
  std::uint32_t hclk_hz() const noexcept { return clock_.hz(); }
  // Virtual time as the core sees it (the scheduler's time at slice boundaries).
  Time now() const noexcept { return clock_.now(); }
  const CoreClock& clock() const noexcept { return clock_; }

  // --- instruction timing ----------------------------------------------------------
  // What FLASH_ACR sets for the core's reads of flash. Reset: 0 wait states, all off.
  struct FlashAccess {
    unsigned wait_states = 0;
    bool prefetch = false, icache = false, dcache = false;
    bool operator==(const FlashAccess&) const = default;
  };
  void set_flash_access(const FlashAccess& f);
  const FlashAccess& flash_access() const noexcept { return flash_; }
  static constexpr unsigned kExceptionCycles = 12;    // entry, and return, basic frame
  static constexpr unsigned kExceptionFpCycles = 29;  // with the extended (FP) frame

  // The one per-block record of the core: a translated block's instruction count and
  // static cost (decoded on first use and cached). The idle detector's loop period is the
  // difference of block-start cycles, which already holds these costs plus the dynamic
  // terms (taken-branch refills, cache misses, device wait states); block_cycles() is a
  // block's static part at the current flash settings.
  const thumb::BlockCost& block_info(std::uint32_t address, std::uint32_t size);
  std::uint32_t block_cycles(std::uint32_t address, std::uint32_t size) {
    return cycles_of(block_info(address, size));
  }

  // --- reset and run -----------------------------------------------------------------
  // Core reset: SCS, exception state and registers to their reset values, MSP and PC from
  // vector words 0 and 1 (read through the boot alias at 0), privileged thread mode, HCLK
  // 16 MHz. Memory and devices are left alone (the board resets its models).
  void reset();

  // Runs until `until` (absolute virtual time) or another stop. `stop` is checked after
  // every slice and after every device access that ran scheduler events. A run may be
  // continued with another call; a breakpoint at the resume address is stepped over.
  // The returned time is the core's: the end of the block that reached `until` (or the
  // stop), so at most one block past it.
  // - Bkpt: pc is the bkpt's address; the core has moved past it, a new run goes on after.
  // - Lockup: reported once, when it happens. The core then executes nothing until reset();
  //   later runs still advance time and run events (the peripherals keep going) and return
  //   TimeReached or Predicate.
  // - ResetRequest: the board should reset its models and call reset(); nothing else does.
  //   With a system reset given (set_system_reset), a reset request is carried out inside
  //   the run wherever the run would only have stopped to let the board reset the chip and
  //   go on: not while stepping, calling, with breakpoints or watchpoints, nor when a stop or
  //   `until` falls at that instant.
  RunResult run(Time until, const std::function<bool()>& stop = {});
  // The chip's system reset as the board carries it out: its models, then reset(). Called
  // from inside a run (see run()), at the block boundary where the run would have stopped
  // for the request, at the same instant; the run goes on from the reset vector as a new run
  // would, with the same timeline.
  void set_system_reset(std::function<void()> reset) { system_reset_ = std::move(reset); }

  // Breakpoints by exact instruction address (bit 0 ignored): the run stops before the
  // instruction executes, pc = the address. They also work in code already executed.
  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  void clear_breakpoints();

  // --- debugging: steps, watchpoints, stop requests ---------------------------------
  // All of these stop only where an undebugged run could have stopped as well, or resume so
  // that the stop leaves no trace: a run resumed from the middle of a translated block
  // finishes that block as one (its accesses keep their stamps, no exception is taken inside
  // it), so a debugged run has the same virtual timeline as one that never stopped.

  // Executes one instruction. If an exception is due where the core stands, it is taken
  // instead and the step ends on the handler's first instruction; a sleeping core sleeps
  // until it wakes. Returns Step (or Lockup, ResetRequest, EngineError, Watchpoint).
  RunResult step();

  // A watchpoint on [address, address + length): a run stops with Watchpoint at the end of
  // the translated block in which a matching access happened (the engine reports the access
  // with a stale PC, so the instruction itself cannot be stopped on). Works on RAM, flash
  // and device registers. Memory hooks exist only while a watchpoint on memory does.
  void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void clear_watchpoints();
  // The watchpoint of the last Watchpoint stop.
  std::optional<WatchHit> last_watch() const noexcept { return last_watch_; }

  // Ends the current (or next) run with Requested at the next block boundary. Callable from
  // anywhere, including model callbacks and exception-entry listeners.
  void request_stop() noexcept;

  // Calls the function at `address` (Thumb bit optional) with up to four arguments in
  // r0-r3 on the current stack, in the mode the core is in (thread mode unless stopped in a
  // handler), returning to kCallReturnAddress, an execute-never address. Exceptions keep
  // being taken meanwhile. Afterwards every register is restored (r0's result is in the
  // CallResult); memory and time effects stay. Fails (ok = false, stop = why) on lockup,
  // any other stop or when `budget` of virtual time runs out. Breakpoints stop it too.
  CallResult call(std::uint32_t address, std::initializer_list<std::uint32_t> args, Time budget);
  static constexpr std::uint32_t kCallReturnAddress = 0xDEAD0000;

  // --- registers and memory ----------------------------------------------------------
  std::uint32_t reg(Reg r) const;
  void set_reg(Reg r, std::uint32_t value);
  std::uint32_t sreg(unsigned index) const;  // s0..s31 as raw bits
  void set_sreg(unsigned index, std::uint32_t bits);
  // Any mapped address; devices are read and written at the current time (a device whose
  // clock is off reads 0 and ignores writes, without a violation: this is the debugger's
  // view, not the firmware's). Flash is writable this way. False if any byte is unmapped.
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out);
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> in);
  // As read_memory, without side effects on devices (Bus::inspect). The devices are seen
  // with the events due by now, except when the core stopped inside a block: then as of its
  // last access (with what is due at that instant), since running later events would change
  // what the rest of the block sees.
  bool inspect_memory(std::uint32_t address, std::span<std::uint8_t> out);
  std::uint32_t read32(std::uint32_t address);  // throws std::out_of_range if unmapped
  void write32(std::uint32_t address, std::uint32_t value);

  // --- exceptions --------------------------------------------------------------------
  void raise_nmi();
  void pend_exception(unsigned number);  // any exception number 2..100
  void pend_irq(unsigned irqn) { pend_exception(exc::irq_exception(irqn)); }
  void raise_irq(unsigned irqn) override { pend_irq(irqn); }
  // IPSR: 0 in thread mode, else the exception being handled.
  unsigned active_exception() const;
  std::vector<unsigned> pending_exceptions() const { return exceptions_.pending_list(); }
  bool locked_up() const noexcept { return locked_up_; }
  // Called at every exception entry (after stacking, before the handler's first
  // instruction).
  void on_exception_entry(std::function<void(const ExceptionEvent&)> cb) {
    exception_entry_listeners_.add(std::move(cb));
  }
  ExceptionModel& exceptions() noexcept { return exceptions_; }
  Scs& scs() noexcept { return *scs_; }
  SysTick& systick() noexcept { return *systick_; }

  // --- idle skip-ahead and statistics ------------------------------------------------
  // When on (the default), a polling loop that provably cannot change before the next
  // scheduled event is skipped ahead by whole loop periods; results are identical.
  void set_idle_skip(bool on) noexcept { idle_skip_ = on; }
  bool idle_skip() const noexcept { return idle_skip_; }
  CpuStats stats() const;

 private:
  struct Hooks;
  friend struct Hooks;

  // Slice machinery.
  std::optional<RunResult> step_slice(Time until, bool resume_probe);
  std::optional<RunResult> after_engine_stop(int err);
  // `resume_probe`: the idle probe of the last slice goes on (see run()).
  void begin_slice(Time until, bool resume_probe = false);
  void retime_slice();
  struct BlockInfo;
  bool block_slow_path(std::uint32_t address, const BlockInfo& block);
  bool idle_block(std::uint32_t address, const BlockInfo& block);
  bool use_proof(std::uint32_t address, const IdleDetector::Proof& proof);
  bool catch_up_in_run();
  bool reset_in_run();
  bool next_slice_in_run();
  bool must_check_every_block() const noexcept;
  std::optional<RunResult> debug_stop();
  void note_watch_hit(WatchKind access, std::uint32_t address, unsigned size);
  bool compute_counted_loop(std::uint32_t address);
  // The tick computed on the host (cpu_tick.cpp): at a slice boundary where SysTick is the
  // exception to take, entry, handler, return and the wait that follows run on the host
  // slice by slice while every block is one HostBlock runs; a stop is returned as run()
  // would return it, otherwise the engine takes over at a slice boundary (after its
  // stops were checked) or, with continue_slice_, inside a slice.
  std::optional<RunResult> compute_ticks(Time until, const std::function<bool()>& stop);
  struct HostCode;
  const HostCode* host_code(std::uint32_t address);
  void drop_code_caches();
  // The stops run() checks at every slice boundary after the stop predicate.
  std::optional<RunResult> run_stops(Time until);
  const BlockInfo& decode_block(std::uint32_t address, std::uint32_t size);
  std::uint32_t cycles_of(const thumb::BlockCost& c) const noexcept {
    return c.cycles + c.fetch_lines * fetch_wait_ + c.literal_loads * literal_wait_;
  }
  // The refill after a taken branch, and the wait states of fetching its target from flash.
  // Inline up to a cache hit, which is what almost every branch of a running loop is.
  std::uint32_t branch_cost(std::uint32_t target) noexcept {
    if (flash_.wait_states == 0) return thumb::cost::kRefill;
    const std::uint32_t offset = target - (target >= memmap::kFlashBase ? memmap::kFlashBase : memmap::kAliasBase);
    if (offset >= memmap::kFlashSize) return thumb::cost::kRefill;  // SRAM: no wait states
    if (flash_.icache && icache_[(offset >> 4) & (kIcacheLines - 1)] == offset >> 4) return thumb::cost::kRefill;
    return flash_fetch_cost(offset);
  }
  std::uint32_t flash_fetch_cost(std::uint32_t offset) noexcept;
  void stop_inside_block(std::uint32_t address);
  std::span<const std::uint8_t> code_bytes(std::uint32_t address, std::uint32_t size,
                                           std::vector<std::uint8_t>& scratch);
  void request_boundary() noexcept;
  void on_device_access(bool events_ran);
  RunResult make_result(StopReason reason, std::string detail = {}) const;
  std::optional<RunResult> sleep_until(Time until, bool can_wake);

  // Exceptions.
  PriorityMasks masks() const;
  std::optional<RunResult> take_pending_exception();
  std::optional<RunResult> enter_exception(unsigned number, std::uint32_t return_pc);
  void return_from_exception(std::uint32_t exc_return);
  // Raises a synchronous fault; returns a Lockup result if the core could not take it.
  std::optional<RunResult> raise_fault(unsigned number, std::uint32_t cfsr_bits,
                                       std::uint32_t return_pc, std::string what);
  std::optional<RunResult> lockup(std::string what);
  void update_mask_watch();
  bool guard_fp(std::uint32_t fp_address, std::uint32_t block_address);

  // Register access.
  std::uint32_t uc_read(int uc_reg) const;
  void uc_write(int uc_reg, std::uint32_t value);
  void refresh_mode_flags();
  CoreState read_core_state() const;
  void write_core_state(const CoreState& s);
  void write_reset_registers(std::uint32_t sp, std::uint32_t entry);
  std::optional<std::uint32_t> read_word(std::uint32_t address);

  Scheduler& scheduler_;
  ViolationLog& violations_;
  uc_struct* uc_ = nullptr;
  EngineShims shims_;
  CoreClock clock_;
  ExceptionModel exceptions_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<SysTick> systick_;
  std::unique_ptr<Scs> scs_;
  std::unique_ptr<IdleDetector> idle_;

  // Block accounting. The block hook commits the previous block's instructions and cycles
  // and notes this block's; `block_start_` is the cycle at which the current block began.
  // What the decoder found in a translated block, cached by address.
  // One cache line holds what every block start reads (the tag, the FP guard, the effects and
  // the cost's totals); only blocks that reach a device read the access offsets past it.
  struct alignas(64) BlockInfo {
    std::uint32_t address = 1;  // odd: never a block address
    std::uint32_t size = 0;
    std::uint32_t first_fp = 1;  // its first FP (CP10/CP11) instruction; odd: none
    thumb::BlockEffects effects{};
    thumb::BlockCost cost{};
  };
  static constexpr std::size_t kBlockCacheSize = 8192;
  std::vector<BlockInfo> block_cache_;
  std::uint64_t block_start_ = 0;
  std::uint32_t pending_instructions_ = 0;
  std::uint32_t pending_cycles_ = 0;
  std::uint32_t fall_through_ = 1;  // where the current block ends: any other next block branched
  // The block as first translated, and its cycles already committed by stops inside it.
  std::uint32_t origin_address_ = 0, origin_size_ = 0, origin_spent_ = 0;

  // Flash timing from ACR, and the instruction-cache model: the line tag per slot.
  static constexpr std::size_t kIcacheLines = 64;
  FlashAccess flash_;
  std::uint32_t fetch_wait_ = 0;    // per line fetched sequentially (0 with prefetch)
  std::uint32_t literal_wait_ = 0;  // per PC-relative data read (0 with the data cache)
  std::array<std::uint32_t, kIcacheLines> icache_{};
  std::uint64_t icache_fills_ = 0;  // lines the cache model has (re)filled
  std::uint32_t cur_block_address_ = 0;
  std::uint32_t cur_block_size_ = 0;
  std::uint64_t check_cycle_ = 0;   // the block hook takes its slow path from this cycle on
  std::uint64_t budget_cycle_ = 0;  // the slice ends at the first block starting here or later
  Time slice_end_ = 0;
  Time slice_until_ = 0;  // the `until` of the run the slice belongs to
  std::optional<Time> known_wake_;
  bool emulating_ = false;
  bool boundary_requested_ = false;
  bool slice_hit_budget_ = false;  // the last slice stopped at its budget, for nothing else
  bool watch_masks_ = false;  // a pending exception is held off only by PRIMASK/BASEPRI/FAULTMASK
  // FP instructions watched by a code hook of their own (see guard_fp): kept for the
  // engine's lifetime, so no reset or CPACR change drops a translation.
  std::unordered_set<std::uint32_t> fp_guards_;

  std::uint64_t instructions_ = 0;
  std::uint64_t idle_skipped_cycles_ = 0;
  std::uint64_t idle_skips_ = 0;
  std::uint64_t computed_cycles_ = 0;
  std::uint64_t not_executed_ = 0;
  std::uint64_t slices_ = 0;
  std::uint64_t exceptions_taken_ = 0;

  CodeReader code_reader_;  // code_bytes, for the translation of engine stops
  EngineEvent hook_stop_ = EngineEvent::None;
  std::uint32_t hook_stop_pc_ = 0;
  std::uint32_t hook_intr_ = 0;
  bool reset_requested_ = false;
  // The vector words of the last reset, and the engine's registers right after a reset with
  // them (see reset()).
  uc_context* reset_context_ = nullptr;
  std::function<void()> system_reset_;
  std::pair<std::uint32_t, std::uint32_t> reset_vectors_{};
  bool locked_up_ = false;
  bool sleeping_ = false;
  bool idle_skip_ = true;
  bool calling_ = false;
  bool call_returned_ = false;
  bool predicate_hit_ = false;
  const std::function<bool()>* stop_predicate_ = nullptr;

  std::vector<std::pair<std::uint32_t, std::size_t>> breakpoints_;  // address, hook
  std::uint32_t step_over_ = 1;  // odd: none
  // A counted loop computed up to a block start ends the engine's run there; the next slice
  // goes on as if the same slice continued (no scheduler step, no stop check in between).
  bool continue_slice_ = false;
  std::uint32_t refused_loop_ = 1;  // odd: none; the last loop the counted-loop runner refused
  struct CountedBlock {
    std::uint32_t address;
    std::uint32_t size;
    std::uint32_t instructions;
    std::uint32_t cycles;
    HostBlock loop;
  };
  std::vector<CountedBlock> counted_blocks_;
  CountedRounds counted_rounds_;  // kept so that its storage is reused
  // Blocks decoded for the host, by address; checked against block_cache_, which gives the
  // engine's block size and cost.
  struct HostCode {
    std::uint32_t address = 1;  // odd: none
    std::uint32_t size = 0;
    bool runs = false;  // the host can run it
    bool left_to_engine = false;  // the last tick round taken here ended in the engine (cpu_tick.cpp)
    HostBlock code;
  };
  static constexpr std::size_t kHostCodeSize = 1024;
  std::vector<HostCode> host_code_{kHostCodeSize};
  std::uint64_t computed_exceptions_ = 0;
  std::uint64_t batched_exceptions_ = 0;
  std::uint64_t advanced_rounds_ = 0;
  std::shared_ptr<TickProof> tick_proof_;  // the last proved tick round (cpu_tick.cpp)
  bool tick_resume_ = false;               // a run of computed ticks stopped inside a wait

  Listeners<const ExceptionEvent&> exception_entry_listeners_;

  // Debugging. continue_at_: a stop left the core inside a translated block at this address
  // (odd: none); the run that resumes there finishes the block without a boundary.
  std::uint32_t continue_at_ = 1;
  bool in_continuation_ = false;  // the current block is such a remainder
  bool stepping_ = false;
  bool step_done_ = false;        // the stepped instruction has started
  bool step_stopped_ = false;     // the last breakpoint-like engine stop ended a step
  std::size_t step_hook_ = 0;
  bool stop_requested_ = false;
  struct Watch {
    std::uint32_t address, length;
    WatchKind kind;
    std::size_t hook;  // engine memory hook; 0 for a device range (the bus checks those)
  };
  std::vector<Watch> watches_;
  std::optional<WatchHit> watch_hit_;
  std::optional<WatchHit> last_watch_;
};

}  // namespace vsim
