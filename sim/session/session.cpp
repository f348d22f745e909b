/*
 * Drives the board and its faces from a single loop. Before the end time, a pass of run() serves
 * the faces while halted, waits for the wall clock to allow the next stretch, or polls without
 * waiting and runs one. Faces can change the halt and stop flags while being served, so the loop
 * checks them again after a wait before it runs the board.
 */
#include "session/session.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace vsim::session {
namespace {

// The longest single wait: the external stop flag is set from a signal handler, and a signal
// that lands just before ppoll(2) starts does not interrupt it.
constexpr std::chrono::milliseconds kLongestWait{100};

// Predicate means a halt or stop was asked for mid-stretch; the loop's own checks handle it, so no
// face is offered it.
bool stretch_ended(const RunResult& r) {
  return r.reason == StopReason::TimeReached || r.reason == StopReason::Predicate;
}

}  // namespace

Session::Session(Harness& harness, Config config) : harness_(harness), config_(config) {}

void Session::resume() noexcept {
  halted_ = false;
  pace_started_ = false;
}

bool Session::stop_requested() const noexcept {
  return stop_requested_ || (config_.stop && config_.stop->load(std::memory_order_relaxed));
}

void Session::start_pace() {
  pace_started_ = true;
  pace_wall_ = Clock::now();
  pace_virtual_ = harness_.now();
}

Session::Clock::time_point Session::allowed_at(Time t) const {
  // At speed 2, 10 ms of virtual time is allowed 5 ms after pace_wall_. The speed must not be 0
  // here.
  const double wall_seconds =
      static_cast<double>(t - pace_virtual_) / static_cast<double>(kPicosPerSecond) / config_.speed;
  return pace_wall_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wall_seconds));
}

void Session::wait_and_serve(std::optional<Clock::time_point> deadline) {
  fds_.clear();
  // Offsets, not pointers, since fds_ may reallocate as faces append; the extra entry closes the
  // last face's range.
  std::vector<std::size_t> first(faces_.size() + 1);
  Clock::duration wait = kLongestWait;
  for (std::size_t i = 0; i < faces_.size(); ++i) {
    first[i] = fds_.size();
    if (auto limit = faces_[i]->prepare(fds_)) wait = std::min<Clock::duration>(wait, *limit);
  }
  first[faces_.size()] = fds_.size();
  // A deadline already past gives a zero wait, as ppoll rejects a negative timeout.
  if (deadline) wait = std::min<Clock::duration>(wait, std::max<Clock::duration>(*deadline - Clock::now(), {}));

  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  const timespec timeout{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  if (ppoll(fds_.data(), fds_.size(), &timeout, nullptr) < 0)
    for (pollfd& p : fds_) p.revents = 0;  // EINTR: a signal; the caller looks at the flags

  for (std::size_t i = 0; i < faces_.size(); ++i)
    faces_[i]->serve(std::span<const pollfd>(fds_.data() + first[i], first[i + 1] - first[i]));
}

RunResult Session::run() {
  Board& board = harness_.board();
  const auto stop = [this] { return halted_ || stop_requested(); };
  RunResult last{StopReason::TimeReached, harness_.reg(Reg::PC), board.now(), {}};

  while (!stop_requested()) {
    if (!halted_ && board.now() >= config_.end) {
      if (!std::ranges::any_of(faces_, &Face::end_reached)) break;
      // Unless the face halted or asked for a stop, the next pass asks again.
      continue;
    }
    if (halted_) {
      wait_and_serve(std::nullopt);
      continue;
    }
    if (!pace_started_) start_pace();
    const Time now = board.now();
    // With 4 ms left and a 10 ms stretch, the target is the end itself.
    const Time target = config_.end - now > config_.stretch ? now + config_.stretch : config_.end;
    const bool paced = config_.speed > 0;
    if (paced && Clock::now() < allowed_at(target)) {
      wait_and_serve(allowed_at(target));
      continue;
    }
    wait_and_serve(Clock::now());  // nothing to wait for: serve what is ready already
    if (stop()) continue;

    last = board.run(target, stop);
    if (paced) {
      // Negative when the stretch finished early; the maximum, starting at 0, ignores that.
      const double late = std::chrono::duration<double>(Clock::now() - allowed_at(board.now())).count();
      worst_lateness_ = std::max(worst_lateness_, late);
    }
    stretch_listeners_(last);
    if (!config_.keep_history) board.drop_history();
    if (stretch_ended(last)) continue;
    // The first face to return true ends the search, so later ones are not told.
    if (!std::ranges::any_of(faces_, [&last](Face* f) { return f->board_stopped(last); })) break;
  }
  return last;
}

}  // namespace vsim::session
