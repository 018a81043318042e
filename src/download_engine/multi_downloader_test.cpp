#include "download_engine/multi_downloader.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "common/log.h"
#include "download_engine/download_result.h"
#include "platform/download_file.h"
#include "platform/file_util.h"
#include "platform/process_util.h"
#include "support/apache_fixture.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/lighttpd_fixture.h"
#include "support/nginx_fixture.h"
#include "support/scoped_temp_dir.h"
#include "support/test_ca.h"
#include "support/test_clock.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/tmpfs_fixture.h"

namespace ns_PEM {
namespace {

using oru::testing::Fault;
using oru::testing::FaultRule;
using oru::testing::HttpServerOptions;
using oru::testing::HttpTestServer;
using oru::testing::NginxOptions;
using oru::testing::NginxServer;
using oru::testing::ReadFileForTesting;
using oru::testing::RequestRecord;
using oru::testing::ScopedTempDir;
using oru::testing::TestCa;
using oru::testing::TestClock;
using oru::testing::TmpfsMount;
using oru::testing::WaitUntil;
using oru::testing::WriteFileForTesting;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Type = DownloadEventType;

constexpr char kPath[] = "/pkg.bin";
constexpr char kHost[] = "pkg.test";

using oru::testing::Md5Hex;
using oru::testing::RandomData;

// "bytes=a-b" -> (a, b); "bytes=a-" -> (a, -1); nullopt for anything else.
std::optional<ByteRange> ParseRangeHeader(const std::string& header) {
  long long begin = 0;
  long long end = -1;
  if (std::sscanf(header.c_str(), "bytes=%lld-%lld", &begin, &end) < 1) return std::nullopt;
  return ByteRange{begin, end};
}

std::vector<ByteRange> GetRanges(const HttpTestServer& server) {
  std::vector<ByteRange> ranges;
  for (const RequestRecord& r : server.RequestsFor(kPath)) {
    if (r.method != "GET") continue;
    if (auto range = ParseRangeHeader(r.range)) ranges.push_back(*range);
  }
  return ranges;
}

int CountMethod(const HttpTestServer& server, const std::string& method) {
  int n = 0;
  for (const RequestRecord& r : server.RequestsFor(kPath)) n += r.method == method ? 1 : 0;
  return n;
}

using oru::testing::LogCapture;

// Names of the form "*.test" exist only here (a test machine has no DNS to
// point at the loopback servers).
class FakeResolver : public ISystemResolver {
 public:
  void Map(const std::string& name, const std::vector<std::string>& dotted) {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t>& out = table_[name];
    out.clear();
    for (const std::string& d : dotted) out.push_back(*ParseIpv4(d));
  }
  std::vector<uint32_t> ResolveIpv4(const std::string& host_name) override {
    std::lock_guard lock(mutex_);
    auto it = table_.find(host_name);
    return it == table_.end() ? std::vector<uint32_t>{} : it->second;
  }
  bool FlushCache() override { return true; }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<uint32_t>> table_;
};

// Every event with the clock time it arrived at; an optional hook runs on
// the worker thread for each event.
class EventRecorder : public IObserver {
 public:
  struct Entry {
    DownloadEvent event;
    oru::Clock::Ticks at;
  };
  explicit EventRecorder(oru::Clock& clock) : clock_(clock) {}

  void Notify(std::unique_ptr<DownloadEvent> event) override {
    if (!event) return;
    std::function<void(const DownloadEvent&)> hook;
    {
      std::lock_guard lock(mu_);
      entries_.push_back({*event, clock_.NowTicks()});
      hook = hook_;
    }
    changed_.notify_all();
    if (hook) hook(*event);
  }
  void SetHook(std::function<void(const DownloadEvent&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  // The result of TaskFinished, waiting at most `timeout` of real time.
  std::optional<int64_t> WaitFinished(milliseconds timeout = seconds(20)) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [this] { return FindLocked(Type::TaskFinished) != nullptr; });
    const Entry* e = FindLocked(Type::TaskFinished);
    return e == nullptr ? std::nullopt : std::optional<int64_t>(e->event.value);
  }
  bool WaitFor(Type type, int count, milliseconds timeout = seconds(20)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return CountLocked(type) >= count; });
  }
  std::vector<Entry> Of(Type type) const {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const Entry& e : entries_) {
      if (e.event.type == type) out.push_back(e);
    }
    return out;
  }
  std::vector<Type> Types() const {
    std::lock_guard lock(mu_);
    std::vector<Type> out;
    for (const Entry& e : entries_) out.push_back(e.event.type);
    return out;
  }
  int Count(Type type) const {
    std::lock_guard lock(mu_);
    return CountLocked(type);
  }
  int64_t LastProgress() const {
    std::lock_guard lock(mu_);
    int64_t last = 0;
    for (const Entry& e : entries_) {
      if (const ProgressInfo* p = e.event.progress()) last = p->downloaded;
    }
    return last;
  }

 private:
  const Entry* FindLocked(Type type) const {
    for (const Entry& e : entries_) {
      if (e.event.type == type) return &e;
    }
    return nullptr;
  }
  int CountLocked(Type type) const {
    int n = 0;
    for (const Entry& e : entries_) n += e.event.type == type ? 1 : 0;
    return n;
  }

  oru::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  std::function<void(const DownloadEvent&)> hook_;
};

// Bytes of the temporary file that the record counts as present must be
// the package's bytes.
void ExpectPresentBytesMatch(const std::string& temp_file, const std::string& data,
                             const std::map<int64_t, int64_t>& listed) {
  ASSERT_GE(temp_file.size(), data.size());
  std::vector<bool> missing(data.size(), false);
  for (const auto& [begin, end] : listed) {
    for (int64_t i = begin; i <= end; ++i) missing[static_cast<size_t>(i)] = true;
  }
  size_t wrong = 0;
  for (size_t i = 0; i < data.size(); ++i) wrong += !missing[i] && temp_file[i] != data[i] ? 1 : 0;
  EXPECT_EQ(wrong, 0u) << "bytes counted present that were never written";
}

class MultiDownloaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  // Serves `data` at kPath on `addresses`, all mapped to kHost.
  void Serve(const std::string& data, std::vector<std::string> addresses = {"127.0.0.1"},
             HttpServerOptions options = {}) {
    data_ = data;
    resolver_.Map(kHost, addresses);
    options.addresses = std::move(addresses);
    server_ = std::make_unique<HttpTestServer>(options);
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->AddFile(kPath, data);
  }
  std::string Url() const { return server_->UrlOn(kHost, kPath); }
  std::string FinalPath() const { return dir_.Child("pkg.bin"); }
  std::string TempPath() const { return TempPathFor(FinalPath()); }

  HostStoreConfig StoreConfig() const {
    HostStoreConfig config;
    config.probe_timeout = seconds(5);
    config.ca_bundle = ca_bundle_;
    return config;
  }
  DownloaderEnvironment Env() {
    if (!host_store_) host_store_ = std::make_unique<HostStore>(StoreConfig(), resolver_, *clock_);
    DownloaderEnvironment env;
    env.clock = clock_.get();
    env.transfer_clock = transfer_clock_ != nullptr ? transfer_clock_ : &oru::SystemClock();
    env.ca_bundle = ca_bundle_;
    env.host_store = host_store_.get();
    env.alias_state = &alias_;
    env.received_tcp_segments = tcp_segments_;
    // The test clocks run far ahead of the loopback transfers, so the
    // task-level bound is off unless a test is about it.
    env.progress_floor = progress_floor_;
    env.progress_window = progress_window_;
    return env;
  }
  std::unique_ptr<CMultiDownloader> Make(const std::string& md5, std::optional<DownloadConfig> config = {}) {
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(events_.get());
    if (config) d->SetDownloadConfig(*config);
    d->SetServerMd5(md5);
    return d;
  }
  // Runs one whole job and returns its result.
  std::optional<int64_t> RunJob(const std::string& md5, std::optional<DownloadConfig> config = {}) {
    auto d = Make(md5, config);
    EXPECT_TRUE(d->Download(7, Url(), dir_.path()));
    auto result = events_->WaitFinished(seconds(60));
    d.reset();
    return result;
  }
  // A clock of another pace, with a recorder and host store that use it.
  void UseClock(double factor) {
    clock_ = std::make_unique<TestClock>(TestClock::Scaled{factor});
    events_ = std::make_unique<EventRecorder>(*clock_);
    host_store_.reset();
  }

  LogCapture log_;
  ScopedTempDir dir_;
  FakeResolver resolver_;
  std::unique_ptr<TestClock> clock_ = std::make_unique<TestClock>(TestClock::Scaled{100});
  oru::Clock* transfer_clock_ = nullptr;
  std::string ca_bundle_;
  std::function<std::optional<uint64_t>()> tcp_segments_;
  int64_t progress_floor_ = 0;
  milliseconds progress_window_{0};
  std::unique_ptr<HostStore> host_store_;
  CAliasSwitchState alias_;
  std::unique_ptr<EventRecorder> events_ = std::make_unique<EventRecorder>(*clock_);
  std::unique_ptr<HttpTestServer> server_;
  std::string data_;
};

// ------------------------------------------------------------ pure rules

TEST(MultiDownloaderRules, SplitsIntoEqualRangesNeverPastTheLastByte) {
  struct Case {
    int64_t total;
    int32_t n;
    std::vector<ByteRange> expected_head;
    size_t expected_count;
  };
  const std::vector<Case> cases = {
      {100, 24, {{0, 4}, {5, 9}}, 20},     // 24 asked, 20 ranges of 5 bytes
      {7, 24, {{0, 0}, {1, 1}}, 7},        // fewer bytes than segments: one per byte
      {1, 24, {{0, 0}}, 1},
      {1000, 3, {{0, 333}, {334, 667}}, 3},
      {10, 0, {{0, 9}}, 1},                // a count below 1 is one range
      {int64_t{3} << 30, 2, {{0, (int64_t{3} << 29) - 1}}, 2},
  };
  for (const Case& c : cases) {
    std::vector<ByteRange> ranges = SplitIntoRanges(c.total, c.n);
    ASSERT_EQ(ranges.size(), c.expected_count) << c.total << "/" << c.n;
    for (size_t i = 0; i < c.expected_head.size(); ++i) EXPECT_EQ(ranges[i], c.expected_head[i]) << c.total;
    int64_t covered = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(ranges[i].first, ranges[i - 1].second + 1);
      }
      covered += ranges[i].second - ranges[i].first + 1;
    }
    EXPECT_EQ(ranges.back().second, c.total - 1);
    EXPECT_EQ(covered, c.total);
  }
  EXPECT_TRUE(SplitIntoRanges(0, 24).empty());
}

TEST(MultiDownloaderRules, FlowRuleAddsOrDropsConnectionsByTrafficShare) {
  struct Case {
    const char* name;
    FlowSample sample;
    uint32_t machine_now;
    int64_t downloaded_now;
    int32_t a;
    int32_t expected;
    bool samples_move;
  };
  const uint32_t near_wrap = 0xFFFFFFFFu - 1000;
  const std::vector<Case> cases = {
      {"no machine traffic", {5000, 100}, 5000, 900, 10, 0, false},
      {"download takes it all", {0, 0}, 1000, 1000, 10, 0, true},         // d >= m
      {"share 0.9, more active than threads", {0, 0}, 1000, 900, 25, -1, true},
      {"share 0.9, at the thread count", {0, 0}, 1000, 900, 24, 0, true},
      {"share 0.5, room to grow", {0, 0}, 1000, 500, 10, 1, true},
      {"share 0.5, at the maximum", {0, 0}, 1000, 500, 48, 0, true},
      {"share 0.8, in the band", {0, 0}, 1000, 800, 10, 0, true},
      {"counter wrapped", {near_wrap, 0}, 999, 1000, 10, 1, true},        // m = 2000
  };
  for (const Case& c : cases) {
    FlowSample sample = c.sample;
    double share = 0;
    EXPECT_EQ(EvaluateFlowRule(sample, c.machine_now, c.downloaded_now, c.a, 24, 48, &share), c.expected) << c.name;
    if (c.samples_move) {
      EXPECT_EQ(sample.machine, c.machine_now) << c.name;
      EXPECT_EQ(sample.download, c.downloaded_now) << c.name;
    } else {
      EXPECT_EQ(sample.machine, c.sample.machine) << c.name;
    }
  }
  EXPECT_EQ(MachineReceivedEstimate(std::nullopt), 0u);
  EXPECT_EQ(MachineReceivedEstimate(10), 14600u);
  // 2^32 / 1460 segments and a few more: the estimate wraps like the counter.
  EXPECT_EQ(MachineReceivedEstimate(uint64_t{2941759} + 1), static_cast<uint32_t>(uint64_t{2941760} * 1460));
}

