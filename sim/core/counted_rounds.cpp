#include "counted_rounds.hpp"

#include <algorithm>

namespace vsim {

namespace {
constexpr std::size_t kSp = 13, kXpsr = 15;
constexpr std::uint32_t kNzcv = 0xF0000000u;
using Form = HostBlock::Form;
using K = Form::Kind;

bool overlap(std::uint32_t a, std::uint32_t an, std::uint32_t b, std::uint32_t bn) { return a < b + bn && b < a + an; }

void reset(HostBlock::Shadow& s, const std::array<Form, 16>& forms, bool all_words) {
  s.memory.clear();
  s.read_words.clear();
  s.assumed.clear();
  s.tests.clear();
  s.failed = false;
  s.regs = forms;
  s.all_words = all_words;
}
}  // namespace

void CountedRounds::begin(std::uint32_t pc, const HostBlock::Regs& regs) {
  heads_ = 0;
  start(pc, regs);
}

void CountedRounds::start(std::uint32_t pc, const HostBlock::Regs& regs) {
  phase_ = Phase::Discover;
  head_ = pc;
  blocks_ = 0;
  regs_ = regs;
  forms_.fill(Form{});
  shadow.words.clear();
  reset(shadow, forms_, true);
}

std::uint32_t CountedRounds::word_at(std::uint32_t address, std::uint64_t round) const {
  for (std::size_t i = 0; i < words_.size(); ++i)
    if (words_[i] == address) return values_[i] + static_cast<std::uint32_t>(round) * steps_[i];
  return 0;  // a form refers to no other word
}

std::uint64_t CountedRounds::rounds_holding(std::uint64_t most) const {
  std::uint64_t rounds = most;
  for (const HostBlock::Shadow::Test& t : shadow.tests) {
    const auto w = std::find(words_.begin(), words_.end(), t.form.word);
    const auto i = static_cast<std::size_t>(w - words_.begin());
    const bool moved = w != words_.end();  // as word_at: a form refers to no other word
    rounds = std::min(rounds, t.first_turn(moved ? values_[i] : 0, moved ? steps_[i] : 0, rounds) - 1);
  }
  return rounds;
}

// The proving round ended in `regs`: true if every round after it does what it did, and
// with the words' steps found.
bool CountedRounds::proved(const HostBlock::Regs& regs) {
  if (shadow.failed) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == kSp) continue;  // the shadow fails on any SP but the same
    const Form& f = shadow.regs[i];
    if (forms_[i].kind == K::Same) {
      // Read as the same every round: so it must end.
      if (f.kind != K::Same || ((regs[i] ^ regs_[i]) & (i == kXpsr ? kNzcv : ~0u))) return false;
    } else if (!(f.kind == K::Same || (f.kind == K::Start && f.word == i) ||
                 (i == kXpsr ? f.kind == K::Flags : f.kind == K::Word || f.kind == K::Shifted))) {
      return false;
    }
  }
  if (shadow.stores_assumed()) return false;
  steps_.assign(words_.size(), 0);
  for (const HostBlock::Shadow::Slot& s : shadow.memory) {
    if (s.form.kind == K::Word) {
      if (s.form.word != s.address || s.size != 4) return false;
      const auto w = std::find(words_.begin(), words_.end(), s.address);
      steps_[static_cast<std::size_t>(w - words_.begin())] = s.form.k;
    } else if (s.form.kind == K::Same || s.form.kind == K::Shifted) {
      // A word read as it began and stored the same every round must have begun so; one
      // stored shifted is never read.
      for (std::uint32_t w : shadow.read_words)
        if (overlap(w, 4, s.address, s.size) &&
            (s.form.kind != K::Same || w != s.address || s.size != 4 || word_at(w, 0) != s.value))
          return false;
    } else {
      return false;
    }
  }
  return true;
}

CountedRounds::Advance CountedRounds::after_block(std::uint32_t pc, HostBlock::Regs& regs,
                                                 HostBlock::Memory& memory, std::uint64_t cycle,
                                                 std::uint64_t instructions, const Icache& icache,
                                                 std::uint64_t fills, std::uint64_t budget) {
  if (phase_ == Phase::Restart) {
    start(pc, regs);
  } else if (pc != head_) {
    if (++blocks_ > kMaxRoundBlocks) phase_ = Phase::Off;
  } else {
    return round_end(regs, memory, cycle, instructions, icache, fills, budget);
  }
  return {};
}

CountedRounds::Advance CountedRounds::round_end(HostBlock::Regs& regs, HostBlock::Memory& memory,
                                                std::uint64_t cycle, std::uint64_t instructions,
                                                const Icache& icache, std::uint64_t fills, std::uint64_t budget) {
  if (phase_ == Phase::Discover) {
    if (shadow.failed) {
      fail();
      return {};
    }
    // Guesses, which the proof checks: a register that changed in the round, or that it left
    // in a form other than Same, is carried; the words it stored may move.
    for (std::size_t i = 0; i < 16; ++i) {
      const bool moved = ((regs[i] ^ regs_[i]) & (i == kXpsr ? kNzcv : ~0u)) || shadow.regs[i].kind != K::Same;
      forms_[i] = moved && i != kSp ? Form{K::Start, static_cast<std::uint32_t>(i)} : Form{};
    }
    words_.clear();
    values_.clear();
    for (const HostBlock::Shadow::Slot& s : shadow.memory) {
      std::uint32_t v = 0;
      if (s.size == 4 && s.address % 4 == 0 && memory.load(s.address, 4, v)) {
        words_.push_back(s.address);
        values_.push_back(v);
      }
    }
    shadow.words = words_;
    reset(shadow, forms_, false);
    regs_ = regs;
    cycle_ = cycle;
    instructions_ = instructions;
    fills_ = fills;
    icache_ = icache;
    phase_ = Phase::Prove;
    blocks_ = 0;
    return {};
  }
  phase_ = Phase::Off;
  if (cycle >= budget) return {};
  // The same instruction cache at both ends: every round pays the same refills.
  if (icache != icache_ || !proved(regs)) {
    fail();
    return {};
  }
  const std::uint64_t period = cycle - cycle_;
  // Round q after the proving one (0) begins at cycle + (q - 1) * period: all its blocks start
  // before the budget if the next round does.
  const std::uint64_t most = (budget - 1 - cycle) / period;
  const std::uint64_t rounds = rounds_holding(most);
  if (rounds == 0) return {};
  // Rounds' ends as the last advanced one leaves them: a Word slot holds its word as the next
  // round begins; the other forms are values of the round's words as it began.
  for (const HostBlock::Shadow::Slot& s : shadow.memory) {
    if (s.form.kind == K::Word) memory.store(s.address, 4, word_at(s.address, rounds + 1));
    if (s.form.kind == K::Shifted) memory.store(s.address, 4, s.form.value(word_at(s.form.word, rounds), 0));
  }
  for (std::size_t i = 0; i < 16; ++i)
    if (shadow.regs[i].kind != K::Start) regs[i] = shadow.regs[i].value(word_at(shadow.regs[i].word, rounds), regs[i]);
  return {rounds, rounds * period, rounds * (instructions - instructions_), rounds * (fills - fills_)};
}

}  // namespace vsim
