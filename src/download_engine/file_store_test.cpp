/*
 * Tests the download engine's file store and its free helpers: temp and lock path naming, creating
 * pre-sized hidden temp files, positioned writes, the resume record appended after the data, size
 * and MD5 checks with timed retries, the final rename and the report of processes holding a file.
 * The fixture builds the store on a manual TestClock, with callbacks that append events and result
 * codes under a mutex, and sends the process log into a LogCapture so tests can assert exact log
 * lines. Helper functions rebuild both record layouts byte by byte, so tests can compare file
 * tails exactly and hand-make damaged records. Retry and cancel tests run the store call on a
 * jthread and release each of its sleeps through the clock.
 */
#include "download_engine/file_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/md5.h"
#include "download_engine/download_result.h"
#include "platform/download_file.h"
#include "platform/file_util.h"
#include "platform/process_util.h"
#include "support/child_process.h"
#include "support/scoped_temp_dir.h"
#include "support/test_clock.h"
#include "support/tmpfs_fixture.h"

namespace ns_PEM {
namespace {

namespace fs = std::filesystem;
using oru::testing::FileHolderChild;
using oru::testing::FileHolderFor;
using oru::testing::ChildProcess;
using oru::testing::ReadFileForTesting;
using oru::testing::ScopedTempDir;
using oru::testing::TestClock;
using oru::testing::TmpfsMount;
using oru::testing::WaitUntil;
using oru::testing::WriteFileForTesting;
using std::chrono::milliseconds;

constexpr int64_t kMiB = 1 << 20;
// Multiples such as 5 * kGiB + 7 exceed 32 bits, which the 64-bit offset and size tests depend on.
constexpr int64_t kGiB = int64_t{1} << 30;
// The MD5 of the three bytes "abc" in uppercase hex, as DigestsOfKnownContents asserts against
// ComputeFileMd5.
constexpr char kAbcMd5[] = "900150983CD24FB0D6963F7D28E17F72";

// The system's codes for a file operation that meets a folder (EISDIR on
// Linux, ERROR_ACCESS_DENIED on Windows) and for a path through a file
// (ENOTDIR; ERROR_PATH_NOT_FOUND).
constexpr bool kLinuxCodes = oru::kPathSeparator == '/';
constexpr int kFolderInTheWay = kLinuxCodes ? EISDIR : 5;
constexpr int kLevelIsAFile = kLinuxCodes ? ENOTDIR : 3;

// Keeps every formatted message as one line under a mutex, so worker threads can log while the
// test thread reads. The level argument is ignored, so tests match the level text that appears
// inside each message.
class LogCapture : public oru::LogSink {
 public:
  void LogV(int /*level*/, const char* format, va_list args) override {
    char buf[4096];
    // Messages longer than 4095 characters are cut; vsnprintf always ends the buffer with a
    // terminator.
    std::vsnprintf(buf, sizeof buf, format, args);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(buf);
  }
  // Returns a copy, so callers iterate without holding the lock while other threads keep logging.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Number of lines that contain `needle`.
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    // Counts matching lines, not occurrences: a line holding the needle twice adds one.
    for (const std::string& line : Lines()) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Has(const std::string& needle) const { return Count(needle) > 0; }
  // Index of the first line equal to `line`, or -1.
  int IndexOf(const std::string& line) const {
    std::vector<std::string> lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == line) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Eight bytes, least significant first. The value is cast to unsigned so negative values shift
// well-defined: 1000 gives e8 03 00 00 00 00 00 00, and -1 gives eight 0xff bytes.
std::string Int64Le(int64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
  return out;
}

// The old form of a record: the entries, then a count.
std::string Record(const std::vector<ByteRange>& entries, int64_t n) {
  std::string out;
  for (const auto& [begin, end] : entries) out += Int64Le(begin) + Int64Le(end);
  return out + Int64Le(n);
}

// A record as the store writes it: a frame with its own check.
std::string Frame(const std::vector<ByteRange>& entries, int64_t total, const std::string& validators = {}) {
  std::string body = Int64Le(total) + Int64Le(static_cast<int64_t>(validators.size())) + validators +
                     Int64Le(static_cast<int64_t>(entries.size()));
  for (const auto& [begin, end] : entries) body += Int64Le(begin) + Int64Le(end);
  const std::string length = Int64Le(static_cast<int64_t>(body.size()));
  std::string frame = "ORUREC02" + length + body;
  oru::Md5Digest md5;
  md5.Update(frame.data(), frame.size());
  return frame + md5.FinishHex(oru::HexCase::kUpper) + length + "ORUREC02";
}

// fs::file_size throws on a missing path, so this is only called on files the test made.
int64_t SizeOf(const std::string& path) { return static_cast<int64_t>(fs::file_size(path)); }

// A sparse file of `size` bytes (nothing allocated), for the > 2 GiB cases.
void MakeSparseFile(const std::string& path, int64_t size) {
  oru::DownloadFile file;
  ASSERT_EQ(file.CreateAlways(path), 0);
  ASSERT_EQ(file.SetEnd(size), 0);
}

// store_ is declared last, so the clock, mutex and vectors its callbacks use are constructed
// before it and destroyed after it.
class FileStoreTest : public ::testing::Test {
 protected:
  FileStoreTest()
      : store_(
            clock_,
            [this](DownloadEvent event) {
              std::lock_guard lock(mutex_);
              events_.push_back(std::move(event));
            },
            [this](int32_t result) {
              std::lock_guard lock(mutex_);
              results_.push_back(result);
            }) {}

  // The sink is installed for each test and removed before log_ is destroyed, so the process log
  // never keeps a dangling pointer.
  void SetUp() override { oru::SetProcessLog(&log_); }
  void TearDown() override { oru::SetProcessLog(nullptr); }

  std::vector<int32_t> Results() {
    std::lock_guard lock(mutex_);
    return results_;
  }
  std::vector<DownloadEvent> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // (value, value2) of every FileError event.
  std::vector<std::pair<int64_t, int64_t>> FileErrors() {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (const DownloadEvent& e : Events()) {
      if (e.type == DownloadEventType::FileError) out.emplace_back(e.value, e.value2);
    }
    return out;
  }
  std::vector<DownloadEventType> EventTypes() {
    std::vector<DownloadEventType> out;
    for (const DownloadEvent& e : Events()) out.push_back(e.type);
    return out;
  }
  // The captured log is not cleared, so table tests can count log lines across all of their cases.
  void ClearRecorded() {
    std::lock_guard lock(mutex_);
    events_.clear();
    results_.clear();
  }
  // Whether the hidden marker can be stored in the test folder.
  bool XattrsSupported() {
    std::string probe = dir_.Child("xattr-probe");
    WriteFileForTesting(probe, "");
    bool ok = oru::SetFileHidden(probe, true);
    fs::remove(probe);
    return ok;
  }
  // Waits until the worker sleeps, checks that it waits `expected`, and
  // lets that time pass.
  void ExpectSleepAndAdvance(milliseconds expected) {
    // Blocks until the worker is parked on the clock. The deadline minus now is the delay the
    // worker asked for, and advancing by exactly that wakes it.
    ASSERT_TRUE(clock_.WaitForSleepers(1)) << "no sleep of " << expected.count() << " ms";
    EXPECT_EQ(clock_.NextDeadline() - clock_.NowTicks(), expected);
    clock_.Advance(expected);
  }

