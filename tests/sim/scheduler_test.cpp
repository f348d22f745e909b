#include "core/scheduler.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vsim {
namespace {

// Events that append their name and lateness to one log.
struct Log {
  std::string text;
  void add(char name, Time late) { text += std::string(1, name) + std::to_string(late) + ' '; }
};

// A queue and four events that log their names.
class FourEvents : public ::testing::Test {
 protected:
  Scheduler s;
  Log log;
  Event a{[this](Time late) { log.add('a', late); }};
  Event b{[this](Time late) { log.add('b', late); }};
  Event c{[this](Time late) { log.add('c', late); }};
  Event d{[this](Time late) { log.add('d', late); }};
};

TEST_F(FourEvents, RunsByTimeThenSchedulingOrderAndAMovedEventGoesLast) {
  s.at(a, 10);
  s.at_quiet(b, 10);  // quiet and waking events share one order
  s.at(c, 5);
  s.at(d, 10);
  s.at(a, 10);  // rescheduled at the same time: now after b and d
  EXPECT_EQ(s.next(), Time{5});
  s.advance_to(10);
  EXPECT_EQ(log.text, "c5 b0 d0 a0 ");
  EXPECT_EQ(s.events_run(), 4u);
  EXPECT_EQ(s.next(), std::nullopt);
  EXPECT_FALSE(a.armed());
}

// An event re-armed at the place it already holds in its own queue still goes behind every
// event scheduled since at its time, the other queue's included.
TEST_F(FourEvents, AnEventRearmedWhereItStandsStillGoesBehindLaterOnesAtItsTime) {
  s.at(a, 10);
  s.at_quiet(b, 10);  // the other queue, same time
  s.at(c, 20);
  s.at(a, 10);  // last of its time in its own queue: not moved there, still after b
  s.at_quiet(d, 5);
  s.at_quiet(d, 7);  // moved within its gap, earlier than every other
  s.advance_to(30);
  EXPECT_EQ(log.text, "d23 b20 a20 c10 ");
}

// Events armed before, with, between and after those already waiting, in both queues: each
// goes behind every event due at its time, wherever in the queue that is.
TEST(Scheduler, ArmedEventsGoBehindTheirTimeWhereverItFalls) {
  for (const bool quiet : {false, true}) {
    Scheduler s;
    Log log;
    Event head{[&](Time) { log.add('h', 0); }};
    Event tail{[&](Time) { log.add('t', 0); }};
    Event e[5] = {Event{[&](Time) { log.add('0', 0); }}, Event{[&](Time) { log.add('1', 0); }},
                  Event{[&](Time) { log.add('2', 0); }}, Event{[&](Time) { log.add('3', 0); }},
                  Event{[&](Time) { log.add('4', 0); }}};
    const auto arm = [&](Event& ev, Time t) { quiet ? s.at_quiet(ev, t) : s.at(ev, t); };
    arm(head, 10);
    arm(tail, 20);
    const Time at[5] = {10, 20, 5, 15, 25};
    for (int i = 0; i < 5; ++i) arm(e[i], at[i]);
    s.advance_to(30);
    EXPECT_EQ(log.text, "20 h0 00 30 t0 10 40 ") << (quiet ? "quiet" : "waking");
  }
}

TEST(Scheduler, CancelOfAnIdleOrStaleEventDoesNothing) {
  Scheduler s;
  Log log;
  Event a{[&](Time late) { log.add('a', late); }};
  Event b{[&](Time late) { log.add('b', late); }};
  s.cancel(a);  // never armed
  s.at(a, 3);
  s.at(b, 4);
  s.advance_to(3);
  s.cancel(a);  // already ran
  s.cancel(a);
  EXPECT_TRUE(b.armed());
  s.advance_to(9);
  EXPECT_EQ(log.text, "a0 b5 ");
  {
    Event gone{[&](Time late) { log.add('g', late); }};
    s.at(gone, 20);
  }  // an armed event that goes away leaves the queue
  EXPECT_EQ(s.next(), std::nullopt);
  s.advance_to(30);
  EXPECT_EQ(log.text, "a0 b5 ");
}

TEST(Scheduler, QuietEventsDoNotWakeAndAreToldHowLateTheyRun) {
  Scheduler s;
  Log log;
  Time seen_now = 0;
  Event quiet{[&](Time late) {
    seen_now = s.now();
    log.add('q', late);
  }};
  Event wake{[&](Time late) { log.add('w', late); }};
  s.at_quiet(quiet, 100);
  s.at(wake, 250);
  EXPECT_EQ(s.next(), Time{100});
  EXPECT_EQ(s.next_wake(), Time{250});
  s.advance_to(140);  // an access caught the quiet event up 40 after it was due
  EXPECT_EQ(seen_now, Time{100});
  EXPECT_EQ(s.now(), Time{140});
  s.advance_to(250);
  EXPECT_EQ(log.text, "q40 w0 ");
  EXPECT_EQ(s.next_wake(), std::nullopt);
}

// A folded event is passed over by the core's questions (where a slice ends, how far a skip
// may go) only while its condition holds, and still runs in time order, at its own time.
TEST(Scheduler, FoldedEventsArePassedOverWhileTheirConditionHoldsAndStillRunInOrder) {
  struct Switch final : FoldCondition {
    bool on = true;
    bool holds() const override { return on; }
  } fold;
  Scheduler s;
  Log log;
  Time seen_now = 0;
  Event edge{[&](Time late) {
    seen_now = s.now();
    log.add('e', late);
  }};
  Event rise{[&](Time late) { log.add('r', late); }};
  Event quiet{[&](Time late) { log.add('q', late); }};
  Event wake{[&](Time late) { log.add('w', late); }};
  edge.fold_while(&fold);
  rise.fold_while(&fold);
  s.at_quiet(edge, 100);
  s.at(rise, 120);  // a folded event that would otherwise wake the core
  s.at_quiet(quiet, 200);
  s.at(wake, 300);

  EXPECT_EQ(s.next(), Time{100});
  EXPECT_EQ(s.next_wake(), Time{120});
  EXPECT_EQ(s.next_unfolded(), Time{200});
  EXPECT_EQ(s.next_unfolded_wake(), Time{300});
  fold.on = false;  // another party joins the bus: every edge counts again
  EXPECT_EQ(s.next_unfolded(), Time{100});
  EXPECT_EQ(s.next_unfolded_wake(), Time{120});
  fold.on = true;

  s.advance_to(150);  // caught up late by an access
  EXPECT_EQ(seen_now, Time{100});
  EXPECT_EQ(s.next_unfolded(), Time{200});
  s.advance_to(300);
  EXPECT_EQ(log.text, "e50 r30 q100 w0 ");
  EXPECT_EQ(s.next_unfolded(), std::nullopt);
}

TEST(Scheduler, ACallbackMayRearmItsOwnEventAndTimeNeverGoesBack) {
  Scheduler s;
  int runs = 0;
  Event tick{[&](Time) {
    if (++runs < 3) s.after(tick, 10);
  }};
  s.at(tick, 10);
  s.advance_to(100);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(s.now(), Time{100});
  s.at(tick, 50);  // in the past: clamped to now
  EXPECT_EQ(s.next(), Time{100});
  s.advance_to(60);
  EXPECT_EQ(s.now(), Time{100});
  EXPECT_EQ(runs, 3);
  s.advance_to(100);
  EXPECT_EQ(runs, 4);
}

}  // namespace
}  // namespace vsim
