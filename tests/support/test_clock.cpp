/*
 * Implements TestClock on one mutex and one condition variable. Ticks are kStartTicks plus the
 * advanced offset_, plus scaled real time in scaled mode. Wall time adds the ticks moved since the
 * start and the SetNow shift. Each SleepFor registers its stack Sleeper by pointer in sleepers_.
 * Advance or a stop callback unregisters it at once, and every change is broadcast on changed_ so
 * that sleepers and WaitForSleepers check again.
 */
#include "support/test_clock.h"

#include <algorithm>
#include <cmath>

namespace oru::testing {
namespace {

using std::chrono::milliseconds;

// Clamps instead of overflowing, so SleepFor(milliseconds::max()) gets deadline Ticks::max()
// rather than a wrapped one in the past.
Clock::Ticks SaturatingAdd(Clock::Ticks now, milliseconds duration) {
  if (duration >= Clock::Ticks::max() - now) return Clock::Ticks::max();
  return now + duration;
}

// Real time a scaled clock needs to cover `clock_time`; rounded up so that a
// sleeper does not wake a hair early and spin.
std::chrono::nanoseconds RealTimeFor(milliseconds clock_time, double factor) {
  // E.g. 10000 ms of clock time at factor 1000 needs 1e7 ns, that is 10 ms of real time; a longer
  // wait is capped and WaitScaledLocked simply waits again.
  const double ns = std::ceil(static_cast<double>(clock_time.count()) * 1e6 / factor);
  constexpr double kMaxNs = 3600e9;  // re-check at least hourly; no overflow
  return std::chrono::nanoseconds(static_cast<long long>(std::min(ns, kMaxNs)) + 1);
}

}  // namespace

TestClock::TestClock() : scaled_(false), factor_(1.0), real_start_(std::chrono::steady_clock::now()) {}

TestClock::TestClock(Scaled scaled)
    : scaled_(true), factor_(scaled.factor > 0 ? scaled.factor : 1.0), real_start_(std::chrono::steady_clock::now()) {}

TestClock::~TestClock() = default;

// Caller holds mutex_. Scaled mode adds floor(real elapsed ms × factor): 2.5 ms of real time at
// factor 1000 adds 2500 ticks.
Clock::Ticks TestClock::NowTicksLocked() const {
  Ticks now = kStartTicks + offset_;
  if (!scaled_) return now;
  const auto real = std::chrono::steady_clock::now() - real_start_;
  const double scaled_ms = std::floor(std::chrono::duration<double, std::milli>(real).count() * factor_);
  return now + Ticks(static_cast<Ticks::rep>(scaled_ms));
}

Clock::WallTime TestClock::Now() const {
  std::lock_guard lock(mutex_);
  const WallTime start{kStartUnixSeconds};
  // Ticks moved since construction carry over to wall time, so Advance moves both, while
  // wall_shift_ moves only the wall time.
  return start + (NowTicksLocked() - kStartTicks) + wall_shift_;
}

Clock::Ticks TestClock::NowTicks() const {
  std::lock_guard lock(mutex_);
  return NowTicksLocked();
}

void TestClock::SetNow(WallTime now) {
  std::lock_guard lock(mutex_);
  const WallTime unshifted = WallTime{kStartUnixSeconds} + (NowTicksLocked() - kStartTicks);
  // Stored as a shift, not an absolute time, so later Advance calls keep moving the wall clock:
  // SetNow(1000 s) then Advance(2 s) reads 1002 s.
  wall_shift_ = std::chrono::duration_cast<milliseconds>(now - unshifted);
}

void TestClock::ReleaseLocked(Sleeper& sleeper) {
  // Advance, the stop callback and SleepFor's own exit may each reach the same sleeper, so the
  // flag makes the release idempotent; a registered sleeper is always in sleepers_, so find never
  // returns end().
  if (!sleeper.registered) return;
  sleeper.registered = false;
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &sleeper));
}

