/*
 * Implements MessageLoop behind a pimpl: one mutex guards a FIFO deque of entries (tasks, window
 * messages, the quit), the window handler map and a timer map keyed by (window, timer id). Callers
 * on any thread push entries through Enqueue or Quit, then wake the loop outside the lock by
 * stopping the stop_source it sleeps on and calling the driver's wake callback. The UI thread
 * alternates RunQueuedBatch, FireDueTimers and SleepUntilWork, whether inside RunUntilQuit, inside
 * RunNestedUntil, or one round per DispatchPending when another main loop drives it after Attach.
 * Handlers and timer callbacks are held by shared_ptr, copied under the lock and called after it
 * is released; replaced ones are destroyed outside the lock. Invoke attaches a ticket to its
 * entry, so the waiting thread wakes when the entry runs or when it is destroyed unrun.
 */
#include "ui/toolkit/message_loop.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace oru::ui {
namespace {

using std::chrono::milliseconds;

// Longest single wait when nothing is due; the loop simply waits again.
constexpr milliseconds kIdleWait = std::chrono::hours(1);

// Completion of one Invoke. The waiter sleeps on `done` through the clock, so
// a TestClock sees it as a sleeper.
struct InvokeState {
  // Set on the UI thread before `done` is stopped and read by the waiter afterwards, so false
  // after waking means the entry was dropped unrun.
  std::atomic<bool> ran{false};
  std::stop_source done;
};

// Held by the queued entry of an Invoke: releases the waiter when the entry
// runs, and also when it is dropped unrun (loop destroyed), with ran=false.
class InvokeTicket {
 public:
  InvokeTicket() = default;
  explicit InvokeTicket(std::shared_ptr<InvokeState> state) : state_(std::move(state)) {}
  InvokeTicket(InvokeTicket&&) noexcept = default;
  // Releases the ticket being overwritten first, so a waiter tied to it is never left sleeping.
  // The moved-from shared_ptr is empty afterwards, so `other`'s destructor releases nothing.
  InvokeTicket& operator=(InvokeTicket&& other) noexcept {
    Release();
    state_ = std::move(other.state_);
    return *this;
  }
  InvokeTicket(const InvokeTicket&) = delete;
  InvokeTicket& operator=(const InvokeTicket&) = delete;
  ~InvokeTicket() { Release(); }

  // Sets ran before request_stop, so a waiter woken by the stop reads true.
  void MarkRan() {
    if (state_) state_->ran.store(true);
    Release();
  }

 private:
  // After the first call state_ is null, so MarkRan followed by the destructor stops `done` only
  // once.
  void Release() {
    if (!state_) return;
    state_->done.request_stop();
    state_.reset();
  }

  std::shared_ptr<InvokeState> state_;
};

// One queued item. Its kind decides which fields Dispatch reads: task and ticket for kTask,
// window, msg, wparam and lparam for kMessage, and quit_code for kQuit.
struct Entry {
  enum class Kind { kTask, kMessage, kQuit };
  Kind kind = Kind::kTask;
  std::function<void()> task;
  WindowId window = 0;
  std::uint32_t msg = 0;
  std::intptr_t wparam = 0;
  std::intptr_t lparam = 0;
  int quit_code = 0;
  InvokeTicket ticket;
};

// next_due is an absolute clock tick. The callback is shared so FireTimer can call it after
// dropping the lock even if the timer is killed meanwhile. generation differs for every SetTimer
// and tells a replaced timer apart from the one a due list captured.
struct Timer {
  milliseconds interval{};
  Clock::Ticks next_due{};
  std::shared_ptr<const TimerCallback> callback;
  std::uint64_t generation = 0;
};

using TimerKey = std::pair<WindowId, TimerId>;

// First tick after `now` on the timer's phase: missed ticks are skipped.
Clock::Ticks NextDueAfter(const Timer& timer, Clock::Ticks now) {
  // Worked example from the late-tick test: interval 1000, next_due 1000, and now 4500 after a
  // slow callback. next would be 2000, which is not after now, so missed = 3500 / 1000 = 3 by
  // integer division and the result is 1000 + 4 × 1000 = 5000. SetTimer raises every interval to
  // at least kMinTimerInterval, so the division never sees zero.
  Clock::Ticks next = timer.next_due + timer.interval;
  if (next > now) return next;
  const auto missed = (now - timer.next_due) / timer.interval;
  return timer.next_due + (missed + 1) * timer.interval;
}

}  // namespace

