// oru-fetch as a user runs it: real processes against the fault-injecting
// server on loopback, judged by exit code, result line and the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "common/clock.h"
#include "download_engine/file_store.h"
#include "support/child_process.h"
#include "support/http_test_server.h"
#include "support/nginx_fixture.h"
#include "support/scoped_temp_dir.h"
#include "support/test_ca.h"
#include "support/test_data.h"

namespace {

using oru::testing::ChildOptions;
using oru::testing::ChildProcess;
using oru::testing::Fault;
using oru::testing::FaultRule;
using oru::testing::HttpServerOptions;
using oru::testing::HttpTestServer;
using oru::testing::NginxOptions;
using oru::testing::NginxServer;
using oru::testing::ScopedTempDir;
using oru::testing::TestCa;
using std::chrono::seconds;

constexpr char kPath[] = "/pkg.bin";

std::string Md5Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const size_t newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

int64_t ListedBytes(const std::map<int64_t, int64_t>& listed) {
  int64_t sum = 0;
  for (const auto& [begin, end] : listed) sum += end - begin + 1;
  return sum;
}

// Number of bytes of `path` outside the `listed` ranges that differ from
// `data`: the bytes a record counts as present must be in the file. Spans are
// compared block by block; only a block that differs is counted byte by byte
// (the soak checks 320 MiB a dozen times, also under the sanitizers).
int64_t WrongPresentBytes(const std::string& path, const std::string& data, const std::map<int64_t, int64_t>& listed) {
  std::ifstream in(path, std::ios::binary);
  const int64_t size = static_cast<int64_t>(data.size());
  std::string block(1 << 20, '\0');
  int64_t wrong = 0;
  auto compare = [&](int64_t begin, int64_t end) {  // [begin, end)
    for (int64_t at = begin; at < end;) {
      const int64_t length = std::min<int64_t>(end - at, static_cast<int64_t>(block.size()));
      in.clear();
      in.seekg(at);
      in.read(block.data(), length);
      const int64_t got = in.gcount();
      const char* expected = data.data() + at;
      if (got < length || std::memcmp(block.data(), expected, static_cast<size_t>(length)) != 0) {
        for (int64_t i = 0; i < length; ++i) wrong += (i >= got || block[static_cast<size_t>(i)] != expected[i]) ? 1 : 0;
      }
      at += length;
    }
  };
  int64_t present_from = 0;
  for (const auto& [begin, end] : listed) {
    compare(present_from, std::min(begin, size));
    present_from = std::max(present_from, end + 1);
  }
  compare(present_from, size);
  return wrong;
}

class OruFetchTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(const std::string& url, const std::string& md5, const std::string& name,
                                      const std::vector<std::string>& extra = {}) {
    ChildOptions options;
    options.argv = {ORU_FETCH_BIN};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    if (!md5.empty()) options.argv.insert(options.argv.end(), {"--md5", md5});
    options.argv.insert(options.argv.end(), {"--log", dir_.Child(name + ".log"), url, dir_.Child("out")});
    options.output_dir = dir_.Child(name);
    std::filesystem::create_directories(options.output_dir);
    return std::make_unique<ChildProcess>(options);
  }

  ScopedTempDir dir_;
};

