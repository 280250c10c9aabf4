// CoDel's drop decisions for the packets that enter the tunnel: a queue whose delay stays
// above a target for longer than an interval sheds packets, ever more often while it stays
// there, so that the connections inside the tunnel see their congestion and keep the queue
// short. Pure logic: the caller passes each packet's queue delay and the time.
#pragma once

#include <chrono>
#include <cstdint>

namespace vexlo::aqm {

using Clock = std::chrono::steady_clock;

class Codel {
 public:
  struct Settings {
    // The standing delay the queue may keep, and how long it may stay above it before the
    // first drop (about the longest round trip of the traffic inside).
    Clock::duration target = std::chrono::milliseconds(5);
    Clock::duration interval = std::chrono::milliseconds(100);
  };

  Codel() : Codel(Settings{}) {}
  explicit Codel(Settings settings) : settings_(settings) {}

  // One packet leaves the queue at now after waiting sojourn: true when it is to be dropped
  // (or marked). Calls come with times that never go back.
  bool Drop(Clock::duration sojourn, Clock::time_point now);

  // True while the queue has been above target for an interval and drops are due.
  bool Dropping() const { return dropping_; }
  // The drops of the current dropping state.
  std::uint32_t Count() const { return count_; }

 private:
  bool AboveForAnInterval(Clock::duration sojourn, Clock::time_point now);
  // The next drop after t: interval / sqrt(count) later.
  Clock::time_point NextDrop(Clock::time_point t) const;

  const Settings settings_;
  Clock::time_point first_above_{};  // when the delay first stayed above target, plus interval; epoch: not above
  Clock::time_point drop_next_{};
  std::uint32_t count_ = 0;
  std::uint32_t last_count_ = 0;
  bool dropping_ = false;
};

}  // namespace vexlo::aqm