TEST(MultiDownloaderRules, ThreadBufferFollowsFreeMemory) {
  constexpr int32_t kMiB = 1048576;
  struct Case {
    const char* name;
    ThreadBuffer current;
    bool enabled;
    std::optional<uint64_t> available;
    ThreadBuffer expected;
  };
  const std::vector<Case> cases = {
      {"plenty", {24, 5 * kMiB}, false, uint64_t{8} << 30, {24, 5 * kMiB}},
      {"unknown counts as plenty", {24, 5 * kMiB}, false, std::nullopt, {24, 5 * kMiB}},
      {"60 MiB shared by 24", {24, 5 * kMiB}, false, uint64_t{60} * kMiB, {24, 60 * kMiB / 24}},
      {"10 MiB: fewer threads of 1 MiB", {24, 5 * kMiB}, false, uint64_t{10} * kMiB, {10, kMiB}},
      {"almost nothing: one thread", {24, 5 * kMiB}, false, uint64_t{1000}, {1, kMiB}},
      {"degraded count stays", {8, 5 * kMiB}, false, uint64_t{8} << 30, {8, 5 * kMiB}},
      {"degraded count, little memory", {8, 5 * kMiB}, false, uint64_t{40} * kMiB, {8, 5 * kMiB}},
      {"degraded count, very little", {8, 5 * kMiB}, false, uint64_t{4} * kMiB, {8, kMiB}},
      {"custom config kept", {8, 700000}, true, uint64_t{1000}, {8, 700000}},
  };
  for (const Case& c : cases) {
    ThreadBuffer got = ComputeThreadBuffer(c.current, c.enabled, c.available);
    EXPECT_EQ(got.thread_count, c.expected.thread_count) << c.name;
    EXPECT_EQ(got.buffer_size, c.expected.buffer_size) << c.name;
  }
}

// ------------------------------------------------------------ whole jobs

TEST_F(MultiDownloaderTest, DownloadsInManySegmentsAndVerifiesTheDigest) {
  const std::string data = RandomData(6 << 20, 1);
  Serve(data);
  std::string lower_md5 = Md5Hex(data);
  for (char& c : lower_md5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  ASSERT_EQ(RunJob(lower_md5), 0) << log_.All();

  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  EXPECT_FALSE(oru::PathExists(TempPath()));
  EXPECT_FALSE(oru::IsFileHidden(FinalPath()));
  // Job order: preparation, host, name, size, sizing, one attempt, verdict.
  std::vector<Type> types = events_->Types();
  ASSERT_GE(types.size(), 8u);
  EXPECT_EQ(types[0], Type::PrepareDownload);
  EXPECT_EQ(types[1], Type::DownloadBegin);
  EXPECT_EQ(types.back(), Type::TaskFinished);
  EXPECT_EQ(events_->Count(Type::TaskFinished), 1);
  ASSERT_EQ(events_->Of(Type::DnsResolved).size(), 1u);
  EXPECT_EQ(*events_->Of(Type::DnsResolved)[0].event.text(),
            std::string(kHost) + ":" + std::to_string(server_->port()) + ":127.0.0.1");
  EXPECT_EQ(*events_->Of(Type::FileName)[0].event.text(), "pkg.bin");
  EXPECT_EQ(events_->Of(Type::FileSize)[0].event.value, static_cast<int64_t>(data.size()));
  auto sizing = events_->Of(Type::ThreadBuffer);
  ASSERT_EQ(sizing.size(), 1u);
  EXPECT_EQ(sizing[0].event.value, 24);
  EXPECT_EQ(sizing[0].event.value2, 5242880);
  EXPECT_EQ(events_->Count(Type::AttemptBegin), 1);
  auto ends = events_->Of(Type::AttemptEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].event.value2, 0);
  EXPECT_EQ(*events_->Of(Type::FileDigest)[0].event.text(), Md5Hex(data));
  EXPECT_EQ(events_->Count(Type::DigestMatched), 1);
  EXPECT_EQ(events_->LastProgress(), static_cast<int64_t>(data.size()));
  // 24 segments started at once, pinned to the validated address, covering
  // the file exactly. (On a busy machine a starved connection may have its
  // range taken over later: those segments come after the first 24.)
  auto hosts = events_->Of(Type::SegmentHost);
  ASSERT_GE(hosts.size(), 24u);
  EXPECT_EQ(hosts.size() - 24, static_cast<size_t>(log_.Count("[INFO] multi, take over slow range(")));
  for (const auto& h : hosts) EXPECT_EQ(*h.event.text(), "127.0.0.1");
  int64_t planned = 0;
  auto bytes = events_->Of(Type::SegmentBytes);
  for (size_t i = 0; i < 24; ++i) planned += bytes[i].event.value;
  EXPECT_EQ(planned, static_cast<int64_t>(data.size()));
  // The server sees the requests in arrival order, where a take-over may come
  // before a starved segment's first request: judge the whole set.
  std::vector<ByteRange> ranges = GetRanges(*server_);
  ASSERT_GE(ranges.size(), 24u);
  std::sort(ranges.begin(), ranges.end());
  EXPECT_EQ(ranges.front(), ByteRange(0, 262143));
  int64_t last_byte = 0;
  for (const ByteRange& r : ranges) last_byte = std::max(last_byte, r.second);
  EXPECT_EQ(last_byte, static_cast<int64_t>(data.size()) - 1);
  EXPECT_EQ(log_.Count("[INFO] multi, start retry=[0], thread=[24], buffer=[5242880]."), 1);
  EXPECT_EQ(log_.Count("[INFO] multi, download success."), 1);
  EXPECT_EQ(log_.Count("[INFO] multi, thread begin."), 1);
}

TEST_F(MultiDownloaderTest, FinishedSegmentsHandTheirConnectionToHalvesOfSlowOnes) {
  // Segments on the second node are slow; when fast ones finish, the slow
  // ranges are split and their tails fetched by new segments. The machine
  // counter says other traffic dominates, so two splits follow each finish.
  const std::string data = RandomData(12 << 20, 2);
  Serve(data, {"127.0.0.1", "127.0.0.2"});
  server_->AddFault(FaultRule::For(kPath).On("127.0.0.2").Method("GET").With(Fault::Throttle(3 << 20)));
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  tcp_segments_ = [counter] { return counter->fetch_add(1000000) + 1000000; };
  DownloadConfig config;
  config.segments = 4;
  config.concurrent = 4;
  config.max_concurrent = 8;
  config.buffer = 1 << 20;
  config.connect_timeout = seconds(15);
  config.low_speed_limit = 1;
  config.low_speed_time = seconds(90);
  config.enabled = true;

  ASSERT_EQ(RunJob(Md5Hex(data), config), 0) << log_.All();

  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  EXPECT_GT(GetRanges(*server_).size(), 4u) << log_.All();
  EXPECT_GE(log_.Count("[INFO] thread_cnt=["), 1);
  EXPECT_EQ(log_.Count("SetDownloadConfig, segments=[4], concurrent=[4], maxConcurrent=[8], buffer=[1048576], "
                       "connectTimeout=[15], lowSpeedTime=[90]."),
            1);
  EXPECT_EQ(log_.Count("CalculateThreadBuffer, using custom config, thread=[4], buffer=[1048576]."), 1);
}

TEST_F(MultiDownloaderTest, FetchesFromNginxWithSlowConnectionsAmongFastOnes) {
  // A real server: every connection whose number ends in 0 or 5 is slow.
  ScopedTempDir root;
  const std::string data = RandomData(16 << 20, 18);
  WriteFileForTesting(root.Child("pkg.bin"), data);
  NginxServer nginx(NginxOptions()
                        .Root(root.path())
                        .HttpDirectives("map $connection $r { ~[05]$ 2m; default 20m; }")
                        .LocationDirectives("limit_rate $r;"));
  if (!nginx.running()) GTEST_SKIP() << nginx.skip_reason();
  resolver_.Map(kHost, {"127.0.0.1"});
  DownloadConfig config;
  config.segments = 4;
  config.concurrent = 4;
  config.max_concurrent = 8;
  config.buffer = 1 << 20;
  config.connect_timeout = seconds(15);
  config.low_speed_limit = 1;
  config.low_speed_time = seconds(90);
  config.enabled = true;
  auto d = Make(Md5Hex(data), config);
  ASSERT_TRUE(d->Download(7, "http://" + std::string(kHost) + ":" + std::to_string(nginx.port()) + kPath, dir_.path()));

  ASSERT_EQ(events_->WaitFinished(seconds(60)), 0) << log_.All() << nginx.ErrorLog();
  d.reset();

  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  EXPECT_EQ(events_->Count(Type::AttemptBegin), 1);
  std::istringstream access(nginx.AccessLog());
  int ranged = 0;
  for (std::string line; std::getline(access, line);) ranged += line.find("GET") != std::string::npos ? 1 : 0;
  EXPECT_GT(ranged, 4) << nginx.AccessLog();  // finished connections took over halves of slow ones
}

// lighttpd in its default set-up answers a ranged HTTP/1.0 request with the
// whole file (200) and serves ranges to HTTP/1.1: the ranges are asked again
// over HTTP/1.1 in the first attempt, and the file comes in parallel.
TEST_F(MultiDownloaderTest, FetchesFromLighttpdInRangesOverHttp11) {
  ScopedTempDir root;
  const std::string data = RandomData(16 << 20, 66);
  WriteFileForTesting(root.Child("pkg.bin"), data);
  oru::testing::LighttpdServer lighttpd(oru::testing::LighttpdOptions().Root(root.path()));
  if (!lighttpd.running()) GTEST_SKIP() << lighttpd.skip_reason();
  resolver_.Map(kHost, {"127.0.0.1"});
  auto d = Make(Md5Hex(data));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      d->Download(7, "http://" + std::string(kHost) + ":" + std::to_string(lighttpd.port()) + kPath, dir_.path()));
  ASSERT_EQ(events_->WaitFinished(seconds(60)), 0) << log_.All() << lighttpd.ErrorLog();
  d.reset();
  // (lighttpd writes its access log late: the engine's own lines tell.)
  const int ranges = log_.Count("success. range(");
  std::printf("lighttpd: %lld ms, %d ranges fetched\n",
              static_cast<long long>(
                  std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count()),
              ranges);
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  EXPECT_EQ(events_->Count(Type::AttemptBegin), 1);
  EXPECT_GT(ranges, 1) << log_.All();  // in parallel, over HTTP/1.1
  EXPECT_EQ(log_.Count("[WARN] multi, ranges refused"), 0);
  EXPECT_EQ(log_.Count("[INFO] multi, range answered with 200 over HTTP/1.0; ask again over HTTP/1.1."), 1);
}

// Apache: a cancel that comes when every byte is in (a fast server, a
// quick Ctrl-C) leaves a record, and the restart fetches one byte.
TEST_F(MultiDownloaderTest, CancelFromApacheWithEveryByteInCostsOneByteOnRestart) {
  ScopedTempDir root;
  const std::string data = RandomData(8 << 20, 67);
  const int64_t size = static_cast<int64_t>(data.size());
  WriteFileForTesting(root.Child("pkg.bin"), data);
  oru::testing::ApacheServer apache(oru::testing::ApacheOptions().Root(root.path()));
  if (!apache.running()) GTEST_SKIP() << apache.skip_reason();
  resolver_.Map(kHost, {"127.0.0.1"});
  const std::string url = "http://" + std::string(kHost) + ":" + std::to_string(apache.port()) + kPath;
  for (const int run : {1, 2}) {
    SCOPED_TRACE(run);
    EventRecorder events(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&events);
    d->SetServerMd5(Md5Hex(data));
    std::once_flag once;
    if (run == 1) {
      events.SetHook([&](const DownloadEvent& e) {
        const ProgressInfo* p = e.progress();
        if (p != nullptr && p->downloaded == size) std::call_once(once, [&] { d->Cancel(); });
      });
    }
    ASSERT_TRUE(d->Download(7, url, dir_.path()));
    ASSERT_EQ(events.WaitFinished(seconds(60)), run == 1 ? kResultUserCanceled : 0) << log_.All() << apache.ErrorLog();
    d.reset();
  }
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  EXPECT_EQ(log_.Count("[INFO] multi, total=[" + std::to_string(size) + "], cached=[" + std::to_string(size - 1) +
                       "], undownloaded=[1]."),
            1)
      << apache.AccessLog();
}

TEST_F(MultiDownloaderTest, TinyFilesGetAtMostOneRangePerByte) {
  for (int64_t size : {int64_t{100}, int64_t{7}, int64_t{1}}) {
    SCOPED_TRACE(size);
    const std::string data = RandomData(static_cast<size_t>(size), 3);
    Serve(data);
    host_store_.reset();
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    d->SetServerMd5(Md5Hex(data));
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(fresh.WaitFinished(), 0) << log_.All();
    d.reset();
    EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
    std::vector<ByteRange> ranges = GetRanges(*server_);
    std::sort(ranges.begin(), ranges.end());
    const int64_t n = std::min<int64_t>(size, 20);
    ASSERT_EQ(static_cast<int64_t>(ranges.size()), n);
    for (const ByteRange& r : ranges) EXPECT_LT(r.first, size);
    EXPECT_EQ(fresh.Count(Type::AttemptBegin), 1);
    oru::RemoveFile(FinalPath());
  }
}

