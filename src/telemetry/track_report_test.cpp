/*
 * These tests drive the track report code through the process-wide ReportStore singleton. Each
 * test fills the store with texts, numbers, bind records, crash records and remarks, then calls
 * CollectTaskReport, BuildTrackReports or SendTrackReport. It checks the JSON produced, the values
 * written back to the store, the posts a local test server receives and the copies left in the
 * temp folder. The fixture points process locations at scoped temp folders and pins machine facts
 * so computed fields are predictable, and restores both afterwards. Reports are parsed into
 * ordered name/value pairs so member order and repeated names can be checked.
 */
#include "telemetry/track_report.h"

#include <cjson/cJSON.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/locations.h"
#include "platform/system_info.h"
#include "probes/platform_facts.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/scoped_temp_dir.h"
#include "support/test_clock.h"
#include "telemetry/report_store.h"

namespace oru {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::ReadFileForTesting;
using testing::ScopedTempDir;
using testing::TestClock;

// Path where ReportSink registers its handler and collects requests; each received post's target
// is expected to start with it.
constexpr char kTrackPath[] = "/rest/v2/downloader/track";
// Nothing listens on port 1 of the loopback: a post fails at once.
constexpr char kDeadOrigin[] = "http://127.0.0.1:1/";

// A report's members in order: name and value, a number written as "#<n>".
using Members = std::vector<std::pair<std::string, std::string>>;

// Walks the root object's children in document order, keeping repeated names. An unparsable text
// gives an empty list, so tests that need members assert it is non-empty.
Members MembersOf(const std::string& json) {
  Members members;
  cJSON* root = cJSON_Parse(json.c_str());
  if (root == nullptr) return members;
  for (const cJSON* item = root->child; item != nullptr; item = item->next) {
    // The "#" prefix keeps a JSON number apart from a text with the same digits, e.g.
    // is_first_install must be the number 1 ("#1"), not the text "1". Numbers are read through
    // valueint.
    std::string value = cJSON_IsString(item) ? std::string(item->valuestring)
                        : cJSON_IsNumber(item) ? "#" + std::to_string(item->valueint)
                                               : "<other>";
    members.emplace_back(item->string, value);
  }
  // The values were already copied into std::strings, so freeing the parsed tree here leaves the
  // result intact.
  cJSON_Delete(root);
  return members;
}

// Keeps report order and duplicates, so ElementsAre checks both the order and that no name appears
// twice.
std::vector<std::string> NamesOf(const Members& members) {
  std::vector<std::string> names;
  for (const auto& member : members) names.push_back(member.first);
  return names;
}

// The value of the first member `name`; "<missing>" when there is none.
std::string Field(const Members& members, const std::string& name) {
  for (const auto& member : members) {
    if (member.first == name) return member.second;
  }
  return "<missing>";
}

// Sorted so comparisons do not depend on the order the directory iterator yields entries; only
// bare file names are kept.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class TrackReportTest : public ::testing::Test {
 protected:
  // The current locations and facts are saved before being overridden so TearDown can put the
  // process back as it was.
  void SetUp() override {
    saved_locations_ = ProcessLocations();
    Locations locations = saved_locations_;
    // Both folders gain a trailing "/"; the local copies land in this temp folder, which FilesIn
    // lists.
    locations.temp_dir = temp_.path() + "/";
    locations.registry_dir = registry_.path() + "/";
    SetProcessLocationsForTesting(locations);

    saved_facts_ = GetMachineFacts();
    MachineFacts facts = saved_facts_;
    // A bias of -480 minutes gives the report's timezone "8" (-480 / 60 = -8, negated).
    facts.time_zone_bias_minutes = -480;  // UTC+8
    // 0x0804 is 2052 in decimal, the syslcid value the field test expects.
    facts.system_default_lcid = 0x0804;
    // The screen size appears in the report as "1920*1080".
    facts.screen_width = 1920;
    facts.screen_height = 1080;
    SetMachineFactsForTesting(facts);

    // The store is a singleton shared with every test, so it is cleared before being set up again.
    store().ResetForTesting();
    store().SetReportEnabled(true);
    // orustart is reported from this value.
    store().SetStartTime(start_time_);
    // Nothing listens at this origin, so any send in a test that does not install a ReportSink
    // fails at once instead of waiting.
    store().SetPlatformOrigin(kDeadOrigin);
    // A client_sign is required for any report to be built; the test for a disabled report or a
    // missing sign shows none is built without one.
    store().SetReportText("client_sign", "{0123ABCD-0000-4000-8000-00000000000AG}");
    // The product id also names the local copy, "ORU_100_T<stamp>.json".
    store().SetReportText("product_id", "100");
  }

  // The store is reset first so nothing left in it refers to the restored locations or facts.
  void TearDown() override {
    store().ResetForTesting();
    SetMachineFactsForTesting(saved_facts_);
    SetProcessLocationsForTesting(saved_locations_);
  }

