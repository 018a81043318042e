#pragma once
// The task-level bound on waiting: a download that gains less than a floor
// of bytes per second over a sliding window has stopped being a download.
// Connections have their own rules (low speed, no data for 10 s); this one
// bounds the whole task, whatever its connections and attempts do. Its time
// is the time the task waits on the network: the caller leaves out the
// pauses it makes itself between attempts. See docs/download_engine.md.
//
// Worker thread only (no locking).

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "common/clock.h"

namespace ns_PEM {

class CProgressFloor {
 public:
  static constexpr int64_t kDefaultFloorBytesPerSecond = 1024;
  static constexpr std::chrono::seconds kDefaultWindow{120};

  explicit CProgressFloor(int64_t floor_bytes_per_second = kDefaultFloorBytesPerSecond,
                          std::chrono::milliseconds window = kDefaultWindow);

  // Starts the window at `now` with `gained` bytes so far (a count that
  // only grows over the task).
  void Start(oru::Clock::Ticks now, int64_t gained);
  // Records `gained` at `now`; true when the last full window gained less
  // than floor x window. Never true before one window has passed since
  // Start.
  bool Broken(oru::Clock::Ticks now, int64_t gained);
  // "gained=[%lld] bytes in the last [%lld] s, floor=[%lld] B/s" of the
  // last Broken() that returned true.
  std::string Describe() const;

  std::chrono::milliseconds window() const { return window_; }
  int64_t floor() const { return floor_; }
  // Bytes a window must gain.
  int64_t Needed() const;

 private:
  struct Sample {
    oru::Clock::Ticks at;
    int64_t gained;
  };
  const int64_t floor_;
  const std::chrono::milliseconds window_;
  std::deque<Sample> samples_;  // oldest first; the first one is at least one window old once it can be
  int64_t last_gain_ = 0;
  std::chrono::milliseconds last_span_{0};
};

}  // namespace ns_PEM
