/*
 * An in-process HTTP or HTTPS test server on httplib that serves registered files and handlers and
 * injects faults. Impl::Start binds one httplib server per address on a shared port and runs each
 * accept loop on its own thread; every request goes to Dispatch. Dispatch calls Decide, which,
 * under `mu`, picks the first matching fault rule, a handler or a file and logs the request.
 * Dispatch then builds the answer, and body faults run in BodyStream while the body streams. One
 * mutex and condition variable guard files, handlers, rules, the log and the stall counter, and
 * wake the threads in WaitForRequests, WaitForStalls and stalled answers.
 */
#include "support/http_test_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "support/http_test_server_platform.h"

namespace oru::testing {
namespace {

// Largest piece handed to the sink in one Provide call.
constexpr int64_t kChunk = 64 * 1024;
// Retries apply only when the port is chosen automatically: the first address may get a port that
// a later address cannot bind.
constexpr int kBindTries = 20;

bool EqualsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

bool MethodMatches(const std::string& wanted, const std::string& method) {
  if (wanted.empty() || wanted == method) return true;
  // A GET handler also answers HEAD.
  return wanted == "GET" && method == "HEAD";
}

// Where the bytes of a file or a handler's answer come from.
struct Source {
  // Set for in-memory bodies; otherwise the bytes come from disk_path. `size` is the byte count in
  // either case.
  std::shared_ptr<const std::string> memory;
  std::string disk_path;
  int64_t size = 0;
};

// A byte range the client asked for; `valid` false means "unsatisfiable".
struct ByteRange {
  int64_t first = 0;
  // last -1 with first 0 makes an empty range.
  int64_t last = -1;
  bool valid = true;
};

// The whole body of `src` (a disk file is read at once: the faults that
// need it serve test files, not the 1 GiB ones).
std::string ReadAll(const Source& src) {
  if (src.memory) return *src.memory;
  std::ifstream in(src.disk_path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// gzip wrapper (window bits 31); empty on a zlib failure.
std::string GzipCompress(const std::string& data) {
  z_stream z{};
  // Window bits 31 are 15 plus 16, which selects a gzip header and trailer in zlib.
  if (deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound sizes the buffer for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

bool ParseNumber(const std::string& text, int64_t* out) {
  // At most 18 digits, so the value stays below 10^18 and cannot overflow int64_t.
  if (text.empty() || text.size() > 18) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

// One range of "bytes=a-b", "bytes=a-", "bytes=-n" against `size`; nullopt
// when the header is absent, not a single bytes range (then the whole body
// is sent), or malformed.
std::optional<ByteRange> ParseRange(const std::string& header, int64_t size) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string text = header.substr(prefix.size());
  // Spaces are removed, so "bytes= 0 - 9" reads as "bytes=0-9".
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  size_t dash = text.find('-');
  // A list of ranges gives nullopt, so the whole body is sent with 200.
  if (text.find(',') != std::string::npos || dash == std::string::npos) return std::nullopt;
  std::string a = text.substr(0, dash), b = text.substr(dash + 1);
  ByteRange r;
  int64_t x = 0, y = 0;
  if (a.empty()) {  // suffix: the last n bytes
    if (!ParseNumber(b, &y)) return std::nullopt;
    if (y == 0 || size == 0) return ByteRange{0, -1, false};
    // For size 100, "bytes=-30" gives 70-99. A suffix larger than the file, such as "-500", starts
    // at 0.
    r.first = std::max<int64_t>(0, size - y);
    r.last = size - 1;
    return r;
  }
  if (!ParseNumber(a, &x)) return std::nullopt;
  if (!b.empty() && !ParseNumber(b, &y)) return std::nullopt;
  // A reversed range such as "bytes=20-10" is unsatisfiable, answered with 416.
  if (!b.empty() && y < x) return ByteRange{0, -1, false};
  // For size 100, "bytes=100-" is unsatisfiable, while "bytes=90-200" is cut to 90-99.
  if (x >= size) return ByteRange{0, -1, false};
  r.first = x;
  r.last = b.empty() ? size - 1 : std::min(y, size - 1);
  return r;
}

HttpRequest ConvertRequest(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.version = req.version;
  out.path = req.path;
  out.target = req.target;
  out.params.insert(req.params.begin(), req.params.end());
  // Headers are kept as a list, so repeated headers survive and Header() finds the first one with
  // any case of its name.
  for (const auto& [k, v] : req.headers) out.headers.emplace_back(k, v);
  out.body = req.body;
  for (const auto& [name, file] : req.files) {
    // Each uploaded multipart part keeps its field name, file name, type and content.
    out.form_parts.push_back(FormPart{file.name, file.filename, file.content_type, file.content});
  }
  out.local_address = req.local_addr;
  out.local_port = static_cast<uint16_t>(req.local_port);
  out.remote_address = req.remote_addr;
  out.remote_port = static_cast<uint16_t>(req.remote_port);
  return out;
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsNoCase(k, name)) return v;
  }
  return {};
}

bool HttpRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualsNoCase(h.first, name); });
}

std::string HttpRequest::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

struct HttpTestServer::Impl {
  struct HandlerEntry {
    std::string method;
    std::string path;
    HttpHandler handler;
  };
  struct RuleEntry {
    int id = 0;
    FaultRule rule;
  };
  // What Decide chose for one request: the fault (default when no rule matched), the matched
  // rule's id, the log sequence number used to fill in the status later, and the handler or the
  // file to answer with.
  struct Decision {
    Fault fault;
    int fault_id = 0;
    uint64_t seq = 0;
    HttpHandler handler;
    std::optional<Source> file;
  };

