// Load generator for the product server: N keep-alive clients on one epoll
// thread, each sending the installer's own requests back to back (token,
// runtime document, one-event analytics post, tracking report) for a given
// time, then waiting for the answers still due.
//
//   load_generator --port P [--host 127.0.0.1] [--clients N] [--seconds S]
//                  [--grace S] [--mix token,runtime,collect,track]
//
// Prints one line of key=value figures:
//   answers, answers_per_s, p50_ms, p99_ms, max_ms, non_200, resets (reset or
//   refused connections, and connections closed with an answer due),
//   unanswered (still due when the grace ran out), last_answer_s (after the
//   end of the sending time), and per kind how many were answered 200
//   (collect_200 is the number of events the store must hold, track_200 the
//   number of tracking reports).
// Built and run by bench/product_server/run.sh.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// kKinds is the count of kinds and sizes kKindNames and Stats::ok; the order must match
// kKindNames, since main maps --mix names to kinds by that index.
enum Kind { kToken, kRuntime, kCollect, kTrack, kKinds };
const char* const kKindNames[kKinds] = {"token", "runtime", "collect", "track"};

// Window bits 15 + 16 make zlib write a gzip header and trailer rather than a zlib one; the output
// is sized from deflateBound plus slack so the single Z_FINISH call has room, then cut to
// total_out.
std::string Gzip(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Standard base64 with '=' padding; e.g. "ab" skips the loop, the tail builds v = 0x616200 and
// gives "YWI=".
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // `i + 2 < size` takes only whole 3-byte groups and never underflows on short input; the 1 or 2
  // leftover bytes go to the tail.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Keeps letters, digits and "-_.~" and writes every other byte as uppercase %XX, e.g. '+' becomes
// "%2B"; the base64 text needs this because a form body would read '+' as a space and '=' or '&'
// as separators.
std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// `extra` must be whole header lines, each ending in CRLF; Content-Length counts the body's bytes.
std::string Post(const std::string& target, const std::string& type, const std::string& body,
                 const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: oru/4.6.4\r\nAccept: */*\r\n" + extra +
         "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The installer's requests, as it sends them (see the product server's tests).
std::string MakeRequest(Kind kind, uint64_t n) {
  // n % 900000 + 100000 keeps the number at six digits (100000..999999), so the sign varies
  // between requests while its form stays fixed.
  const std::string sign = "%7B6f1c2a9e-" + std::to_string(100000 + n % 900000) + "-G%7D";
  switch (kind) {
    case kToken:
      return Post("/v3/user/client/token", "application/json",
                  R"({"grant_type":"client_credentials","app_secret":"Wj7sLd2QhRv9NcTe5BxKp3ZyAm8GuFo6Iq"})",
                  "X-App-Key: 3fb249a9d5824f2fd8abe566.demo\r\n");
    case kRuntime:
      return "GET /rest/v2/downloader/runtime/?client_sign=" + sign +
             "&product_id=1001&oru=4.6.4&scene_code=&platform=win_x64 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             "User-Agent: oru/4.6.4\r\nAccept: */*\r\n\r\n";
    // The collect body is the one-event JSON array gzipped, base64-encoded and URL-encoded as the
    // data_list field, with gzip=1 alongside; distinct_id changes with n.
    case kCollect: {
      const std::string record =
          R"([{"distinct_id":"6f1c2a9e-)" + std::to_string(n) +
          R"(","event":"downloader_download","properties":{"product_id":1001,"oru_version":"4.6.4",)"
          R"("downloader_url":"http://127.0.0.1/packages/QuorvaneStudioSetup_x64.exe","duration_ms":48211,)"
          R"("error_msg":""},"time":1765700000000,"type":"track"}])";
      return Post("/sa?project=oru", "application/x-www-form-urlencoded",
                  "data_list=" + UrlEncode(Base64(Gzip(record))) + "&gzip=1");
    }
    // Covers kTrack, the only other kind Queue can pick.
    default:
      return Post("/rest/v2/downloader/track?client_sign=" + sign, "application/json",
                  R"({"product_id":"1001","oruver":"204","is_first_install":1,"install_result":0,"duration":93})");
  }
}

