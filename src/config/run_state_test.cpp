/*
 * Tests the run-state file functions against a fresh temporary folder for each test. Records are
 * written and read back, and the exact XML text is checked, including escaping and element order.
 * The tests also cover lenient reading (any order, missing fields, first duplicate wins), how
 * Status maps to resume, and that unusable files leave the record untouched. Further cases cover
 * empty paths and fork mode, deletion, failed writes, and two writers racing a reader.
 */
#include "config/run_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/xml_document.h"
#include "platform/file_util.h"
#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"

namespace oru {
namespace {

using testing::LogCapture;
using testing::ReadFileForTesting;

// Install paths end in the platform's separator once read back.
const std::string kSep(1, kPathSeparator);
using testing::ScopedTempDir;
using testing::WriteFileForTesting;

class RunStateTest : public ::testing::Test {
 protected:
  ScopedTempDir dir_;
  // Each test gets its own folder, so a file left by one test never reaches another.
  std::string path_ = dir_.Child("ORU_DOWNTASK_1001.xml");
};

// The values exercise all five XML special characters, non-ASCII text and an empty element.
// InstallPath already ends with the separator, so the record reads back unchanged.
RunState Sample() {
  RunState s;
  s.Status = "1";
  s.JoinExp = "1";
  s.SelectLang = "Espa\u00F1ol";
  s.InstallPath = "/opt/Quorvane <&> \"Studio\" 'x' \u65E5\u672C" + kSep;
  s.AgreeExtInstall = "";
  s.TmpPackagePath = "/var/lib/Quorvane/Download/Setup.exe.~P2S";
  return s;
}

TEST_F(RunStateTest, WritesTheDocumentAndReadsItBack) {
  LogCapture log;
  ASSERT_TRUE(WriteRunConfig(path_, Sample(), /*fork=*/false));
  EXPECT_EQ(log.Count("[INFO] WriteRunConfig"), 1);
  // Quotes and apostrophes are escaped as well as <, & and >, and an empty value is written as a
  // self-closing element.
  EXPECT_EQ(ReadFileForTesting(path_),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<config><Status>1</Status><JoinExp>1</JoinExp><SelectLang>Espa\u00F1ol</SelectLang>"
            "<InstallPath>/opt/Quorvane &lt;&amp;&gt; &quot;Studio&quot; &apos;x&apos; \u65E5\u672C" + kSep +
                "</InstallPath><AgreeExtInstall/>"
                "<TmpPackagePath>/var/lib/Quorvane/Download/Setup.exe.~P2S</TmpPackagePath></config>");

  RunState read;
  ASSERT_TRUE(ReadRunConfig(path_, &read));
  RunState expected = Sample();
  // Status "1" makes the reader set resume, so the expected record must set it too.
  expected.resume = true;
  EXPECT_EQ(read, expected);
  EXPECT_EQ(log.Count("[INFO] ReadRunConfig"), 1);
}

TEST_F(RunStateTest, ReadsAnyOrderAndKeepsMissingFields) {
  // This input has a byte-order mark, an XML declaration without an encoding, CRLF line ends and
  // indentation, all of which must still read.
  WriteFileForTesting(path_,
                      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<config>\r\n"
                      "  <TmpPackagePath>/t.~P2S</TmpPackagePath>\r\n"
                      "  <SelectLang>Deutsch</SelectLang>\r\n"
                      "  <SelectLang>English</SelectLang>\r\n"
                      "  <Status>0</Status>\r\n"
                      "</config>\r\n");
  RunState s;
  s.JoinExp = "kept";
  s.InstallPath = "/kept" + kSep;
  ASSERT_TRUE(ReadRunConfig(path_, &s));
  EXPECT_EQ(s.TmpPackagePath, "/t.~P2S");
  EXPECT_EQ(s.SelectLang, "Deutsch");  // the first wins
  EXPECT_EQ(s.Status, "0");
  EXPECT_EQ(s.JoinExp, "kept");
  EXPECT_EQ(s.InstallPath, "/kept" + kSep);
  // Neither the file nor the test sets AgreeExtInstall, so "1" is RunState's own default, kept
  // because the element is absent.
  EXPECT_EQ(s.AgreeExtInstall, "1");
  EXPECT_FALSE(s.resume);
}

// An empty path stays empty, and a path consisting of the separator alone does not gain a second
// one.
TEST_F(RunStateTest, InstallPathGainsTrailingSeparator) {
  struct Case {
    std::string stored;
    std::string read;
  } cases[] = {
      {"/opt/Quorvane", "/opt/Quorvane" + kSep},
      {"/opt/Quorvane" + kSep, "/opt/Quorvane" + kSep},
      {kSep, kSep},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    RunState s;
    s.InstallPath = c.stored;
    ASSERT_TRUE(WriteRunConfig(path_, s, false));
    RunState read;
    ASSERT_TRUE(ReadRunConfig(path_, &read));
    EXPECT_EQ(read.InstallPath, c.read);
  }
}

TEST_F(RunStateTest, StatusReadsAsANumber) {
  struct Case {
    const char* status;
    bool resume;
  } cases[] = {
      {"1", true}, {"01", true}, {" 1", true}, {"1x", true},
      {"0", false}, {"abc", false}, {"", false}, {"2", false}, {"11", false}, {"-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    WriteFileForTesting(path_, std::string("<config><Status>") + c.status + "</Status></config>");
    RunState s;
    ASSERT_TRUE(ReadRunConfig(path_, &s));
    EXPECT_EQ(s.Status, c.status);
    EXPECT_EQ(s.resume, c.resume);
  }
}

// Every case must return false and leave the record exactly as constructed, resume included.
TEST_F(RunStateTest, UnusableFilesChangeNothing) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {
      {"missing", nullptr},
      {"wrong root", "<state><Status>1</Status><SelectLang>x</SelectLang></state>"},
      {"nested config", "<root><config><Status>1</Status></config></root>"},
      {"not xml", "Status=1"},
      {"cut short", "<config><Status>1</Status>"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This clears the previous case's file so that the "missing" case really has none. On a
    // missing file the call simply fails, and the result is ignored.
    RemoveFile(path_);
    if (c.content != nullptr) WriteFileForTesting(path_, c.content);
    RunState s;
    EXPECT_FALSE(ReadRunConfig(path_, &s));
    EXPECT_EQ(s, RunState());
  }
}

TEST_F(RunStateTest, EmptyPathDoesNothing) {
  LogCapture log;
  RunState s;
  // Even without a file, ReadRunConfig derives resume from the Status already in the record.
  s.Status = "1";  // the flag still follows the record
  EXPECT_FALSE(ReadRunConfig("", &s));
  EXPECT_TRUE(s.resume);
  EXPECT_FALSE(WriteRunConfig("", s, false));
  EXPECT_FALSE(DeleteRunConfig("", &s, false));
  EXPECT_FALSE(s.resume);
  // With an empty path, no function may log, not even the info lines.
  EXPECT_TRUE(log.Lines().empty()) << log.All();
}

TEST_F(RunStateTest, ForkModeLeavesTheFileAlone) {
  ASSERT_TRUE(WriteRunConfig(path_, Sample(), false));
  const std::string before = ReadFileForTesting(path_);

  LogCapture log;
  RunState other;
  other.Status = "0";
  // Fork mode must not log either: the write logs only after the fork check has passed.
  EXPECT_FALSE(WriteRunConfig(path_, other, /*fork=*/true));
  EXPECT_EQ(ReadFileForTesting(path_), before);
  RunState s = Sample();
  s.resume = true;
  // In fork mode the file survives but resume is still cleared.
  EXPECT_FALSE(DeleteRunConfig(path_, &s, /*fork=*/true));
  EXPECT_FALSE(s.resume);
  EXPECT_EQ(ReadFileForTesting(path_), before);
  EXPECT_EQ(log.Count("WriteRunConfig"), 0);

  // A fork-mode write to a new path must not create the file.
  EXPECT_FALSE(WriteRunConfig(dir_.Child("fork-only.xml"), other, true));
  EXPECT_FALSE(PathExists(dir_.Child("fork-only.xml")));
}

TEST_F(RunStateTest, DeleteRemovesTheFileAndClearsResume) {
  ASSERT_TRUE(WriteRunConfig(path_, Sample(), false));
  RunState s;
  ASSERT_TRUE(ReadRunConfig(path_, &s));
  ASSERT_TRUE(s.resume);
  EXPECT_TRUE(DeleteRunConfig(path_, &s, false));
  EXPECT_FALSE(s.resume);
  EXPECT_FALSE(PathExists(path_));
  // The file is already gone, so the delete counts as success.
  EXPECT_TRUE(DeleteRunConfig(path_, &s, false));  // already gone
}

TEST_F(RunStateTest, FailedWriteKeepsTheEarlierFile) {
  // A missing parent folder makes the write fail.
  EXPECT_FALSE(WriteRunConfig(dir_.Child("no-such-folder/state.xml"), Sample(), false));
  ASSERT_TRUE(WriteRunConfig(path_, Sample(), false));
  const std::string before = ReadFileForTesting(path_);
  // A folder in the way of the temporary file's rename target.
  ASSERT_TRUE(CreateDirectoryLevels(dir_.Child("blocked.xml/inner")));
  EXPECT_FALSE(WriteRunConfig(dir_.Child("blocked.xml"), Sample(), false));
  EXPECT_EQ(ReadFileForTesting(path_), before);
}

// The lock plus the whole-file replacement must guarantee that every read sees record a or record
// b complete, and that no write fails.
TEST_F(RunStateTest, ConcurrentWritersNeverLeaveATornFile) {
  // Two writers with different records (long values make a torn write
  // likely to show) and a reader that must always see one of them whole.
  RunState a = Sample();
  a.TmpPackagePath = std::string(64 * 1024, 'a');
  RunState b;
  b.Status = "0";
  b.SelectLang = "Deutsch";
  b.TmpPackagePath = std::string(48 * 1024, 'b');
  ASSERT_TRUE(WriteRunConfig(path_, a, false));

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> writers;
  for (const RunState* state : {&a, &b}) {
    writers.emplace_back([&, state] {
      for (int i = 0; i < 150; ++i) {
        if (!WriteRunConfig(path_, *state, false)) ++failed_writes;
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      RunState read;
      if (!ReadRunConfig(path_, &read)) {
        ++bad_reads;
        continue;
      }
      // Record a has Status "1", so the reader sets resume on it. Resetting resume lets the
      // comparison below check only the stored fields.
      read.resume = false;
      if (!(read == a) && !(read == b)) ++bad_reads;
    }
  });
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  // No temporary files are left beside it.
  EXPECT_EQ(ListFiles(dir_.path()).size(), 1u);
}

}  // namespace
}  // namespace oru