  HttpServerOptions options;
  std::string error;
  uint16_t port = 0;
  bool ok = false;
  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::thread> threads;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Source> files;
  std::vector<HandlerEntry> handlers;
  std::vector<RuleEntry> rules;
  int next_rule_id = 1;
  std::vector<std::pair<uint64_t, RequestRecord>> log;
  uint64_t next_seq = 1;
  // Number of answers currently held in HoldStall.
  int stalled = 0;
  // Each ReleaseStalls call increments this; a stall waits until it differs from the value seen
  // when the stall began.
  uint64_t release_generation = 0;
  // Set once by StopAll; it wakes and ends every wait in WaitFor and HoldStall.
  bool stopping = false;

  bool Start();
  bool BindAll(int first_port);
  void DiscardServers();
  void StopAll();
  void Dispatch(const httplib::Request& req, httplib::Response& res, const std::string& address);
  Decision Decide(const HttpRequest& request, const std::string& address);
  void SetLoggedStatus(uint64_t seq, int status);
  void AnswerFile(const HttpRequest& request, const Source& file, const Decision& d, httplib::Response& res);
  void SetBody(httplib::Response& res, const Source& src, int64_t offset, int64_t length, int64_t backed,
               const std::string& content_type, const Fault& fault);
  // Real-time wait that ends early (false) when the server stops.
  bool WaitFor(std::chrono::milliseconds d);
  // Holds a stalled connection until released (true) or stopping (false).
  bool HoldStall();
};

namespace {

// Streams one answer's body, applying the body faults. Called by httplib on
// one worker thread, with `sent` = bytes of this body sent so far.
class BodyStream {
 public:
  BodyStream(HttpTestServer::Impl* impl, Source src, int64_t offset, int64_t backed, Fault fault)
      : impl_(impl), src_(std::move(src)), offset_(offset), backed_(backed), fault_(std::move(fault)) {}

