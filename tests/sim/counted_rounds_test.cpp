// The rounds of a counted busy loop that go every way the proving round went are found from
// the values at which a branch's compare can change outcome, not round by round: the count
// must be what evaluating every round gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/host_block.hpp"

namespace vsim::testing {
namespace {

using Branch = HostBlock::Shadow::Test;
using Form = HostBlock::Form;

// What the direct count must equal: every round evaluated in turn.
std::uint64_t first_turn_by_scan(const Branch& t, std::uint32_t base, std::uint32_t step, std::uint64_t most) {
  for (std::uint64_t r = 1; r <= most; ++r)
    if (!t.holds(base + static_cast<std::uint32_t>(r) * step)) return r;
  return most + 1;
}

// Every condition on the flags of compares and adds (word + k against y, with carry), and
// CBZ/CBNZ, from counters just before each value where an outcome can change: equality and
// one past it, the counter's and the result's wrap through 0 and crossing of 0x80000000.
TEST(CountedRounds, FirstTurnIsWhatEvaluatingEveryRoundGives) {
  struct Compare {
    std::uint32_t k, y, carry;
  };
  const Compare compares[] = {
      {0, ~0u, 1},           // CMP #0 (y + carry wraps to 0: the carry is always set)
      {0, ~1u, 1},           // CMP #1
      {0, ~1440u, 1},        // CMP with the firmware's bound
      {3, ~1440u, 1},        // the counter moved before the compare
      {0, ~0x7FFFFFFFu, 1},  // CMP with INT_MAX
      {0, ~0x80000000u, 1},  // CMP with INT_MIN
      {0, 0, 1},             // CMP with 0xFFFFFFFF
      {0, 1, 0},             // ADDS #1
      {0, 1440, 0},          // ADDS with the bound: CMN
      {0, 0, 0},             // ADDS #0
  };
  const std::uint32_t anchors[] = {0,          1,          1440,       1441,       0x7FFFFFFF, 0x80000000,
                                   0x80000001, 0x800005A0, 0x7FFFFA60, 0xFFFFFA60, 0xFFFFFFFE, 0xFFFFFFFF};
  const int offsets[] = {-6, -1, 0, 1, 5};
  const std::uint32_t steps[] = {1, 0u - 1, 2, 0u - 2, 3, 0u - 3, 0, 0x7FFFFFFF, 0x80000000, 0x80000001};
  std::vector<Branch> tests;
  for (const Compare& c : compares)
    for (std::uint8_t cond = 0; cond < 14; ++cond)
      for (bool taken : {false, true}) tests.push_back({{Form::Kind::Flags, 0, c.k, c.y, c.carry}, cond, taken});
  for (std::uint32_t k : {0u, 5u, 0x80000000u})
    for (std::uint8_t cond : {16, 17})
      for (bool taken : {false, true}) tests.push_back({{Form::Kind::Word, 0, k}, cond, taken});
  constexpr std::uint64_t kMost = 48;
  std::uint64_t turned = 0;
  for (const Branch& t : tests)
    for (std::uint32_t anchor : anchors)
      for (int offset : offsets)
        for (std::uint32_t step : steps) {
          const std::uint32_t base = anchor + static_cast<std::uint32_t>(offset);
          const std::uint64_t want = first_turn_by_scan(t, base, step, kMost);
          ASSERT_EQ(t.first_turn(base, step, kMost), want)
              << "form " << int(t.form.kind) << " k " << t.form.k << " y " << t.form.y << " carry "
              << t.form.carry << " cond " << int(t.cond) << " taken " << t.taken << " base " << base
              << " step " << step;
          turned += want > 1 && want <= kMost;
        }
  // Many turn inside the rounds looked at, after the first: crossings, not first rounds.
  EXPECT_GT(turned, 10000u);
}

// Long runs: a bound thousands of rounds away is found at once, and the rounds are capped.
TEST(CountedRounds, FirstTurnFarAwayAndCapped) {
  const Branch lt{{Form::Kind::Flags, 0, 0, ~1440u, 1}, 11, true};  // i < 1440
  EXPECT_EQ(lt.first_turn(0, 1, 1'000'000), 1440u);
  EXPECT_EQ(lt.first_turn(0, 1, 1000), 1001u);
  EXPECT_EQ(lt.first_turn(0, 1, 0), 1u);
  const Branch ne{{Form::Kind::Flags, 0, 0, ~16u, 1}, 1, true};  // i != 16, stepping down by 4
  EXPECT_EQ(ne.first_turn(4016, 0u - 4, 1'000'000), first_turn_by_scan(ne, 4016, 0u - 4, 1'000'000));
  EXPECT_EQ(ne.first_turn(4016, 0u - 4, 1'000'000), 1000u);
  // Stepping up by 3 from 4017 steps over 16 on the first lap and lands on it on the second.
  constexpr std::uint64_t kLaps = (2 * (std::uint64_t{1} << 32) - (4017 - 16)) / 3;
  EXPECT_EQ(ne.first_turn(4017, 3, 5'000'000'000), kLaps);
}

}  // namespace
}  // namespace vsim::testing