  static ReportStore& store() { return ReportStore::Instance(); }

  // The one report of a normal run.
  Members OnlyReport(bool deferred = false) {
    // A normal run must yield exactly one report. When there is none, an empty list is returned so
    // Field answers "<missing>" rather than reading past an empty vector.
    std::vector<std::string> reports = BuildTrackReports(deferred, clock_);
    EXPECT_EQ(reports.size(), 1u);
    if (reports.empty()) return {};
    return MembersOf(reports.front());
  }

  std::string LocalCopyPath(const std::string& product_id) const {
    // The copy's name depends only on product id and the clock's timestamp text, so two sends in
    // the same second share one name.
    return temp_.Child("ORU_" + product_id + "_T" + GetTimestampText(clock_) + ".json");
  }

  ScopedTempDir temp_;
  ScopedTempDir registry_;
  TestClock clock_;
  // Ten minutes before the test clock's start, so orustart and oruend differ by 600 seconds.
  const int64_t start_time_ = TestClock::kStartUnixSeconds.count() - 600;
  Locations saved_locations_;
  MachineFacts saved_facts_;
};

// ------------------------------------------------------------- the fields

TEST_F(TrackReportTest, FieldsComeInOrderAsTextsExceptTheFirstInstallFlag) {
  // channel and closetype are added to show that store keys are emitted in key order around
  // client_sign.
  store().SetReportText("channel", "web");
  store().SetReportNumber("closetype", 1);
  const Members report = OnlyReport();
  // Computed fields come first, then the store's keys in key order, then the remaining computed
  // fields, and last is_first_install, the only numeric member.
  EXPECT_THAT(NamesOf(report),
              ElementsAre("product_id", "oruver", "oruversion", "orunamepid",
                          // the store, in key order ("product_id" is there already)
                          "channel", "client_sign", "closetype",
                          "winver", "winbits", "auto_install", "iever", "orustart", "oruend", "downstate",
                          "installstate", "cdniplist", "cdnurllist", "bindtasks", "binddownfail", "bindinstallfail",
                          "binddowntime", "bindinstalltime", "crash", "crashcode", "crashattr", "crashoffset",
                          "crashfilename", "crashsection", "timezone", "syslcid", "srceensize", "oruclose",
                          "remark1", "remark2", "remark3", "orutrackid", "is_first_install"));
  // The clock never advances here, so oruend and oruclose are both its start second.
  const std::string now = std::to_string(TestClock::kStartUnixSeconds.count());
  EXPECT_EQ(Field(report, "product_id"), "100");
  EXPECT_EQ(Field(report, "oruver"), "204");
  EXPECT_EQ(Field(report, "oruversion"), GetSelfVersion());
  EXPECT_EQ(Field(report, "winver"), GetWinVersion());
  // winbits follows IsWow64 rather than the build's pointer size.
  EXPECT_EQ(Field(report, "winbits"), IsWow64() ? "64" : "32");
  EXPECT_EQ(Field(report, "auto_install"), "0");
  EXPECT_EQ(Field(report, "iever"), GetIeVersion());
  EXPECT_EQ(Field(report, "orustart"), std::to_string(start_time_));
  EXPECT_EQ(Field(report, "oruend"), now);
  EXPECT_EQ(Field(report, "oruclose"), now);
  EXPECT_EQ(Field(report, "crash"), "0");
  EXPECT_EQ(Field(report, "crashattr"), "0x00000000");
  EXPECT_EQ(Field(report, "timezone"), "8");
  EXPECT_EQ(Field(report, "syslcid"), "2052");
  EXPECT_EQ(Field(report, "srceensize"), "1920*1080");
  EXPECT_EQ(Field(report, "remark3"), "");
  EXPECT_EQ(Field(report, "orutrackid"), "{0123ABCD-0000-4000-8000-00000000000AG}");
  // After a reset the first-install flag is on; it is the only member written as a JSON number.
  EXPECT_EQ(Field(report, "is_first_install"), "#1");

  store().SetFirstInstall(false);
  EXPECT_EQ(Field(OnlyReport(), "is_first_install"), "#0");
}

TEST_F(TrackReportTest, TheFirstValueOfANameWins) {
  // The first member of a name wins: oruver and orunamepid are emitted before the store block, so
  // these store values are dropped.
  store().SetReportText("oruver", "999");      // after a computed field: dropped
  store().SetReportText("orunamepid", "77");   // likewise
  // winver is emitted after the store block, so the store's value comes first and the computed one
  // is dropped.
  store().SetReportText("winver", "from the store");  // before its computed field: kept
  const Members report = OnlyReport();
  EXPECT_EQ(Field(report, "oruver"), "204");
  // The computed value is empty because the file name has no digits; the store's "77" never
  // appears.
  EXPECT_EQ(Field(report, "orunamepid"), "");
  EXPECT_EQ(Field(report, "winver"), "from the store");
  std::vector<std::string> names = NamesOf(report);
  // Sorting puts equal names next to each other, so adjacent_find finds any repeated name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name appears twice";
}