  // Returning false makes httplib abort the connection, which is how drops, stopping and missing
  // bytes reach the client as a cut body.
  bool Provide(int64_t sent, int64_t wanted, httplib::DataSink& sink) {
    // After drop_after bytes the connection is cut; the cap below makes the last piece end exactly
    // there.
    if (fault_.drop_after && sent >= *fault_.drop_after) return false;
    // The stall happens once per body, at exactly stall_after bytes. After release, streaming goes
    // on from the same point.
    if (fault_.stall_after && !stalled_ && sent >= *fault_.stall_after) {
      stalled_ = true;
      if (!impl_->HoldStall()) return false;
    }
    // `backed` can be less than the announced length (a Content-Length fault, or a disk file
    // shorter than the range), so the body stops short there.
    if (sent >= backed_) return false;  // announced more than there is
    int64_t n = std::min({wanted, kChunk, backed_ - sent});
    if (fault_.drop_after) n = std::min(n, *fault_.drop_after - sent);
    if (fault_.stall_after && !stalled_) n = std::min(n, *fault_.stall_after - sent);
    if (fault_.bytes_per_second > 0) {
      // Throttling sends about 1/20 of the rate per piece and waits its share of a second first.
      // At 1000 bytes/s that is 50 bytes after 50 ms; at 10 bytes/s it is 1 byte after 100 ms.
      n = std::min(n, std::max<int64_t>(1, fault_.bytes_per_second / 20));
      if (!impl_->WaitFor(std::chrono::milliseconds(n * 1000 / fault_.bytes_per_second))) return false;
    }
    buffer_.resize(static_cast<size_t>(n));
    if (!Read(offset_ + sent, n)) return false;
    if (fault_.garbage) {
      // Every byte is inverted, so the length stays right but the content is wrong.
      for (char& c : buffer_) c = static_cast<char>(~c);
    }
    return sink.write(buffer_.data(), buffer_.size());
  }

 private:
  bool Read(int64_t at, int64_t n) {
    if (src_.memory) {
      std::copy_n(src_.memory->data() + at, n, buffer_.data());
      return true;
    }
    // The disk file opens on first use and stays open for the whole body. clear() resets a
    // previous EOF so the seek works.
    if (!in_.is_open()) in_.open(src_.disk_path, std::ios::binary);
    in_.clear();
    in_.seekg(at);
    in_.read(buffer_.data(), n);
    return in_.gcount() == n;
  }

  HttpTestServer::Impl* impl_;
  Source src_;
  int64_t offset_;
  int64_t backed_;
  Fault fault_;
  bool stalled_ = false;
  std::ifstream in_;
  std::vector<char> buffer_;
};

// Runs the accept loop of `svr` on a new thread and returns once it runs
// (stop() does nothing before that) or has already ended.
std::thread StartAcceptLoop(httplib::Server* svr) {
  // The flag is shared, so the loop still sees it if the caller has moved on; it lets the wait
  // below end when listening fails and is_running() never turns true.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread loop([svr, ended] {
    svr->listen_after_bind();
    ended->store(true);
  });
  while (!svr->is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return loop;
}

}  // namespace

bool HttpTestServer::Impl::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  // Returns early only when stopping is set; a normal timeout returns true.
  cv.wait_for(lock, d, [&] { return stopping; });
  return !stopping;
}

bool HttpTestServer::Impl::HoldStall() {
  std::unique_lock lock(mu);
  uint64_t generation = release_generation;
  ++stalled;
  // Wakes WaitForStalls callers so they see the new count.
  cv.notify_all();
  // Only a ReleaseStalls call made after this stall began frees it; stalls that begin later wait
  // for the next release.
  cv.wait(lock, [&] { return stopping || release_generation != generation; });
  --stalled;
  return !stopping;
}

// A bound socket is only closed by stopping a running accept loop, so run
// each one briefly and stop it.
void HttpTestServer::Impl::DiscardServers() {
  for (auto& svr : servers) {
    std::thread loop = StartAcceptLoop(svr.get());
    svr->stop();
    loop.join();
  }
  servers.clear();
}