  TestClock clock_;
  LogCapture log_;
  ScopedTempDir dir_;
  std::mutex mutex_;
  std::vector<DownloadEvent> events_;
  std::vector<int32_t> results_;
  CDownloadFileStore store_;
};

TEST(FileStorePathTest, TempPathIsFinalPathWithSuffix) {
  // The temp file is the final path with ".~P2S" appended.
  EXPECT_EQ(TempPathFor("/opt/pkg/setup.exe"), "/opt/pkg/setup.exe.~P2S");
}

// ---- Creating the temporary file

TEST(FileStorePathTest, LockPathIsNeverLongerThanAFileSystemTakes) {
  const std::string dir = std::string("d") + oru::kPathSeparator;
  EXPECT_EQ(LockPathFor(dir + "setup.exe"), dir + "setup.exe.~P2S.lock");
  // ".~P2S.lock" adds 10 bytes, so a 245-byte name reaches exactly the 255-byte limit of a file
  // name.
  const std::string longest_plain(245, 'a');  // + ".~P2S.lock" = 255 bytes
  EXPECT_EQ(LockPathFor(dir + longest_plain), dir + longest_plain + ".~P2S.lock");
  const std::string too_long_a(246, 'a');
  const std::string too_long_b(255, 'b');
  // A name one byte longer is replaced by ".~P2S-", 16 more characters and ".lock", 27 bytes after
  // the folder. The result depends only on the target, so the same target always maps to the same
  // lock.
  const std::string hashed = LockPathFor(dir + too_long_a);
  EXPECT_EQ(hashed.rfind(dir + ".~P2S-", 0), 0u) << hashed;
  EXPECT_EQ(hashed.size(), dir.size() + 27) << hashed;
  EXPECT_EQ(hashed.substr(hashed.size() - 5), ".lock");
  EXPECT_EQ(LockPathFor(dir + too_long_a), hashed) << "the same target, the same lock";
  EXPECT_NE(LockPathFor(dir + too_long_b), hashed);
}

TEST_F(FileStoreTest, CreateTempFileMakesHiddenPreSizedFileInNewFolders) {
  std::string path = dir_.Child("a/b/setup.exe.~P2S");
  // The size 3 MiB + 1 is not a multiple of any block, and the whole file must read back as zero
  // bytes.
  ASSERT_TRUE(store_.CreateTempFile(path, 3 * kMiB + 1));
  EXPECT_EQ(SizeOf(path), 3 * kMiB + 1);
  EXPECT_EQ(ReadFileForTesting(path), std::string(static_cast<size_t>(3 * kMiB + 1), '\0'));
  if (XattrsSupported()) {
    EXPECT_TRUE(oru::IsFileHidden(path));
  }
  EXPECT_EQ(log_.Count("[INFO] create file=[" + path + "], hFile=["), 1u);
  EXPECT_EQ(log_.IndexOf("[INFO] multi, create tmp file=[" + path + "], ret=[0][0]."), 1);
  EXPECT_TRUE(Results().empty());
  EXPECT_TRUE(Events().empty());
  // CreateTempFile does not leave a handle behind; writes need a separate OpenTempFile.
  EXPECT_FALSE(store_.IsTempFileOpen()) << "created and closed again";
}

TEST_F(FileStoreTest, CreateTempFileReplacesOldFilesButNeverFollowsLinks) {
  std::string path = dir_.Child("setup.exe.~P2S");
  WriteFileForTesting(path, std::string(5000, 'x'));
  // A 5000-byte leftover is cut to the requested 100 zero bytes rather than reused.
  ASSERT_TRUE(store_.CreateTempFile(path, 100));
  EXPECT_EQ(ReadFileForTesting(path), std::string(100, '\0')) << "old data and record are gone";

  std::string victim = dir_.Child("victim");
  WriteFileForTesting(victim, "keep me");
  fs::remove(path);
  // The temp path becomes a link to another file. The store must put a regular file in its place
  // and leave the link's target unchanged. The test is skipped where links cannot be made.
  if (std::string why = oru::testing::MakeSymlinkForTesting(victim, path); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(store_.CreateTempFile(path, 100));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(SizeOf(path), 100);
  EXPECT_EQ(ReadFileForTesting(victim), "keep me");
}

TEST_F(FileStoreTest, CreateTempFileFailuresSetResult9) {
  struct Case {
    const char* name;
    std::string path;
    int error;
  };
  fs::create_directories(dir_.Child("busy.~P2S/inside"));
  WriteFileForTesting(dir_.Child("plainfile"), "x");
  // Each case expects one failed-operation result and one create-failed event with its system
  // code. The logged return code is 3 for an empty path and 1 otherwise, and the empty path
  // carries system code 0.
  const Case cases[] = {
      {"empty path", "", 0},
      {"a non-empty folder is in the way", dir_.Child("busy.~P2S"), kFolderInTheWay},
      {"a folder level is a file", dir_.Child("plainfile/setup.exe.~P2S"), kLevelIsAFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecorded();
    EXPECT_FALSE(store_.CreateTempFile(c.path, 1000));
    EXPECT_EQ(Results(), std::vector<int32_t>{kResultFileOperationFailed});
    EXPECT_EQ(FileErrors(), (std::vector<std::pair<int64_t, int64_t>>{{kFileErrorCreateFailed, c.error}}));
    int code = c.path.empty() ? 3 : 1;
    EXPECT_TRUE(log_.Has("[INFO] multi, create tmp file=[" + c.path + "], ret=[" + std::to_string(code) + "][" +
                         std::to_string(c.error) + "]."));
  }
  // All three cases log this line; the count works because ClearRecorded leaves the log alone.
  EXPECT_EQ(log_.Count("[ERROR] multi, create null file failed!"), 3u);
  // Before creating, the store tries to delete what is in the way and logs the folder error. A
  // non-empty folder survives the attempt.
  EXPECT_TRUE(log_.Has("[WARN] before create, delete file=[" + dir_.Child("busy.~P2S") + "], error=[" +
                       std::to_string(kFolderInTheWay) + "]."));
  EXPECT_TRUE(fs::exists(dir_.Child("busy.~P2S/inside"))) << "a folder is never removed";
}

TEST_F(FileStoreTest, CreateTempFileOnFullDiskGivesResult10) {
  // A 4 MiB tmpfs: 8 MiB cannot fit, the file is deleted and the log shows return code 2 with
  // ENOSPC.
  TmpfsMount disk(4 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  std::string path = disk.path() + "/setup.exe.~P2S";

  EXPECT_FALSE(store_.CreateTempFile(path, 8 * kMiB));
  EXPECT_EQ(Results(), std::vector<int32_t>{kResultInsufficientDiskSpace});
  EXPECT_EQ(FileErrors(), (std::vector<std::pair<int64_t, int64_t>>{{kFileErrorDiskFull, ENOSPC}}));
  EXPECT_TRUE(log_.Has("[INFO] multi, create tmp file=[" + path + "], ret=[2][" + std::to_string(ENOSPC) + "]."));
  EXPECT_TRUE(log_.Has("[ERROR] multi, disk space not enough!"));
  EXPECT_FALSE(fs::exists(path)) << "the partial file is deleted";

  EXPECT_TRUE(store_.CreateTempFile(path, 3 * kMiB)) << "a file that fits is claimed in full";
  // The 3 MiB file really holds its space, so a further 2 MiB no longer fits in 4 MiB.
  EXPECT_FALSE(store_.CreateTempFile(disk.path() + "/second.~P2S", 2 * kMiB));
}

// ---- Writes

TEST_F(FileStoreTest, WriteAtWritesWholeLengthOnlyWhileOpen) {
  std::string path = dir_.Child("setup.exe.~P2S");
  ASSERT_TRUE(store_.CreateTempFile(path, 10));
  // WriteAt returns the bytes written and 0 when no file is open; CloseTempFile likewise fails
  // with nothing open.
  EXPECT_EQ(store_.WriteAt(0, 3, "abc", false), 0) << "nothing open yet";
  EXPECT_FALSE(store_.CloseTempFile());

  ASSERT_TRUE(store_.OpenTempFile(path));
  EXPECT_TRUE(store_.IsTempFileOpen());
  EXPECT_EQ(store_.WriteAt(7, 3, "xyz", false), 3);
  EXPECT_EQ(store_.WriteAt(0, 3, "abc", false), 3);
  // With set-end the file ends right after the written bytes. "ee" at 12 grows the file to 14
  // bytes, then "d" at 3 cuts it to "abcd", dropping the "xyz" written at 7.
  EXPECT_EQ(store_.WriteAt(12, 2, "ee", true), 2);
  EXPECT_EQ(store_.WriteAt(3, 1, "d", true), 1) << "set-end cuts the file after the bytes";
  ASSERT_TRUE(store_.CloseTempFile());
  // Close flushes once, and the cost is 0 ms because the manual clock does not move during the
  // flush.
  EXPECT_EQ(log_.Count("[INFO] multi, flush file buffers ok, cost=[0]ms."), 1u);
  EXPECT_FALSE(store_.CloseTempFile());
  EXPECT_EQ(store_.WriteAt(0, 1, "z", false), 0) << "never a write on a closed file";
  EXPECT_EQ(ReadFileForTesting(path), std::string("abcd"));
  // OpenTempFile only opens existing files; it does not create a missing one.
  EXPECT_FALSE(store_.OpenTempFile(dir_.Child("missing")));
}

TEST_F(FileStoreTest, FailedWritesAreLoggedAndCountNothing) {
  TmpfsMount disk(4 * kMiB);
  if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
  std::string path = disk.path() + "/setup.exe.~P2S";
  // Writing 6 MiB into this file runs the 4 MiB disk out of space partway through.
  MakeSparseFile(path, 8 * kMiB);  // space not claimed: the disk runs full mid-write
  ASSERT_TRUE(store_.OpenTempFile(path));

  std::string data(static_cast<size_t>(6 * kMiB), 'd');
  // A short write counts as 0 bytes, not as the part that reached the disk; the log shows the full
  // size, 6291456.
  EXPECT_EQ(store_.WriteAt(0, static_cast<int64_t>(data.size()), data.data(), false), 0);
  EXPECT_TRUE(log_.Has("[ERROR] multi, write file data failed! write size=[6291456], err=[" + std::to_string(ENOSPC) +
                       "]."));
  // A negative offset fails at the seek with EINVAL, and the handle stays open for the next write.
  EXPECT_EQ(store_.WriteAt(-5, 1, "x", false), 0);
  EXPECT_TRUE(log_.Has("[ERROR] multi, write file data failed! seek failed, err=[" + std::to_string(EINVAL) + "]."));
  EXPECT_EQ(store_.WriteAt(0, 1, "x", false), 1) << "the store stays usable";
}

// ---- Resume record

TEST_F(FileStoreTest, ResumeRecordRoundTripWithLayout) {
  std::string path = dir_.Child("setup.exe.~P2S");
  ASSERT_TRUE(store_.CreateTempFile(path, 1000));
  ASSERT_TRUE(store_.OpenTempFile(path));

  // The record starts at offset 1000, right after the data. Entries with begin past end are
  // dropped, and the rest keep the given order in the file.
  ASSERT_TRUE(store_.WriteResumeRecord({{500, 999}, {200, 199}, {10, 99}}, 1000)) << "(200,199) has nothing left";
  EXPECT_EQ(ReadFileForTesting(path).substr(1000), Frame({{500, 999}, {10, 99}}, 1000)) << "in the given order";
  std::map<int64_t, int64_t> ranges;
  // The read result is a map from begin to end, so it comes back sorted by begin.
  ASSERT_TRUE(store_.ReadResumeRecord(path, 1000, ranges));
  EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{10, 99}, {500, 999}}));

  ASSERT_TRUE(store_.WriteResumeRecord({{700, 999}}, 1000));
  EXPECT_EQ(SizeOf(path), 1000 + static_cast<int64_t>(Frame({{700, 999}}, 1000).size()))
      << "a shorter record leaves no old tail behind";
  ASSERT_TRUE(store_.ReadResumeRecord(path, 1000, ranges));
  EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{700, 999}}));

