// The rounds of a counted busy loop run on the host, advanced from their proved effect.
//
// A loop such as `for (volatile int i = 0; i < n; ++i)` does the same thing every round
// apart from the counter: a stack word that each round moves by a constant, and the compare
// of it that ends the loop. Its first round is followed by HostBlock's shadow to find the
// words that move and the registers that change; its second, with those guessed, proves
// that every round begins as the last one ended (the same registers, the same instruction
// cache, the words moved by their constants) and branches only through compares of those
// words. The rounds after it, up to the first in which a branch turns (found from the values
// at which its compare can change, not round by round), are then computed from the forms
// alone and applied at once; the round in which one turns runs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "host_block.hpp"

namespace vsim {

class CountedRounds {
 public:
  using Icache = std::array<std::uint32_t, 64>;
  struct Advance {
    std::uint64_t rounds = 0, cycles = 0, instructions = 0, fills = 0;
  };

  HostBlock::Shadow shadow;

  // The loop is entered at `pc` with `regs`: its first round begins there.
  void begin(std::uint32_t pc, const HostBlock::Regs& regs);
  bool shadowing() const noexcept { return phase_ != Phase::Off; }
  // A block ended at `pc`, the totals of the run so far given, in `regs` and `memory` (the
  // stack). At the end of the proving round, advances the rounds that follow it and start
  // before `budget` while its branches go the same way: `regs` and `memory` are left as the
  // last of them leaves them, and what they add is returned. A round that does not prove is
  // tried again from the next block: a loop entered with its counter in a register proves
  // from where it loads it.
  Advance after_block(std::uint32_t pc, HostBlock::Regs& regs, HostBlock::Memory& memory, std::uint64_t cycle,
                      std::uint64_t instructions, const Icache& icache, std::uint64_t fills, std::uint64_t budget);

 private:
  static constexpr unsigned kMaxRoundBlocks = 16, kMaxHeads = 4;
  enum class Phase : std::uint8_t { Off, Restart, Discover, Prove };
  void start(std::uint32_t pc, const HostBlock::Regs& regs);
  void fail() noexcept { phase_ = ++heads_ < kMaxHeads ? Phase::Restart : Phase::Off; }
  Advance round_end(HostBlock::Regs& regs, HostBlock::Memory& memory, std::uint64_t cycle, std::uint64_t instructions,
                    const Icache& icache, std::uint64_t fills, std::uint64_t budget);
  bool proved(const HostBlock::Regs& regs);
  std::uint32_t word_at(std::uint32_t address, std::uint64_t round) const;
  // How many of the rounds 1..most after the proving one (0) go every way it went, in a row.
  std::uint64_t rounds_holding(std::uint64_t most) const;

  Phase phase_ = Phase::Off;
  std::uint32_t head_ = 0;  // where rounds begin
  unsigned blocks_ = 0, heads_ = 0;
  // The proving round as it began.
  HostBlock::Regs regs_{};
  std::array<HostBlock::Form, 16> forms_{};
  std::uint64_t cycle_ = 0, instructions_ = 0, fills_ = 0;
  Icache icache_{};
  // The words it may move: their values as it began and what each round adds.
  std::vector<std::uint32_t> words_, values_, steps_;
};

}  // namespace vsim