bool HttpTestServer::Impl::BindAll(int first_port) {
  // Closes the servers of an earlier failed attempt, so their ports are free again.
  DiscardServers();
  for (size_t i = 0; i < options.addresses.size(); ++i) {
    const std::string& address = options.addresses[i];
    std::unique_ptr<httplib::Server> svr;
    if (options.tls) {
      auto it = options.tls_per_address.find(address);
      // An address with its own TLS files uses them; every other address uses the shared files.
      const TlsFiles& files_for = it == options.tls_per_address.end() ? *options.tls : it->second;
      svr = detail::MakeTlsServer(files_for);
      if (!svr) {
        error = HttpsUnavailableReason();
        return false;
      }
    } else {
      svr = std::make_unique<httplib::Server>();
    }
    if (!svr->is_valid()) {
      error = "cannot load the certificate or key for " + address;
      return false;
    }
    // At least one worker thread per address, even when the option is 0 or negative.
    int threads_wanted = std::max(1, options.threads_per_address);
    svr->new_task_queue = [threads_wanted] { return new httplib::ThreadPool(static_cast<size_t>(threads_wanted)); };
    // One request per connection: nothing waits for idle keep-alive
    // connections at shutdown, and (address, remote port) names the request.
    svr->set_keep_alive_max_count(1);
    // The listen socket options are set before binding, since bind_to_port uses them.
    svr->set_socket_options(detail::SetListenSocketOptions);
    svr->set_keep_alive_timeout(1);
    auto handler = [this, address](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res, address); };
    // Every method a test may send is routed to Dispatch. The address is captured so rules and the
    // log know which listener took the request.
    svr->Get(".*", handler).Post(".*", handler).Put(".*", handler).Patch(".*", handler);
    svr->Delete(".*", handler).Options(".*", handler);
    // Only the first address picks a port when first_port is 0; every later address must bind that
    // same port.
    if (i == 0 && first_port == 0) {
      int p = svr->bind_to_any_port(address);
      if (p <= 0) {
        error = "cannot bind " + address;
        return false;
      }
      port = static_cast<uint16_t>(p);
    } else if (!svr->bind_to_port(address, i == 0 ? first_port : port)) {
      error = "cannot bind " + address + ":" + std::to_string(i == 0 ? first_port : port);
      return false;
    } else if (i == 0) {
      port = static_cast<uint16_t>(first_port);
    }
    servers.push_back(std::move(svr));
  }
  return true;
}

bool HttpTestServer::Impl::Start() {
  if (options.addresses.empty()) {
    error = "no address to listen on";
    return false;
  }
  bool bound = false;
  for (int attempt = 0; attempt < kBindTries && !bound; ++attempt) {
    error.clear();
    bound = BindAll(options.port);
    // A fixed port gets a single attempt, since retrying would not choose a different one.
    if (options.port != 0) break;
  }
  if (!bound) {
    DiscardServers();
    return false;
  }
  // Accept loops start only after every address is bound, so a failed bind never leaves a server
  // half running.
  for (auto& svr : servers) threads.push_back(StartAcceptLoop(svr.get()));
  return true;
}

void HttpTestServer::Impl::StopAll() {
  {
    // stopping is set under the lock so a waiter cannot check it just before the change and then
    // miss the notify.
    std::lock_guard lock(mu);
    stopping = true;
  }
  // Held and throttled answers end first, so the server stops and thread joins below do not wait
  // on them.
  cv.notify_all();
  for (auto& svr : servers) svr->stop();
  for (auto& t : threads) t.join();
  threads.clear();
}

HttpTestServer::Impl::Decision HttpTestServer::Impl::Decide(const HttpRequest& request, const std::string& address) {
  std::lock_guard lock(mu);
  Decision d;
  for (auto& entry : rules) {
    const FaultRule& r = entry.rule;
    // times 0 means the rule is used up. A negative count never decreases, so that rule applies to
    // every request.
    if (r.times == 0 || !PathMatches(r.path, request.path)) continue;
    if (!r.address.empty() && r.address != address) continue;
    if (!r.method.empty() && r.method != request.method) continue;
    if (r.ranged_only && !request.HasHeader("Range")) continue;
    if (entry.rule.times > 0) --entry.rule.times;
    d.fault = r.fault;
    d.fault_id = entry.id;
    // Only the first matching rule applies; rules are checked in the order they were added.
    break;
  }
  for (const auto& h : handlers) {
    // The first matching handler in order wins; a file is served only when no handler matched.
    if (MethodMatches(h.method, request.method) && PathMatches(h.path, request.path)) {
      d.handler = h.handler;
      break;
    }
  }
  if (!d.handler) {
    auto it = files.find(request.path);
    if (it != files.end()) d.file = it->second;
  }
  RequestRecord record;
  // The record starts as a full copy of the request, with the Range header, the rule id and the
  // time added.
  static_cast<HttpRequest&>(record) = request;
  record.range = request.Header("Range");
  record.fault_id = d.fault_id;
  record.time = std::chrono::steady_clock::now();
  d.seq = next_seq++;
  log.emplace_back(d.seq, std::move(record));
  // Wakes WaitForRequests callers, since the log just grew.
  cv.notify_all();
  return d;
}