// Refused or wrong ranges: the rest goes over one connection, a GET
// without Range, in the same attempt (no failed attempt, no wait).
TEST_F(MultiDownloaderTest, RefusedRangesSwitchTheJobToOneConnection) {
  struct Case {
    const char* name;
    FaultRule rule;
    size_t max_attempts;
  };
  const std::vector<Case> cases = {
      {"416 for every ranged request", FaultRule::For(kPath).Method("GET").RangedOnly().With(Fault::Status(416)), 1},
      {"200 with the whole file", FaultRule::For(kPath).Method("GET").With(Fault::IgnoreRange()), 1},
      {"206 moved 1 MiB from the asked range", FaultRule::For(kPath).Method("GET").With(Fault::MoveRange(1 << 20)),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = RandomData(2 << 20, 4);
    Serve(data);
    host_store_.reset();
    server_->AddFault(c.rule);
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    d->SetServerMd5(Md5Hex(data));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(fresh.WaitFinished(), 0) << log_.All();
    d.reset();
    std::printf("%s: %lld ms, %d GETs\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count()),
                CountMethod(*server_, "GET"));
    EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
    auto ends = fresh.Of(Type::AttemptEnd);
    ASSERT_GE(ends.size(), 1u);
    ASSERT_LE(ends.size(), c.max_attempts) << log_.All();
    EXPECT_EQ(ends.back().event.value2, 0);
    std::vector<RequestRecord> gets;
    for (const RequestRecord& r : server_->RequestsFor(kPath)) {
      if (r.method == "GET") gets.push_back(r);
    }
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.back().range, "");  // one GET of the whole file
    EXPECT_GE(log_.Count("[WARN] multi, ranges refused; one connection for the whole file"), 1);
    oru::RemoveFile(FinalPath());
  }
}

// A plain-http server that serves ranges to HTTP/1.1 alone is asked again
// over HTTP/1.1 before ranges are given up; one that serves no ranges over
// TLS has its whole answer to the first range taken as the download.
TEST_F(MultiDownloaderTest, RangesAreAskedOverHttp11AndAWholeAnswerIsTaken) {
  struct Case {
    const char* name;
    bool tls;
    Fault fault;
  };
  const std::vector<Case> cases = {
      {"ranges over HTTP/1.1 only", false, Fault::IgnoreRangeOverHttp10()},
      {"no ranges, over TLS", true, Fault::IgnoreRange()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestCa> ca;
    HttpServerOptions options;
    if (c.tls) {
      if (std::string why = oru::testing::HttpsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
      ca = std::make_unique<TestCa>();
      ASSERT_TRUE(ca->ok());
      options.Tls(ca->IssueLeaf("pkg", {kHost}));
      ca_bundle_ = ca->bundle_path();
    }
    const std::string data = RandomData(8 << 20, 65);
    Serve(data, {"127.0.0.1"}, options);
    host_store_.reset();
    server_->AddFault(FaultRule::For(kPath).Method("GET").With(c.fault));
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(fresh.WaitFinished(), 0) << log_.All();
    d.reset();
    int gets = 0, ranged11 = 0, plain = 0;
    for (const RequestRecord& r : server_->RequestsFor(kPath)) {
      if (r.method != "GET") continue;
      ++gets;
      ranged11 += r.version == "HTTP/1.1" && r.status == 206 ? 1 : 0;
      plain += r.range.empty() ? 1 : 0;
    }
    std::printf("%s: %lld ms, %d GETs, %d ranges served over HTTP/1.1\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count()),
                gets, ranged11);
    EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
    EXPECT_EQ(fresh.Count(Type::AttemptBegin), 1);
    EXPECT_EQ(plain, 0) << log_.All();  // no request for the whole file was needed
    if (c.tls) {
      EXPECT_EQ(log_.Count("answered with the whole file, take all"), 1);
    } else {
      EXPECT_GE(ranged11, 2);
      EXPECT_EQ(log_.Count("[INFO] multi, range answered with 200 over HTTP/1.0; ask again over HTTP/1.1."), 1);
    }
    oru::RemoveFile(FinalPath());
    ca_bundle_.clear();
  }
}

TEST_F(MultiDownloaderTest, UnknownSizeEndsWithSiteInformationFailedAndItsCause) {
  struct Case {
    const char* name;
    Fault fault;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"not found", Fault::Status(404), "HTTP 404"},
      {"gone", Fault::Status(410), "HTTP 410"},
      {"server error", Fault::Status(500), "HTTP 500"},
      {"redirect to ftp", Fault::Redirect("ftp://127.0.0.1/pkg.bin"), "redirect to an unsupported scheme (libcurl 1)"},
      {"redirect to ftps", Fault::Redirect("ftps://127.0.0.1:1/pkg.bin"), "redirect to an unsupported scheme (libcurl 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve("some bytes");
    host_store_.reset();
    server_->AddFault(kPath, c.fault);
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(fresh.WaitFinished(), kResultSiteInfoFailed);
    EXPECT_EQ(d->GetCause(), c.cause);
    auto finished = fresh.Of(Type::TaskFinished);
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_NE(finished[0].event.text(), nullptr);
    EXPECT_EQ(*finished[0].event.text(), c.cause);
    d.reset();
    auto failed = fresh.Of(Type::PackageInfoFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].event.value, 2);
    EXPECT_EQ(fresh.Count(Type::FileSize), 0);
    EXPECT_EQ(fresh.Count(Type::AttemptBegin), 0);
    EXPECT_EQ(fresh.Types().back(), Type::TaskFinished);
    EXPECT_GE(log_.Count("[ERROR] multi, get file size from server failed!"), 1);
    EXPECT_FALSE(oru::PathExists(TempPath()));
  }
}

TEST_F(MultiDownloaderTest, RedirectLoopNamesItsCause) {
  Serve("some bytes");
  server_->AddFault(kPath, Fault::Redirect(Url()));
  ASSERT_EQ(RunJob(""), kResultSiteInfoFailed);
  EXPECT_EQ(log_.Count("[ERROR] multi, get file size from server failed!"), 1);
  auto finished = events_->Of(Type::TaskFinished);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(*finished[0].event.text(), "too many redirects (libcurl 47)");
}

// A chain of ten redirects (the most a request follows) is walked by the
// size query; the ranges go straight to where it ended instead of walking it
// once each.
TEST_F(MultiDownloaderTest, RangesGoWhereTheRedirectChainEnded) {
  const std::string data = RandomData(4 << 20, 61);
  Serve(data);
  constexpr int kHops = 10;
  for (int i = 0; i < kHops; ++i) {
    const std::string next = i + 1 < kHops ? "/hop" + std::to_string(i + 1) : std::string(kPath);
    server_->SetHandler("", "/hop" + std::to_string(i), [this, next](const oru::testing::HttpRequest&) {
      oru::testing::HttpResponse answer;
      answer.status = 302;
      answer.headers = {{"Location", server_->UrlOn(kHost, next)}};
      return answer;
    });
  }
  auto d = Make(Md5Hex(data));
  ASSERT_TRUE(d->Download(7, server_->UrlOn(kHost, "/hop0"), dir_.path()));
  ASSERT_EQ(events_->WaitFinished(seconds(60)), 0) << log_.All();
  d.reset();
  EXPECT_EQ(ReadFileForTesting(dir_.Child("hop0")), data);
  const int hops = server_->RequestCount("/hop*");
  const int gets = CountMethod(*server_, "GET");
  std::printf("redirect chain: %d requests to the chain, %d GETs of the file\n", hops, gets);
  EXPECT_LE(hops, 2 * kHops);  // the size query's HEAD (and a GET when it asks again)
  EXPECT_GT(gets, 1);
  EXPECT_EQ(log_.Count("redirects to [" + Url() + "]; the ranges go there."), 1);
}

// A range that fails without a byte is asked again after a pause that
// doubles each time, never at once in a loop.
TEST_F(MultiDownloaderTest, RangesThatFailWithoutDataWaitLongerEachTime) {
  UseClock(10);  // 250 ms of the engine's pause are 25 ms of real time
  const std::string data = RandomData(1 << 20, 62);
  Serve(data);
  constexpr int kFailures = 5;
  server_->AddFault(FaultRule::For(kPath).Method("GET").Times(kFailures).With(Fault::DropAfter(0)));
  DownloadConfig one;
  one.enabled = true;
  one.segments = 1;
  one.concurrent = 1;
  one.max_concurrent = 1;
  one.buffer = 1 << 20;
  ASSERT_EQ(RunJob(Md5Hex(data), one), 0) << log_.All();
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  std::vector<std::chrono::steady_clock::time_point> gets;
  for (const RequestRecord& r : server_->RequestsFor(kPath)) {
    if (r.method == "GET") gets.push_back(r.time);
  }
  ASSERT_EQ(gets.size(), static_cast<size_t>(kFailures + 1));
  EXPECT_EQ(events_->Count(Type::AttemptBegin), 1);  // all within one attempt
  for (int k = 1; k <= kFailures; ++k) {
    const auto gap = std::chrono::duration_cast<milliseconds>(gets[k] - gets[k - 1]);
    const milliseconds pause{250 << (k - 1)};
    std::printf("restart %d after %lld ms (engine time %lld ms)\n", k, static_cast<long long>(gap.count()),
                static_cast<long long>(gap.count() * 10));
    EXPECT_GE(gap * 10, pause * 9 / 10) << "restart " << k;
  }
}

// Without a digest nothing but the type tells a captive portal's page
// (200, text/html, a few hundred bytes, to every request) from a package:
// for a name that is not a page's it is a wrong answer, kept nowhere.
TEST_F(MultiDownloaderTest, AWebPageIsNeverTakenForAPackageWithoutADigest) {
  struct Case {
    const char* name;
    std::string path;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"package", kPath, kResultSiteInfoFailed},
      {"name without a type", "/download", kResultSiteInfoFailed},
      {"a page asked for", "/welcome.html", 0},
  };
  Serve("not served: every answer is the portal's page");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->AddFault(c.path, Fault::HtmlPage());
    server_->ClearLog();
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    const std::string url = server_->UrlOn(kHost, c.path);
    ASSERT_TRUE(d->Download(7, url, dir_.path()));
    ASSERT_EQ(fresh.WaitFinished(), c.expected) << log_.All();
    const std::string saved = dir_.Child(c.path.substr(1));
    if (c.expected == 0) {
      EXPECT_EQ(ReadFileForTesting(saved), oru::testing::FaultHtmlPage());
      oru::RemoveFile(saved);
      continue;
    }
    EXPECT_EQ(d->GetCause(), "the server answers with a web page (text/html) instead of the file");
    EXPECT_EQ(fresh.Count(Type::AttemptBegin), 1);  // the page comes again on every attempt
    d.reset();
    EXPECT_FALSE(oru::PathExists(saved));
    EXPECT_FALSE(oru::PathExists(TempPathFor(saved)));
  }
}

// A cancel that lands when every byte is in keeps a record all the same:
// the next task fetches one byte and ends, with or without a digest.
TEST_F(MultiDownloaderTest, CancelWithEveryByteInKeepsARecordOfTheFile) {
  for (const bool with_digest : {false, true}) {
    SCOPED_TRACE(with_digest ? "with digest" : "without digest");
    const std::string data = RandomData(3 << 20, 63);
    const int64_t size = static_cast<int64_t>(data.size());
    Serve(data);
    host_store_.reset();
    const std::string md5 = with_digest ? Md5Hex(data) : "";
    EventRecorder first(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&first);
    d->SetServerMd5(md5);
    std::once_flag once;
    first.SetHook([&](const DownloadEvent& e) {
      const ProgressInfo* p = e.progress();
      if (p != nullptr && p->downloaded == size) std::call_once(once, [&] { d->Cancel(); });
    });
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(first.WaitFinished(), kResultUserCanceled) << log_.All();
    d.reset();
    CDownloadFileStore reader(*clock_, {}, {});
    std::map<int64_t, int64_t> listed;
    ASSERT_TRUE(reader.ReadResumeRecord(TempPath(), size, listed));
    EXPECT_EQ(listed, (std::map<int64_t, int64_t>{{size - 1, size - 1}}));

    server_->ClearLog();
    EventRecorder second(*clock_);
    d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&second);
    d->SetServerMd5(md5);
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(second.WaitFinished(), 0) << log_.All();
    d.reset();
    EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
    EXPECT_EQ(GetRanges(*server_), (std::vector<ByteRange>{{size - 1, size - 1}}));
    oru::RemoveFile(FinalPath());
  }
}

TEST_F(MultiDownloaderTest, UnusableTargetsEndTheJobBeforeAnyFileIsMade) {
  struct Case {
    const char* name;
    std::string path;
    bool empty_folder;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"url ends in a slash", "/files/", false, kResultUrlError},
      {"url names the parent folder", "/files/..", false, kResultUrlError},
      {"empty folder", kPath, true, kResultSavePathError},
  };
  Serve("abc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    ASSERT_TRUE(d->Download(7, server_->UrlOn(kHost, c.path), c.empty_folder ? "" : dir_.path()));
    EXPECT_EQ(fresh.WaitFinished(), c.expected);
    d.reset();
    EXPECT_EQ(fresh.Count(Type::AttemptBegin), 0);
    EXPECT_TRUE(oru::ListFiles(dir_.path()).empty());
  }
}