class MessageLoop::Impl {
 public:
  explicit Impl(Clock& clock) : clock_(clock) {}

  int RunUntilQuit();
  void Quit(int code);
  bool Enqueue(Entry entry, bool needs_window);
  bool Invoke(const std::function<void()>& fn);
  bool RegisterWindow(WindowId window, WindowHandler handler);
  bool UnregisterWindow(WindowId window);
  bool SetTimer(WindowId window, TimerId timer_id, milliseconds interval, TimerCallback callback);
  bool KillTimer(WindowId window, TimerId timer_id);
  bool IsUiThread() const { return ui_thread_.load() == std::this_thread::get_id(); }
  bool RunNestedUntil(const std::function<bool()>& done);
  bool Attach();
  std::optional<int> DispatchPending();
  milliseconds TimeUntilWork() const;
  void SetWakeCallback(std::function<void()> wake);

 private:
  std::optional<int> RunQueuedBatch(const std::function<bool()>* done = nullptr);
  bool RunsOnUiThread();
  void Wake(std::optional<std::stop_source> sleeping);
  void Dispatch(Entry& entry);
  void FireDueTimers(const std::function<bool()>* done = nullptr);
  void FireTimer(const TimerKey& key, std::uint64_t generation);
  void SleepUntilWork();
  void End();

  Clock& clock_;
  // Atomic because IsUiThread reads it from any thread without the lock; it holds the empty id
  // until RunUntilQuit or Attach stores one.
  std::atomic<std::thread::id> ui_thread_{};

  mutable std::mutex mutex_;
  std::deque<Entry> queue_;
  // Copied under the lock in Wake and called after it, so SetWakeCallback can swap it while a wake
  // is running.
  std::shared_ptr<const std::function<void()>> wake_callback_;
  std::map<WindowId, std::shared_ptr<const WindowHandler>> windows_;
  std::map<TimerKey, Timer> timers_;
  // Starts at 1 and grows by one per SetTimer, so each timer ever set gets its own generation.
  std::uint64_t next_generation_ = 1;
  // Set by the first Quit; from then on Enqueue and Quit refuse.
  bool quit_queued_ = false;
  // Code of the first Quit, returned by every RunUntilQuit called after the loop has ended.
  int quit_code_ = 0;
  // running_ is true from RunUntilQuit or Attach until End; ended_ then stays true for good, so
  // the loop runs only once.
  bool running_ = false;
  bool ended_ = false;
  std::optional<std::stop_source> wake_;  // set while the loop sleeps
};

// Returns -1 for a second concurrent run and the stored code once ended. A code from
// RunQueuedBatch means the quit was popped, so End marks the loop ended and clears the queue.
int MessageLoop::Impl::RunUntilQuit() {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return quit_code_;
    if (running_) return -1;
    running_ = true;
    ui_thread_.store(std::this_thread::get_id());
  }
  for (;;) {
    if (std::optional<int> code = RunQueuedBatch()) {
      End();
      return *code;
    }
    FireDueTimers();
    SleepUntilWork();
  }
}

void MessageLoop::Impl::End() {
  std::deque<Entry> dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  running_ = false;
  ended_ = true;
  dropped.swap(queue_);
}

// Runs the entries queued when the batch starts; later ones wait for the next
// batch, after the timers. Returns the quit code when the quit is reached.
std::optional<int> MessageLoop::Impl::RunQueuedBatch(const std::function<bool()>* done) {
  // The size is a snapshot: entries posted by this batch's own tasks wait for the next batch,
  // after FireDueTimers. This is what keeps a self-reposting task from starving a due timer.
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    count = queue_.size();
  }
  for (size_t i = 0; i < count; ++i) {
    if (done && (*done)()) break;
    Entry entry;
    {
      std::lock_guard lock(mutex_);
      // A nested loop run by an earlier task of this batch may already have drained the queue, so
      // count is only an upper bound.
      if (queue_.empty()) break;
      if (done && queue_.front().kind == Entry::Kind::kQuit) return queue_.front().quit_code;  // stays for the outer loop
      entry = std::move(queue_.front());
      queue_.pop_front();
    }
    // Outside a nested loop the quit is consumed here; RunUntilQuit or DispatchPending then ends
    // the loop.
    if (entry.kind == Entry::Kind::kQuit) return entry.quit_code;
    Dispatch(entry);
  }
  return std::nullopt;
}

