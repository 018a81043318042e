#pragma once
// What the server said about the file in its first answer (total size, ETag,
// Last-Modified), and the judgement of every later answer against it. A
// segment judges its answer as soon as the headers are complete, before any
// byte reaches the file, so a file that changed on the server is noticed at
// once and never stitched to the bytes of the old one.
//
// ETag and Last-Modified are kept per server address: nodes behind one host
// name may stamp the same file differently. The total size is one for all.
// Validators loaded from a resume record apply to every address (they are
// what the If-Range of a resumed range carries).
//
// Threads: every member may be called from any thread (one mutex).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace ns_PEM {

// The validators of one answer. Empty texts and a total of 0 mean "not sent".
struct ServerFacts {
  int64_t total = 0;
  std::string etag;
  std::string last_modified;

  bool operator==(const ServerFacts&) const = default;
};

// Encodes and decodes the facts for the resume record ("size=..\netag=..\n
// last-modified=..\n"). Decoding returns nullopt for anything malformed.
std::string EncodeServerFacts(const ServerFacts& facts);
std::optional<ServerFacts> DecodeServerFacts(const std::string& text);

class CServerValidators {
 public:
  // Forgets everything: the file has `total` bytes; `stored` (from a resume
  // record) holds the ETag / Last-Modified every address must match.
  void Reset(int64_t total, const ServerFacts& stored = {});
  // True when `seen` (an answer from `address`) describes the same file:
  // same total when both are known, same ETag and Last-Modified when both
  // are known. Missing validators of the address are taken from `seen`.
  // False marks the file as changed and keeps `seen` for the log.
  bool Judge(const std::string& address, const ServerFacts& seen);
  // Marks the file as changed (e.g. the server now announces another size).
  void MarkChanged(const ServerFacts& seen);
  bool Changed() const;
  // The facts of the first answer (size, ETag, Last-Modified), and the
  // answer that showed the change.
  ServerFacts Expected() const;
  ServerFacts ChangedTo() const;
  // The validator a resumed range sends in If-Range: the stored ETag unless
  // it is weak, else the stored Last-Modified; empty when there is none.
  std::string IfRangeValue() const;

 private:
  mutable std::mutex mu_;
  int64_t total_ = 0;
  ServerFacts stored_;                         // from the resume record
  ServerFacts first_;                          // first answer's validators (any address)
  std::map<std::string, ServerFacts> per_address_;
  bool changed_ = false;
  ServerFacts changed_to_;
};

}  // namespace ns_PEM
