// The user LED LD2 on the PA5 net: lit while the net is high (PA5 drives it through a
// resistor to ground). Records its changes with their virtual times: the latest ones, so that
// a run of hours keeps its memory flat, and a count of all.
#pragma once

#include <cstddef>
#include <vector>

#include "core/history.hpp"
#include "core/net.hpp"
#include "core/time.hpp"

namespace vsim {

struct LedEdge {
  Time time;
  bool on;
  bool operator==(const LedEdge&) const = default;
};

class Led {
 public:
  explicit Led(Net& net);
  Led(const Led&) = delete;
  Led& operator=(const Led&) = delete;

  // At least this many of the latest edges are kept, at most twice as many.
  static constexpr std::size_t kKeptEdges = 4096;
  using Edges = RecentHistory<LedEdge, kKeptEdges>;

  bool on() const noexcept { return on_; }
  // The latest edges, oldest first; edges().front() is edge number dropped_edges().
  const std::vector<LedEdge>& edges() const noexcept { return edges_.items(); }
  std::size_t dropped_edges() const noexcept { return edges_.dropped(); }
  // Every edge since the start, dropped or kept.
  std::size_t toggle_count() const noexcept { return edges_.total(); }

 private:
  bool on_;
  Edges edges_;
};

}  // namespace vsim