// True only on the UI thread while the loop runs, which nested and driven dispatch both require;
// after End it is false.
bool MessageLoop::Impl::RunsOnUiThread() {
  if (!IsUiThread()) return false;
  std::lock_guard lock(mutex_);
  return running_;
}

// Checks done before each batch, before each entry and timer, and again after the timers, so it
// never sleeps once done is true. A code from RunQueuedBatch means the quit sits at the queue
// front for the outer loop.
bool MessageLoop::Impl::RunNestedUntil(const std::function<bool()>& done) {
  if (!done || !RunsOnUiThread()) return false;
  for (;;) {
    if (done()) return true;
    if (RunQueuedBatch(&done)) return false;
    FireDueTimers(&done);
    if (done()) return true;
    SleepUntilWork();
  }
}

// The start of RunUntilQuit without its loop: the driver then calls DispatchPending. RunUntilQuit
// returns -1 from here on because running_ is set.
bool MessageLoop::Impl::Attach() {
  std::lock_guard lock(mutex_);
  if (running_ || ended_) return false;
  running_ = true;
  ui_thread_.store(std::this_thread::get_id());
  return true;
}

// One round of RunUntilQuit without the sleep. A task in it may reach DispatchPending again
// through a nested main loop; the inner call snapshots the queue size afresh, so it includes the
// entries the outer batch has not reached yet.
std::optional<int> MessageLoop::Impl::DispatchPending() {
  if (!RunsOnUiThread()) return std::nullopt;
  if (std::optional<int> code = RunQueuedBatch()) {
    End();
    return code;
  }
  FireDueTimers();
  return std::nullopt;
}

// An overdue timer counts as zero wait. With no entries and no timers the result stays max, and
// then only a wake callback brings new work.
milliseconds MessageLoop::Impl::TimeUntilWork() const {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) return milliseconds::zero();
  milliseconds wait = milliseconds::max();
  const Clock::Ticks now = clock_.NowTicks();
  for (const auto& [key, timer] : timers_) wait = std::min(wait, std::max(timer.next_due - now, milliseconds::zero()));
  return wait;
}

// The new callback is built outside the lock. The old one leaves in `fresh` and is destroyed after
// the lock is released.
void MessageLoop::Impl::SetWakeCallback(std::function<void()> wake) {
  std::shared_ptr<const std::function<void()>> fresh;
  if (wake) fresh = std::make_shared<const std::function<void()>>(std::move(wake));
  std::lock_guard lock(mutex_);
  wake_callback_.swap(fresh);
}

// Outside the lock: the stop callback runs the clock's code, the wake
// callback the driver's.
void MessageLoop::Impl::Wake(std::optional<std::stop_source> sleeping) {
  // `sleeping` is the copy of wake_ taken under the lock. Stopping it after the loop has already
  // woken affects nothing, because the next sleep uses a new source.
  if (sleeping) sleeping->request_stop();
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard lock(mutex_);
    callback = wake_callback_;
  }
  if (callback) (*callback)();
}

// The ticket is marked only after the task returns, so an Invoke caller resumes after fn has
// finished. The handler is held as a shared_ptr, so an UnregisterWindow or RegisterWindow made
// inside it does not destroy the running function.
void MessageLoop::Impl::Dispatch(Entry& entry) {
  if (entry.kind == Entry::Kind::kTask) {
    entry.task();
    entry.ticket.MarkRan();
    return;
  }
  std::shared_ptr<const WindowHandler> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(entry.window);
    if (it == windows_.end()) return;  // window gone: the message is dropped
    handler = it->second;
  }
  (*handler)(entry.msg, entry.wparam, entry.lparam);
}

// Due timers are collected with their generations in one locked pass. They are then fired in order
// of due time (ties by window and id), with the lock released between them so callbacks can set or
// kill timers. A timer that becomes due during this round waits for the next one.
void MessageLoop::Impl::FireDueTimers(const std::function<bool()>* done) {
  std::vector<std::pair<Clock::Ticks, std::pair<TimerKey, std::uint64_t>>> due;
  {
    std::lock_guard lock(mutex_);
    const Clock::Ticks now = clock_.NowTicks();
    for (const auto& [key, timer] : timers_) {
      if (timer.next_due <= now) due.push_back({timer.next_due, {key, timer.generation}});
    }
  }
  std::sort(due.begin(), due.end());
  for (const auto& [when, id] : due) {
    if (done && (*done)()) return;  // the rest fire in the outer loop
    FireTimer(id.first, id.second);
  }
}

