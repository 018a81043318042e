/*
 * Tracks which bytes of a file are written and runs a thread that hashes the file with MD5 as its
 * written prefix grows. MarkWritten folds each written range either into the contiguous prefix or
 * into a map of ranges lying past it, and wakes the thread whenever the prefix moves. Run reads
 * from the hashed offset up to the prefix in blocks, with the lock released, and finishes the
 * digest once the whole total is hashed. Finish waits for that digest only when the prefix already
 * reaches the total. Stop and the destructor end and join the thread. Every shared field is
 * guarded by mu_, and changed_ is the one condition used by every wait.
 */
#include "download_engine/running_digest.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "common/md5.h"
#include "platform/download_file.h"

namespace ns_PEM {
namespace {

// Large reads: few system calls, and the page cache still holds the bytes.
constexpr int64_t kReadBlock = 1 << 20;

}  // namespace

CRunningDigest::~CRunningDigest() { Stop(); }

bool CRunningDigest::Start(const std::string& path, int64_t total, const std::vector<ByteRange>& present) {
  Stop();
  {
    std::lock_guard lock(mu_);
    total_ = total;
    prefix_ = 0;
    ahead_.clear();
    hashed_ = 0;
    stop_ = false;
    failed_ = false;
    digest_.clear();
    running_ = true;
  }
  // Present ranges are inclusive [begin, end] pairs, so end - begin + 1 is the length. They are
  // marked before the thread starts, so its first wait already sees them.
  for (const auto& [begin, end] : present) MarkWritten(begin, end - begin + 1);
  try {
    thread_ = std::thread([this, path] { Run(path); });
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    running_ = false;
    return false;
  }
  return true;
}

void CRunningDigest::MarkWritten(int64_t offset, int64_t length) {
  std::lock_guard lock(mu_);
  if (!running_ || length <= 0 || offset < 0 || offset >= total_) return;
  int64_t begin = offset;
  int64_t end = std::min(total_, offset + length);
  // Bytes wholly inside the prefix add nothing. A range that starts past the prefix is parked in
  // ahead_ after merging with its neighbours.
  if (end <= prefix_) return;
  if (begin > prefix_) {
    // Merge with the neighbours that touch or overlap it.
    auto it = ahead_.upper_bound(begin);
    if (it != ahead_.begin()) {
      auto before = std::prev(it);
      if (before->second >= begin) {
        begin = before->first;
        end = std::max(end, before->second);
        it = ahead_.erase(before);
      }
    }
    while (it != ahead_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ahead_.erase(it);
    }
    ahead_.emplace(begin, end);
    return;
  }
  // Example: prefix 100 and ahead {200→300}. Marking 150..210 merges into {150→300}. Marking
  // 100..150 then sets the prefix to 150, and the loop swallows {150→300}, which leaves the prefix
  // at 300.
  prefix_ = end;
  for (auto it = ahead_.begin(); it != ahead_.end() && it->first <= prefix_; it = ahead_.erase(it)) {
    prefix_ = std::max(prefix_, it->second);
  }
  changed_.notify_all();
}

void CRunningDigest::Run(std::string path) {
  oru::DownloadFile file;
  oru::Md5Digest md5;
  bool ok = file.OpenReadOnly(path) == 0;
  std::vector<char> block;
  if (ok) block.resize(static_cast<size_t>(kReadBlock));
  std::unique_lock lock(mu_);
  while (ok) {
    // A total_ of 0 ends the wait at once and yields the digest of no bytes.
    changed_.wait(lock, [this] { return stop_ || hashed_ < prefix_ || hashed_ == total_; });
    if (stop_ || hashed_ == total_) break;
    const int64_t offset = hashed_;
    // At most one block per pass. Example: hashed 2 MiB and prefix 2.5 MiB give a 0.5 MiB read.
    const int64_t length = std::min(prefix_ - offset, kReadBlock);
    // The read runs unlocked, so MarkWritten callers never wait on disk I/O. offset and length are
    // local copies.
    lock.unlock();
    oru::FileIoResult read = file.ReadAt(offset, block.data(), length);
    ok = read.ok() && read.bytes == length &&
         md5.Update(block.data(), static_cast<size_t>(length));
    lock.lock();
    if (ok) hashed_ += length;
    changed_.notify_all();
  }
  // An open failure, a short read or a failed update all end here. The notify wakes a waiting
  // Finish.
  if (!ok) {
    failed_ = true;
  } else if (hashed_ == total_ && !stop_) {
    digest_ = md5.FinishHex(oru::HexCase::kUpper);
    if (digest_.empty()) failed_ = true;
  }
  changed_.notify_all();
}

std::string CRunningDigest::Finish(std::stop_token stop) {
  // Registered before the lock is taken: it runs at once when the stop was
  // already requested.
  std::stop_callback wake(stop, [this] {
    // The callback takes mu_ itself, so it is registered while mu_ is not held.
    std::lock_guard lock(mu_);
    stop_ = true;
    changed_.notify_all();
  });
  std::string digest;
  {
    std::unique_lock lock(mu_);
    // If the file is not fully marked it returns at once, because the digest could never come.
    if (running_ && prefix_ == total_) {
      changed_.wait(lock, [this] { return stop_ || failed_ || !digest_.empty(); });
      if (!stop_ && !failed_) digest = digest_;
    }
  }
  Stop();
  return digest;
}

void CRunningDigest::Stop() {
  {
    std::lock_guard lock(mu_);
    // stop_ wakes Run's wait so the join below returns. running_ false turns later MarkWritten
    // calls into no-ops.
    stop_ = true;
    running_ = false;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

int64_t CRunningDigest::HashedBytes() const {
  std::lock_guard lock(mu_);
  return hashed_;
}

int64_t CRunningDigest::WrittenPrefix() const {
  std::lock_guard lock(mu_);
  return prefix_;
}

}  // namespace ns_PEM