  store_.CloseTempFile();
  // RemoveResumeRecord cuts the file back to the total; after that, reading finds no record and
  // clears the map.
  EXPECT_EQ(store_.RemoveResumeRecord(path, 1000), 0);
  EXPECT_EQ(SizeOf(path), 1000);
  EXPECT_FALSE(store_.ReadResumeRecord(path, 1000, ranges)) << "length == total: no record";
  EXPECT_TRUE(ranges.empty());

  fs::resize_file(path, 900);
  EXPECT_EQ(store_.RemoveResumeRecord(path, 1000), 0);
  EXPECT_EQ(SizeOf(path), 900) << "a short file is never extended to look complete";
  // A missing file reports ENOENT; a file shorter than the total is left as it is and reports 0.
  EXPECT_EQ(store_.RemoveResumeRecord(dir_.Child("missing"), 1000), ENOENT);
}

TEST_F(FileStoreTest, ResumeRecordKeeps64BitOffsets) {
  // The offsets pass both 2 GiB and 4 GiB, so any 32-bit truncation in writing or reading the
  // record would show.
  const int64_t total = 5 * kGiB + 7;
  std::string path = dir_.Child("big.~P2S");
  MakeSparseFile(path, total);
  ASSERT_TRUE(store_.OpenTempFile(path));
  const std::vector<ByteRange> unfinished = {{2 * kGiB + 5, 3 * kGiB}, {4 * kGiB, total - 1}};
  ASSERT_TRUE(store_.WriteResumeRecord(unfinished, total));
  const std::string frame = Frame(unfinished, total);
  const auto frame_length = static_cast<int64_t>(frame.size());
  EXPECT_EQ(SizeOf(path), total + frame_length);

  oru::DownloadFile file;
  ASSERT_EQ(file.OpenReadOnly(path), 0);
  std::string tail(frame.size(), '\0');
  // The frame is read back from offset total, where the store must have appended it.
  ASSERT_EQ(file.ReadAt(total, tail.data(), frame_length).bytes, frame_length);
  EXPECT_EQ(tail, frame);

  std::map<int64_t, int64_t> ranges;
  ASSERT_TRUE(store_.ReadResumeRecord(path, total, ranges));
  EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{2 * kGiB + 5, 3 * kGiB}, {4 * kGiB, total - 1}}));
}

