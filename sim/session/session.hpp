// The interactive run of the board: the one loop every outside face (the serial port, a
// debugger, a control channel, the command line's console) shares.
//
// The loop runs the board in short stretches of virtual time through the harness. Between
// stretches it waits with poll(2) on the file descriptors the faces ask for, and lets each face
// serve what became ready. Pacing decides only *when* the next stretch may run, never what
// happens in it: a paced run gives the same bytes at the same virtual times as a free one.
//
//   Session session(harness, {.speed = 1.0});
//   session.add(serial);                       // a Face
//   session.on_stretch([&](const RunResult&) { /* print violations, flush stdout */ });
//   const RunResult last = session.run();       // until end, stop request or the board stops
//
// Pacing: with speed F > 0, virtual time is held at or below F x the wall time spent running
// (it never runs ahead, but for the block of instructions the core finishes past a stretch's
// end, well under a microsecond); the loop sleeps in poll(2) until the wall clock allows the next
// stretch, so an idle board costs no host time and idle skip-ahead still applies. When the
// host cannot keep up, the run goes on at full speed and catches up when it can;
// `behind()` says how far it fell behind at worst. speed 0 runs free.
//
// Halting: a face may halt() the board, from serve() or from anything the loop calls; a
// halted board runs no stretch, so virtual time stands still, and the faces go on being
// served. resume() lets it run again; the pace starts afresh from that moment, so time spent
// halted is not made up in a burst. A halt requested while a stretch runs ends that stretch
// at the next check of the board's stop predicate (after a block of instructions).
//
// Stopping: request_stop() (from a face) or the external flag given in Config (set from a
// signal handler) ends run() at the next check. A stop of the core other than reaching the
// stretch's end (a lockup, a breakpoint, a bkpt) is offered to the faces in order
// (Face::board_stopped); if none takes it, run() returns it.
//
// Everything runs on the calling thread; faces need no locking.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "board/harness.hpp"
#include "control/commands.hpp"
#include "core/listeners.hpp"
#include "core/time.hpp"

namespace vsim::session {

// Something outside the board that the loop serves between stretches.
class Face {
 public:
  virtual ~Face() = default;

  // Appends the descriptors this face waits on now (it may append none; the set may differ
  // from call to call). Returns the longest the loop may sleep before calling serve() again
  // though nothing became ready, for a face that must look at something poll(2) cannot wait
  // for; empty for no limit.
  virtual std::optional<std::chrono::milliseconds> prepare(std::vector<pollfd>& fds) = 0;

  // Called after every wait with exactly the entries this face appended, revents filled in
  // (all zero after a timeout).
  virtual void serve(std::span<const pollfd> fds) = 0;

  // The core stopped for `why` (not the end of a stretch, not a stop or halt request). Return
  // true to take it over (typically after halt()); false to let the run end with it.
  virtual bool board_stopped(const RunResult& /*why*/) { return false; }

  // The run reached config.end. Return true to take it over (after halt(): the loop then
  // goes on serving; the face ends it with request_stop()); false to let run() return.
  virtual bool end_reached() { return false; }
};

struct Config {
  // Virtual seconds per wall second; 0 runs free.
  double speed = 0;
  // Absolute virtual time at which run() returns; kNever for no end.
  Time end = kNever;
  // Virtual time per stretch: short enough that output, input and stop requests feel
  // immediate, long enough that the loop's own work costs nothing.
  Time stretch = ms(10);
  // Set from outside (a signal handler): run() returns soon after it becomes true.
  const std::atomic<bool>* stop = nullptr;
  // After each stretch's listeners, the board's history (Board::drop_history) is forgotten, so
  // a run of hours holds one stretch of it; a short run whose caller reads the whole history
  // at the end keeps it.
  bool keep_history = false;
};

class Session {
 public:
  Session(Harness& harness, Config config);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Harness& harness() noexcept { return harness_; }
  const Config& config() const noexcept { return config_; }
  // The live command language, one for all faces: what a debugger's stop sets for `why` is
  // what a control client's `why` answers, and `trace on` from any of them is one switch.
  control::Commands& commands() noexcept { return commands_; }

  // The face is served until run() returns; it must outlive the session's use of it.
  void add(Face& face) { faces_.push_back(&face); }
  // Called after each stretch the board ran, with how it ended, while the board's history
  // still holds what the stretch recorded.
  void on_stretch(std::function<void(const RunResult&)> cb) { stretch_listeners_.add(std::move(cb)); }

  void halt() noexcept { halted_ = true; }
  void resume() noexcept;
  bool halted() const noexcept { return halted_; }

  void request_stop() noexcept { stop_requested_ = true; }
  bool stop_requested() const noexcept;

  // Runs until config.end, a stop request, or a core stop no face takes. Returns the last
  // stop of the core (TimeReached when the board only ran stretches, or never ran).
  RunResult run();

  // How far the run fell behind its pace at worst, in wall seconds: the largest lateness of a
  // stretch's end against the wall time at which the pace allowed it. 0 when running free.
  double behind() const noexcept { return worst_lateness_; }

 private:
  using Clock = std::chrono::steady_clock;

  void start_pace();
  // Wall time at which the pace allows virtual time `t`.
  Clock::time_point allowed_at(Time t) const;
  // Waits for the faces' descriptors until `deadline` (empty: as long as the faces allow),
  // then serves them.
  void wait_and_serve(std::optional<Clock::time_point> deadline);

  Harness& harness_;
  Config config_;
  control::Commands commands_{harness_};
  std::vector<Face*> faces_;
  Listeners<const RunResult&> stretch_listeners_;
  bool halted_ = false;
  bool stop_requested_ = false;
  bool pace_started_ = false;
  Clock::time_point pace_wall_{};
  Time pace_virtual_ = 0;
  double worst_lateness_ = 0;
  std::vector<pollfd> fds_;
};

}  // namespace vsim::session