void MessageLoop::Impl::FireTimer(const TimerKey& key, std::uint64_t generation) {
  std::shared_ptr<const TimerCallback> callback;
  {
    std::lock_guard lock(mutex_);
    auto it = timers_.find(key);
    // Killed or replaced by an earlier callback of this round.
    if (it == timers_.end() || it->second.generation != generation) return;
    callback = it->second.callback;
  }
  (*callback)(key.second);
  std::lock_guard lock(mutex_);
  auto it = timers_.find(key);
  // Checked again after the callback: if the callback killed or re-set the timer, the new
  // generation already has its own next_due, which must not be overwritten.
  if (it == timers_.end() || it->second.generation != generation) return;
  // Measured after the callback, so a slow one does not leave ticks behind
  // that would then fire in a burst.
  it->second.next_due = NextDueAfter(it->second, clock_.NowTicks());
}

void MessageLoop::Impl::SleepUntilWork() {
  std::stop_source source;
  milliseconds wait = kIdleWait;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) return;
    const Clock::Ticks now = clock_.NowTicks();
    // Returns at once when entries are queued or a timer is overdue. Otherwise it publishes wake_
    // before sleeping, so Enqueue, Quit and SetTimer can cut the wait short; with no timers the
    // wait lasts kIdleWait.
    for (const auto& [key, timer] : timers_) wait = std::min(wait, timer.next_due - now);
    if (wait <= milliseconds::zero()) return;
    wake_ = source;
  }
  clock_.SleepFor(wait, source.get_token());
  std::lock_guard lock(mutex_);
  wake_.reset();
}

// The quit goes through the same queue as posts, so entries ahead of it still run. quit_code_ is
// kept as well, so a later RunUntilQuit returns it.
void MessageLoop::Impl::Quit(int code) {
  Entry entry;
  entry.kind = Entry::Kind::kQuit;
  entry.quit_code = code;
  std::optional<std::stop_source> wake;
  {
    std::lock_guard lock(mutex_);
    if (quit_queued_ || ended_) return;
    quit_queued_ = true;
    quit_code_ = code;
    queue_.push_back(std::move(entry));
    wake = wake_;
  }
  Wake(wake);
}

// needs_window checks registration only at post time; Dispatch checks again when the message is
// reached.
bool MessageLoop::Impl::Enqueue(Entry entry, bool needs_window) {
  std::optional<std::stop_source> wake;
  {
    std::lock_guard lock(mutex_);
    if (quit_queued_ || ended_) return false;
    if (needs_window && windows_.count(entry.window) == 0) return false;
    queue_.push_back(std::move(entry));
    wake = wake_;
  }
  Wake(wake);
  return true;
}

// On the UI thread fn runs inline, and only while the loop runs, since a queued entry there would
// wait for this very thread. Elsewhere the entry carries a ticket and the caller sleeps on the
// clock until the ticket is released.
bool MessageLoop::Impl::Invoke(const std::function<void()>& fn) {
  if (!fn) return false;
  if (IsUiThread()) {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return false;
    }
    fn();
    return true;
  }
  auto state = std::make_shared<InvokeState>();
  Entry entry;
  // Capturing fn by reference suffices because the caller stays in the wait below until the entry
  // has run or been destroyed.
  entry.task = [&fn] { fn(); };
  entry.ticket = InvokeTicket(state);
  // The wait below must not touch the loop: it may be destroyed meanwhile.
  Clock& clock = clock_;
  if (!Enqueue(std::move(entry), false)) return false;
  while (!state->done.stop_requested()) clock.SleepFor(kIdleWait, state->done.get_token());
  // SleepFor is repeated after each kIdleWait timeout until the ticket stops `done`; ran then
  // tells an entry that ran apart from one that was dropped.
  return state->ran.load();
}

bool MessageLoop::Impl::RegisterWindow(WindowId window, WindowHandler handler) {
  // Window 0 names thread timers, so it cannot take a handler.
  if (window == 0 || !handler) return false;
  auto fresh = std::make_shared<const WindowHandler>(std::move(handler));
  std::lock_guard lock(mutex_);
  // The replaced handler dies with `fresh` after the lock is released.
  windows_[window].swap(fresh);
  return true;
}

