#pragma once
// MD5 of a download's temporary file computed while the file is written: a
// thread owned by this object follows the contiguous written prefix of the
// file and hashes it in large reads, so that when the last byte arrives
// only the remainder is left to hash. It reads the file back rather than
// hashing the received data, so the digest is the digest of what is on
// disk, the same as a full pass would give.
//
// Threads: Start, Finish and Stop belong to one thread (the downloader's
// worker); MarkWritten may be called from any thread (the segment writes).
// The hashing thread is joined by Finish, Stop and the destructor.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/file_store.h"

namespace ns_PEM {

class CRunningDigest {
 public:
  CRunningDigest() = default;
  ~CRunningDigest();
  CRunningDigest(const CRunningDigest&) = delete;
  CRunningDigest& operator=(const CRunningDigest&) = delete;

  // Begins hashing `path`, a file of `total` bytes, of which `present`
  // (sorted or not, may overlap) are already written. A running hash is
  // discarded first. False when the file cannot be opened or the thread not
  // started (then no digest is offered).
  bool Start(const std::string& path, int64_t total, const std::vector<ByteRange>& present);
  // Records that [offset, offset + length) now holds its final bytes.
  // Bytes at or past the total are ignored. Cheap; any thread.
  void MarkWritten(int64_t offset, int64_t length);
  // When every byte was marked written: waits until the rest is hashed and
  // returns the digest (32 upper-case hexadecimal digits). Empty when bytes
  // are missing, a read failed, nothing runs, or `stop` was requested. The
  // hash ends either way.
  std::string Finish(std::stop_token stop = {});
  // Discards the hash and ends the thread.
  void Stop();

  // Bytes hashed so far, and the end of the contiguous written prefix.
  int64_t HashedBytes() const;
  int64_t WrittenPrefix() const;

 private:
  void Run(std::string path);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  int64_t total_ = 0;
  int64_t prefix_ = 0;                // [0, prefix_) is written
  std::map<int64_t, int64_t> ahead_;  // written ranges past the prefix: begin -> end (exclusive)
  int64_t hashed_ = 0;
  bool stop_ = false;
  bool failed_ = false;
  bool running_ = false;
  std::string digest_;  // set by the thread when it hashed the whole file
  std::thread thread_;
};

}  // namespace ns_PEM