// One connection: `out` and `out_pos` are the request and how much of it was sent, `in` gathers
// answer bytes, and `sent_at` is set at Queue, so a first request's latency includes the connect.
struct Client {
  int fd = -1;
  bool connecting = false;
  bool waiting = false;  // a request is out, its answer due
  Kind kind = kToken;
  std::string out;
  size_t out_pos = 0;
  std::string in;
  Clock::time_point sent_at;
};

// Defaults used when main gets no option for them.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int clients = 8;
  double seconds = 10;
  double grace = 60;
  std::vector<Kind> mix = {kToken, kRuntime, kCollect, kTrack};
};

// One latency per answer in microseconds; `ok` counts 200 answers that passed the API check, per
// kind; `last_answer` stays the zero time point until an answer comes.
struct Stats {
  std::vector<uint32_t> latencies_us;
  uint64_t non_200 = 0;
  uint64_t resets = 0;
  uint64_t ok[kKinds] = {};
  Clock::time_point last_answer{};
};

class Generator {
 public:
  // clients_ is sized once and never resized: a client's index is its epoll data, so indices must
  // stay fixed.
  explicit Generator(Options options) : o_(std::move(options)), clients_(static_cast<size_t>(o_.clients)) {}

  // Sends until end_, then waits for answers still due until none is left or end_ plus the grace
  // passes; the 20 ms epoll timeout keeps these clock checks running when no event arrives.
  int Run() {
    epoll_ = epoll_create1(0);
    start_ = Clock::now();
    end_ = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.seconds));
    const auto give_up = end_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.grace));
    for (size_t i = 0; i < clients_.size(); ++i) Connect(i);
    std::vector<epoll_event> events(1024);
    for (;;) {
      const auto now = Clock::now();
      const bool sending = now < end_;
      // Past the sending time with nothing due, the run is over.
      if (!sending && Due() == 0) break;
      if (now >= give_up) break;
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
      for (int i = 0; i < n; ++i) Handle(events[i].data.u32, events[i].events);
      // Reconnects queued by Reset or Drop during this batch of events are made only after the
      // whole batch is handled.
      if (sending) {
        for (size_t i : to_reconnect_) Connect(i);
      } else {
        // Past the sending time: idle clients leave.
        for (size_t i = 0; i < clients_.size(); ++i) {
          // Clients with an answer due stay open until it comes or the grace runs out.
          if (clients_[i].fd >= 0 && !clients_[i].waiting) Drop(i);
        }
      }
      // Cleared in both branches, so reconnects queued at the edge of end_ are discarded.
      to_reconnect_.clear();
    }
    Report();
    return 0;
  }

 private:
  // Clients with a request out and no answer yet; at Report this is the unanswered figure.
  size_t Due() const {
    return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.waiting; }));
  }

  // Closes any old socket and resets the client to defaults before opening a nonblocking one; a
  // failing socket() ends the program with status 2, while a connect that fails at once is counted
  // as a reset.
  void Connect(size_t i) {
    Client& c = clients_[i];
    if (c.fd >= 0) close(c.fd);
    c = Client{};
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0) {
      std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
      std::exit(2);
    }
    int yes = 1;
    // Without TCP_NODELAY small requests could be held back by Nagle's algorithm and add delay to
    // the latencies.
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(o_.port));
    inet_pton(AF_INET, o_.host.c_str(), &to.sin_addr);
    c.connecting = true;
    // A nonblocking connect normally returns EINPROGRESS; completion shows up later as EPOLLOUT.
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
      Reset(i);
      return;
    }
    Queue(i);  // the first request waits in `out` until the connection is up
    epoll_event ev{};
    // Level-triggered EPOLLOUT reports both the finished connect and room to send; Interest drops
    // it once the request is out so it does not wake the loop again.
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  // next_ is shared by all clients, so kinds rotate across the whole run rather than per client;
  // MakeRequest gets the value after the increment, so n starts at 1. main refuses an empty mix,
  // which keeps the modulo away from zero.
  void Queue(size_t i) {
    Client& c = clients_[i];
    c.kind = o_.mix[next_++ % o_.mix.size()];
    c.out = MakeRequest(c.kind, next_);
    c.out_pos = 0;
    c.in.clear();
    c.waiting = true;
    c.sent_at = Clock::now();
  }

  // Other fields are left as they are; Connect resets them when the slot is reused.
  void Drop(size_t i) {
    Client& c = clients_[i];
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
    c.waiting = false;
  }

  // A connection that failed: counted, and replaced while sending lasts.
  void Reset(size_t i) {
    ++stats_.resets;
    Drop(i);
    // No replacement once the sending time is over.
    if (Clock::now() < end_) to_reconnect_.push_back(i);
  }

  void Handle(size_t i, uint32_t events) {
    Client& c = clients_[i];
    // An event for a client dropped earlier in the same batch is ignored.
    if (c.fd < 0) return;
    // While connecting, writability, error or hangup means the connect finished; SO_ERROR tells
    // whether it failed.
    if (c.connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int error = 0;
      socklen_t length = sizeof(error);
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        Reset(i);
        return;
      }
      c.connecting = false;  // the wait for the connection counts in the answer's time
    }
    if (c.out_pos < c.out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would end the generator; EAGAIN or a short write leaves the rest for the next EPOLLOUT.
      ssize_t n = send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) {
        Reset(i);
        return;
      }
      if (n > 0) c.out_pos += static_cast<size_t>(n);
      if (c.out_pos == c.out.size()) Interest(i, EPOLLIN);
    }
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char piece[16384];
    // Reads until EAGAIN; a return of 0 means the server closed the connection.
    for (;;) {
      ssize_t n = recv(c.fd, piece, sizeof(piece), 0);
      if (n > 0) {
        c.in.append(piece, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EAGAIN) break;
      // Closed or reset: with an answer due it is a failure; else the server
      // ended the connection after an answer, and a new one replaces it.
      const bool answered = c.waiting && Answered(i);
      if (c.fd < 0) return;  // the answer said Connection: close; handled
      if (answered || !c.waiting) {
        Drop(i);
        if (Clock::now() < end_) to_reconnect_.push_back(i);
      } else {
        Reset(i);
      }
      return;
    }
    // One request is out at a time, so at most one answer can be in `in`.
    Answered(i);
  }

  // Takes a whole answer out of `in`; true when one was there.
  bool Answered(size_t i) {
    Client& c = clients_[i];
    // The head ends at the first blank line; without it the answer is not complete yet.
    const size_t head_end = c.in.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::string head = c.in.substr(0, head_end);
    size_t length = 0;
    // Both spellings are searched, the lowercase one winning when both are present; a head with
    // neither is taken to have no body.
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      const size_t at = head.find(name);
      if (at != std::string::npos) length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    // Waits until the whole body is in.
    if (c.in.size() < head_end + 4 + length) return false;
    const auto now = Clock::now();
    // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives atoi("200 OK") = 200.
    const int status = std::atoi(head.c_str() + 9);
    // Capped at UINT32_MAX microseconds, about 71 minutes, to fit the vector's type.
    stats_.latencies_us.push_back(static_cast<uint32_t>(
        std::min<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c.sent_at).count(), UINT32_MAX)));
    stats_.last_answer = std::max(stats_.last_answer, now);
    if (status != 200) {
      ++stats_.non_200;
    } else {
      const std::string body = c.in.substr(head_end + 4, length);
      // The API services answer 200 with their own code: 0 is success.
      const bool api_ok = c.kind == kRuntime || c.kind == kCollect || body.find("\"code\":0") != std::string::npos;
      if (api_ok) ++stats_.ok[c.kind];
    }
    // The header name is matched case-sensitively.
    const bool closing = head.find("Connection: close") != std::string::npos;
    // Cleared before Drop or Queue so the client no longer counts as due; `in` keeps the old
    // answer until Queue clears it.
    c.waiting = false;
    if (closing) {
      Drop(i);
      if (now < end_) to_reconnect_.push_back(i);
      return true;
    }
    // On keep-alive the next request goes out on the same connection, so EPOLLOUT is asked for
    // again.
    if (now < end_) {
      Queue(i);
      Interest(i, EPOLLIN | EPOLLOUT);
    }
    return true;
  }

  // EPOLL_CTL_MOD replaces the whole event mask; the data keeps the index Handle needs.
  void Interest(size_t i, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, clients_[i].fd, &ev);
  }

  void Report() {
    std::vector<uint32_t>& l = stats_.latencies_us;
    std::sort(l.begin(), l.end());
    // Nearest-rank index floor(q × n), clamped to the last element; with 200 latencies p99 reads
    // index 198 and q = 1.0 clamps 200 to 199, the maximum.
    const auto at = [&](double q) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, size_t(q * double(l.size())))] / 1000.0; };
    // Seconds from end_ to the last answer; no answer gives 0, and an answer before end_ is
    // printed as 0 through the max below.
    const double last = stats_.last_answer == Clock::time_point{}
                            ? 0.0
                            : std::chrono::duration<double>(stats_.last_answer - end_).count();
    // answers_per_s divides by the set sending time, not the measured one; unanswered is Due()
    // when the loop stopped.
    std::printf(
        "clients=%d seconds=%.0f answers=%zu answers_per_s=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.1f non_200=%llu "
        "resets=%llu unanswered=%zu last_answer_s=%.2f",
        o_.clients, o_.seconds, l.size(), double(l.size()) / o_.seconds, at(0.50), at(0.99), at(1.0),
        static_cast<unsigned long long>(stats_.non_200), static_cast<unsigned long long>(stats_.resets), Due(),
        std::max(0.0, last));
    for (int k = 0; k < kKinds; ++k) std::printf(" %s_200=%llu", kKindNames[k], static_cast<unsigned long long>(stats_.ok[k]));
    std::printf("\n");
  }

  Options o_;
  std::vector<Client> clients_;
  std::vector<size_t> to_reconnect_;
  Stats stats_;
  int epoll_ = -1;
  uint64_t next_ = 0;
  Clock::time_point start_, end_;
};

// Raises the soft open-file limit to the hard one so many client sockets fit; a failure is
// ignored.
void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// Options come in name-value pairs; a trailing name without a value is ignored.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--host") o.host = value;
    else if (name == "--port") o.port = std::atoi(value.c_str());
    else if (name == "--clients") o.clients = std::max(1, std::atoi(value.c_str()));
    else if (name == "--seconds") o.seconds = std::atof(value.c_str());
    else if (name == "--grace") o.grace = std::atof(value.c_str());
    else if (name == "--mix") {
      // Each kind name found anywhere in the value is taken once, always in kKindNames order:
      // "track,token" gives {kToken, kTrack}; unmatched words are ignored.
      o.mix.clear();
      for (int k = 0; k < kKinds; ++k) {
        if (value.find(kKindNames[k]) != std::string::npos) o.mix.push_back(static_cast<Kind>(k));
      }
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  // A mix with no known kind, or no port, gets the usage line and status 2.
  if (o.port <= 0 || o.mix.empty()) {
    std::fprintf(stderr, "usage: load_generator --port P [--host A] [--clients N] [--seconds S] [--grace S] [--mix token,runtime,collect,track]\n");
    return 2;
  }
  RaiseFileLimit();
  return Generator(std::move(o)).Run();
}
