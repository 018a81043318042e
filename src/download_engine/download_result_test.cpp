/*
 * Table-driven tests pin the result texts, the libcurl-to-result mapping, the TLS and
 * engine-caused code sets, the finished-segment rule and the failure descriptions. A change to any
 * table or switch in download_result.cpp shows up as a named failing case.
 */
#include "download_engine/download_result.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ns_PEM {
namespace {

TEST(DownloadResultTest, TextsOfKnownCodesAndUnknownOnes) {
  // Rows from both ends and the middle of the table: a text lost or added
  // anywhere shifts the ones after it.
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {kResultSuccess, ""},
      {kResultAlreadyDownloaded, "Already downloaded"},
      {kResultConnectFailed, "Connection failed"},
      {kResultSiteInfoFailed, "Get site information failed"},
      {kResultMd5Failed, "MD5 verification failed"},
      {kResultUserCanceled, "User canceled"},
      {kResultUnknownError, "Unknown error"},
      {kResultTimeout, "Timeout"},
      {kResultServerClosedConnection, "Server closed connection"},
      {kResultOtherTransferError, "Unknown error"},
      {kResultFileChanged, "File changed on server"},
      {kResultTargetInUse, "File in use by another download"},
      // Not in the table: never null, never past its end.
      {30, "Unknown error"},
      {99, "Unknown error"},
      {-1, "Unknown error"},
      {-255, "Unknown error"},
      {1 << 30, "Unknown error"},
  };
  // Streaming the code names the failing row, since several rows share the same expected text.
  for (const Case& c : cases) EXPECT_STREQ(GetDownloadResultText(c.code), c.text) << c.code;
}

TEST(DownloadResultTest, CausesNameTheStatusOrTheTransferFailure) {
  struct Case {
    int curl_code;
    long http_status;
    const char* url;
    const char* expected;
  };
  // Curl 22 with an HTTP error status shows that the status wins. The last row expects libcurl's
  // own strerror text, so it follows the installed libcurl's wording.
  const std::vector<Case> cases = {
      {22, 404, "https://a/p", "HTTP 404"},
      {22, 503, "https://a/p", "HTTP 503"},
      {0, 200, "https://a/p", ""},
      {47, 302, "https://a/p", "too many redirects (libcurl 47)"},
      {1, 302, "https://a/p", "redirect to an unsupported scheme (libcurl 1)"},
      {1, 0, "ftp://a/p", "unsupported scheme (libcurl 1)"},
      {60, 0, "https://a/p", "certificate not trusted (libcurl 60)"},
      {35, 0, "https://a/p", "TLS handshake failed (libcurl 35)"},
      {7, 0, "https://a/p", "libcurl 7 (Couldn't connect to server)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeTransferFailure(c.curl_code, c.http_status, c.url), c.expected) << c.curl_code;
  }
}

TEST(DownloadResultTest, OnlyZeroAndOneAreSuccess) {
  EXPECT_TRUE(IsDownloadSuccess(kResultSuccess));
  EXPECT_TRUE(IsDownloadSuccess(kResultAlreadyDownloaded));
  // Neighbours of the success codes and a few failures, including a negative code, must all count
  // as failures.
  for (int code : {-1, 2, 9, 13, 27, 100}) EXPECT_FALSE(IsDownloadSuccess(code)) << code;
}

TEST(DownloadResultTest, MapsLibcurlCodes) {
  struct Case {
    int curl;
    int32_t result;
  };
  // Codes 1, 22, 18 and 77 have no case of their own in the switch and fall through to 27.
  const Case cases[] = {
      {0, 0},   {7, 2},   {56, 3},  {33, 3},  {55, 4},  {28, 22}, {35, 23}, {51, 23},
      {60, 23}, {6, 24},  {47, 25}, {52, 26}, {1, 27},  {22, 27}, {18, 27}, {77, 27},
  };
  for (const Case& c : cases) EXPECT_EQ(DownloadResultFromCurlCode(c.curl), c.result) << "curl " << c.curl;

  for (int code : {35, 51, 60}) EXPECT_TRUE(IsTlsCurlCode(code)) << code;
  // 58 and 77 are outside the set of 35, 51 and 60 and must stay false.
  for (int code : {0, 7, 58, 77}) EXPECT_FALSE(IsTlsCurlCode(code)) << code;
  EXPECT_TRUE(IsEngineCausedCurlCode(23));
  EXPECT_TRUE(IsEngineCausedCurlCode(42));
  EXPECT_FALSE(IsEngineCausedCurlCode(0));
  // 22 comes with HTTP error statuses elsewhere in these tests and is a real failure, so it must
  // not count as engine-caused.
  EXPECT_FALSE(IsEngineCausedCurlCode(22));
}

TEST(DownloadResultTest, FinishedSegmentResult) {
  struct Case {
    int curl;
    long http;
    std::optional<int32_t> result;
  };
  // 28 with 206 still gives 22 through the mapping rather than the status-0 branch, and 0 with 416
  // shows that the status alone can set a result.
  const Case cases[] = {
      {0, 206, std::nullopt},   // a complete range
      {23, 206, std::nullopt},  // shortened by a split
      {42, 206, std::nullopt},  // stopped by the progress function
      {7, 0, 2},
      {56, 206, 3},
      {22, 416, 3},   // range not satisfiable, whatever libcurl said
      {0, 416, 3},
      {28, 0, 22},    // timed out before any answer
      {28, 206, 22},
      {22, 404, 27},  // an HTTP error status
      {60, 0, 23},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResultForFinishedSegment(c.curl, c.http), c.result) << "curl " << c.curl << ", http " << c.http;
  }
}

}  // namespace
}  // namespace ns_PEM