bool TestClock::SleepFor(milliseconds duration, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (duration <= milliseconds::zero()) return true;
  Sleeper sleeper;
  // Constructed before the sleeper registers: a stop that races the
  // registration is seen through `stopped` below.
  std::stop_callback on_stop(stop, [&] {
    std::lock_guard lock(mutex_);
    sleeper.stopped = true;
    ReleaseLocked(sleeper);
    changed_.notify_all();
  });
  // Taken after on_stop exists, so it is released before ~stop_callback, which blocks until a
  // callback already running on another thread finishes, and that callback needs this mutex.
  std::unique_lock lock(mutex_);
  if (sleeper.stopped) return false;
  sleeper.deadline = SaturatingAdd(NowTicksLocked(), duration);
  sleeper.registered = true;
  sleepers_.push_back(&sleeper);
  // Wakes WaitForSleepers, whose count just grew.
  changed_.notify_all();
  const bool elapsed = scaled_ ? WaitScaledLocked(lock, sleeper) : WaitManualLocked(lock, sleeper);
  // In scaled mode, a sleeper whose deadline passed in real time is still registered, and this
  // removes it.
  ReleaseLocked(sleeper);
  return elapsed;
}

bool TestClock::WaitManualLocked(std::unique_lock<std::mutex>& lock, Sleeper& sleeper) {
  // The deadline is never read here: only Advance (woken) or the stop (stopped) ends the wait.
  changed_.wait(lock, [&] { return sleeper.woken || sleeper.stopped; });
  return sleeper.woken;
}

bool TestClock::WaitScaledLocked(std::unique_lock<std::mutex>& lock, Sleeper& sleeper) {
  while (!sleeper.stopped && !sleeper.woken) {
    const Ticks now = NowTicksLocked();
    if (now >= sleeper.deadline) return true;
    // Any notification, such as another sleeper registering, just loops to a fresh remaining time.
    changed_.wait_for(lock, RealTimeFor(sleeper.deadline - now, factor_));
  }
  // When stopped, this is false unless an Advance woke it first.
  return sleeper.woken;
}

void TestClock::Advance(milliseconds duration) {
  std::lock_guard lock(mutex_);
  AdvanceLocked(duration);
}

std::optional<milliseconds> TestClock::AdvanceToNextDeadline(milliseconds at_most) {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  Ticks next = Ticks::max();
  for (const Sleeper* sleeper : sleepers_) next = std::min(next, sleeper->deadline);
  // Zero when scaled real time has already passed the deadline; AdvanceLocked(0) still releases
  // that sleeper.
  const milliseconds step = std::max(milliseconds::zero(), next - NowTicksLocked());
  if (step > at_most) return std::nullopt;
  AdvanceLocked(step);
  return step;
}

void TestClock::AdvanceLocked(milliseconds duration) {
  if (duration > milliseconds::zero()) offset_ = SaturatingAdd(offset_, duration);
  const Ticks now = NowTicksLocked();
  // Release before notifying: the count drops now, not when the woken
  // thread is scheduled.
  std::vector<Sleeper*> due;
  // Collected first because ReleaseLocked erases from sleepers_, which would invalidate this
  // loop's iterators.
  for (Sleeper* sleeper : sleepers_) {
    if (sleeper->deadline <= now) due.push_back(sleeper);
  }
  for (Sleeper* sleeper : due) {
    sleeper->woken = true;
    ReleaseLocked(*sleeper);
  }
  changed_.notify_all();
}

std::size_t TestClock::SleeperCount() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

bool TestClock::WaitForSleepers(std::size_t count, milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  // Returns the predicate's last value, so the result is false only when it times out with fewer
  // than count sleepers.
  return changed_.wait_for(lock, real_timeout, [&] { return sleepers_.size() >= count; });
}

Clock::Ticks TestClock::NextDeadline() const {
  std::lock_guard lock(mutex_);
  Ticks next = Ticks::max();
  for (const Sleeper* sleeper : sleepers_) next = std::min(next, sleeper->deadline);
  return next;
}

}  // namespace oru::testing
