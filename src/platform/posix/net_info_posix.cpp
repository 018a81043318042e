/*
 * Reads host network and memory figures on Linux and resolves host names to IPv4 addresses. The
 * two counters come from /proc text. Each file is read whole, then scanned for the TCP header and
 * value rows or for the MemAvailable row, and a missing file or an unexpected layout yields an
 * empty optional. Name resolution goes through getaddrinfo. The resolver cache is flushed by
 * running resolvectl with its standard streams on /dev/null and waiting for it to exit. Two small
 * owners release the address list and the spawn actions on every return path.
 */
#include "platform/net_info.h"
#include "platform/posix/net_info_posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

namespace oru {
namespace {

constexpr const char* kSnmpPath = "/proc/net/snmp";
constexpr const char* kMeminfoPath = "/proc/meminfo";

class AddrInfoList {
 public:
  // Takes ownership of a list from getaddrinfo and frees it once, at scope end.
  explicit AddrInfoList(addrinfo* list) : list_(list) {}
  ~AddrInfoList() {
    if (list_ != nullptr) ::freeaddrinfo(list_);
  }
  AddrInfoList(const AddrInfoList&) = delete;
  AddrInfoList& operator=(const AddrInfoList&) = delete;
  const addrinfo* get() const { return list_; }

 private:
  addrinfo* list_;
};

class SpawnFileActions {
 public:
  // destroy runs only after a successful init, which ok_ records.
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// Splits on spaces and tabs only, and runs of blanks give no empty words, so "Tcp:  1\t2" gives
// {"Tcp:","1","2"}.
std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) words.push_back(line.substr(start, pos - start));
  }
  return words;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects signs, blanks, trailing text and values above 2^64-1, so "-5" and "12x" give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ReadSmallFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// The "Tcp:" header line names the columns; the next "Tcp:" line holds them.
std::optional<uint64_t> ParseInSegs(const std::string& snmp) {
  std::istringstream lines(snmp);
  std::string header;
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Tcp:", 0) != 0) continue;
    if (header.empty()) {
      header = line;
      continue;
    }
    // The first "Tcp:" line is the header and the second holds the values. Both keep "Tcp:" as
    // word 0, so indices line up. Example "Tcp: InSegs MaxConn" then "Tcp: 42 -1": InSegs is at
    // index 1, whose value is "42".
    std::vector<std::string_view> names = SplitWords(header);
    std::vector<std::string_view> values = SplitWords(line);
    auto it = std::find(names.begin(), names.end(), "InSegs");
    if (it == names.end()) return std::nullopt;
    size_t index = static_cast<size_t>(it - names.begin());
    // A values row shorter than the header gives nothing rather than a value from the wrong
    // column.
    if (index >= values.size()) return std::nullopt;
    return ParseUnsigned(values[index]);
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseMemAvailable(const std::string& meminfo) {
  std::istringstream lines(meminfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::vector<std::string_view> words = SplitWords(line);
    if (words.size() < 2) return std::nullopt;
    std::optional<uint64_t> value = ParseUnsigned(words[1]);
    if (!value) return std::nullopt;
    // Example "MemAvailable:    1500 kB" gives 1500 * 1024 = 1536000 bytes; without a unit the
    // number is taken as bytes.
    bool in_kib = words.size() >= 3 && words[2] == "kB";
    return in_kib ? *value * 1024 : *value;
  }
  return std::nullopt;
}

int WaitForChild(pid_t pid) {
  int status = 0;
  // Retries when a signal interrupts the wait. Returns the raw wait status, or -1 on any other
  // error.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::vector<uint32_t> ResolveIpv4(const std::string& host) {
  std::vector<uint32_t> addresses;
  if (host.empty()) return addresses;
  addrinfo hints{};
  // Asks for AF_INET only, and SOCK_STREAM keeps one entry per address instead of one per socket
  // type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return addresses;
  AddrInfoList list(raw);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    sockaddr_in sin{};
    // Copied byte by byte into a local sockaddr_in instead of being read through a cast pointer.
    std::copy_n(reinterpret_cast<const unsigned char*>(ai->ai_addr), sizeof sin,
                reinterpret_cast<unsigned char*>(&sin));
    uint32_t address = ntohl(sin.sin_addr.s_addr);
    // Duplicates are dropped, keeping the resolver's order of first appearance.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

bool FlushResolverCache() {
  SpawnFileActions actions;
  if (!actions.ok()) return false;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  char tool[] = "resolvectl";
  char verb[] = "flush-caches";
  // Writable char arrays, because posix_spawnp takes argv as char* const*.
  char* argv[] = {tool, verb, nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH; a missing tool fails here (or exits 127).
  if (::posix_spawnp(&pid, tool, actions.get(), nullptr, argv, environ) != 0) return false;
  int status = WaitForChild(pid);
  // True only when the tool ran and exited with 0; a signal or a nonzero exit counts as failure.
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Delegates to the file-reading variant, so the same parser serves both the live file and prepared
// texts.
std::optional<uint64_t> ReceivedTcpSegments() { return ReceivedTcpSegmentsFromFileForTesting(kSnmpPath); }

std::optional<uint64_t> AvailablePhysicalMemory() { return AvailablePhysicalMemoryFromFileForTesting(kMeminfoPath); }

std::optional<uint64_t> ReceivedTcpSegmentsFromFileForTesting(const std::string& path) {
  std::string text;
  if (!ReadSmallFile(path, text)) return std::nullopt;
  return ParseInSegs(text);
}

std::optional<uint64_t> AvailablePhysicalMemoryFromFileForTesting(const std::string& path) {
  std::string text;
  if (!ReadSmallFile(path, text)) return std::nullopt;
  return ParseMemAvailable(text);
}

}  // namespace oru