TEST_F(MultiDownloaderTest, VerifiedCopyIsNotFetchedAgain) {
  const std::string data = RandomData(300000, 5);
  Serve(data);
  WriteFileForTesting(FinalPath(), data);

  ASSERT_EQ(RunJob(Md5Hex(data)), kResultAlreadyDownloaded);

  EXPECT_EQ(CountMethod(*server_, "GET"), 0);
  EXPECT_GE(CountMethod(*server_, "HEAD"), 1);  // host preparation still ran
  EXPECT_EQ(events_->Count(Type::FileSize), 1);
  EXPECT_EQ(events_->Count(Type::AttemptBegin), 0);
  EXPECT_EQ(log_.Count("[INFO] multi, is already downloaded."), 1);
}

TEST_F(MultiDownloaderTest, WithoutServerDigestTheSizeCheckDecides) {
  const std::string data = RandomData(300000, 6);
  Serve(data);
  WriteFileForTesting(FinalPath(), data);  // never taken as already downloaded without a digest

  ASSERT_EQ(RunJob(""), 0) << log_.All();

  EXPECT_GT(CountMethod(*server_, "GET"), 0);
  EXPECT_EQ(events_->Count(Type::FileDigest), 0);
  EXPECT_EQ(events_->Count(Type::DigestMatched), 0);
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
}

// The polling sleeps between passes, but a segment that ends wakes it: on
// a clock that never moves, a download whose ranges all arrive still ends
// (the ranges are handled and the file verified without waiting out the
// interval).
TEST_F(MultiDownloaderTest, EndedSegmentsWakeThePollingAtOnce) {
  auto manual = std::make_unique<TestClock>();
  TestClock& clock = *manual;
  clock_ = std::move(manual);
  events_ = std::make_unique<EventRecorder>(clock);
  const std::string data = RandomData(3 << 20, 11);
  Serve(data);
  const auto start = clock.NowTicks();
  auto d = Make(Md5Hex(data));
  ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
  EXPECT_EQ(events_->WaitFinished(seconds(30)), 0) << log_.All();
  EXPECT_EQ(clock.NowTicks(), start);
  d.reset();
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
}

TEST_F(MultiDownloaderTest, DigestMismatchRetriesWithFewerConnectionsThenFails) {
  // Manual time: the test serves every wait of the worker and notes each one
  // (the worker also moves on its own when a range ends, so the waits are
  // told apart afterwards by the event times, not while they happen).
  auto manual = std::make_unique<TestClock>();
  TestClock& clock = *manual;
  clock_ = std::move(manual);
  events_ = std::make_unique<EventRecorder>(clock);
  const std::string data = RandomData(200000, 7);
  Serve(data);
  // Each attempt gets another wrong file: the same one twice would end the
  // job at once.
  int swapped = 0;
  events_->SetHook([&](const DownloadEvent& e) {
    if (e.type == Type::AttemptEnd) server_->AddFile(kPath, RandomData(200000, 100 + ++swapped));
  });
  auto d = Make("0123456789ABCDEF0123456789ABCDEF");
  ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
  std::vector<std::pair<oru::Clock::Ticks, milliseconds>> waits;  // start, length
  while (events_->Count(Type::TaskFinished) == 0) {
    if (!clock.WaitForSleepers(1, milliseconds(20))) continue;
    const auto start = clock.NowTicks();
    if (auto step = clock.AdvanceToNextDeadline()) waits.emplace_back(start, *step);
  }
  ASSERT_EQ(events_->WaitFinished(), kResultMd5Failed);
  d.reset();

  auto ends = events_->Of(Type::AttemptEnd);
  ASSERT_EQ(ends.size(), 10u);
  for (const auto& e : ends) EXPECT_EQ(e.event.value2, kResultMd5Failed);
  const std::vector<int> threads = {24, 12, 8, 4, 4, 4, 4, 4, 4, 4};
  for (int r = 0; r < 10; ++r) {
    EXPECT_EQ(log_.Count("start retry=[" + std::to_string(r) + "], thread=[" + std::to_string(threads[r]) + "]"), 1)
        << r;
  }
  // After 4 connections the job falls back to one; at retry 5 it says so.
  EXPECT_EQ(log_.Count("[WARN] not support range download."), 6);
  EXPECT_EQ(log_.Count("retries reached half without success, degrade to single-connection"), 1);
  // 2r+1 s (at most 12) after attempt r, then 2(r+1) s (at most 10) before the next one.
  auto begins = events_->Of(Type::AttemptBegin);
  ASSERT_EQ(begins.size(), 10u);
  std::vector<std::vector<milliseconds>> between(10);
  for (size_t r = 0; r < 10; ++r) {
    const auto until = r + 1 < 10 ? begins[r + 1].at : oru::Clock::Ticks::max();
    for (const auto& [start, length] : waits) {
      if (start >= ends[r].at && start + length <= until) between[r].push_back(length);
    }
  }
  for (int r = 0; r < 10; ++r) {
    std::vector<milliseconds> expected = {seconds(std::min(2 * r + 1, 12))};
    if (r < 9) expected.push_back(seconds(std::min(2 * (r + 1), 10)));
    EXPECT_EQ(between[static_cast<size_t>(r)], expected) << r;
  }
  EXPECT_FALSE(oru::PathExists(TempPath()));
  EXPECT_FALSE(oru::PathExists(FinalPath()));
}

TEST_F(MultiDownloaderTest, StalledNodeIsLeftToTheHealthyOne) {
  // Twelve segments land on the second node, which stops after 1000 bytes;
  // after 10 s without data they fail and their ranges go elsewhere.
  TestClock fast_transfers(TestClock::Scaled{200});
  transfer_clock_ = &fast_transfers;
  const std::string data = RandomData(3 << 20, 8);
  Serve(data, {"127.0.0.1", "127.0.0.2"});
  server_->AddFault(FaultRule::For(kPath).On("127.0.0.2").Method("GET").Times(12).With(Fault::StallAfter(1000)));

  ASSERT_EQ(RunJob(Md5Hex(data)), 0) << log_.All();

  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  EXPECT_EQ(events_->Count(Type::AttemptBegin), 1);
  EXPECT_GE(log_.Count("[INFO] multi, failed, resume range("), 1);
  server_->ReleaseStalls();
}

TEST_F(MultiDownloaderTest, StalledSegmentsKeepWhatTheySaved) {
  // Twelve answers stop after 64 KiB and hold the connection (each held
  // connection takes a server thread, hence not every answer): each restart
  // asks only for the rest, so a network that stalls regularly advances.
  TestClock fast_transfers(TestClock::Scaled{200});
  transfer_clock_ = &fast_transfers;
  const std::string data = RandomData(6 << 20, 12);
  Serve(data);
  server_->AddFault(FaultRule::For(kPath).Method("GET").Times(12).With(Fault::StallAfter(64 << 10)));

  ASSERT_EQ(RunJob(Md5Hex(data)), 0) << log_.All();

  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  // A faulted answer stalls only when it asked for more than 64 KiB; on a
  // loaded machine a short take-over range may be among the first twelve.
  int stalled = 0;
  for (const RequestRecord& r : server_->RequestsFor(kPath)) {
    const std::optional<ByteRange> range = ParseRangeHeader(r.range);
    if (r.method == "GET" && r.fault_id != 0 && range && range->second - range->first + 1 > (64 << 10)) ++stalled;
  }
  EXPECT_GE(stalled, 6);
  EXPECT_GE(log_.Count("[INFO] multi, failed, resume range("), stalled) << log_.All();
  EXPECT_EQ(log_.Count("discarding saved=["), 0);
  server_->ReleaseStalls();
}

TEST_F(MultiDownloaderTest, DroppedConnectionsAreFetchedAgain) {
  const std::string data = RandomData(3 << 20, 9);
  Serve(data);
  server_->AddFault(FaultRule::For(kPath).Method("GET").Times(3).With(Fault::DropAfter(4096)));

  ASSERT_EQ(RunJob(Md5Hex(data)), 0) << log_.All();

  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  std::vector<RequestRecord> gets;
  for (const RequestRecord& r : server_->RequestsFor(kPath)) {
    if (r.method == "GET") gets.push_back(r);
  }
  // 24 ranges and the rest of the 3 dropped ones (and, on a starved
  // machine, the ranges of connections that were taken over).
  const size_t taken_over = static_cast<size_t>(log_.Count("[INFO] multi, take over slow range("));
  ASSERT_EQ(gets.size(), 27u + taken_over);
  // Each dropped range is asked again from past the 4096 bytes it saved.
  std::set<int64_t> begins;
  for (const ByteRange& r : GetRanges(*server_)) begins.insert(r.first);
  int resumed = 0;
  for (int64_t b : begins) resumed += begins.count(b - 4096) != 0 ? 1 : 0;
  EXPECT_EQ(resumed, 3);
  EXPECT_EQ(log_.Count("[INFO] multi, failed, resume range("), 3);
  EXPECT_EQ(events_->Count(Type::AttemptBegin), 1);
}

TEST_F(MultiDownloaderTest, FullDiskEndsWithInsufficientSpaceAndCarries64BitSizes) {
  TmpfsMount disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  Serve(RandomData(1000, 10));
  const int64_t announced = int64_t{3} << 30;  // 3 GiB: past 32 bits and past the disk
  server_->AddFault(kPath, Fault::WrongLength(announced));
  auto d = Make("");
  ASSERT_TRUE(d->Download(7, Url(), disk.path() + "/sub"));

  ASSERT_EQ(events_->WaitFinished(), kResultInsufficientDiskSpace) << log_.All();
  d.reset();

  EXPECT_EQ(events_->Of(Type::FileSize)[0].event.value, announced);
  auto errors = events_->Of(Type::FileError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].event.value, kFileErrorDiskFull);
  EXPECT_EQ(errors[0].event.value2, ENOSPC);
  EXPECT_EQ(events_->Count(Type::AttemptBegin), 0);
  EXPECT_FALSE(oru::PathExists(disk.path() + "/sub/pkg.bin.~P2S"));
  EXPECT_EQ(CountMethod(*server_, "GET"), 0);
  // The free space is asked first: the file is never made, let alone sized.
  EXPECT_EQ(log_.Count("create file=[" + disk.path() + "/sub/pkg.bin.~P2S]"), 0);
  const std::string cause = events_->Of(Type::TaskFinished)[0].event.text() != nullptr
                                ? *events_->Of(Type::TaskFinished)[0].event.text()
                                : std::string();
  EXPECT_EQ(cause.rfind("not enough space for " + disk.path() + "/sub/pkg.bin.~P2S: needs " +
                            std::to_string(announced) + " bytes, ",
                        0),
            0u)
      << cause;
}

// A file step that fails names the file and the system's cause.
TEST_F(MultiDownloaderTest, FileErrorsNameThePathAndTheSystemsCause) {
  struct Case {
    const char* name;
    bool read_only_disk;  // else a folder stands where the temporary file goes
    std::string cause_start;  // with "<folder>" for the download folder
  };
  const std::vector<Case> cases = {
      {"read-only folder", true, "cannot lock <folder>/pkg.bin.~P2S.lock: Read-only file system (error 30)"},
      {"a folder in the way", false, "cannot create <folder>/pkg.bin.~P2S: Is a directory (error 21)"},
  };
  Serve(RandomData(100000, 64));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmpfsMount disk(1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    if (c.read_only_disk) {
      ASSERT_TRUE(disk.RemountReadOnly());
    } else {
      ASSERT_TRUE(oru::CreateDirectoryLevels(disk.path() + "/pkg.bin.~P2S/inside"));
    }
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    ASSERT_TRUE(d->Download(7, Url(), disk.path()));
    ASSERT_EQ(fresh.WaitFinished(), kResultFileOperationFailed) << log_.All();
    std::string expected = c.cause_start;
    expected.replace(expected.find("<folder>"), 8, disk.path());
    EXPECT_EQ(d->GetCause(), expected);
    d.reset();
  }
}

// ------------------------------------------------------------ cancel and resume

TEST_F(MultiDownloaderTest, CancelBetweenAttemptsEndsTheJobWithoutAnotherAttempt) {
  // Manual time: the job only moves when the test advances the clock, so
  // the cancel lands exactly in the wait after (or before) an attempt.
  for (const int wait_ms : {1000, 2000}) {
    SCOPED_TRACE(wait_ms);
    auto manual = std::make_unique<TestClock>();
    TestClock& clock = *manual;
    clock_ = std::move(manual);
    events_ = std::make_unique<EventRecorder>(clock);
    transfer_clock_ = &clock;
    host_store_.reset();
    Serve(RandomData(100000, 11));
    server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Status(416)));
    EventRecorder fresh(clock);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    // Polling passes until the attempt ends with 416 (a range that ends
    // also wakes the polling, so only waits as short as a pass are served).
    while (fresh.Count(Type::AttemptEnd) == 0) {
      ASSERT_TRUE(clock.WaitForSleepers(1)) << log_.All();
      clock.AdvanceToNextDeadline(milliseconds(200));
    }
    ASSERT_TRUE(clock.WaitForSleepers(1));
    if (wait_ms == 2000) {  // the second wait: before the next attempt
      ASSERT_EQ(clock.AdvanceToNextDeadline(), milliseconds(1000));
      ASSERT_TRUE(clock.WaitForSleepers(1));
    }
    EXPECT_EQ(clock.NextDeadline() - clock.NowTicks(), milliseconds(wait_ms));
    const int gets = CountMethod(*server_, "GET");
    const auto before = clock.NowTicks();

    d->Cancel();

    ASSERT_EQ(fresh.WaitFinished(seconds(5)), kResultUserCanceled);
    EXPECT_EQ(clock.NowTicks(), before);  // no wait was served
    d.reset();
    EXPECT_EQ(fresh.Count(Type::AttemptBegin), 1);
    EXPECT_EQ(CountMethod(*server_, "GET"), gets);
    EXPECT_GE(log_.Count("[INFO] multi, cancelled between attempts"), 1);
    d.reset();
    host_store_.reset();
    transfer_clock_ = nullptr;
  }
}

