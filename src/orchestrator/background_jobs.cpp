/*
 * Owns one thread per started job. Join marks the object closed and takes the threads out under
 * the lock, but joins them outside it, so a running job that calls Start is refused instead of
 * blocking on the mutex.
 */
#include "orchestrator/background_jobs.h"

#include <utility>

namespace oru {

BackgroundJobs::~BackgroundJobs() { Join(); }

bool BackgroundJobs::Start(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  if (joined_) return false;
  threads_.emplace_back(std::move(job));
  return true;
}

void BackgroundJobs::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    joined_ = true;
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void BackgroundJobs::Reset() {
  Join();
  std::lock_guard<std::mutex> lock(mu_);
  joined_ = false;
}

}  // namespace oru