void HttpTestServer::Impl::SetLoggedStatus(uint64_t seq, int status) {
  std::lock_guard lock(mu);
  // Searches from the newest entry, where the request just decided is most likely to be.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->first == seq) {
      it->second.status = status;
      return;
    }
  }
}

void HttpTestServer::Impl::SetBody(httplib::Response& res, const Source& src, int64_t offset, int64_t length,
                                   int64_t backed, const std::string& content_type, const Fault& fault) {
  // An empty or negative length sends no body and needs no stream.
  if (length <= 0) {
    res.set_content("", content_type);
    return;
  }
  // backed is clamped to [0, length], so the stream never reads past the announced length, and a
  // negative backed sends nothing before the cut.
  auto stream = std::make_shared<BodyStream>(this, src, offset, std::clamp<int64_t>(backed, 0, length), fault);
  // httplib announces `length` as Content-Length before any byte is sent; the stream may then
  // deliver fewer bytes.
  res.set_content_provider(static_cast<size_t>(length), content_type,
                           [stream](size_t sent, size_t wanted, httplib::DataSink& sink) {
                             return stream->Provide(static_cast<int64_t>(sent), static_cast<int64_t>(wanted), sink);
                           });
}

void HttpTestServer::Impl::AnswerFile(const HttpRequest& request, const Source& file, const Decision& d,
                                      httplib::Response& res) {
  const std::string type = "application/octet-stream";
  res.set_header("Accept-Ranges", "bytes");
  // Files only answer GET and HEAD; other methods get 405.
  if (request.method != "GET" && request.method != "HEAD") {
    res.status = 405;
    res.set_content("method not allowed", "text/plain");
    return;
  }
  if (d.fault.gzip) {
    res.status = 200;
    res.set_header("Content-Encoding", "gzip");
    // The whole file is compressed in memory, and the body faults then apply to the compressed
    // bytes.
    auto body = std::make_shared<const std::string>(GzipCompress(ReadAll(file)));
    const int64_t length = static_cast<int64_t>(body->size());
    SetBody(res, Source{body, {}, length}, 0, length, length, type, d.fault);
    return;
  }
  if (d.fault.chunked) {
    res.status = 200;
    auto stream = std::make_shared<BodyStream>(this, file, 0, file.size, d.fault);
    const int64_t total = file.size;
    res.set_chunked_content_provider(type, [stream, total](size_t offset, httplib::DataSink& sink) {
      // The chunked body ends once the whole file has been offered; until then each call sends at
      // most one kChunk piece.
      if (static_cast<int64_t>(offset) >= total) {
        sink.done();
        return true;
      }
      return stream->Provide(static_cast<int64_t>(offset), kChunk, sink);
    });
    return;
  }
  // A content_length fault changes the size announced and used for range checks, while the bytes
  // on hand stay file.size.
  const int64_t size = d.fault.content_length.value_or(file.size);
  std::optional<ByteRange> range;
  // ignore_range_http10 ignores Range only for HTTP/1.0 requests.
  const bool ignored = d.fault.ignore_range || (d.fault.ignore_range_http10 && request.version == "HTTP/1.0");
  if (!ignored) range = ParseRange(request.Header("Range"), size);
  if (range && !range->valid) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_content("", type);
    return;
  }
  int64_t first = range ? range->first : 0;
  int64_t length = range ? range->last - range->first + 1 : size;
  if (range) {
    if (d.fault.move_range != 0) {
      // The range moves forward by move_range when it still fits, otherwise back. For size 100 and
      // move_range 5, a request for 10-19 is answered with 15-24, and one for 90-99 with 85-94.
      first = first + length + d.fault.move_range <= size ? first + d.fault.move_range
                                                          : std::max<int64_t>(0, first - d.fault.move_range);
      length = std::min(length, size - first);
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
                                        std::to_string(size));
  } else {
    res.status = 200;
  }
  // Bytes on hand start from `first`, so a Content-Length larger than the real file ends the
  // stream early.
  SetBody(res, file, first, length, file.size - first, type, d.fault);
}