TEST_F(MultiDownloaderTest, CancelLeavesARecordOfEveryMissingRangeAndTheNextJobFetchesOnlyThose) {
  struct Case {
    const char* name;
    std::optional<DownloadConfig> config;
    int64_t size;
  };
  DownloadConfig weak;
  weak.segments = 40;
  weak.concurrent = 8;
  weak.max_concurrent = 8;
  weak.buffer = 5242880;
  weak.connect_timeout = seconds(15);
  weak.low_speed_limit = 1;
  weak.low_speed_time = seconds(90);
  weak.enabled = true;
  const std::vector<Case> cases = {{"24 segments", std::nullopt, 3 << 20}, {"40 segments, 8 at once", weak, 4 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = RandomData(static_cast<size_t>(c.size), 12);
    Serve(data);
    host_store_.reset();
    const int throttle = server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Throttle(64 << 10)));
    EventRecorder first(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&first);
    if (c.config) d->SetDownloadConfig(*c.config);
    d->SetServerMd5(Md5Hex(data));
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_TRUE(WaitUntil([&] { return d->GetDownloadedBytes(true) >= 300000; }, seconds(20)));

    d->Cancel();

    ASSERT_EQ(first.WaitFinished(), kResultUserCanceled);
    auto ends = first.Of(Type::AttemptEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].event.value2, kResultUserCanceled);
    d.reset();
    ASSERT_TRUE(oru::PathExists(TempPath()));
    EXPECT_FALSE(oru::PathExists(FinalPath()));
    EXPECT_TRUE(oru::IsFileHidden(TempPath()));
    CDownloadFileStore reader(*clock_, {}, {});
    std::map<int64_t, int64_t> listed;
    ASSERT_TRUE(reader.ReadResumeRecord(TempPath(), c.size, listed));
    int64_t missing = 0;
    for (const auto& [b, e] : listed) missing += e - b + 1;
    EXPECT_GT(missing, 0);
    EXPECT_LT(missing, c.size);
    ExpectPresentBytesMatch(ReadFileForTesting(TempPath()), data, listed);

    // The next job asks only for the listed ranges.
    server_->RemoveFault(throttle);
    server_->ClearLog();
    EventRecorder second(*clock_);
    // While the finished file is verified (a whole read of it when the
    // running digest fell behind), its record stays behind the data: a kill
    // then costs a restart the listed ranges, not the whole file.
    std::atomic<bool> record_while_verifying{false};
    second.SetHook([&](const DownloadEvent& e) {
      if (e.type != Type::FileDigest) return;
      std::map<int64_t, int64_t> during;
      record_while_verifying = CDownloadFileStore(*clock_, {}, {}).ReadResumeRecord(TempPath(), c.size, during);
    });
    d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&second);
    if (c.config) d->SetDownloadConfig(*c.config);
    d->SetServerMd5(Md5Hex(data));
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(second.WaitFinished(), 0) << log_.All();
    d.reset();
    EXPECT_TRUE(record_while_verifying) << "the record was cut before the file was verified";
    EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
    EXPECT_FALSE(oru::PathExists(TempPath()));
    int64_t refetched = 0;
    for (const ByteRange& r : GetRanges(*server_)) {
      auto it = listed.upper_bound(r.first);
      ASSERT_NE(it, listed.begin()) << r.first;
      --it;
      EXPECT_LE(r.second, it->second) << "asked for bytes the record had as present";
      refetched += r.second - r.first + 1;
    }
    EXPECT_EQ(refetched, missing);
    EXPECT_GE(log_.Count("[INFO] multi, total=[" + std::to_string(c.size) + "], cached=[" +
                         std::to_string(c.size - missing) + "]"),
              1);
    oru::RemoveFile(FinalPath());
  }
}

TEST_F(MultiDownloaderTest, WeakNetworkConfigStartsEightOfFortyAndQueuesTheRest) {
  const std::string data = RandomData(40 * 50000, 13);
  Serve(data);
  DownloadConfig weak;
  weak.segments = 40;
  weak.concurrent = 8;
  weak.max_concurrent = 8;
  weak.buffer = 5242880;
  weak.connect_timeout = seconds(15);
  weak.low_speed_limit = 1;
  weak.low_speed_time = seconds(90);
  weak.enabled = true;

  ASSERT_EQ(RunJob(Md5Hex(data), weak), 0) << log_.All();

  EXPECT_EQ(log_.Count("[INFO] multi, segment/concurrent decoupled: segments=[40], active=[8], pending=[32]."), 1);
  EXPECT_EQ(log_.Count("[INFO] multi, start pending segment range("), 32);
  EXPECT_EQ(log_.Matching("start pending segment range(").back(),
            "[INFO] multi, start pending segment range(1950000~1999999), remaining=[0].");
  EXPECT_EQ(GetRanges(*server_).size(), 40u);
  // The eight started at once are the first eight ranges, in order.
  std::vector<std::string> inits = log_.Matching(", init, host=[");
  ASSERT_EQ(inits.size(), 40u);
  for (int i = 0; i < 8; ++i) {
    const std::string range = "range(" + std::to_string(i * 50000) + "~" + std::to_string(i * 50000 + 49999) + ")";
    EXPECT_NE(inits[static_cast<size_t>(i)].find(range), std::string::npos) << inits[static_cast<size_t>(i)];
  }
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
}

TEST_F(MultiDownloaderTest, StallRuleEndsTheAttemptAndKeepsTheFileForTheNextJob) {
  UseClock(1000);
  const std::string data = RandomData(1 << 20, 14);
  Serve(data);
  const int refuse = server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Status(503)));
  auto d = Make(Md5Hex(data));
  // Cancel in the wait after the stalled attempt: the kept file stays.
  events_->SetHook([&d](const DownloadEvent& e) {
    if (e.type == Type::AttemptEnd) d->Cancel();
  });
  ASSERT_TRUE(d->Download(7, Url(), dir_.path()));

  ASSERT_EQ(events_->WaitFinished(), kResultUserCanceled) << log_.All();
  events_->SetHook({});
  d.reset();

  auto begins = events_->Of(Type::AttemptBegin);
  auto ends = events_->Of(Type::AttemptEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].event.value2, kResultOtherTransferError);  // HTTP 503
  EXPECT_GE(ends[0].at - begins[0].at, seconds(60));
  EXPECT_EQ(log_.Count("[WARN] multi, break by too many errors, keep tmp file for resume."), 1);
  CDownloadFileStore reader(*clock_, {}, {});
  std::map<int64_t, int64_t> listed;
  ASSERT_TRUE(reader.ReadResumeRecord(TempPath(), static_cast<int64_t>(data.size()), listed));
  int64_t next = 0;  // nothing was fetched: the record lists every byte
  for (const auto& [b, e] : listed) {
    EXPECT_EQ(b, next);
    next = e + 1;
  }
  EXPECT_EQ(next, static_cast<int64_t>(data.size()));

  server_->RemoveFault(refuse);
  events_ = std::make_unique<EventRecorder>(*clock_);
  ASSERT_EQ(RunJob(Md5Hex(data)), 0) << log_.All();
  EXPECT_GE(log_.Count("[INFO] multi, resume download."), 1);
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
}

TEST_F(MultiDownloaderTest, DestroyingARunningJobCancelsItPromptly) {
  const std::string data = RandomData(2 << 20, 15);
  Serve(data);
  server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Throttle(32 << 10)));
  auto d = Make(Md5Hex(data));
  ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
  ASSERT_TRUE(WaitUntil([&] { return d->GetDownloadedBytes(true) > 100000; }, seconds(20)));
  const auto start = std::chrono::steady_clock::now();

  d.reset();

  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  EXPECT_EQ(events_->WaitFinished(milliseconds(0)), kResultUserCanceled);
  CDownloadFileStore reader(*clock_, {}, {});
  std::map<int64_t, int64_t> listed;
  EXPECT_TRUE(reader.ReadResumeRecord(TempPath(), static_cast<int64_t>(data.size()), listed));
}

TEST_F(MultiDownloaderTest, PausedJobSendsNothingMore) {
  const std::string data = RandomData(2 << 20, 16);
  Serve(data);
  server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Throttle(32 << 10)));
  auto d = Make(Md5Hex(data));
  ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
  ASSERT_TRUE(events_->WaitFor(Type::AttemptBegin, 1));
  d->SetEventsEnabled(false);
  d->Cancel();
  ASSERT_TRUE(WaitUntil([&] { return d->IsFinished(); }, seconds(10)));
  EXPECT_EQ(d->GetResult(), kResultUserCanceled);
  EXPECT_EQ(events_->Count(Type::AttemptEnd), 0);
  EXPECT_EQ(events_->Count(Type::TaskFinished), 0);
}

// ------------------------------------------------------------ TLS and alias hosts

TEST_F(MultiDownloaderTest, RepeatedTlsFailuresMoveTheJobToAnAliasHost) {
  // The origin node's certificate comes from a CA the segments do not trust
  // (the size queries do); the alias host's certificate verifies.
  if (std::string why = oru::testing::HttpsUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  UseClock(1000);
  TestCa trusted;
  TestCa other;
  ASSERT_TRUE(trusted.ok() && other.ok());
  auto good = trusted.IssueLeaf("good", {"alias.test", "pkg.test"});
  auto foreign = other.IssueLeaf("foreign", {"pkg.test"});
  const std::string both = dir_.Child("both.pem");
  WriteFileForTesting(both, ReadFileForTesting(trusted.bundle_path()) + ReadFileForTesting(other.bundle_path()));
  ca_bundle_ = both;  // probes (host store)
  const std::string data = RandomData(1 << 20, 17);
  Serve(data, {"127.0.0.1", "127.0.0.2"}, HttpServerOptions().Tls(good).TlsOn("127.0.0.1", foreign));
  resolver_.Map(kHost, {"127.0.0.1"});
  resolver_.Map("alias.test", {"127.0.0.2"});
  alias_.SetAliasHostProvider([port = server_->port()](int32_t, const std::string&) {
    return std::vector<std::string>{"alias.test:" + std::to_string(port)};
  });
  DownloaderEnvironment env = Env();
  env.ca_bundle = trusted.bundle_path();  // the segments
  CHostSelector::Options options;
  options.ca_bundle = both;
  env.host_options = options;
  auto d = std::make_unique<CMultiDownloader>(env);
  d->SetObserver(events_.get());
  d->SetServerMd5(Md5Hex(data));
  ASSERT_TRUE(d->Download(7, Url(), dir_.path()));

  ASSERT_EQ(events_->WaitFinished(seconds(60)), 0) << log_.All();
  d.reset();

  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  auto ends = events_->Of(Type::AttemptEnd);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].event.value2, kResultSslVerifyFailed);
  auto begins = events_->Of(Type::AttemptBegin);
  ASSERT_EQ(begins.size(), 2u);
  EXPECT_EQ(begins[1].event.value, 0);  // the switch starts the count again
  EXPECT_EQ(log_.Count("[INFO] multi, ssl error, switch host ["), 1);
  EXPECT_EQ(alias_.GetStickyHost(7), "alias.test:" + std::to_string(server_->port()));
}

}  // namespace
}  // namespace ns_PEM

namespace ns_PEM {
namespace {

// ------------------------------------------------------------ running digest, checkpoints, slow tails

// A file like a static server's, whose bytes and validators the test changes
// at will: HEAD, ranged GET (206 / 416) and If-Range. `version_after` lets
// the GETs from that number on see the second version.
class VersionedFile {
 public:
  struct Version {
    std::string data;
    std::string etag;
    std::string modified;
  };
  void Set(Version v) {
    std::lock_guard lock(mu_);
    current_ = std::move(v);
  }
  // GETs numbered >= `count` (from 1) get `next`.
  void SwitchAfter(int count, Version next) {
    std::lock_guard lock(mu_);
    switch_after_ = count;
    next_ = std::move(next);
  }
  // Every GET stamps another ETag (a file that never holds still).
  void ChangeEveryRequest() {
    std::lock_guard lock(mu_);
    every_request_ = true;
  }
  oru::testing::HttpResponse Answer(const oru::testing::HttpRequest& r) {
    std::lock_guard lock(mu_);
    if (r.method == "GET" && ++gets_ >= switch_after_ && switch_after_ > 0) current_ = next_;
    if (r.method == "GET" && every_request_) current_.etag = "\"v" + std::to_string(gets_) + "\"";
    oru::testing::HttpResponse answer;
    answer.content_type = "application/octet-stream";
    const Version& v = current_;
    const int64_t size = static_cast<int64_t>(v.data.size());
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    if (!v.etag.empty()) answer.headers.emplace_back("ETag", v.etag);
    if (!v.modified.empty()) answer.headers.emplace_back("Last-Modified", v.modified);
    answer.body = v.data;
    std::optional<ByteRange> range = ParseRangeHeader(r.Header("Range"));
    const std::string if_range = r.Header("If-Range");
    const bool validator_matches = if_range.empty() || if_range == v.etag || if_range == v.modified;
    if (r.method != "GET" || !range || !validator_matches) return answer;
    if (range->first >= size) {
      answer.status = 416;
      answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      answer.body.clear();
      return answer;
    }
    const int64_t last = range->second < 0 ? size - 1 : std::min(range->second, size - 1);
    answer.status = 206;
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                     std::to_string(last) + "/" + std::to_string(size));
    answer.body = v.data.substr(static_cast<size_t>(range->first), static_cast<size_t>(last - range->first + 1));
    return answer;
  }