bool MessageLoop::Impl::UnregisterWindow(WindowId window) {
  std::shared_ptr<const WindowHandler> handler;
  std::vector<Timer> timers;  // callbacks die after the lock is released
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  handler = std::move(it->second);
  windows_.erase(it);
  // TimerKey sorts by window first, so the window's timers form one run starting at
  // lower_bound({window, 0}). Removing them here makes FireTimer's lookup fail for any of them
  // already collected as due.
  for (auto t = timers_.lower_bound({window, 0}); t != timers_.end() && t->first.first == window;) {
    timers.push_back(std::move(t->second));
    t = timers_.erase(t);
  }
  return true;
}

bool MessageLoop::Impl::SetTimer(WindowId window, TimerId timer_id, milliseconds interval, TimerCallback callback) {
  if (!callback) return false;
  Timer timer;
  // Raised before next_due is computed, so a 0 ms request becomes due kMinTimerInterval from now.
  timer.interval = std::max(interval, kMinTimerInterval);
  timer.callback = std::make_shared<const TimerCallback>(std::move(callback));
  std::optional<std::stop_source> wake;
  {
    std::lock_guard lock(mutex_);
    // Window 0 needs no registration, since it names a thread timer.
    if (window != 0 && windows_.count(window) == 0) return false;
    timer.next_due = clock_.NowTicks() + timer.interval;
    timer.generation = next_generation_++;
    // Replacing gives the timer a new generation, so a due list collected earlier skips the old
    // timer's tick.
    std::swap(timers_[{window, timer_id}], timer);  // old one dies below
    wake = wake_;
  }
  // The loop may be sleeping towards a later deadline.
  Wake(wake);
  return true;
}

// The erased timer moves into `killed`, declared before the lock, so its callback is destroyed
// after unlock. Erasing also makes a tick that FireDueTimers already collected fail its lookup.
bool MessageLoop::Impl::KillTimer(WindowId window, TimerId timer_id) {
  Timer killed;
  std::lock_guard lock(mutex_);
  auto it = timers_.find({window, timer_id});
  if (it == timers_.end()) return false;
  killed = std::move(it->second);
  timers_.erase(it);
  return true;
}

MessageLoop::MessageLoop(Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}

MessageLoop::~MessageLoop() = default;

int MessageLoop::RunUntilQuit() { return impl_->RunUntilQuit(); }

void MessageLoop::Quit(int code) { impl_->Quit(code); }

// An empty task is refused here, before it reaches the queue.
bool MessageLoop::Post(std::function<void()> task) {
  if (!task) return false;
  Entry entry;
  entry.task = std::move(task);
  return impl_->Enqueue(std::move(entry), false);
}

// Passing true makes Enqueue refuse a window that is not registered at the time of posting.
bool MessageLoop::PostMessage(WindowId window, std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) {
  Entry entry;
  entry.kind = Entry::Kind::kMessage;
  entry.window = window;
  entry.msg = msg;
  entry.wparam = wparam;
  entry.lparam = lparam;
  return impl_->Enqueue(std::move(entry), true);
}

bool MessageLoop::Invoke(const std::function<void()>& fn) { return impl_->Invoke(fn); }

bool MessageLoop::RegisterWindow(WindowId window, WindowHandler handler) {
  return impl_->RegisterWindow(window, std::move(handler));
}

bool MessageLoop::UnregisterWindow(WindowId window) { return impl_->UnregisterWindow(window); }

bool MessageLoop::SetTimer(WindowId window, TimerId timer_id, std::chrono::milliseconds interval,
                           TimerCallback callback) {
  return impl_->SetTimer(window, timer_id, interval, std::move(callback));
}

bool MessageLoop::KillTimer(WindowId window, TimerId timer_id) { return impl_->KillTimer(window, timer_id); }

bool MessageLoop::IsUiThread() const { return impl_->IsUiThread(); }

bool MessageLoop::RunNestedUntil(const std::function<bool()>& done) { return impl_->RunNestedUntil(done); }

bool MessageLoop::AttachToCurrentThread() { return impl_->Attach(); }

std::optional<int> MessageLoop::DispatchPending() { return impl_->DispatchPending(); }

std::chrono::milliseconds MessageLoop::TimeUntilWork() const { return impl_->TimeUntilWork(); }

void MessageLoop::SetWakeCallback(std::function<void()> wake) { impl_->SetWakeCallback(std::move(wake)); }

}  // namespace oru::ui