TEST_F(TrackReportTest, AFileNameWithoutDigitsGivesAnEmptyNamePid) {
  const std::string name = GetSelfFileName();
  // The expectation below depends on this precondition, so the test stops when the binary's file
  // name holds a digit.
  ASSERT_EQ(name.find_first_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(Field(OnlyReport(), "orunamepid"), "");
}

// Each row gives store inputs and the expected state codes. E.g. download status 2 with code 12
// gives "1012", and install status 2 with code 5 gives "2002". Download status 1 gives "1015", or
// "1016" with a crash recorded. Close type 13 with status 0 gives "1013".
TEST_F(TrackReportTest, DownloadAndInstallStateCodes) {
  struct Case {
    int32_t down_status, down_code, install_status, install_code;
    int32_t close_type;  // -1: not written
    const char* resume;  // nullptr: not written
    bool crashed;
    const char* down_state;
    const char* install_state;
  };
  const Case cases[] = {
      {3, 0, 3, 0, -1, nullptr, false, "1000", "2000"},
      {2, 12, 2, 5, -1, nullptr, false, "1012", "2002"},
      {2, 7, 2, 1, -1, nullptr, false, "1007", "2001"},
      {2, 27, 2, 9, -1, nullptr, false, "1027", "2003"},
      {1, 0, 2, -1, -1, nullptr, false, "1015", "2003"},
      {1, 0, 1, 0, -1, nullptr, true, "1016", "2004"},
      {0, 0, 0, 0, 13, nullptr, false, "1013", "2005"},
      {0, 0, 4, 0, -1, nullptr, false, "1017", "2005"},
      {0, 0, 0, 0, 2, "1", false, "1017", "2005"},
      {5, 0, 3, 0, -1, nullptr, false, "1099", "2000"},
      // a second resume or close type 3 hide the download's outcome
      {2, 12, 3, 0, -1, "2", false, "1000", "2000"},
      {2, 12, 3, 0, 3, nullptr, false, "1000", "2000"},
      {1, 0, 3, 0, 3, nullptr, true, "1000", "2000"},
      {0, 0, 3, 0, 13, "2", false, "1000", "2000"},
      // outside the deferred-consent mode close type 13 leaves the status alone
      {3, 0, 3, 0, 13, nullptr, false, "1000", "2000"},
  };
  for (const Case& c : cases) {
    // Labels each failure with the row's values, since the table runs in one test.
    SCOPED_TRACE(::testing::Message() << c.down_status << "/" << c.down_code << " " << c.install_status << "/"
                                    << c.install_code << " close " << c.close_type);
    // Reset per row because close type and resume are only written when the row gives them and
    // would otherwise carry over.
    store().ResetForTesting();
    store().SetReportEnabled(true);
    store().SetReportText("client_sign", "sign");
    store().SetReportNumber("downstatus", c.down_status);
    store().SetReportNumber("downcode", c.down_code);
    store().SetReportNumber("installstatus", c.install_status);
    store().SetReportNumber("installcode", c.install_code);
    if (c.close_type >= 0) store().SetReportNumber("closetype", c.close_type);
    if (c.resume != nullptr) store().SetReportText("resumedown", c.resume);
    // The crash record is set on every row, so a crashed row cannot leak into the next one.
    CrashRecord crash;
    crash.crashed = c.crashed;
    store().SetCrashRecord(crash);
    const Members report = OnlyReport();
    EXPECT_EQ(Field(report, "downstate"), c.down_state);
    EXPECT_EQ(Field(report, "installstate"), c.install_state);
  }
}

// In deferred mode machine facts are replaced by fixed values. Close type 13 also stops the
// download: status 3 becomes a state of "1013" instead of "1000", and the store's downstatus is
// rewritten to 0.
TEST_F(TrackReportTest, DeferredConsentHidesMachineFactsAndStopsTheDownloadOnCloseType13) {
  store().SetReportNumber("downstatus", 3);
  store().SetReportNumber("closetype", 13);
  const Members report = OnlyReport(/*deferred=*/true);
  EXPECT_EQ(Field(report, "winver"), "unknown");
  EXPECT_EQ(Field(report, "winbits"), "0");
  EXPECT_EQ(Field(report, "auto_install"), "2");
  EXPECT_EQ(Field(report, "timezone"), "0");
  EXPECT_EQ(Field(report, "syslcid"), "0");
  EXPECT_EQ(Field(report, "downstate"), "1013");
  EXPECT_EQ(Field(report, "downstatus"), "0");
  // The rewrite is visible in the store as well as in the report.
  EXPECT_EQ(store().Get("downstatus"), "0");
  // Unaffected by the mode.
  EXPECT_EQ(Field(report, "srceensize"), "1920*1080");
  EXPECT_EQ(Field(report, "iever"), GetIeVersion());
}

// timezone is -bias/60 rounded to the nearest hour, half away from zero, printed as an unsigned
// 32-bit number. E.g. -330 gives 5.5 and so 6; 30 gives -0.5 and so -1, printed 4294967295 (2^32 -
// 1); 210 gives -3.5, so -4, printed 4294967292.
TEST_F(TrackReportTest, TimeZoneIsTheNearestWholeHourAsUnsigned32Bits) {
  struct Case {
    int32_t bias_minutes;
    const char* timezone;
  };
  const Case cases[] = {
      {-480, "8"},            // UTC+8
      {-330, "6"},            // UTC+5:30, half away from zero
      {-345, "6"},            // UTC+5:45
      {-570, "10"},           // UTC+9:30
      {-29, "0"},
      {0, "0"},
      {-780, "13"},           // UTC+13
      {60, "4294967295"},     // UTC-1
      {30, "4294967295"},     // UTC-0:30, half away from zero
      {210, "4294967292"},    // UTC-3:30
      {300, "4294967291"},    // UTC-5
  };
  for (const Case& c : cases) {
    // Starts from the current facts so only the bias changes between rows.
    MachineFacts facts = GetMachineFacts();
    facts.time_zone_bias_minutes = c.bias_minutes;
    SetMachineFactsForTesting(facts);
    EXPECT_EQ(Field(OnlyReport(), "timezone"), c.timezone) << c.bias_minutes;
  }
}

// With no bind records the task and time lists are empty, while the fail lists and CDN lists are
// "-".
TEST_F(TrackReportTest, WithoutDependentsTheBindFieldsAreEmptyOrADash) {
  const Members report = OnlyReport();
  EXPECT_EQ(Field(report, "bindtasks"), "");
  EXPECT_EQ(Field(report, "binddownfail"), "-");
  EXPECT_EQ(Field(report, "bindinstallfail"), "-");
  EXPECT_EQ(Field(report, "binddowntime"), "");
  EXPECT_EQ(Field(report, "bindinstalltime"), "");
  EXPECT_EQ(Field(report, "cdniplist"), "-");
  EXPECT_EQ(Field(report, "cdnurllist"), "-");
  EXPECT_EQ(Field(report, "remark1"), "");
  EXPECT_EQ(Field(report, "remark2"), "");
}

TEST_F(TrackReportTest, BindRecordsAndCdnSetsAreJoined) {
  // Records are set out of id order to show they are joined by id: 11 before 12.
  store().SetBindForce(12, false);
  store().SetBindForce(11, true);
  store().SetBindDownloadFail(12, 7);
  store().SetBindInstallFail(12, -3);
  // For record 11 the download span is 100..200 and the install span 300..400.
  store().SetBindTimes(11, 100, 200, 300, 400);
  store().AddCdnAddress("127.0.0.2");
  store().AddCdnAddress("127.0.0.1");
  // A repeated address is kept once, and both address and URL sets come out sorted.
  store().AddCdnAddress("127.0.0.2");
  store().AddCdnUrl("https://b.test/p.exe");
  store().AddCdnUrl("https://a.test/p.exe");
  const Members report = OnlyReport();
  // The task list is "id,force" with force as 1 or 0. Unset fail codes read 0 and unset times
  // "0,0".
  EXPECT_EQ(Field(report, "bindtasks"), "11,1;12,0");
  EXPECT_EQ(Field(report, "binddownfail"), "11,0;12,7");
  EXPECT_EQ(Field(report, "bindinstallfail"), "11,0;12,-3");
  EXPECT_EQ(Field(report, "binddowntime"), "11:100,200;12:0,0");
  EXPECT_EQ(Field(report, "bindinstalltime"), "11:300,400;12:0,0");
  EXPECT_EQ(Field(report, "cdniplist"), "127.0.0.1,127.0.0.2");
  EXPECT_EQ(Field(report, "cdnurllist"), "https://a.test/p.exe,https://b.test/p.exe");
}

TEST_F(TrackReportTest, CrashFields) {
  struct Case {
    uint64_t address;
    const char* text;
  };
  const Case cases[] = {
      {0x401000u, "0x00401000"},
      {0xDEADBEEFu, "0xDEADBEEF"},
      {0x7FF612345678ull, "0x7FF612345678"},  // every digit of a 64-bit address
  };
  // crashattr is the address in upper-case hex after "0x", padded to at least eight digits, with
  // all digits kept for a 64-bit address.
  for (const Case& c : cases) {
    CrashRecord crash;
    crash.crashed = true;
    crash.code = 0xC0000005u;
    crash.address = c.address;
    crash.offset = 0x1234;
    crash.module_file = "/opt/Quorvane/oru";
    crash.section = ".text";
    store().SetCrashRecord(crash);
    store().SetReportNumber("downstatus", 1);
    const Members report = OnlyReport();
    EXPECT_EQ(Field(report, "crash"), "1");
    // 0xC0000005 and 0x1234 appear as unsigned decimals, 3221225477 and 4660.
    EXPECT_EQ(Field(report, "crashcode"), "3221225477");
    EXPECT_EQ(Field(report, "crashattr"), c.text);
    EXPECT_EQ(Field(report, "crashoffset"), "4660");
    EXPECT_EQ(Field(report, "crashfilename"), "/opt/Quorvane/oru");
    EXPECT_EQ(Field(report, "crashsection"), ".text");
    // A crash with download status 1 gives "1016", as in the state-code table.
    EXPECT_EQ(Field(report, "downstate"), "1016");
  }
}

TEST_F(TrackReportTest, RemarkTextsStopGrowingOncePastTwoThousandCharacters) {
  // {"k":"..."} of exactly 2000 characters: not yet past the limit.
  store().AddRemark("k", std::string(2000 - 8, 'x'), true);
  store().AddRemark("a", "1", false);
  store().AddRemark("b", "2", false);
  // After "k" the text is exactly 2000, not past the limit, so "a" is appended (2000 + 1 + 7 =
  // 2008). That passes the limit, so "b" is dropped.
  EXPECT_EQ(Field(OnlyReport(), "remark1"), "{\"k\":\"" + std::string(1992, 'x') + "\"},{\"a\":1}");

  // Installer entries of 200 characters: the tenth passes the limit.
  std::u16string message = u"{\"pid\":7,\"event\":\"e\",\"time\":\"1\",\"data\":\"" + std::u16string(190, u'y') + u"\"}";
  for (int i = 0; i < 12; ++i) store().AddInstallerMessage(message);
  const std::string entry = "{7:\"e,1," + std::string(190, 'y') + "\"}";
  ASSERT_EQ(entry.size(), 200u);
  std::string expected = entry;
  // Nine entries and eight commas make 1808, still within the limit, so the tenth is added (2009).
  // Entries eleven and twelve are dropped.
  for (int i = 1; i < 10; ++i) expected += "," + entry;
  EXPECT_EQ(Field(OnlyReport(), "remark2"), expected);
}

// In per-product mode each bind record yields its own report, in id order. Its product id, name
// pid and startup product are set to the record's id, its serverxmlmd5 to the record's digest, and
// its state codes to the record's fail codes.
TEST_F(TrackReportTest, PerProductModeGivesOneReportPerRecordInIdOrder) {
  store().SetPerProduct(true);
  store().SetReportText("startupproduct", "100");
  store().SetBindServerDigest(12, "BB");
  store().SetBindDownloadFail(12, 12);
  store().SetBindInstallFail(12, 5);
  store().SetBindServerDigest(11, "AA");
  store().SetBindForce(11, true);

  std::vector<std::string> reports = BuildTrackReports(false, clock_);
  ASSERT_EQ(reports.size(), 2u);
  struct Expected {
    const char* id;
    const char* digest;
    const char* down_state;
    const char* install_state;
  };
  // Record 12 has download fail 12 and install fail 5, giving "1012" and "2002"; record 11 has
  // none and gives "1000" and "2000".
  const Expected expected[] = {{"11", "AA", "1000", "2000"}, {"12", "BB", "1012", "2002"}};
  for (size_t i = 0; i < 2; ++i) {
    const Members report = MembersOf(reports[i]);
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(Field(report, "product_id"), expected[i].id);
    EXPECT_EQ(Field(report, "orunamepid"), expected[i].id);
    EXPECT_EQ(Field(report, "startupproduct"), expected[i].id);
    EXPECT_EQ(Field(report, "serverxmlmd5"), expected[i].digest);
    EXPECT_EQ(Field(report, "downstate"), expected[i].down_state);
    EXPECT_EQ(Field(report, "installstate"), expected[i].install_state);
    // Built as if there were no records.
    EXPECT_EQ(Field(report, "bindtasks"), "");
    EXPECT_EQ(Field(report, "binddownfail"), "-");
    EXPECT_EQ(Field(report, "bindinstallfail"), "-");
    EXPECT_EQ(Field(report, "binddowntime"), "");
    EXPECT_EQ(Field(report, "bindinstalltime"), "");
  }
  // Building leaves the last record's id in the store's product_id.
  EXPECT_EQ(store().Get("product_id"), "12");

  store().ResetForTesting();
  store().SetReportEnabled(true);
  store().SetPerProduct(true);
  store().SetReportText("client_sign", "sign");
  // Per-product mode with no bind records builds no report at all, not even a main one.
  EXPECT_THAT(BuildTrackReports(false, clock_), IsEmpty());
}

// -------------------------------------------------------------- collecting

TaskReportInput Task(int32_t id, TaskKind kind, int64_t size) {
  // Only id, kind and package size are set; every other input stays default-constructed.
  TaskReportInput task;
  task.product_id = id;
  task.kind = kind;
  task.package_size = size;
  return task;
}

TEST_F(TrackReportTest, CollectCopiesTheMainAndDotNetTasksAndTheTotals) {
  const int64_t now = TestClock::kStartUnixSeconds.count();
  TaskReportInput product = Task(100, TaskKind::kProduct, 3000);
  product.down_start = now - 100;
  product.down_end = now - 40;
  product.install_start = now - 30;
  product.install_end = now - 10;
  product.down_status = 3;
  product.install_status = 3;
  product.version = "5.1.0";
  TaskReportInput dotnet = Task(9876, TaskKind::kDotNet, 1000);
  dotnet.down_start = now - 110;
  dotnet.down_end = now - 100;
  dotnet.install_start = now - 35;
  dotnet.install_end = now - 31;
  dotnet.down_status = 3;
  dotnet.install_status = 2;
  dotnet.install_code = 1;
  TaskReportInput dependent = Task(11, TaskKind::kDependent, 2000);
  dependent.down_start = now - 90;  // still downloading: ends now
  dependent.down_status = 1;

  // The tasks are passed out of order to show roles are picked by kind. The product fills the main
  // keys, .NET the dotnet keys, and the dependent a bind record. The third argument becomes
  // xmlprodcutver.
  ASSERT_TRUE(CollectTaskReport({dotnet, product, dependent}, false, "5.1.1", clock_));
  const std::pair<const char*, std::string> expected[] = {
      {"packagesize", "3000"},
      {"downstart", std::to_string(now - 100)},
      {"downend", std::to_string(now - 40)},
      {"installstart", std::to_string(now - 30)},
      {"installend", std::to_string(now - 10)},
      {"downstatus", "3"},
      {"downcode", "0"},
      {"installstatus", "3"},
      {"installcode", "0"},
      {"prodcutver", "5.1.0"},
      {"xmlprodcutver", "5.1.1"},
      {"dotnetdownstate", "3"},
      {"dotnetdowncode", "0"},
      {"dotnetinstallstate", "2"},
      {"dotnetinstallcode", "1"},
      {"downtime", "110"},  // now-110 .. now
      {"installtime", "25"},  // now-35 .. now-10
      {"downspeed", "54"},    // 6000 bytes / 110 s
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(store().Get(key), value) << key;

  std::map<int32_t, BindRecord> binds = store().BindRecords();
  ASSERT_EQ(binds.count(11), 1u);
  EXPECT_EQ(binds[11].down_start, now - 90);
  // The dependent's unfinished download keeps an end of 0 in its bind record.
  EXPECT_EQ(binds[11].down_end, 0);
  // The main product never gets a bind record of its own.
  EXPECT_EQ(binds.count(100), 0u);
}

TEST_F(TrackReportTest, CollectInAForkRunReportsTheFirstDependentAndNoBindTimes) {
  TaskReportInput first = Task(11, TaskKind::kDependent, 10);
  first.down_status = 2;
  first.down_code = 12;
  first.version = "1.0";
  TaskReportInput second = Task(12, TaskKind::kDependent, 20);
  second.down_status = 3;
  // With the second argument true the first dependent's values fill the main keys; the second
  // dependent is ignored and no bind records are written.
  ASSERT_TRUE(CollectTaskReport({first, second}, true, "", clock_));
  EXPECT_EQ(store().Get("downstatus"), "2");
  EXPECT_EQ(store().Get("downcode"), "12");
  EXPECT_EQ(store().Get("prodcutver"), "1.0");
  EXPECT_EQ(store().Get("packagesize"), "10");
  EXPECT_THAT(store().BindRecords(), IsEmpty());
}

TEST_F(TrackReportTest, CollectGivesZeroDurationsWithoutAnOrderlySpan) {
  const int64_t now = TestClock::kStartUnixSeconds.count();
  struct Case {
    int64_t start, end;
  };
  // Rows: no start or end, no start, end before start, and a zero-length span. Each must give
  // durations of 0 and a speed of 0.
  const Case cases[] = {{0, 0}, {0, now - 5}, {now - 5, now - 10}, {now, now}};
  for (const Case& c : cases) {
    store().ResetForTesting();
    TaskReportInput task = Task(100, TaskKind::kProduct, 5000);
    task.down_start = c.start;
    task.down_end = c.end;
    task.install_start = c.start;
    task.install_end = c.end;
    ASSERT_TRUE(CollectTaskReport({task}, false, "", clock_));
    EXPECT_EQ(store().Get("downtime"), "0") << c.start << ".." << c.end;
    EXPECT_EQ(store().Get("installtime"), "0");
    EXPECT_EQ(store().Get("downspeed"), "0");
  }
}

TEST_F(TrackReportTest, CollectWithoutTasksWritesNothing) {
  // Cleared first so SetUp's texts are gone and an empty store proves nothing was written.
  store().ResetForTesting();
  EXPECT_FALSE(CollectTaskReport({}, false, "5.1.1", clock_));
  EXPECT_THAT(store().Values(), IsEmpty());
}

// ----------------------------------------------------------------- sending

// Collects every report posted to it.
class ReportSink {
 public:
  ReportSink() {
    // Every post to the track path is answered with {"code":0} as JSON; the server records the
    // requests.
    server_.SetHandler("POST", kTrackPath, [](const HttpRequest&) {
      HttpResponse response;
      response.body = "{\"code\":0}";
      response.content_type = "application/json";
      return response;
    });
  }
  HttpTestServer& server() { return server_; }
  // The origin ends in "/", like the dead origin SetUp installs.
  std::string origin() const { return server_.BaseUrl() + "/"; }
  std::vector<testing::RequestRecord> Reports() const { return server_.RequestsFor(kTrackPath); }

 private:
  HttpTestServer server_;
};

TEST_F(TrackReportTest, TheReportReceivedEqualsTheLocalCopy) {
  ReportSink sink;
  ASSERT_TRUE(sink.server().ok()) << sink.server().error();
  store().SetPlatformOrigin(sink.origin());
  // The sign is chosen so every character that needs percent-encoding in a query appears.
  store().SetReportText("client_sign", "{ab&c=d G}");
  // A UTF-8 text must reach both the post and the copy unchanged.
  store().SetReportText("selectlang", "Fran\xC3\xA7" "ais");
  store().AddRemark("retry", "2", false);

  SendTrackReport(false, clock_);

  std::vector<testing::RequestRecord> received = sink.Reports();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Param("client_sign"), "{ab&c=d G}");
  // The sign is sent only in the query string, percent-encoded: "{" is %7B, "&" is %26, "=" is
  // %3D, space is %20 and "}" is %7D.
  EXPECT_EQ(received[0].target, std::string(kTrackPath) + "?client_sign=%7Bab%26c%3Dd%20G%7D");
  EXPECT_EQ(received[0].Header("Content-Type"), "application/json");
  std::optional<JsonDocument> parsed = JsonDocument::Parse(received[0].body);
  ASSERT_TRUE(parsed) << received[0].body;
  // Printing the parsed body gives the body back, so the post carries compact JSON.
  EXPECT_EQ(parsed->root().Print(), received[0].body) << "compact JSON";

  ASSERT_THAT(FilesIn(temp_.path()), ElementsAre("ORU_100_T" + GetTimestampText(clock_) + ".json"));
  const std::string local = ReadFileForTesting(LocalCopyPath("100"));
  const Members local_members = MembersOf(local);
  ASSERT_FALSE(local_members.empty()) << local;
  // The post and the local copy hold the same members in the same order.
  EXPECT_THAT(MembersOf(received[0].body), ElementsAreArray(local_members));
  EXPECT_EQ(Field(local_members, "selectlang"), "Fran\xC3\xA7" "ais");
  EXPECT_EQ(Field(local_members, "remark1"), "{\"retry\":2}");
  // Only its owner reads the copy: on Linux by the file's mode. On Windows
  // the file takes its folder's access list, which permission bits do not
  // show (the private folder's list is tested in platform_tests).
  if (std::filesystem::path::preferred_separator == '/') {
    EXPECT_EQ(std::filesystem::status(LocalCopyPath("100")).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
  }
}

TEST_F(TrackReportTest, ALaterReportInTheSameSecondKeepsTheFirstLocalCopy) {
  LogCapture log;
  store().SetReportNumber("closetype", 1);
  // The copy is written before the post is tried, so a failed post still leaves it.
  SendTrackReport(false, clock_);  // the post fails: the copy is written anyway
  store().SetReportNumber("closetype", 2);
  SendTrackReport(false, clock_);
  // The second send in the same second reuses the name and leaves the first copy in place.
  EXPECT_EQ(Field(MembersOf(ReadFileForTesting(LocalCopyPath("100"))), "closetype"), "1");
  EXPECT_EQ(log.Count("[WARN] track report post failed"), 2) << log.All();
  EXPECT_EQ(log.Count("copy not written"), 0) << log.All();

  const std::string first_name = "ORU_100_T" + GetTimestampText(clock_) + ".json";
  // One second later the timestamp text changes, so a new copy is written next to the first.
  clock_.Advance(std::chrono::seconds(1));
  SendTrackReport(false, clock_);
  EXPECT_EQ(Field(MembersOf(ReadFileForTesting(LocalCopyPath("100"))), "closetype"), "2");
  EXPECT_EQ(FilesIn(temp_.path()).size(), 2u);
  EXPECT_EQ(Field(MembersOf(ReadFileForTesting(temp_.Child(first_name))), "closetype"), "1");
}

TEST_F(TrackReportTest, NothingIsSentWhenDisabledOrWithoutAClientSign) {
  ReportSink sink;
  ASSERT_TRUE(sink.server().ok()) << sink.server().error();
  struct Case {
    const char* name;
    bool enabled;
    std::optional<std::string> sign;
  };
  // A disabled report, an empty sign and no sign at all must each stop both building and sending.
  const Case cases[] = {
      {"disabled", false, "sign"},
      {"empty sign", true, ""},
      {"no sign", true, std::nullopt},
  };
  for (const Case& c : cases) {
    store().ResetForTesting();
    store().SetPlatformOrigin(sink.origin());
    store().SetReportEnabled(c.enabled);
    store().SetReportText("product_id", "100");
    // For the nullopt row client_sign is never set.
    if (c.sign) store().SetReportText("client_sign", *c.sign);
    EXPECT_THAT(BuildTrackReports(false, clock_), IsEmpty()) << c.name;
    SendTrackReport(false, clock_);
    EXPECT_EQ(sink.server().RequestCount(), 0) << c.name;
    // Nothing is sent and no copy is written either.
    EXPECT_THAT(FilesIn(temp_.path()), IsEmpty()) << c.name;
  }
}

TEST_F(TrackReportTest, PerProductSendingPostsAndCopiesEachRecord) {
  ReportSink sink;
  ASSERT_TRUE(sink.server().ok()) << sink.server().error();
  store().SetPlatformOrigin(sink.origin());
  store().SetPerProduct(true);
  store().SetBindForce(12, true);
  store().SetBindForce(11, false);
  // Records are added out of id order; posts and copies still follow ids 11 then 12.
  SendTrackReport(false, clock_);

  std::vector<testing::RequestRecord> received = sink.Reports();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(Field(MembersOf(received[0].body), "product_id"), "11");
  EXPECT_EQ(Field(MembersOf(received[1].body), "product_id"), "12");
  const std::string stamp = GetTimestampText(clock_);
  EXPECT_THAT(FilesIn(temp_.path()), ElementsAre("ORU_11_T" + stamp + ".json", "ORU_12_T" + stamp + ".json"));
  // Each record's copy holds exactly the body that was posted for it.
  EXPECT_EQ(ReadFileForTesting(LocalCopyPath("12")), received[1].body);
}

TEST_F(TrackReportTest, AProductIdCannotPlaceTheCopyOutsideTheTempFolder) {
  store().SetReportText("product_id", "../x/y");
  SendTrackReport(false, clock_);
  // The path separators in the id become "_", so "../x/y" yields a file name inside the temp
  // folder.
  EXPECT_THAT(FilesIn(temp_.path()), ElementsAre("ORU_.._x_y_T" + GetTimestampText(clock_) + ".json"));
}

TEST_F(TrackReportTest, SettersOnOtherThreadsDoNotWaitForThePost) {
  // The platform host's handler writes to the store while the post is in
  // flight; were the store lock held across the post, the setter would
  // wait for it and the post would run into its time limit.
  ReportSink sink;
  ASSERT_TRUE(sink.server().ok()) << sink.server().error();
  std::atomic<bool> written{false};
  // The handler runs on the server's thread and writes to the store before answering. If the post
  // held the store lock, this write would block and the post would hit its time limit.
  sink.server().SetHandler("POST", kTrackPath, [&written](const HttpRequest&) {
    ReportStore::Instance().SetReportText("selectlang", "English");
    written = true;
    return HttpResponse{};
  });
  store().SetPlatformOrigin(sink.origin());
  LogCapture log;
  SendTrackReport(false, clock_);
  // Once the send returns, the write has finished, and no failure was logged.
  EXPECT_TRUE(written);
  EXPECT_EQ(log.Count("post failed"), 0) << log.All();
}

TEST_F(TrackReportTest, ReportsBuiltWhileOtherThreadsWriteAreWholeAndParse) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Three writers touch texts, remarks, bind records, CDN addresses and crash records until stop
  // is set.
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([t, &stop] {
      ReportStore& s = ReportStore::Instance();
      for (int i = 0; !stop; ++i) {
        s.SetReportNumber("retrytips", i);
        s.AddRemark("r" + std::to_string(t), std::to_string(i % 50), false);
        s.SetBindDownloadFail(t, i);
        s.AddCdnAddress("127.0.0." + std::to_string(t + 1));
        s.SetCrashRecord(CrashRecord{});
      }
    });
  }
  std::vector<TaskReportInput> tasks = {Task(100, TaskKind::kProduct, 10)};
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(CollectTaskReport(tasks, false, "1", clock_));
    // Every report built while the writers run must still parse as whole JSON.
    for (const std::string& report : BuildTrackReports(false, clock_)) {
      EXPECT_TRUE(JsonDocument::Parse(report)) << report;
    }
  }
  // The flag ends the writer loops so join can return.
  stop = true;
  for (std::thread& writer : writers) writer.join();
}

}  // namespace
}  // namespace oru