 private:
  std::mutex mu_;
  Version current_;
  Version next_;
  int switch_after_ = 0;
  int gets_ = 0;
  bool every_request_ = false;
};

// Sum of the listed lengths.
int64_t ListedBytes(const std::map<int64_t, int64_t>& listed) {
  int64_t sum = 0;
  for (const auto& [b, e] : listed) sum += e - b + 1;
  return sum;
}

std::string RunningMd5Line(const std::string& md5) { return "[INFO] multi, running md5=[" + md5 + "]"; }

TEST_F(MultiDownloaderTest, RunningDigestIsTheFilesDigestAfterResplitsAndAResume) {
  // Slow second node: finished segments split its ranges (re-splits and
  // take-overs), and the digest that verifies the file is the running one.
  const std::string data = RandomData(8 << 20, 31);
  Serve(data, {"127.0.0.1", "127.0.0.2"});
  const int slow =
      server_->AddFault(FaultRule::For(kPath).On("127.0.0.2").Method("GET").With(Fault::Throttle(64 << 10)));
  ASSERT_EQ(RunJob(Md5Hex(data)), 0) << log_.All();
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  EXPECT_GT(GetRanges(*server_).size(), 24u);
  EXPECT_EQ(log_.Count(RunningMd5Line(Md5Hex(data))), 1) << log_.All();
  EXPECT_EQ(*events_->Of(Type::FileDigest)[0].event.text(), Md5Hex(data));

  // Cancelled half-way and resumed: the bytes already present are hashed in
  // the background and the running digest still covers the whole file.
  oru::RemoveFile(FinalPath());
  server_->RemoveFault(slow);
  server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Throttle(128 << 10)));
  auto d = Make(Md5Hex(data));
  EventRecorder first(*clock_);
  d->SetObserver(&first);
  ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
  ASSERT_TRUE(WaitUntil([&] { return d->GetDownloadedBytes(true) >= (2 << 20); }, seconds(30)));
  d->Cancel();
  ASSERT_EQ(first.WaitFinished(), kResultUserCanceled);
  d.reset();
  server_->ClearFaults();
  events_ = std::make_unique<EventRecorder>(*clock_);
  ASSERT_EQ(RunJob(Md5Hex(data)), 0) << log_.All();
  EXPECT_GE(log_.Count("[INFO] multi, resume download."), 1);
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  EXPECT_EQ(log_.Count(RunningMd5Line(Md5Hex(data))), 2) << log_.All();
}

TEST_F(MultiDownloaderTest, AWrongByteAnywhereFailsTheDigest) {
  // The server sends one wrong byte in the first attempt; the digest catches
  // it wherever it is, and the next attempt fetches the file again.
  const std::string data = RandomData(3 << 20, 32);
  for (size_t at : {size_t{0}, data.size() / 2 + 7, data.size() - 1}) {
    SCOPED_TRACE(at);
    std::string wrong = data;
    wrong[at] = static_cast<char>(wrong[at] ^ 0x01);
    Serve(data);
    host_store_.reset();
    auto file = std::make_shared<VersionedFile>();
    file->Set({wrong, "", ""});
    server_->SetHandler("", kPath, [file](const oru::testing::HttpRequest& r) { return file->Answer(r); });
    events_ = std::make_unique<EventRecorder>(*clock_);
    events_->SetHook([file, &data](const DownloadEvent& e) {
      if (e.type == Type::AttemptEnd) file->Set({data, "", ""});
    });
    ASSERT_EQ(RunJob(Md5Hex(data)), 0) << log_.All();
    events_->SetHook({});
    auto ends = events_->Of(Type::AttemptEnd);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].event.value2, kResultMd5Failed);
    EXPECT_EQ(*events_->Of(Type::FileDigest)[0].event.text(), Md5Hex(wrong));
    EXPECT_GE(log_.Count(RunningMd5Line(Md5Hex(wrong))), 1);
    EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
    oru::RemoveFile(FinalPath());
  }
}

TEST_F(MultiDownloaderTest, SlowRangesAreTakenOverByNewConnectionsByteExact) {
  // Every second segment lands on a node that sends 32 KiB/s; the far part
  // of each slow range goes to a new connection while the slow one keeps
  // fetching its near part, racing it to the new boundary.
  const std::string data = RandomData(6 << 20, 33);
  Serve(data, {"127.0.0.1", "127.0.0.2"});
  server_->AddFault(FaultRule::For(kPath).On("127.0.0.2").Method("GET").Times(12).With(Fault::Throttle(32 << 10)));

  ASSERT_EQ(RunJob(Md5Hex(data)), 0) << log_.All();

  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  std::vector<std::string> taken = log_.Matching("[INFO] multi, take over slow range(");
  ASSERT_GE(taken.size(), 1u) << log_.All();
  EXPECT_NE(taken[0].find("fast=["), std::string::npos);
  EXPECT_EQ(log_.Count(RunningMd5Line(Md5Hex(data))), 1);
  EXPECT_EQ(events_->Count(Type::AttemptBegin), 1);
}

// The child half of the kill test: downloads until the parent kills it.
TEST(MultiDownloaderChild, DISABLED_DownloadsUntilKilled) {
  const char* url = std::getenv("ORU_ENGINE_CHILD_URL");
  const char* dir = std::getenv("ORU_ENGINE_CHILD_DIR");
  if (url == nullptr || dir == nullptr) GTEST_SKIP() << "run by KillAfterACheckpoint...";
  curl_global_init(CURL_GLOBAL_ALL);
  CMultiDownloader d;
  ASSERT_TRUE(d.Download(7, url, dir));
  ASSERT_TRUE(WaitUntil([&] { return d.IsFinished(); }, seconds(120)));
}

TEST_F(MultiDownloaderTest, KillAfterACheckpointRefetchesOnlyWhatTheRecordLists) {
  const std::string data = RandomData(48 << 20, 34);
  Serve(data);
  const int throttle = server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Throttle(1 << 20)));
  oru::testing::ChildOptions options;
  options.argv = {oru::testing::CurrentExecutablePath(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=MultiDownloaderChild.DISABLED_DownloadsUntilKilled"};
  options.env = {{"ORU_ENGINE_CHILD_URL", server_->Url(kPath)}, {"ORU_ENGINE_CHILD_DIR", dir_.path()}};
  options.output_dir = dir_.Child("child");
  oru::testing::ChildProcess child(options);
  ASSERT_TRUE(child.started());
  // Killed right after its first checkpoint record from 30 MiB on (on a slow
  // machine a timed checkpoint may come earlier).
  CDownloadFileStore reader(*clock_, {}, {});
  std::map<int64_t, int64_t> listed;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return reader.ReadResumeRecord(TempPath(), static_cast<int64_t>(data.size()), listed) &&
               ListedBytes(listed) <= static_cast<int64_t>(data.size()) - (28 << 20);
      },
      seconds(90)))
      << child.Stdout();
  child.Kill();
  ASSERT_EQ(child.Wait(), oru::testing::ChildProcess::kKilled);

  ASSERT_TRUE(reader.ReadResumeRecord(TempPath(), static_cast<int64_t>(data.size()), listed));
  const int64_t missing = ListedBytes(listed);
  // The segments' buffers were flushed before the record: it lists only the
  // bytes that arrived after the checkpoint.
  EXPECT_LE(missing, static_cast<int64_t>(data.size()) - (28 << 20)) << missing;
  ExpectPresentBytesMatch(ReadFileForTesting(TempPath()), data, listed);

  server_->RemoveFault(throttle);
  server_->ClearLog();
  ASSERT_EQ(RunJob(Md5Hex(data)), 0) << log_.All();
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  // Only listed bytes are asked for (a request shortened by a take-over
  // asks for more than it fetches, so the sum is at least the listed one).
  int64_t asked = 0;
  for (const ByteRange& r : GetRanges(*server_)) {
    auto it = listed.upper_bound(r.first);
    ASSERT_NE(it, listed.begin()) << r.first;
    --it;
    EXPECT_LE(r.second, it->second) << "asked for bytes the record had as present";
    asked += r.second - r.first + 1;
  }
  EXPECT_GE(asked, missing);
  EXPECT_EQ(log_.Count(RunningMd5Line(Md5Hex(data))), 1);
}

// A checkpoint killed after any of its steps: the record left behind is a
// whole one whose present bytes are in the file, and the next job resumes
// from it and ends byte-exact, with a digest and without one.
TEST_F(MultiDownloaderTest, ACheckpointStoppedAtAnyStepLeavesARecordToResumeFrom) {
  const std::string data = RandomData(4 << 20, 35);
  const auto total = static_cast<int64_t>(data.size());
  const RecordStep steps[] = {RecordStep::kDataDurable, RecordStep::kAppendTorn,  RecordStep::kAppended,
                              RecordStep::kAppendDurable, RecordStep::kCopyTorn, RecordStep::kCopied,
                              RecordStep::kCopyDurable,  RecordStep::kCut};
  int round = 0;
  for (RecordStep step : steps) {
    for (bool with_md5 : {true, false}) {
      SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(step) << (with_md5 ? " md5" : " no md5"));
      const std::string md5 = with_md5 ? Md5Hex(data) : "";
      Serve(data);
      host_store_.reset();
      const int throttle = server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Throttle(128 << 10)));
      // Two whole records, the third stopped at `step`; after it nothing
      // more reaches the record, as after a kill.
      struct Records {
        std::atomic<int> started{0};
        std::atomic<bool> stopped{false};
      };
      auto records = std::make_shared<Records>();
      DownloaderEnvironment env = Env();
      env.record_fault_hook = [records, step](RecordStep s) {
        const int n = s == RecordStep::kDataDurable ? ++records->started : records->started.load();
        if (n < 3) return false;
        if (n > 3) return true;
        if (s != step) return false;
        records->stopped = true;
        return true;
      };
      EventRecorder first(*clock_);
      auto d = std::make_unique<CMultiDownloader>(std::move(env));
      d->SetObserver(&first);
      d->SetServerMd5(md5);
      ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
      ASSERT_TRUE(WaitUntil([&] { return records->stopped.load(); }, seconds(30))) << log_.All();
      d->Cancel();
      ASSERT_EQ(first.WaitFinished(), kResultUserCanceled);
      d.reset();

      CDownloadFileStore reader(*clock_, {}, {});
      std::map<int64_t, int64_t> listed;
      bool checked = false;
      ASSERT_TRUE(reader.ReadResumeRecord(TempPath(), total, listed, nullptr, &checked));
      EXPECT_TRUE(checked);
      EXPECT_LT(ListedBytes(listed), total);
      ExpectPresentBytesMatch(ReadFileForTesting(TempPath()), data, listed);

      server_->RemoveFault(throttle);
      ++round;
      events_ = std::make_unique<EventRecorder>(*clock_);
      ASSERT_EQ(RunJob(md5), 0) << log_.All();
      EXPECT_EQ(log_.Count("[INFO] multi, resume download."), round);
      EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
      oru::RemoveFile(FinalPath());
    }
  }
}

// A record that takes long to reach the disk never holds up the worker:
// progress goes on, and later checkpoints wait for the next pass.
TEST_F(MultiDownloaderTest, ASlowRecordNeverHoldsUpTheDownload) {
  const std::string data = RandomData(4 << 20, 37);
  Serve(data);
  const int throttle = server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Throttle(256 << 10)));
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  DownloaderEnvironment env = Env();
  env.record_fault_hook = [gate](RecordStep step) {
    if (step != RecordStep::kDataDurable) return false;
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.wait(lock, [&] { return gate->open; });
    return false;
  };
  auto d = std::make_unique<CMultiDownloader>(std::move(env));
  d->SetObserver(events_.get());
  d->SetServerMd5(Md5Hex(data));
  ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(gate->mu);
    return gate->entered;
  }));
  const int progress = events_->Count(Type::Progress);
  EXPECT_TRUE(WaitUntil([&] { return events_->Count(Type::Progress) >= progress + 20; }, seconds(10)))
      << "the worker waits for the record";
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  server_->RemoveFault(throttle);
  ASSERT_EQ(events_->WaitFinished(seconds(60)), 0) << log_.All();
  d.reset();
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
}