TEST_F(FileStoreTest, WriteResumeRecordRefusesRecordsThatCouldNotBeRead) {
  std::string path = dir_.Child("setup.exe.~P2S");
  ASSERT_TRUE(store_.CreateTempFile(path, 1000));
  // With nothing open the write fails at its first step and logs the "write count" error.
  EXPECT_FALSE(store_.WriteResumeRecord({{0, 9}}, 1000)) << "nothing open";
  EXPECT_TRUE(log_.Has("[ERROR] multi, write cache info failed! write count."));

  ASSERT_TRUE(store_.OpenTempFile(path));
  // Refused lists: empty, only finished ranges, an end equal to the total (the last byte is 999),
  // and a negative begin. A total of 0 is refused too. None of them may change the file.
  const std::vector<std::vector<ByteRange>> refused = {
      {},                    // nothing unfinished
      {{5, 4}, {600, 599}},  // only finished ranges
      {{0, 9}, {990, 1000}}, // past the last byte
      {{-1, 9}},
  };
  for (const auto& ranges : refused) {
    EXPECT_FALSE(store_.WriteResumeRecord(ranges, 1000));
    EXPECT_EQ(SizeOf(path), 1000) << "nothing written";
  }
  EXPECT_FALSE(store_.WriteResumeRecord({{0, 9}}, 0));
}

TEST_F(FileStoreTest, ReadResumeRecordAcceptsOnlyWholeValidRecords) {
  const int64_t total = 100;
  const std::string data(static_cast<size_t>(total), 'p');
  struct Case {
    const char* name;
    std::string file;
    bool ok;
    std::map<int64_t, int64_t> ranges;
  };
  // Old-form records. The map starts as {1, 2}, so every case also checks that a failed read
  // clears it and a good read replaces it.
  const Case cases[] = {
      {"valid", data + Record({{50, 99}, {0, 9}}, 2), true, {{0, 9}, {50, 99}}},
      {"whole file unfinished", data + Record({{0, 99}}, 1), true, {{0, 99}}},
      {"no record", data, false, {}},
      {"file shorter than the data", data.substr(50), false, {}},
      {"second entry begin > end", data + Record({{0, 9}, {60, 50}}, 2), false, {}},
      {"lengths sum beyond total", data + Record({{0, 79}, {20, 99}}, 2), false, {}},
      {"end is the total size", data + Record({{90, 100}}, 1), false, {}},
      {"end beyond the file", data + Record({{90, 5000}}, 1), false, {}},
      {"negative begin", data + Record({{-10, 9}}, 1), false, {}},
      {"trailing garbage", data + Record({{0, 9}}, 1) + "xyz", false, {}},
      {"count larger than the entries", data + Record({{0, 9}, {20, 29}}, 3), false, {}},
      {"count smaller than the entries", data + Record({{0, 9}, {20, 29}}, 1), false, {}},
      {"count zero", data + Record({}, 0), false, {}},
      {"count negative", data + Record({{0, 9}}, -1), false, {}},
      {"count huge", data + Record({{0, 9}}, int64_t{1} << 62), false, {}},
      {"overlapping entries are merged", data + Record({{10, 49}, {30, 59}}, 2), true, {{10, 59}}},
      {"a repeated begin loses no range", data + Record({{10, 49}, {10, 19}}, 2), true, {{10, 49}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Child("rec.~P2S");
    WriteFileForTesting(path, c.file);
    std::map<int64_t, int64_t> ranges = {{1, 2}};
    EXPECT_EQ(store_.ReadResumeRecord(path, total, ranges), c.ok);
    EXPECT_EQ(ranges, c.ranges);
  }
  std::map<int64_t, int64_t> ranges;
  EXPECT_FALSE(store_.ReadResumeRecord(dir_.Child("missing"), total, ranges));
}

TEST_F(FileStoreTest, ResumeRecordCarriesTheServerValidatorsAndOldRecordsStillLoad) {
  const int64_t total = 100;
  const std::string data(static_cast<size_t>(total), 'p');
  const std::string text = "size=100\netag=\"e1\"\n";
  // The old validator block: text, its 8-byte length, then the marker, placed before an old-form
  // record.
  auto block = [](const std::string& t, int64_t length, const std::string& marker) {
    return t + Int64Le(length) + marker;
  };
  struct Case {
    const char* name;
    std::string file;
    bool ok;
    std::string validators;
  };
  // text is 19 bytes, so a length of 18 or 20 is refused, as is a changed marker. A failed read
  // sets the validators to "", replacing "stale".
  const Case cases[] = {
      {"old record without validators", data + Record({{0, 9}}, 1), true, ""},
      {"validators before the entries", data + block(text, 19, "ORUVALID") + Record({{0, 9}}, 1), true, text},
      {"empty validator text", data + block("", 0, "ORUVALID") + Record({{0, 9}}, 1), true, ""},
      {"wrong marker", data + block(text, 19, "ORUVALIX") + Record({{0, 9}}, 1), false, ""},
      {"length beyond the block", data + block(text, 20, "ORUVALID") + Record({{0, 9}}, 1), false, ""},
      {"length short of the block", data + block(text, 18, "ORUVALID") + Record({{0, 9}}, 1), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Child("rec.~P2S");
    WriteFileForTesting(path, c.file);
    std::map<int64_t, int64_t> ranges;
    std::string validators = "stale";
    EXPECT_EQ(store_.ReadResumeRecord(path, total, ranges, &validators), c.ok);
    EXPECT_EQ(validators, c.validators);
    if (c.ok) {
      EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{0, 9}}));
    }
  }

  // Written by the store: the text is part of the record, and a later record
  // without validators drops it.
  std::string path = dir_.Child("w.~P2S");
  // Written by the store, the validators go inside the frame; a later record without them reads
  // back "".
  ASSERT_TRUE(store_.CreateTempFile(path, total));
  ASSERT_TRUE(store_.OpenTempFile(path));
  ASSERT_TRUE(store_.WriteResumeRecord({{10, 19}, {50, 59}}, total, text));
  EXPECT_EQ(ReadFileForTesting(path).substr(100), Frame({{10, 19}, {50, 59}}, total, text));
  std::map<int64_t, int64_t> ranges;
  std::string validators;
  ASSERT_TRUE(store_.ReadResumeRecord(path, total, ranges, &validators));
  EXPECT_EQ(validators, text);
  ASSERT_TRUE(store_.WriteResumeRecord({{10, 19}}, total));
  EXPECT_EQ(SizeOf(path), total + static_cast<int64_t>(Frame({{10, 19}}, total).size()));
  ASSERT_TRUE(store_.ReadResumeRecord(path, total, ranges, &validators));
  EXPECT_EQ(validators, "");
}

