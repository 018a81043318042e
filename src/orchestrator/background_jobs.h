#pragma once
// Work that must not hold up the thread asking for it (an engine callback
// uploading a failure report): each job runs on a thread of its own, owned
// here and joined at shutdown.

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace oru {

class BackgroundJobs {
 public:
  BackgroundJobs() = default;
  ~BackgroundJobs();
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Runs `job` on a thread of its own. False, and nothing runs, once Join
  // has begun.
  bool Start(std::function<void()> job);
  // Waits for every started job; later Start calls run nothing.
  void Join();
  // Allows jobs again (tests, after Join).
  void Reset();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  bool joined_ = false;               // guarded by mu_
};

}  // namespace oru