// A record of the old form has no check of its own: it is trusted only when
// the digest will catch a hole it hides.
TEST_F(MultiDownloaderTest, AnUncheckedRecordIsUsedOnlyWithADigest) {
  const std::string data = RandomData(2 << 20, 36);
  const auto total = static_cast<int64_t>(data.size());
  // Claims every byte but the last as present; the first MiB is zeros.
  const std::string forged = std::string(1 << 20, '\0') + data.substr(1 << 20);
  std::string record;
  for (int64_t v : {total - 1, total - 1, int64_t{1}}) {
    for (int i = 0; i < 8; ++i) record.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
  }
  Serve(data);
  for (bool with_md5 : {false, true}) {
    SCOPED_TRACE(with_md5 ? "md5" : "no md5");
    oru::testing::WriteFileForTesting(TempPath(), forged + record);
    log_.Clear();
    events_ = std::make_unique<EventRecorder>(*clock_);
    ASSERT_EQ(RunJob(with_md5 ? Md5Hex(data) : ""), 0) << log_.All();
    EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
    EXPECT_EQ(log_.Count("[WARN] multi, resume record without a check of its own and no digest; start fresh."),
              with_md5 ? 0 : 1);
    EXPECT_EQ(log_.Count("[INFO] multi, resume download."), with_md5 ? 1 : 0);
    oru::RemoveFile(FinalPath());
  }
}

// ------------------------------------------------------------ a file that changed on the server

TEST_F(MultiDownloaderTest, FileReplacedBetweenJobsIsFetchedWholeNeverStitched) {
  // The first job stops half-way; the file changes; the second job must end
  // with exactly the new file, even without a digest (size alone decides).
  const std::string old_data = RandomData(2 << 20, 35);
  struct Case {
    const char* name;
    std::string new_data;
    bool etag;  // else only Last-Modified
  };
  const std::vector<Case> cases = {
      {"same size, other bytes, ETag", RandomData(2 << 20, 36), true},
      {"same size, other bytes, Last-Modified", RandomData(2 << 20, 37), false},
      {"shorter, ETag", RandomData(1 << 20, 38), true},
      {"shorter, Last-Modified", RandomData(1 << 20, 39), false},
      {"longer, ETag", RandomData(3 << 20, 40), true},
      {"longer, Last-Modified", RandomData(3 << 20, 41), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(old_data);
    host_store_.reset();
    auto file = std::make_shared<VersionedFile>();
    file->Set({old_data, c.etag ? "\"old\"" : "", "Mon, 01 Jan 2024 00:00:00 GMT"});
    server_->SetHandler("", kPath, [file](const oru::testing::HttpRequest& r) { return file->Answer(r); });
    const int throttle = server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Throttle(64 << 10)));
    EventRecorder first(*clock_);
    auto d = Make("");
    d->SetObserver(&first);
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_TRUE(WaitUntil([&] { return d->GetDownloadedBytes(true) >= 300000; }, seconds(20)));
    d->Cancel();
    ASSERT_EQ(first.WaitFinished(), kResultUserCanceled);
    d.reset();
    CDownloadFileStore reader(*clock_, {}, {});
    std::map<int64_t, int64_t> listed;
    std::string validators;
    ASSERT_TRUE(reader.ReadResumeRecord(TempPath(), static_cast<int64_t>(old_data.size()), listed, &validators));
    EXPECT_NE(validators.find(c.etag ? "etag=\"old\"" : "last-modified=Mon"), std::string::npos) << validators;

    file->Set({c.new_data, c.etag ? "\"new\"" : "", "Tue, 02 Jan 2024 00:00:00 GMT"});
    server_->RemoveFault(throttle);
    host_store_.reset();  // the host store would remember the old size
    events_ = std::make_unique<EventRecorder>(*clock_);
    ASSERT_EQ(RunJob(""), 0) << log_.All();
    EXPECT_TRUE(ReadFileForTesting(FinalPath()) == c.new_data) << "a mix of two versions was saved";
    oru::RemoveFile(FinalPath());
  }
}

TEST_F(MultiDownloaderTest, FileChangedMidDownloadRestartsOnceFromZero) {
  // The first 24 GETs see the old version; every later one (the restarts of
  // three dropped connections) the new one: same size, other bytes, ETag.
  const std::string old_data = RandomData(2 << 20, 42);
  const std::string new_data = RandomData(2 << 20, 43);
  Serve(old_data);
  auto file = std::make_shared<VersionedFile>();
  file->Set({old_data, "\"old\"", ""});
  file->SwitchAfter(25, {new_data, "\"new\"", ""});
  server_->SetHandler("", kPath, [file](const oru::testing::HttpRequest& r) { return file->Answer(r); });
  server_->AddFault(FaultRule::For(kPath).Method("GET").Times(3).With(Fault::DropAfter(4096)));

  ASSERT_EQ(RunJob(Md5Hex(new_data)), 0) << log_.All();

  EXPECT_EQ(ReadFileForTesting(FinalPath()), new_data);
  EXPECT_EQ(log_.Count("[WARN] multi, file changed on server, size=[2097152] -> [2097152], etag=[\"old\"] -> "
                       "[\"new\"], last-modified=[] -> []; discard ["),
            1)
      << log_.All();
  auto ends = events_->Of(Type::AttemptEnd);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].event.value2, kResultFileChanged);
  EXPECT_EQ(ends[1].event.value2, 0);
}

TEST_F(MultiDownloaderTest, FileThatKeepsChangingFailsWithItsOwnResult) {
  const std::string data = RandomData(1 << 20, 44);
  Serve(data);
  auto file = std::make_shared<VersionedFile>();
  file->Set({data, "\"v0\"", ""});
  file->ChangeEveryRequest();
  server_->SetHandler("", kPath, [file](const oru::testing::HttpRequest& r) { return file->Answer(r); });

  ASSERT_EQ(RunJob(""), kResultFileChanged) << log_.All();

  EXPECT_EQ(log_.Count("[WARN] multi, file changed on server, size=["), 1);
  EXPECT_EQ(log_.Count("[ERROR] multi, file changed on server again, size=["), 1);
  auto ends = events_->Of(Type::AttemptEnd);
  ASSERT_EQ(ends.size(), 2u);
  for (const auto& e : ends) EXPECT_EQ(e.event.value2, kResultFileChanged);
  EXPECT_FALSE(oru::PathExists(TempPath()));
  EXPECT_FALSE(oru::PathExists(FinalPath()));
}

TEST_F(MultiDownloaderTest, NginxFileTruncatedMidDownloadEndsQuickly) {
  // The file is cut to half on the server while it is being fetched. With
  // the old digest the new version cannot match: result 28 at once; with no
  // digest the complete new version is the download.
  struct Case {
    const char* name;
    bool with_md5;
    int64_t expected;
  };
  for (const Case& c : {Case{"expected digest", true, kResultFileChanged}, Case{"no digest", false, 0}}) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    const std::string data = RandomData(16 << 20, 45);
    WriteFileForTesting(root.Child("pkg.bin"), data);
    NginxServer nginx(NginxOptions().Root(root.path()).LimitRate("256k"));
    if (!nginx.running()) GTEST_SKIP() << nginx.skip_reason();
    resolver_.Map(kHost, {"127.0.0.1"});
    host_store_.reset();
    events_ = std::make_unique<EventRecorder>(*clock_);
    auto d = Make(c.with_md5 ? Md5Hex(data) : "");
    const int changes_before = log_.Count("[WARN] multi, file changed on server, size=[16777216] -> [8388608]");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(d->Download(7, "http://" + std::string(kHost) + ":" + std::to_string(nginx.port()) + kPath, dir_.path()));
    ASSERT_TRUE(WaitUntil([&] { return d->GetDownloadedBytes(true) >= (2 << 20); }, seconds(30)));
    std::filesystem::resize_file(root.Child("pkg.bin"), data.size() / 2);

    ASSERT_EQ(events_->WaitFinished(seconds(90)), c.expected) << log_.All() << nginx.ErrorLog();
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(90));
    d.reset();
    EXPECT_EQ(log_.Count("[WARN] multi, file changed on server, size=[16777216] -> [8388608]"), changes_before + 1)
        << log_.All();
    if (c.expected == 0) {
      EXPECT_TRUE(ReadFileForTesting(FinalPath()) == data.substr(0, data.size() / 2));
      oru::RemoveFile(FinalPath());
    } else {
      EXPECT_FALSE(oru::PathExists(FinalPath()));
    }
  }
}

TEST_F(MultiDownloaderTest, NginxFileReplacedBetweenJobsIsNeverSavedAsAMix) {
  const std::string old_data = RandomData(4 << 20, 46);
  struct Case {
    const char* name;
    std::string new_data;
    bool etag;
  };
  const std::vector<Case> cases = {
      {"same size, ETag", RandomData(4 << 20, 47), true},
      {"same size, no ETag", RandomData(4 << 20, 48), false},
      {"shorter, ETag", RandomData(3 << 20, 49), true},
      {"shorter, no ETag", RandomData(3 << 20, 50), false},
      {"longer, ETag", RandomData(5 << 20, 51), true},
      {"longer, no ETag", RandomData(5 << 20, 52), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir root;
    const std::string served = root.Child("pkg.bin");
    WriteFileForTesting(served, old_data);
    NginxServer nginx(NginxOptions().Root(root.path()).LimitRate("128k").LocationDirectives(c.etag ? "" : "etag off;"));
    if (!nginx.running()) GTEST_SKIP() << nginx.skip_reason();
    resolver_.Map(kHost, {"127.0.0.1"});
    host_store_.reset();
    const std::string url = "http://" + std::string(kHost) + ":" + std::to_string(nginx.port()) + kPath;
    EventRecorder first(*clock_);
    auto d = Make("");
    d->SetObserver(&first);
    ASSERT_TRUE(d->Download(7, url, dir_.path()));
    ASSERT_TRUE(WaitUntil([&] { return d->GetDownloadedBytes(true) >= 400000; }, seconds(30)));
    d->Cancel();
    ASSERT_EQ(first.WaitFinished(), kResultUserCanceled);
    d.reset();

    // Replaced the way a deployment does it: a new file renamed over the
    // old one, with a later modification time.
    WriteFileForTesting(served + ".new", c.new_data);
    std::filesystem::last_write_time(served + ".new",
                                     std::filesystem::last_write_time(served) + std::chrono::seconds(60));
    std::filesystem::rename(served + ".new", served);
    host_store_.reset();
    events_ = std::make_unique<EventRecorder>(*clock_);
    d = Make("");
    ASSERT_TRUE(d->Download(7, url, dir_.path()));
    ASSERT_EQ(events_->WaitFinished(seconds(60)), 0) << log_.All() << nginx.ErrorLog();
    d.reset();
    EXPECT_TRUE(ReadFileForTesting(FinalPath()) == c.new_data) << "a mix of two versions was saved";
    oru::RemoveFile(FinalPath());
  }
}

// ------------------------------------------------------------ misbehaving servers

TEST_F(MultiDownloaderTest, TaskThatGainsTooLittleEndsWithTimeoutAndKeepsItsFile) {
  // Every answer stalls after 1000 bytes and holds its connection. The
  // connections' own no-data rule runs on real time and never fires here;
  // the task's bound does, one window of polling after the start.
  progress_floor_ = 1024;
  progress_window_ = seconds(120);
  const std::string data = RandomData(1 << 20, 40);
  Serve(data);
  events_->SetHook([this](const DownloadEvent& e) {
    if (e.type == Type::FileSize) server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::StallAfter(1000)));
  });
  ASSERT_EQ(RunJob(Md5Hex(data)), kResultTimeout);

  EXPECT_EQ(log_.Count("[ERROR] multi, download below the progress floor, gained=["), 1);
  EXPECT_EQ(log_.Count("floor=[1024] B/s, window=[120] s; end with timeout."), 1);
  auto finished = events_->Of(Type::TaskFinished);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(*finished[0].event.text(), "below 1024 B/s for 120 s");
  EXPECT_EQ(events_->Count(Type::AttemptBegin), 1);
  const auto began = events_->Of(Type::AttemptBegin)[0].at;
  EXPECT_GE(finished[0].at - began, seconds(120));
  // The bytes that came stay for a later task, with their record.
  EXPECT_TRUE(oru::PathExists(TempPath()));
  EXPECT_FALSE(oru::PathExists(FinalPath()));
}

TEST_F(MultiDownloaderTest, RetryAfterOnTheSizeQueryIsWaitedWithinTheBound) {
  struct Case {
    const char* name;
    std::string retry_after;
    int times;  // answers with the fault: the probe's HEAD and GET, then the size query's
    int64_t expected;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"half a minute", "30", 3, kResultSuccess, ""},
      {"an hour", "3600", -1, kResultTimeout, "HTTP 503, retry after 3600 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = RandomData(100000, 41);
    Serve(data);
    host_store_.reset();
    server_->AddFault(FaultRule::For(kPath).Times(c.times).With(Fault::RetryAfter(503, c.retry_after)));
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    d->SetServerMd5(Md5Hex(data));
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(fresh.WaitFinished(), c.expected);
    EXPECT_EQ(d->GetCause(), c.cause);
    d.reset();
    EXPECT_EQ(log_.Count("[INFO] multi, size query: http code=[503], retry after [30] s."), c.expected == 0 ? 1 : 0);
    if (c.expected == kResultSuccess) {
      EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
    } else {
      EXPECT_EQ(fresh.Count(Type::AttemptBegin), 0);
    }
    oru::RemoveFile(FinalPath());
    log_.Clear();
  }
}