// A kill can land between any two steps of a record or halfway through one
// of its writes: the next start reads the previous record or the new one,
// whole, and the data is untouched.
TEST_F(FileStoreTest, ARecordStoppedAtAnyStepLeavesTheOldOrTheNewOne) {
  const int64_t total = 4096;
  std::string data(static_cast<size_t>(total), '\0');
  // Every data byte follows i * 7 + 1, so any write that spills into the data region changes the
  // comparison at the end.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  const std::vector<ByteRange> short_record = {{100, 4095}};
  const std::vector<ByteRange> long_record = {{300, 999}, {2000, 2999}, {3500, 4095}};
  struct Case {
    RecordStep step;
    bool takes_new;
  };
  // The fault hook stops WriteResumeRecord at the matching step, and the write returns false.
  // Stopping at kDataDurable or kAppendTorn leaves the old record readable; stopping at kAppended
  // or any later step leaves the new one.
  const Case cases[] = {
      {RecordStep::kDataDurable, false}, {RecordStep::kAppendTorn, false}, {RecordStep::kAppended, true},
      {RecordStep::kAppendDurable, true}, {RecordStep::kCopyTorn, true},  {RecordStep::kCopied, true},
      {RecordStep::kCopyDurable, true},   {RecordStep::kCut, true},
  };
  auto as_map = [](const std::vector<ByteRange>& r) { return std::map<int64_t, int64_t>(r.begin(), r.end()); };
  for (const Case& c : cases) {
    // A longer and a shorter new record: the copy over the old one then
    // reaches past it or stops short of its end.
    for (bool grows : {true, false}) {
      SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(c.step) << (grows ? " growing" : " shrinking"));
      const std::vector<ByteRange>& old_ranges = grows ? short_record : long_record;
      const std::vector<ByteRange>& new_ranges = grows ? long_record : short_record;
      std::string path = dir_.Child("setup.exe.~P2S");
      ASSERT_TRUE(store_.CreateTempFile(path, total));
      ASSERT_TRUE(store_.OpenTempFile(path));
      ASSERT_EQ(store_.WriteAt(0, total, data.data(), false), total);
      ASSERT_TRUE(store_.WriteResumeRecord(old_ranges, total, "etag=old"));
      store_.SetRecordFaultHook([&c](RecordStep step) { return step == c.step; });
      EXPECT_FALSE(store_.WriteResumeRecord(new_ranges, total, "etag=new"));
      store_.SetRecordFaultHook({});
      store_.CloseTempFile();

      std::map<int64_t, int64_t> ranges;
      std::string validators;
      bool checked = false;
      // checked reports whether the record read was a framed one whose MD5 matched.
      ASSERT_TRUE(store_.ReadResumeRecord(path, total, ranges, &validators, &checked));
      EXPECT_EQ(ranges, as_map(c.takes_new ? new_ranges : old_ranges));
      EXPECT_EQ(validators, c.takes_new ? "etag=new" : "etag=old");
      EXPECT_TRUE(checked);
      EXPECT_EQ(ReadFileForTesting(path).substr(0, static_cast<size_t>(total)), data);

      // The restarted download's next record finds its way over any leftover.
      ASSERT_TRUE(store_.OpenTempFile(path));
      // After any interrupted write, a fresh record must leave the file at exactly total plus one
      // frame, with no leftover bytes behind it.
      ASSERT_TRUE(store_.WriteResumeRecord({{4000, 4095}}, total));
      store_.CloseTempFile();
      ASSERT_TRUE(store_.ReadResumeRecord(path, total, ranges));
      EXPECT_EQ(ranges, (std::map<int64_t, int64_t>{{4000, 4095}}));
      EXPECT_EQ(SizeOf(path), total + static_cast<int64_t>(Frame({{4000, 4095}}, total).size()));
    }
  }

  // Over a record of the old form (a file from an earlier version).
  for (RecordStep step : {RecordStep::kDataDurable, RecordStep::kAppended, RecordStep::kCopyTorn}) {
    SCOPED_TRACE(static_cast<int>(step));
    std::string path = dir_.Child("old.~P2S");
    // An old-form record with a framed write stopped over it. Stopping before the append keeps the
    // old form (unchecked); stopping at a later step yields the new framed record (checked).
    WriteFileForTesting(path, data + Record(long_record, 3));
    ASSERT_TRUE(store_.OpenTempFile(path));
    store_.SetRecordFaultHook([step](RecordStep s) { return s == step; });
    EXPECT_FALSE(store_.WriteResumeRecord(short_record, total));
    store_.SetRecordFaultHook({});
    store_.CloseTempFile();
    std::map<int64_t, int64_t> ranges;
    bool checked = true;
    ASSERT_TRUE(store_.ReadResumeRecord(path, total, ranges, nullptr, &checked));
    const bool takes_new = step != RecordStep::kDataDurable;
    EXPECT_EQ(ranges, as_map(takes_new ? short_record : long_record));
    EXPECT_EQ(checked, takes_new);
  }
}

