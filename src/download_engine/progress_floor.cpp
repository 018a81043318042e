/*
 * Keeps a deque of (time, bytes gained) samples and judges whether the gain since the newest
 * sample at least one window old fell below floor times window. Broken both records and judges,
 * and starts the window itself if Start was never called. It also saves the gain and span that
 * Describe later prints.
 */
#include "download_engine/progress_floor.h"

#include <cstdio>

namespace ns_PEM {

CProgressFloor::CProgressFloor(int64_t floor_bytes_per_second, std::chrono::milliseconds window)
    : floor_(floor_bytes_per_second), window_(window) {}

// The window is in milliseconds, so 100 B/s over 10000 ms needs 100 * 10000 / 1000 = 1000 bytes.
int64_t CProgressFloor::Needed() const { return floor_ * window_.count() / 1000; }

void CProgressFloor::Start(oru::Clock::Ticks now, int64_t gained) {
  samples_.clear();
  samples_.push_back({now, gained});
}

bool CProgressFloor::Broken(oru::Clock::Ticks now, int64_t gained) {
  if (samples_.empty()) Start(now, gained);
  // Keep the newest sample that is at least one window old, and nothing
  // older: the gain since it covers the last full window.
  while (samples_.size() > 1 && now - samples_[1].at >= window_) samples_.pop_front();
  // An unchanged count is still sampled once a second, so during a stall the front can move up to
  // about one window back instead of staying at the last change.
  if (samples_.back().gained != gained || now - samples_.back().at >= std::chrono::seconds(1)) {
    samples_.push_back({now, gained});
  }
  const Sample& oldest = samples_.front();
  if (now - oldest.at < window_) return false;
  // With sparse samples the span can exceed the window: a front at 0 s and now at 30 s compares
  // the whole 30 s gain against one window's need.
  last_gain_ = gained - oldest.gained;
  last_span_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest.at);
  return last_gain_ < Needed();
}

std::string CProgressFloor::Describe() const {
  char text[160];
  // Span and window are printed in whole seconds, truncated.
  std::snprintf(text, sizeof(text), "gained=[%lld] bytes in the last [%lld] s, floor=[%lld] B/s, window=[%lld] s",
                static_cast<long long>(last_gain_), static_cast<long long>(last_span_.count() / 1000),
                static_cast<long long>(floor_), static_cast<long long>(window_.count() / 1000));
  return text;
}

}  // namespace ns_PEM
