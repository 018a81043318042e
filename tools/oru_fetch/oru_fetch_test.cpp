// oru-fetch as a user runs it: real processes against the fault-injecting
// server on loopback, judged by exit code, result line and the file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "support/child_process.h"
#include "support/http_test_server.h"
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

}  // namespace