// A record carries a check of its own: a damaged one, one for another size
// or a hand-made one is refused; the old form still loads, marked unchecked.
TEST_F(FileStoreTest, DamagedOrForeignRecordsAreRefused) {
  const int64_t total = 100;
  const std::string data(static_cast<size_t>(total), 'p');
  const std::string good = Frame({{10, 19}, {50, 59}}, total, "etag=e");
  auto flip = [](std::string text, size_t at) {
    text[at] = static_cast<char>(text[at] ^ 0x04);
    return text;
  };
  // Offset 46 is the first entry's begin: marker 8, length 8, total 8, validator length 8,
  // "etag=e" 6, count 8. The validators start at offset 32.
  const size_t first_entry = 8 + 8 + 8 + 8 + 6 + 8;
  std::string lying_length = good;
  // Only the trailing length (the 8 bytes before the closing marker) is set to 0; the leading
  // length stays right.
  lying_length.replace(lying_length.size() - 16, 8, Int64Le(0));
  struct Case {
    const char* name;
    std::string file;
    bool ok;
    bool checked;
    std::map<int64_t, int64_t> ranges;
  };
  const std::map<int64_t, int64_t> good_ranges = {{10, 19}, {50, 59}};
  // Each flip toggles one bit. The check sits in the 32 hex characters before the trailing length,
  // so size - 20 falls inside it. An intact frame followed by a torn one is still read, but a
  // whole later frame, even behind junk bytes, replaces it.
  const Case cases[] = {
      {"whole", data + good, true, true, good_ranges},
      {"an entry changed", data + flip(good, first_entry + 1), false, false, {}},
      {"a claim shrunk", data + flip(good, first_entry + 8), false, false, {}},
      {"the check changed", data + flip(good, good.size() - 20), false, false, {}},
      {"validators changed", data + flip(good, 8 + 8 + 16), false, false, {}},
      {"the last byte missing", data + good.substr(0, good.size() - 1), false, false, {}},
      {"a trailer that lies about the length", data + lying_length, false, false, {}},
      {"written for another size", data + Frame({{10, 19}}, total + 1), false, false, {}},
      {"well checked but past the end", data + Frame({{10, 19}, {90, 100}}, total), false, false, {}},
      {"well checked but claiming more than the file", data + Frame({{0, 79}, {20, 99}}, total), false, false, {}},
      {"a torn newer frame behind", data + good + Frame({{50, 59}}, total).substr(0, 40), true, true, good_ranges},
      {"a whole newer frame behind", data + good + std::string(7, 'x') + Frame({{50, 59}}, total), true, true,
       {{50, 59}}},
      {"the old form", data + Record({{10, 19}, {50, 59}}, 2), true, false, good_ranges},
      {"the old form with a torn frame behind", data + Record({{10, 19}}, 1) + good.substr(0, 30), false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Child("rec.~P2S");
    WriteFileForTesting(path, c.file);
    std::map<int64_t, int64_t> ranges;
    // checked starts as the opposite of the expected value, so every case proves the call wrote
    // it.
    bool checked = !c.checked;
    EXPECT_EQ(store_.ReadResumeRecord(path, total, ranges, nullptr, &checked), c.ok);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_EQ(checked, c.checked);
  }
}

// ---- Checks

TEST_F(FileStoreTest, CheckFileSizeReportsMismatchesIn64Bits) {
  std::string path = dir_.Child("setup.exe");
  WriteFileForTesting(path, "12345");
  EXPECT_TRUE(store_.CheckFileSize(path, 5, true));
  // Without the report flag a mismatch returns false but sends no event and no result.
  EXPECT_FALSE(store_.CheckFileSize(path, 6, false));
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Results().empty());

  EXPECT_FALSE(store_.CheckFileSize(path, 6, true));
  EXPECT_TRUE(log_.Has("[ERROR] multi, check file size incorrect! local_size=[5], dst_size=[6]"));
  EXPECT_FALSE(store_.CheckFileSize(dir_.Child("missing"), 6, true));
  // A missing file is logged as size 0, and its event carries ENOENT where a plain mismatch
  // carries 0.
  EXPECT_TRUE(log_.Has("[ERROR] multi, check file size incorrect! local_size=[0], dst_size=[6]"));
  std::string big = dir_.Child("big");
  MakeSparseFile(big, 3 * kGiB);
  EXPECT_FALSE(store_.CheckFileSize(big, 5 * kGiB, true));
  // 3 GiB and 5 GiB are logged as 3221225472 and 5368709120, with no 32-bit truncation.
  EXPECT_TRUE(log_.Has("[ERROR] multi, check file size incorrect! local_size=[3221225472], dst_size=[5368709120]"));

  EXPECT_EQ(Results(), (std::vector<int32_t>{kResultFileSizeError, kResultFileSizeError, kResultFileSizeError}));
  EXPECT_EQ(FileErrors(), (std::vector<std::pair<int64_t, int64_t>>{
                              {kFileErrorSizeMismatch, 0}, {kFileErrorSizeMismatch, ENOENT}, {kFileErrorSizeMismatch, 0}}));
}

