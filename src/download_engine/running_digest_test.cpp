#include "download_engine/running_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "platform/download_file.h"
#include "support/scoped_temp_dir.h"
#include "support/test_data.h"

namespace ns_PEM {
namespace {

using oru::testing::Md5Hex;
using oru::testing::RandomData;
using oru::testing::ReadFileForTesting;
using oru::testing::ScopedTempDir;
using oru::testing::WriteFileForTesting;

// A pre-sized file written in pieces, each marked after its write, like the
// segments of a download. Created, closed and reopened shared, as the
// download's file store does: on Windows a newly created file is not shared.
class Writer {
 public:
  Writer(const std::string& path, int64_t size) {
    EXPECT_EQ(file_.CreateAlways(path), 0);
    EXPECT_TRUE(file_.PreSize(size).ok());
    file_.Close();
    EXPECT_EQ(file_.OpenReadWrite(path), 0);
  }
  void Write(CRunningDigest& digest, const std::string& data, int64_t begin, int64_t length) {
    ASSERT_TRUE(file_.WriteAt(begin, data.data() + begin, length).ok());
    digest.MarkWritten(begin, length);
  }

 private:
  oru::DownloadFile file_;
};

TEST(RunningDigestTest, GivesTheDigestOfTheWholeFileWhateverTheWriteOrder) {
  const std::string data = RandomData((9 << 20) + 12345, 40);
  const int64_t size = static_cast<int64_t>(data.size());
  struct Case {
    const char* name;
    std::vector<ByteRange> present;  // already in the file at the start
    uint32_t shuffle_seed;
  };
  const std::vector<Case> cases = {
      {"fresh, pieces in random order", {}, 1},
      {"fresh, other order", {}, 2},
      {"resumed: a head and a middle were present", {{0, 999999}, {4000000, 5000000}}, 3},
      {"resumed: everything present", {{0, size - 1}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    const std::string path = dir.Child("f");
    Writer writer(path, size);
    oru::DownloadFile file;
    // Present ranges hold their bytes before the hash starts.
    for (const auto& [b, e] : c.present) {
      ASSERT_EQ(file.OpenReadWrite(path), 0);
      ASSERT_TRUE(file.WriteAt(b, data.data() + b, e - b + 1).ok());
      file.Close();
    }
    CRunningDigest digest;
    ASSERT_TRUE(digest.Start(path, size, c.present));
    // The rest in overlapping pieces of odd sizes, shuffled, from 3 threads.
    std::vector<ByteRange> pieces;
    for (int64_t b = 0; b < size; b += 700001) pieces.emplace_back(b, std::min<int64_t>(700001 + 100, size - b));
    std::shuffle(pieces.begin(), pieces.end(), std::mt19937(c.shuffle_seed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < pieces.size(); i += 3) {
          writer.Write(digest, data, pieces[i].first, pieces[i].second);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(digest.WrittenPrefix(), size);
    EXPECT_EQ(digest.Finish(), Md5Hex(data));
    EXPECT_EQ(digest.HashedBytes(), size);
  }
}

TEST(RunningDigestTest, OffersNoDigestWhileBytesAreMissingOrAfterAStop) {
  const std::string data = RandomData(3 << 20, 41);
  const int64_t size = static_cast<int64_t>(data.size());
  ScopedTempDir dir;
  const std::string path = dir.Child("f");
  {
    Writer writer(path, size);
    CRunningDigest digest;
    ASSERT_TRUE(digest.Start(path, size, {}));
    writer.Write(digest, data, 0, size - 10);  // the last 10 bytes never come
    writer.Write(digest, data, size, 0);       // nothing
    digest.MarkWritten(size, 100);             // past the end: ignored
    EXPECT_EQ(digest.Finish(), "");
  }
  {
    Writer writer(path, size);
    CRunningDigest digest;
    ASSERT_TRUE(digest.Start(path, size, {}));
    writer.Write(digest, data, 0, size);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(digest.Finish(stop.get_token()), "");
  }
  {
    // A file that is gone cannot be hashed.
    CRunningDigest digest;
    digest.Start(dir.Child("missing"), size, {{0, size - 1}});
    EXPECT_EQ(digest.Finish(), "");
  }
}

TEST(RunningDigestTest, HashesWhatIsOnDiskSoAWrongByteShows) {
  std::string data = RandomData(2 << 20, 42);
  const int64_t size = static_cast<int64_t>(data.size());
  ScopedTempDir dir;
  const std::string path = dir.Child("f");
  Writer writer(path, size);
  CRunningDigest digest;
  ASSERT_TRUE(digest.Start(path, size, {}));
  std::string wrong = data;
  wrong[1234567] ^= 0x40;
  writer.Write(digest, wrong, 0, size);
  const std::string got = digest.Finish();
  EXPECT_EQ(got, Md5Hex(wrong));
  EXPECT_NE(got, Md5Hex(data));
}

}  // namespace
}  // namespace ns_PEM