void HttpTestServer::Impl::Dispatch(const httplib::Request& req, httplib::Response& res, const std::string& address) {
  // The library would apply Range on its own (even to a 200 we want to send
  // whole); the request object is ours to change, it is not const underneath.
  const_cast<httplib::Request&>(req).ranges.clear();
  HttpRequest request = ConvertRequest(req);
  // When httplib gives no local address, the listener's configured address is used.
  if (request.local_address.empty()) request.local_address = address;
  Decision d = Decide(request, address);
  // A positive delay holds the answer first; a zero delay skips the wait.
  if (d.fault.delay.count() > 0 && !WaitFor(d.fault.delay)) {
    // Stopping: cut the answer short so the client sees a failure.
    res.status = 503;
    // Announces one byte and then fails to provide it, so httplib cuts the connection.
    res.set_content_provider(1, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
    SetLoggedStatus(d.seq, res.status);
    return;
  }
  // Only one kind of answer is sent, in this order: redirect, forced status, HTML page, handler,
  // file, then 404.
  if (!d.fault.redirect_to.empty()) {
    res.status = 302;
    res.set_header("Location", d.fault.redirect_to);
    res.set_content("redirect", "text/plain");
  } else if (d.fault.status != 0) {
    res.status = d.fault.status;
    if (d.fault.status == 416 && d.file) {
      // A forced 416 for a known file still gets a Content-Range with the announced size.
      res.set_header("Content-Range", "bytes */" + std::to_string(d.fault.content_length.value_or(d.file->size)));
    }
    if (!d.fault.retry_after.empty()) res.set_header("Retry-After", d.fault.retry_after);
    auto body = std::make_shared<const std::string>("status " + std::to_string(d.fault.status));
    SetBody(res, Source{body, {}, static_cast<int64_t>(body->size())}, 0, static_cast<int64_t>(body->size()),
            static_cast<int64_t>(body->size()), "text/plain", d.fault);
  } else if (d.fault.html_page) {
    res.status = 200;
    auto body = std::make_shared<const std::string>(FaultHtmlPage());
    const int64_t length = static_cast<int64_t>(body->size());
    SetBody(res, Source{body, {}, length}, 0, length, length, "text/html", d.fault);
  } else if (d.handler) {
    HttpResponse answer = d.handler(request);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    auto body = std::make_shared<const std::string>(std::move(answer.body));
    int64_t real = static_cast<int64_t>(body->size());
    // A content_length fault changes only the announced length; the real body stays what the
    // stream can deliver.
    SetBody(res, Source{body, {}, real}, 0, d.fault.content_length.value_or(real), real, answer.content_type,
            d.fault);
  } else if (d.file) {
    AnswerFile(request, *d.file, d, res);
  } else {
    res.status = 404;
    res.set_content("not found", "text/plain");
  }
  // The final status is written into the log entry, so RequestRecord::status follows the answer
  // actually chosen.
  SetLoggedStatus(d.seq, res.status);
}

const std::string& FaultHtmlPage() {
  static const std::string page =
      "<!DOCTYPE html>\n<html><head><title>Welcome</title></head>\n"
      "<body><p>This network requires you to sign in before you continue.</p></body></html>\n";
  return page;
}

HttpTestServer::HttpTestServer(HttpServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // ok() and error() report the outcome of Start; a failed start leaves no servers or threads
  // running.
  impl_->ok = impl_->Start();
}

HttpTestServer::~HttpTestServer() { impl_->StopAll(); }

bool HttpTestServer::ok() const { return impl_->ok; }
const std::string& HttpTestServer::error() const { return impl_->error; }
uint16_t HttpTestServer::port() const { return impl_->port; }
const std::vector<std::string>& HttpTestServer::addresses() const { return impl_->options.addresses; }
std::string HttpTestServer::scheme() const { return impl_->options.tls ? "https" : "http"; }

std::string HttpTestServer::BaseUrl() const {
  // Uses the first address; UrlOn reaches the same port through another host name.
  return scheme() + "://" + impl_->options.addresses.front() + ":" + std::to_string(impl_->port);
}

std::string HttpTestServer::Url(const std::string& path) const { return BaseUrl() + path; }

std::string HttpTestServer::UrlOn(const std::string& host, const std::string& path) const {
  return scheme() + "://" + host + ":" + std::to_string(impl_->port) + path;
}

void HttpTestServer::AddFile(const std::string& path, std::string content) {
  auto data = std::make_shared<const std::string>(std::move(content));
  std::lock_guard lock(impl_->mu);
  // Replacing a path keeps the old content alive for answers that hold it, since Source shares the
  // string.
  impl_->files[path] = Source{data, {}, static_cast<int64_t>(data->size())};
}

bool HttpTestServer::AddFileFromDisk(const std::string& path, const std::string& disk_path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(disk_path, ec);
  // The size is taken now, so a file that changes later is still announced with this size.
  if (ec || !std::ifstream(disk_path, std::ios::binary).good()) return false;
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = Source{nullptr, disk_path, static_cast<int64_t>(size)};
  return true;
}

void HttpTestServer::RemoveFile(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->files.erase(path);
}

void HttpTestServer::SetHandler(const std::string& method, const std::string& path, HttpHandler handler) {
  std::lock_guard lock(impl_->mu);
  auto& hs = impl_->handlers;
  // A handler registered again for the same method and path replaces the old one and moves to the
  // end of the match order.
  hs.erase(std::remove_if(hs.begin(), hs.end(), [&](const auto& h) { return h.method == method && h.path == path; }),
           hs.end());
  hs.push_back(Impl::HandlerEntry{method, path, std::move(handler)});
}

void HttpTestServer::RemoveHandler(const std::string& method, const std::string& path) {
  std::lock_guard lock(impl_->mu);
  auto& hs = impl_->handlers;
  hs.erase(std::remove_if(hs.begin(), hs.end(), [&](const auto& h) { return h.method == method && h.path == path; }),
           hs.end());
}

int HttpTestServer::AddFault(FaultRule rule) {
  std::lock_guard lock(impl_->mu);
  int id = impl_->next_rule_id++;
  // Ids come from a counter starting at 1, so they are unique for the server's lifetime and 0
  // never names a rule.
  impl_->rules.push_back(Impl::RuleEntry{id, std::move(rule)});
  return id;
}

int HttpTestServer::AddFault(const std::string& path, Fault fault, int times) {
  FaultRule rule;
  rule.path = path;
  rule.times = times;
  rule.fault = std::move(fault);
  return AddFault(std::move(rule));
}

void HttpTestServer::RemoveFault(int id) {
  std::lock_guard lock(impl_->mu);
  auto& rs = impl_->rules;
  rs.erase(std::remove_if(rs.begin(), rs.end(), [&](const auto& r) { return r.id == id; }), rs.end());
}

void HttpTestServer::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->rules.clear();
}