TEST(FileStoreMd5Test, DigestsOfKnownContents) {
  ScopedTempDir dir;
  WriteFileForTesting(dir.Child("abc"), "abc");
  WriteFileForTesting(dir.Child("empty"), "");
  std::string pattern;
  // 5 * kMiB / 2 + 13 = 2621453 bytes, so the digest is computed over several blocks with a
  // partial last one.
  for (int64_t i = 0; i < 5 * kMiB / 2 + 13; ++i) pattern.push_back(static_cast<char>((i * 7) % 251));
  WriteFileForTesting(dir.Child("pattern"), pattern);

  EXPECT_EQ(ComputeFileMd5(dir.Child("abc")), kAbcMd5);
  // The empty file is expected to hash to this digest, and a missing file to "".
  EXPECT_EQ(ComputeFileMd5(dir.Child("empty")), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(ComputeFileMd5(dir.Child("pattern")), "7301CAB52F14D8D93901C7CE17733B6D") << "several blocks";
  EXPECT_EQ(ComputeFileMd5(dir.Child("missing")), "");
}

TEST_F(FileStoreTest, CheckFileMd5MatchesAnyDigestInServerText) {
  std::string path = dir_.Child("setup.exe");
  WriteFileForTesting(path, "abc");
  const std::string other = "0123456789ABCDEF0123456789ABCDEF";
  // The digest is found regardless of case and wherever it sits in the text: alone, in lowercase,
  // after ";", before ",", or run on after another 32 hex characters.
  const std::string texts[] = {
      kAbcMd5,
      "900150983cd24fb0d6963f7d28e17f72",
      other + ";" + kAbcMd5,
      std::string(kAbcMd5) + "," + other,
      other + kAbcMd5,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ClearRecorded();
    EXPECT_TRUE(store_.CheckFileMd5(path, text, true));
    // Each match reports the file's digest (uppercase) first, then DigestMatched.
    ASSERT_EQ(EventTypes(), (std::vector<DownloadEventType>{DownloadEventType::FileDigest,
                                                             DownloadEventType::DigestMatched}));
    ASSERT_NE(Events()[0].text(), nullptr);
    EXPECT_EQ(*Events()[0].text(), kAbcMd5);
  }
  // Five successes are counted across the loop, because the log is never cleared.
  EXPECT_EQ(log_.Count(std::string("[INFO] multi, check md5 ok .  retry=[0], file_md5=[") + kAbcMd5 + "]."), 5u);

  ClearRecorded();
  EXPECT_TRUE(store_.CheckFileMd5(path, kAbcMd5, false));
  EXPECT_TRUE(Events().empty()) << "no events without the report flag";
  EXPECT_TRUE(Results().empty());
}

TEST_F(FileStoreTest, CheckFileMd5WithoutServerDigestFailsAtOnce) {
  std::string path = dir_.Child("setup.exe");
  WriteFileForTesting(path, "abc");
  for (const char* text : {"", "90"}) {
    // Neither text holds a digest, so the call must fail without sleeping, without events and
    // without logging anything.
    EXPECT_FALSE(store_.CheckFileMd5(path, text, true));  // a manual clock would hang on any wait
  }
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(Results().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(FileStoreTest, CheckFileMd5MismatchRunsEveryRetryOnTheClock) {
  std::string path = dir_.Child("setup.exe");
  WriteFileForTesting(path, "abd");
  const std::string digest = ComputeFileMd5(path);
  bool ok = true;
  std::jthread worker([&](std::stop_token stop) { ok = store_.CheckFileMd5(path, kAbcMd5, true, stop); });
  // The waits are 300, 600, 900 and 1200 ms between the five checks, then 1000 ms before the
  // re-flush and a final check.
  for (int delay : {300, 600, 900, 1200, 1000}) ExpectSleepAndAdvance(milliseconds(delay));
  worker.join();

  EXPECT_FALSE(ok);
  EXPECT_EQ(Results(), std::vector<int32_t>{kResultMd5Failed});
  // Six checks run, but the digest event is sent only once and the MD5 failure result only once.
  ASSERT_EQ(EventTypes(), std::vector<DownloadEventType>{DownloadEventType::FileDigest}) << "one digest, no match";
  EXPECT_EQ(*Events()[0].text(), digest);
  const std::vector<std::string> expected = {
      "[WARN] multi, check md5 failed! retry=[0/5], file_md5=[" + digest + "], expected=[" + kAbcMd5 + "].",
      "[INFO] multi, check md5 retry=[1/5], delay=[300]ms.",
      "[WARN] multi, check md5 failed! retry=[1/5], file_md5=[" + digest + "], expected=[" + kAbcMd5 + "].",
      "[INFO] multi, check md5 retry=[2/5], delay=[600]ms.",
      "[WARN] multi, check md5 failed! retry=[2/5], file_md5=[" + digest + "], expected=[" + kAbcMd5 + "].",
      "[INFO] multi, check md5 retry=[3/5], delay=[900]ms.",
      "[WARN] multi, check md5 failed! retry=[3/5], file_md5=[" + digest + "], expected=[" + kAbcMd5 + "].",
      "[INFO] multi, check md5 retry=[4/5], delay=[1200]ms.",
      "[WARN] multi, check md5 failed! retry=[4/5], file_md5=[" + digest + "], expected=[" + kAbcMd5 + "].",
      "[WARN] multi, all retries failed, try flush file buffers again.",
      "[INFO] multi, re-flush file buffers ok, cost=[0]ms.",
      "[ERROR] multi, check md5 still failed after re-flush! file_md5=[" + digest + "].",
      "[ERROR] multi, check md5 failed after all retries!",
  };
  EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(FileStoreTest, CheckFileMd5SucceedsWhenTheFileSettlesDuringRetries) {
  std::string path = dir_.Child("setup.exe");
  struct Case {
    const char* name;
    // The file is fixed while the worker sleeps and before the clock moves, so the next check sees
    // the new contents.
    int fixed_during_wait;  // index into the waits 300, 600, 900, 1200, 1000
    std::string ok_line;
  };
  const Case cases[] = {
      {"second try", 0, std::string("[INFO] multi, check md5 ok .  retry=[1], file_md5=[") + kAbcMd5 + "]."},
      {"after re-flush", 4, std::string("[INFO] multi, check md5 ok after re-flush, file_md5=[") + kAbcMd5 + "]."},
  };
  const int waits[] = {300, 600, 900, 1200, 1000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRecorded();
    WriteFileForTesting(path, "abd");
    bool ok = false;
    std::jthread worker([&](std::stop_token stop) { ok = store_.CheckFileMd5(path, kAbcMd5, true, stop); });
    for (int i = 0; i <= c.fixed_during_wait; ++i) {
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      if (i == c.fixed_during_wait) WriteFileForTesting(path, "abc");
      clock_.Advance(milliseconds(waits[i]));
    }
    worker.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(log_.Has(c.ok_line));
    EXPECT_EQ(EventTypes(), (std::vector<DownloadEventType>{DownloadEventType::FileDigest,
                                                             DownloadEventType::DigestMatched}));
  }
  EXPECT_TRUE(Results().empty());
}

TEST_F(FileStoreTest, CheckFileMd5StopsWaitingWhenCancelled) {
  bool ok = true;
  std::stop_source stop;
  // A missing file has no digest, and no digest matches any text.
  std::jthread worker([&] { ok = store_.CheckFileMd5(dir_.Child("missing"), "ABCDEF", true, stop.get_token()); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  stop.request_stop();
  worker.join();
  EXPECT_FALSE(ok);
  // A cancel sends the digest event (empty text for a missing file) but no result, and skips the
  // final failure lines.
  EXPECT_TRUE(Results().empty()) << "a cancel is not an MD5 failure";
  ASSERT_EQ(EventTypes(), std::vector<DownloadEventType>{DownloadEventType::FileDigest});
  EXPECT_EQ(*Events()[0].text(), "");
  EXPECT_FALSE(log_.Has("after all retries"));
}

// ---- Moving

TEST_F(FileStoreTest, MoveToFinalReplacesHeldTargetAndClearsHidden) {
  std::string final_path = dir_.Child("setup.exe");
  std::string temp = TempPathFor(final_path);
  WriteFileForTesting(final_path, "old package");
  // A child process holds the final file open; the test is skipped where such a holder cannot be
  // started.
  FileHolderChild held = FileHolderFor(final_path);
  if (!held.unavailable.empty()) GTEST_SKIP() << held.unavailable;
  ChildProcess holder(held.options);
  ASSERT_TRUE(holder.started());
  // Waits until the holder is visible, so the rename really runs against an open file.
  ASSERT_TRUE(WaitUntil([&] { return !oru::ListProcessesHoldingFile(final_path).empty(); }));

  ASSERT_TRUE(store_.CreateTempFile(temp, 3));
  ASSERT_TRUE(store_.OpenTempFile(temp));
  ASSERT_EQ(store_.WriteAt(0, 3, "new", false), 3);
  ASSERT_TRUE(store_.CloseTempFile());
  if (XattrsSupported()) {
    EXPECT_TRUE(oru::IsFileHidden(temp));
  }

  EXPECT_TRUE(store_.MoveToFinal(temp, final_path)) << "an open reader does not block a rename here";
  EXPECT_EQ(ReadFileForTesting(final_path), "new");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(oru::IsFileHidden(final_path));
  EXPECT_FALSE(log_.Has("rename failed"));
  EXPECT_TRUE(Results().empty());
  // No sleeper means the rename succeeded on its first try.
  EXPECT_EQ(clock_.SleeperCount(), 0u);
}

TEST_F(FileStoreTest, MoveToFinalRetriesUntilTheTargetIsFree) {
  std::string final_path = dir_.Child("setup.exe");
  std::string temp = TempPathFor(final_path);
  WriteFileForTesting(temp, "package");
  // A folder at the final path makes the rename fail with the folder code until it is removed.
  fs::create_directories(final_path + "/in-the-way");

  bool ok = false;
  std::jthread worker([&](std::stop_token stop) { ok = store_.MoveToFinal(temp, final_path, stop); });
  // The first wait is 1 s and the second 2 s. The folder is removed during the second wait, so the
  // third try succeeds.
  ExpectSleepAndAdvance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(clock_.NextDeadline() - clock_.NowTicks(), std::chrono::seconds(2));
  fs::remove_all(final_path);
  clock_.Advance(std::chrono::seconds(2));
  worker.join();

  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadFileForTesting(final_path), "package");
  EXPECT_TRUE(log_.Has("[ERROR] rename failed, try=1, err=" + std::to_string(kFolderInTheWay)));
  EXPECT_TRUE(log_.Has("[ERROR] rename failed, try=2, err=" + std::to_string(kFolderInTheWay)));
  EXPECT_FALSE(log_.Has("try=3"));
  EXPECT_TRUE(Results().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(FileStoreTest, MoveToFinalGivesUpAfterFifteenTries) {
  std::string final_path = dir_.Child("setup.exe");
  bool ok = true;
  std::jthread worker(
      [&](std::stop_token stop) { ok = store_.MoveToFinal(TempPathFor(final_path), final_path, stop); });
  // The temp file never exists, so every try fails with ENOENT. The waits of 1 to 15 s add up to
  // 120 s.
  for (int i = 1; i <= 15; ++i) ExpectSleepAndAdvance(std::chrono::seconds(i));
  worker.join();

  EXPECT_FALSE(ok);
  EXPECT_EQ(clock_.NowTicks() - TestClock::kStartTicks, std::chrono::seconds(120));
  EXPECT_EQ(log_.Count("[ERROR] rename failed, try="), 15u);
  EXPECT_TRUE(log_.Has("[ERROR] rename failed, try=15, err=" + std::to_string(ENOENT)));
  // After 15 failures the store logs error -1 and reports one failed-operation result with a
  // move-failed event.
  EXPECT_TRUE(log_.Has("[ERROR] multi, revert file name failed! error=[-1]."));
  EXPECT_EQ(Results(), std::vector<int32_t>{kResultFileOperationFailed});
  EXPECT_EQ(FileErrors(), (std::vector<std::pair<int64_t, int64_t>>{{kFileErrorMoveFailed, -1}}));
}

TEST_F(FileStoreTest, MoveToFinalStopsWaitingWhenCancelled) {
  std::string final_path = dir_.Child("setup.exe");
  bool ok = true;
  std::stop_source stop;
  std::jthread worker([&] { ok = store_.MoveToFinal(TempPathFor(final_path), final_path, stop.get_token()); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  stop.request_stop();
  worker.join();
  EXPECT_FALSE(ok);
  // Cancelling during the first wait leaves one logged failure and no result or event.
  EXPECT_EQ(log_.Count("rename failed"), 1u);
  EXPECT_TRUE(Results().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(FileStoreTest, ReportLockingProcessesNamesOtherHolders) {
  std::string path = dir_.Child("setup.exe.~P2S");
  WriteFileForTesting(path, "x");
  FileHolderChild held = FileHolderFor(path);
  if (!held.unavailable.empty()) GTEST_SKIP() << held.unavailable;
  ChildProcess holder(held.options);
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(WaitUntil([&] {
    for (const oru::FileHolder& h : oru::ListProcessesHoldingFile(path)) {
      if (h.pid == holder.pid() && h.name == held.name) return true;
    }
    return false;
  }));
  // The test's own handle is open too, yet only the child is reported: exactly one line naming its
  // pid and name.
  oru::DownloadFile own;
  ASSERT_EQ(own.OpenReadOnly(path), 0);

  store_.ReportLockingProcesses(path);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"[WARN] process=[" + std::to_string(holder.pid()) +
                                                   "][" + held.name + "] locked the file=[" + path + "] "});
}

// ---- Threads

TEST_F(FileStoreTest, ConcurrentWritesRecordsAndCloseNeverTearTheFile) {
  // Four writers each own 64 chunks of 4096 bytes, so a span is 262144 bytes and the file 1048576
  // bytes.
  constexpr int kWriters = 4;
  constexpr int kChunks = 64;
  constexpr int64_t kChunk = 4096;
  constexpr int64_t kSpan = kChunks * kChunk;
  constexpr int64_t kTotal = kWriters * kSpan;
  std::string path = dir_.Child("setup.exe.~P2S");
  ASSERT_TRUE(store_.CreateTempFile(path, kTotal));
  ASSERT_TRUE(store_.OpenTempFile(path));

  // Each writer publishes its count of finished chunks only after WriteAt returns, so a record
  // never lists a chunk as present before it is written.
  std::atomic<int> written_chunks[kWriters] = {};  // chunks done, in order
  // vector<char> instead of vector<bool>: each thread writes its own bytes, whereas vector<bool>
  // packs bits and concurrent writes would race.
  std::vector<std::vector<char>> succeeded(kWriters, std::vector<char>(kChunks, 0));
  std::atomic<int> total_done{0};
  std::atomic<int> records{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int k = 0; k < kChunks; ++k) {
          // Halfway, let a record in, so records and writes really interleave.
          while (k == kChunks / 2 && records.load() == 0) std::this_thread::yield();
          // The fill byte is (w * 64 + k) % 251 + 1, never zero, so unwritten chunks still read as
          // zeros and stand apart.
          std::string data(static_cast<size_t>(kChunk), static_cast<char>((w * kChunks + k) % 251 + 1));
          int64_t offset = w * kSpan + k * kChunk;
          succeeded[w][k] = store_.WriteAt(offset, kChunk, data.data(), false) == kChunk;
          if (!succeeded[w][k]) break;
          written_chunks[w].store(k + 1);
          total_done.fetch_add(1);
        }
      });
    }
    // Like the downloader: list what is still to fetch, then write it.
    std::jthread recorder([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::vector<ByteRange> unfinished;
        for (int w = 0; w < kWriters; ++w) {
          // For example, writer 1 with 10 chunks done gives the range 303104 to 524287.
          unfinished.emplace_back(w * kSpan + written_chunks[w].load() * kChunk, (w + 1) * kSpan - 1);
        }
        if (store_.WriteResumeRecord(unfinished, kTotal)) records.fetch_add(1);
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return total_done.load() >= kWriters * kChunks / 2 && records.load() > 0; }));
    // The close races the writers; later writes return 0 and each writer stops at its first
    // failure. Records written after the close fail as well.
    EXPECT_TRUE(store_.CloseTempFile());
    EXPECT_EQ(store_.WriteAt(0, 1, "x", false), 0);
    // The recorder, declared after writers, is destroyed first at the end of the block; its
    // jthread requests stop and joins.
    for (std::jthread& t : writers) t.join();
  }

  std::string contents = ReadFileForTesting(path);
  // The file holds the data plus the last record, so it is at least the total.
  ASSERT_GE(static_cast<int64_t>(contents.size()), kTotal);
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kChunks; ++k) {
      // Each chunk holds its pattern if its write succeeded and zeros otherwise, with nothing torn
      // in between.
      char expected = succeeded[w][k] ? static_cast<char>((w * kChunks + k) % 251 + 1) : '\0';
      std::string chunk = contents.substr(static_cast<size_t>(w * kSpan + k * kChunk), static_cast<size_t>(kChunk));
      ASSERT_EQ(chunk, std::string(static_cast<size_t>(kChunk), expected)) << "writer " << w << " chunk " << k;
    }
  }
  std::map<int64_t, int64_t> ranges;
  ASSERT_TRUE(store_.ReadResumeRecord(path, kTotal, ranges)) << "the last record is whole";
  // Every byte the record counts as present was really written.
  for (int w = 0; w < kWriters; ++w) {
    // Starts at the span's end: a writer with no listed range counts its whole span as present.
    int64_t listed_begin = (w + 1) * kSpan;
    for (const auto& [begin, end] : ranges) {
      if (begin >= w * kSpan && begin < (w + 1) * kSpan) listed_begin = std::min(listed_begin, begin);
    }
    // Every chunk before the lowest listed begin must have been written successfully.
    for (int k = 0; w * kSpan + k * kChunk < listed_begin; ++k) EXPECT_TRUE(succeeded[w][k]) << w << "/" << k;
  }
}

}  // namespace
}  // namespace ns_PEM