TEST_F(OruFetchTest, SecondProcessOnTheSameTargetEndsAtOnceNamingTheFirst) {
  HttpTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string data = oru::testing::RandomData(4 << 20, 61);
  server.AddFile(kPath, data);
  // Slow enough that the first process is still at it when the second comes.
  const int slow = server.AddFault(FaultRule::For(kPath).Method("GET").With(Fault::Throttle(32 << 10)));
  auto first = Start(server.Url(kPath), Md5Hex(data), "first");
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(oru::testing::WaitUntil(
      [&] { return ReadAll(dir_.Child("first.log")).find("start retry=[0]") != std::string::npos; }, seconds(30)));

  auto second = Start(server.Url(kPath), Md5Hex(data), "second");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(second->Wait(seconds(30)), 29) << second->Stdout() << ReadAll(dir_.Child("second.log"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(10));
  EXPECT_EQ(LastLine(second->Stdout()),
            "result 29: File in use by another download (held by process " + std::to_string(first->pid()) + ")");

  server.RemoveFault(slow);
  ASSERT_EQ(first->Wait(seconds(60)), 0) << first->Stdout();
  EXPECT_EQ(LastLine(first->Stdout()), "result 0: Downloaded");
  EXPECT_EQ(ReadAll(dir_.Child("out/pkg.bin")), data);
}

TEST_F(OruFetchTest, ResultLineCarriesTheCause) {
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  struct Case {
    const char* name;
    Fault fault;
    bool tls;
    bool md5;
    int exit_code;
    std::string line;
    std::string error_line;  // the start of the line on stderr
  };
  const std::vector<Case> cases = {
      {"not found", Fault::Status(404), false, false, 5, "result 5: Get site information failed (HTTP 404)",
       "oru-fetch: the size query failed: result 5, Get site information failed (HTTP 404)"},
      {"redirect to ftp", Fault::Redirect("ftp://127.0.0.1/pkg.bin"), false, false, 5,
       "result 5: Get site information failed (redirect to an unsupported scheme (libcurl 1))",
       "oru-fetch: the size query failed: result 5"},
      {"untrusted certificate", Fault{}, true, false, 5,
       "result 5: Get site information failed (certificate not trusted (libcurl 60))",
       "oru-fetch: the size query failed: result 5, Get site information failed (certificate not trusted"},
      {"an html page twice", Fault::HtmlPage(), false, true, 11,
       "result 11: MD5 verification failed (the server sends the same wrong file twice: md5 ",
       "oru-fetch: the MD5 check failed: result 11, MD5 verification failed (the server sends"},
  };
  const std::string data = oru::testing::RandomData(300000, 62);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServerOptions options;
    if (c.tls) options.Tls(ca.IssueLeaf("srv", {"127.0.0.1"}));
    HttpTestServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    server.AddFile(kPath, data);
    server.AddFault(kPath, c.fault);
    auto child = Start(server.Url(kPath), c.md5 ? Md5Hex(data) : "", c.name);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(child->Wait(seconds(90)), c.exit_code) << child->Stdout();
    EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(60));
    EXPECT_EQ(LastLine(child->Stdout()).substr(0, c.line.size()), c.line);
    EXPECT_EQ(child->Stderr().substr(0, c.error_line.size()), c.error_line);
  }
}

// A command-line user decides how long a hopeless download may take: one
// attempt means no second attempt and no wait before one.
TEST_F(OruFetchTest, OneTryWithAWrongDigestFailsAtOnce) {
  HttpTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.AddFile(kPath, "ten bytes!");
  const auto began = std::chrono::steady_clock::now();
  auto child = Start(server.Url(kPath), "0123456789abcdef0123456789abcdef", "once", {"--tries", "1"});
  EXPECT_EQ(child->Wait(seconds(30)), 11) << child->Stdout();
  // One attempt with the file store's own re-reads of the digest (about
  // 5 s); the default ten tries take twice that at least.
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(10));
  const std::string log = ReadAll(dir_.Child("once.log"));
  EXPECT_NE(log.find("start retry=[0]"), std::string::npos) << log;
  EXPECT_EQ(log.find("start retry=[1]"), std::string::npos) << "a second attempt ran";
  EXPECT_EQ(child->Stderr().rfind("oru-fetch: the MD5 check failed: result 11", 0), 0u) << child->Stderr();
}

TEST_F(OruFetchTest, QuietPrintsNothingOnSuccess) {
  HttpTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string data = oru::testing::RandomData(200000, 63);
  server.AddFile(kPath, data);
  auto child = Start(server.Url(kPath), Md5Hex(data), "quiet", {"--quiet"});
  EXPECT_EQ(child->Wait(seconds(60)), 0) << child->Stderr();
  EXPECT_EQ(child->Stdout(), "");
  EXPECT_EQ(child->Stderr(), "");
  EXPECT_EQ(ReadAll(dir_.Child("out/pkg.bin")), data);
}