TEST_F(MultiDownloaderTest, FailedRangeWaitsTheRetryAfterItsServerAsksFor) {
  struct Case {
    const char* name;
    std::string retry_after;
    int64_t expected;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"20 s", "20", kResultSuccess, ""},
      {"an hour, beyond the bound", "3600", kResultTimeout, "retry after 3600 s, beyond the bound of the task"},
  };
  const std::string data = RandomData(1 << 20, 42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(data);
    host_store_.reset();
    // The first three range requests are told to come back later.
    EventRecorder fresh(*clock_);
    fresh.SetHook([this, &c](const DownloadEvent& e) {
      if (e.type == Type::FileSize) {
        server_->AddFault(FaultRule::For(kPath).Method("GET").Times(3).With(Fault::RetryAfter(503, c.retry_after)));
      }
    });
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    d->SetServerMd5(Md5Hex(data));
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(fresh.WaitFinished(), c.expected);
    EXPECT_EQ(d->GetCause(), c.cause);
    d.reset();
    EXPECT_EQ(fresh.Count(Type::AttemptBegin), 1);
    if (c.expected == kResultSuccess) {
      EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
      EXPECT_EQ(log_.Count("waits [20] s as the server asks, keeping saved=[0]."), 3);
    } else {
      EXPECT_GE(log_.Count("[ERROR] multi, server asks to retry after [3600] s, beyond the bound of the task."), 1);
      EXPECT_TRUE(oru::PathExists(TempPath()));  // kept for a later task
    }
    oru::RemoveFile(FinalPath());
    oru::RemoveFile(TempPath());
    log_.Clear();
  }
}

TEST_F(MultiDownloaderTest, SameWrongAnswerTwiceEndsTheTask) {
  struct Case {
    const char* name;
    bool html_page;  // else the server holds another file than the digest names
  };
  UseClock(1000);
  for (const Case& c : {Case{"another file", false}, Case{"an html page", true}}) {
    SCOPED_TRACE(c.name);
    const std::string expected = RandomData(300000, 43);
    const std::string served = c.html_page ? expected : RandomData(300000, 44);
    Serve(served);
    host_store_.reset();
    if (c.html_page) server_->AddFault(kPath, Fault::HtmlPage());
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    d->SetServerMd5(Md5Hex(expected));
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(fresh.WaitFinished(), kResultMd5Failed);
    d.reset();
    const std::string got = Md5Hex(c.html_page ? oru::testing::FaultHtmlPage() : served);
    EXPECT_EQ(log_.Count("[ERROR] multi, same wrong file twice, file_md5=[" + got + "], expected=[" + Md5Hex(expected) +
                         "]; give up."),
              1);
    // Two whole attempts got the wrong file (an html page first fails
    // the ranges it was asked for).
    EXPECT_LE(fresh.Count(Type::AttemptBegin), 3);
    EXPECT_EQ(fresh.Count(Type::TaskFinished), 1);
    EXPECT_FALSE(oru::PathExists(TempPath()));
    EXPECT_FALSE(oru::PathExists(FinalPath()));
    log_.Clear();
  }
}

// A name as long as the file system takes still gets its lock (a name of
// its own beside the temporary file), so the second task is refused there
// too; and a task whose lock file cannot be made does not download at all.
TEST_F(MultiDownloaderTest, EveryTargetIsLockedOrNotDownloaded) {
  const std::string data = RandomData(1 << 20, 46);
  Serve(data);
  const std::string long_name = std::string(246, 'n') + ".bin";  // 250 bytes
  server_->AddFile("/" + long_name, data);
  const std::string url = server_->UrlOn(kHost, "/" + long_name);
  const int slow = server_->AddFault(FaultRule::For("/" + long_name).Method("GET").With(Fault::Throttle(64 << 10)));
  auto first = Make(Md5Hex(data));
  ASSERT_TRUE(first->Download(7, url, dir_.path()));
  ASSERT_TRUE(events_->WaitFor(Type::AttemptBegin, 1));
  EXPECT_TRUE(oru::PathExists(LockPathFor(dir_.Child(long_name))));

  EventRecorder other(*clock_);
  auto second = std::make_unique<CMultiDownloader>(Env());
  second->SetObserver(&other);
  ASSERT_TRUE(second->Download(8, url, dir_.path()));
  ASSERT_EQ(other.WaitFinished(), kResultTargetInUse);
  EXPECT_EQ(second->GetCause(), "held by process " + std::to_string(oru::CurrentProcessId()));
  second.reset();
  server_->RemoveFault(slow);
  ASSERT_EQ(events_->WaitFinished(seconds(60)), kResultSuccess) << log_.All();
  first.reset();
  EXPECT_EQ(ReadFileForTesting(dir_.Child(long_name)), data);
  EXPECT_FALSE(oru::PathExists(LockPathFor(dir_.Child(long_name))));

  // Something that is not a file where the lock file belongs.
  const std::string lock_path = LockPathFor(FinalPath());
  ASSERT_TRUE(oru::CreateDirectoryLevels(lock_path));
  EventRecorder blocked(*clock_);
  auto third = std::make_unique<CMultiDownloader>(Env());
  third->SetObserver(&blocked);
  ASSERT_TRUE(third->Download(9, Url(), dir_.path()));
  EXPECT_EQ(blocked.WaitFinished(), kResultFileOperationFailed);
  // (The folder part is spelled as the engine joins it: on Windows with
  // its own separator.)
  const std::string cause = third->GetCause();
  EXPECT_EQ(cause.rfind("cannot lock ", 0), 0u) << cause;
  EXPECT_NE(cause.find(std::string(oru::PathLastLevel(lock_path)) + ": "), std::string::npos) << cause;  // the system's words
  EXPECT_NE(cause.find(" (error "), std::string::npos) << cause;
  EXPECT_EQ(blocked.Count(Type::AttemptBegin), 0);
  third.reset();
  EXPECT_FALSE(oru::PathExists(TempPath()));
  EXPECT_FALSE(oru::PathExists(FinalPath()));
}

TEST_F(MultiDownloaderTest, SecondTaskOnTheSameTargetEndsAtOnceNamingTheHolder) {
  const std::string data = RandomData(2 << 20, 45);
  Serve(data);
  // Slow enough that the first task is still running when the second starts.
  const int slow = server_->AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Throttle(64 << 10)));
  auto first = Make(Md5Hex(data));
  ASSERT_TRUE(first->Download(7, Url(), dir_.path()));
  ASSERT_TRUE(events_->WaitFor(Type::AttemptBegin, 1));

  EventRecorder other(*clock_);
  auto second = std::make_unique<CMultiDownloader>(Env());
  second->SetObserver(&other);
  second->SetServerMd5(Md5Hex(data));
  ASSERT_TRUE(second->Download(8, Url(), dir_.path()));
  ASSERT_EQ(other.WaitFinished(), kResultTargetInUse);
  EXPECT_EQ(second->GetCause(), "held by process " + std::to_string(oru::CurrentProcessId()));
  EXPECT_EQ(other.Count(Type::AttemptBegin), 0);
  EXPECT_EQ(log_.Count("is downloaded by process=["), 1);

  server_->RemoveFault(slow);
  ASSERT_EQ(events_->WaitFinished(seconds(60)), kResultSuccess);
  first.reset();
  EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
  EXPECT_FALSE(oru::PathExists(TempPath() + ".lock"));
  // The target is free again for the next task.
  EventRecorder third(*clock_);
  second = std::make_unique<CMultiDownloader>(Env());
  second->SetObserver(&third);
  second->SetServerMd5(Md5Hex(data));
  ASSERT_TRUE(second->Download(9, Url(), dir_.path()));
  EXPECT_EQ(third.WaitFinished(), kResultAlreadyDownloaded);
  second.reset();  // its worker reports to `third`, which goes first
}

TEST_F(MultiDownloaderTest, AnswersWithoutTheFilesLengthAreTakenWholeAndVerified) {
  struct Case {
    const char* name;
    Fault fault;
    bool digest;
  };
  const std::vector<Case> cases = {
      {"chunked, with digest", Fault::Chunked(), true},
      {"chunked, without digest", Fault::Chunked(), false},
      {"gzip although identity was asked, with digest", Fault::Gzip(), true},
      {"gzip although identity was asked, without digest", Fault::Gzip(), false},
  };
  const std::string data = RandomData(700000, 46) + std::string(300000, 'z');  // compressible in part
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(data);
    host_store_.reset();
    server_->AddFault(kPath, c.fault);
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    d->SetServerMd5(c.digest ? Md5Hex(data) : "");
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(fresh.WaitFinished(), kResultSuccess) << log_.All();
    d.reset();
    EXPECT_EQ(ReadFileForTesting(FinalPath()), data);
    EXPECT_GE(log_.Count("[WARN] multi, size unknown, one connection to the end of the answer."), 1);
    EXPECT_EQ(fresh.Count(Type::DigestMatched), c.digest ? 1 : 0);
    // The file itself was asked for as identity, without a range.
    const std::vector<RequestRecord> requests = server_->RequestsFor(kPath);
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const RequestRecord& r) {
      return r.method == "GET" && r.range.empty() && r.Header("Accept-Encoding") == "identity";
    }));
    oru::RemoveFile(FinalPath());
    log_.Clear();
  }
}

TEST_F(MultiDownloaderTest, ZeroByteFileIsASuccessWhenItsDigestMatchesOrNoneIsAsked) {
  struct Case {
    const char* name;
    std::string md5;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"no digest", "", kResultSuccess},
      {"the empty file's digest", Md5Hex(""), kResultSuccess},
      {"another digest", Md5Hex("x"), kResultMd5Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve("");
    host_store_.reset();
    EventRecorder fresh(*clock_);
    auto d = std::make_unique<CMultiDownloader>(Env());
    d->SetObserver(&fresh);
    d->SetServerMd5(c.md5);
    ASSERT_TRUE(d->Download(7, Url(), dir_.path()));
    ASSERT_EQ(fresh.WaitFinished(), c.expected) << log_.All();
    d.reset();
    // No copy at the final path: nothing to check before the download, so
    // no digest retries (their waits add up to 3 s) delay it.
    ASSERT_FALSE(fresh.Of(Type::FileSize).empty());
    ASSERT_FALSE(fresh.Of(Type::AttemptBegin).empty());
    int retries_before = 0;
    for (const std::string& line : log_.Lines()) {
      if (line.find("start retry=[0]") != std::string::npos) break;
      retries_before += line.find("[INFO] multi, check md5 retry=") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(retries_before, 0) << log_.All();
    EXPECT_EQ(oru::PathExists(FinalPath()), c.expected == kResultSuccess);
    if (c.expected == kResultSuccess) {
      EXPECT_EQ(ReadFileForTesting(FinalPath()), "");
    }
    oru::RemoveFile(FinalPath());
    log_.Clear();
  }
}

TEST(MultiDownloaderRules, FileNamesComeFromThePathAloneDecodedAndChecked) {
  struct Case {
    const char* url;
    std::string expected;  // empty: no usable name ("URL error")
  };
  const std::vector<Case> cases = {
      {"http://h/pkg.bin", "pkg.bin"},
      {"http://h/dir/file.bin?x=../../y", "file.bin"},
      {"http://h/file.bin#part/../z", "file.bin"},
      {"http://h/my%20file%C3%A9.bin", "my file\xC3\xA9.bin"},
      {"https://h:8443/a/b/Setup_1.2.3.exe", "Setup_1.2.3.exe"},
      {"http://h/a%2Fb.bin", ""},       // a decoded "/"
      {"http://h/a%5Cb.bin", ""},       // a decoded "\"
      {"http://h/%2E%2E", ""},          // ".."
      {"http://h/x..y", ""},            // ".." anywhere
      {"http://h/a%0Ab.bin", ""},       // a control character
      {"http://h/a%00b.bin", ""},
      {"http://h/bad%ZZ.bin", ""},      // a broken escape
      {"http://h/cut%4", ""},
      {"http://h/%C3%28.bin", ""},      // not UTF-8
      {"http://h/%C0%AF.bin", ""},      // an overlong "/"
      {"http://h/", ""},
      {"http://h", ""},
      {"http://h?x=/a.bin", ""},        // no path: the "/" is the query's
      {"no-scheme/file.bin", ""},
#if defined(_WIN32)
      // Names Windows would not give the file: a data stream, a device, a
      // name it changes.
      {"http://h/setup.exe%3Aextra", ""},
      {"http://h/con.exe", ""},
      {"http://h/COM1", ""},
      {"http://h/setup.exe.", ""},
      {"http://h/a%3Fb.exe", ""},
      {"http://h/console.exe", "console.exe"},
#else
      {"http://h/setup.exe%3Aextra", "setup.exe:extra"},
      {"http://h/con.exe", "con.exe"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(FileNameFromUrl(c.url), c.expected) << c.url;
  EXPECT_EQ(FileNameFromUrl("http://h/" + std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(FileNameFromUrl("http://h/" + std::string(256, 'a')), "");
}

}  // namespace
}  // namespace ns_PEM