void HttpTestServer::ReleaseStalls() {
  {
    std::lock_guard lock(impl_->mu);
    // Releases every stall present now; a stall that begins afterwards waits for the next call.
    ++impl_->release_generation;
  }
  impl_->cv.notify_all();
}

int HttpTestServer::StalledCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stalled;
}

bool HttpTestServer::WaitForStalls(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Returns false when fewer than `count` answers are held when the timeout ends.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->stalled >= count; });
}

// The empty pattern matches every path, so this returns the whole log in arrival order.
std::vector<RequestRecord> HttpTestServer::Requests() const { return RequestsFor(""); }

std::vector<RequestRecord> HttpTestServer::RequestsFor(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RequestRecord> out;
  for (const auto& [seq, record] : impl_->log) {
    if (PathMatches(path, record.path)) out.push_back(record);
  }
  return out;
}

int HttpTestServer::RequestCount(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                        [&](const auto& e) { return PathMatches(path, e.second.path); }));
}

bool HttpTestServer::WaitForRequests(const std::string& path, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts requests already in the log too, so calling after the requests arrive returns true at
  // once.
  return impl_->cv.wait_for(lock, timeout, [&] {
    return std::count_if(impl_->log.begin(), impl_->log.end(),
                         [&](const auto& e) { return PathMatches(path, e.second.path); }) >= count;
  });
}

void HttpTestServer::ClearLog() {
  std::lock_guard lock(impl_->mu);
  // Answers in flight keep running; SetLoggedStatus then finds no entry and changes nothing.
  impl_->log.clear();
}

}  // namespace oru::testing