// Killed with SIGKILL again and again, each time after a record was written
// in that run, and restarted: every restart resumes from the record the kill
// left, that record never counts a byte the file does not hold, and the file
// ends byte-exact, with a digest and without one.
TEST_F(OruFetchTest, KillSoakResumesFromTheRecordEveryTime) {
  constexpr int kKills = 6;  // per download; two downloads
  // A record comes every 30 MiB: room for every kill and the last run.
  constexpr int64_t kSize = int64_t{320} << 20;
  const std::string data = oru::testing::RandomData(static_cast<size_t>(kSize), 64);
  const std::string www = dir_.Child("www");
  std::filesystem::create_directories(www);
  {
    std::ofstream out(www + "/pkg.bin", std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  NginxServer nginx(NginxOptions().Root(www).LimitRate("2m"));
  if (!nginx.running()) GTEST_SKIP() << nginx.skip_reason();
  const std::string url = nginx.Url(kPath);
  const std::string final_path = dir_.Child("out/pkg.bin");
  const std::string temp_path = ns_PEM::TempPathFor(final_path);
  ns_PEM::CDownloadFileStore reader(oru::SystemClock(), {}, {});
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  int kills = 0;

  for (bool with_md5 : {true, false}) {
    SCOPED_TRACE(with_md5 ? "md5" : "no md5");
    const std::string md5 = with_md5 ? Md5Hex(data) : "";
    const std::string name = with_md5 ? "md5-" : "plain-";
    int64_t missing = kSize;
    bool resumes = false;  // the last kill left a record
    for (int run = 0; run <= kKills; ++run) {
      SCOPED_TRACE(run);
      auto child = Start(url, md5, name + std::to_string(run));
      ASSERT_TRUE(child->started());
      const std::string log_path = dir_.Child(name + std::to_string(run) + ".log");
      if (resumes) {
        // Resumed from exactly what the last record lists.
        const std::string resumed = "[INFO] multi, total=[" + std::to_string(kSize) +
                                    "], cached=[" + std::to_string(kSize - missing) + "]";
        ASSERT_TRUE(oru::testing::WaitUntil([&] { return ReadAll(log_path).find(resumed) != std::string::npos; },
                                            seconds(20)))
            << resumed << "\n" << ReadAll(log_path);
      }
      if (run == kKills) {
        ASSERT_EQ(child->Wait(seconds(90)), 0) << child->Stdout() << ReadAll(log_path);
        EXPECT_EQ(LastLine(child->Stdout()), "result 0: Downloaded");
        break;
      }
      // Once a record of this run is on the disk, a random moment on.
      std::map<int64_t, int64_t> listed;
      ASSERT_TRUE(oru::testing::WaitUntil(
          [&] { return reader.ReadResumeRecord(temp_path, kSize, listed) && ListedBytes(listed) < missing; },
          seconds(30)))
          << ReadAll(log_path);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 100)(random)));
      child->Kill();
      ASSERT_EQ(child->Wait(), ChildProcess::kKilled);
      ++kills;

      bool checked = false;
      if (!reader.ReadResumeRecord(temp_path, kSize, listed, nullptr, &checked)) {
        // On a loaded machine a run can get its last bytes in before the
        // kill: the record is cut once every byte is in, just before the
        // file is checked and moved. Then the file holds all of it, and the
        // next run is the last.
        const bool moved = std::filesystem::exists(final_path);
        ASSERT_TRUE(moved || std::filesystem::file_size(temp_path) == static_cast<uintmax_t>(kSize))
            << "a kill left no readable record\n" << ReadAll(log_path);
        EXPECT_TRUE(ReadAll(moved ? final_path : temp_path) == data) << "the file is not byte-exact";
        if (moved) std::filesystem::remove(final_path);
        run = kKills - 1;
        resumes = false;
        continue;
      }
      EXPECT_TRUE(checked);
      const int64_t now_missing = ListedBytes(listed);
      EXPECT_LT(now_missing, missing) << "no progress kept";
      missing = now_missing;
      resumes = true;
      ASSERT_EQ(WrongPresentBytes(temp_path, data, listed), 0);
    }
    EXPECT_TRUE(ReadAll(final_path) == data) << "the file is not byte-exact";
    std::filesystem::remove(final_path);
  }
  RecordProperty("kills", kills);
}

}  // namespace
