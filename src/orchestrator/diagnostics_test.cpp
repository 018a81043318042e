/*
 * Tests the diagnostics helpers: masking paths against a fixed Linux folder layout, the process
 * dump built from given entries and from the live process list, turning traceroute and Windows
 * tracer lines into hop summaries, and the host tracer's checks, its one-trace-per-host rule and
 * its shutdown. The tracer tests swap in a runner callback so no process starts, except the
 * loopback case, which runs the real command and skips when the done line reports ok=[0]. Every
 * logging test creates its LogCapture before calling the code under test and reads the lines from
 * it.
 */
#include "orchestrator/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "platform/file_util.h"
#include "support/log_capture.h"

namespace oru {
namespace {

using testing::LogCapture;

// The folders every masking and dump test shares; each entry ends in '/', which the cases rely on
// so that "/usrlocal/x" and "/srv/programsx/x" match no entry.
MaskFolders Folders() {
  MaskFolders folders;
  folders.profile_parents = {"/home/"};
  folders.system_folders = {"/usr/", "/etc/", "/lib/"};
  folders.program_folders = {"/opt/", "/srv/programs/"};
  return folders;
}

TEST(MaskPathTest, ProfilesKeepTheirTailOtherFoldersBecomeTags) {
  // The expected strings use '/' separators, so on any other platform every case would fail.
  if (kPathSeparator != '/') GTEST_SKIP() << "the cases are Linux's folder layout";
  struct Case {
    const char* path;
    const char* masked;
  };
  // Under a profile parent the path keeps the parent and everything after the user component, and
  // that component becomes [USER]. Other absolute paths collapse to '/' plus one tag. An empty
  // path becomes [N/A], and a relative path gets its tag with no leading '/'.
  const Case cases[] = {
      {"", "[N/A]"},
      {"/home/alice/.local/share/x", "/home/[USER]/.local/share/x"},
      {"/home/alice", "/home/[USER]"},
      {"/home/alice/", "/home/[USER]/"},
      {"/", "/[SYSTEM]"},
      {"/usr/bin/bash", "/[SYSTEM]"},
      {"/usr", "/[SYSTEM]"},
      {"/usrlocal/x", "/[OTHER]"},  // a prefix only at a component boundary
      {"/etc/cron.daily/x", "/[SYSTEM]"},
      {"/opt/Quorvane/Studio/q", "/[PROGRAM]"},
      {"/srv/programs/x", "/[PROGRAM]"},
      {"/srv/programsx/x", "/[OTHER]"},
      {"/data/games/x", "/[OTHER]"},
      {"relative/x", "[OTHER]"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskPath(c.path, Folders()), c.masked) << c.path;
}

TEST(ProcessDumpTest, ListsEveryProcessThenTheTenLargestWithMaskedPaths) {
  std::vector<ProcessDumpEntry> entries;
  // Twelve processes of 1 to 12 MiB (i * 1048576), so the ten largest are proc12 down to proc3,
  // shown as 12.0 MB to 3.0 MB; proc1 and proc2 are left out of the top list.
  for (uint32_t i = 1; i <= 12; ++i) {
    entries.push_back({i, "proc" + std::to_string(i), "/home/bob/bin/p" + std::to_string(i), i * 1048576ull});
  }
  // An entry with an empty path and a zero working set still appears in the full listing, last,
  // but is too small for the top ten.
  entries.push_back({99, "kthread", "", 0});
  LogCapture log;
  LogProcessDump(entries, 4, 1001, Folders());
  std::vector<std::string> lines = log.Lines();
  // One begin line, 13 process lines, the top-ten header, ten Mem lines and the end line: 26 in
  // all.
  ASSERT_EQ(lines.size(), 1u + 13u + 1u + 10u + 1u) << log.All();
  // LogProcessDump's second argument shows as install_code (4) and its third as pid (1001);
  // total_procs is the number of entries.
  EXPECT_EQ(lines[0], "[INFO] [PROCESS_DUMP] ==== begin, pid=[1001], install_code=[4], total_procs=[13] ====");
  EXPECT_EQ(lines[1], "[INFO] [PROCESS_DUMP] Proc: proc1 | PID: 1");
  // The full listing keeps input order, so the entry added last lands at index 13.
  EXPECT_EQ(lines[13], "[INFO] [PROCESS_DUMP] Proc: kthread | PID: 99");
  EXPECT_EQ(lines[14], "[INFO] [PROCESS_DUMP] ---- memory top10 ----");
  // Paths in the top list are masked with the same folders MaskPath uses.
  EXPECT_EQ(lines[15], "[INFO] [PROCESS_DUMP] Mem#1: proc12 | PID: 12 | WS: 12.0 MB | Path: /home/[USER]/bin/p12");
  EXPECT_EQ(lines[24], "[INFO] [PROCESS_DUMP] Mem#10: proc3 | PID: 3 | WS: 3.0 MB | Path: /home/[USER]/bin/p3");
  EXPECT_EQ(lines[25], "[INFO] [PROCESS_DUMP] ==== end ====");
}

TEST(ProcessDumpTest, RealProcessListIncludesThisTest) {
  LogCapture log;
  // The live process list varies, so only the framing and a single first Mem line are checked.
  DumpProcesses(3, 1001);
  EXPECT_EQ(log.Count("==== begin, pid=[1001], install_code=[3]"), 1) << log.All();
  EXPECT_EQ(log.Count("[INFO] [PROCESS_DUMP] Mem#1: "), 1) << log.All();
  EXPECT_EQ(log.Count("==== end ===="), 1);
}

// Recorded outputs: the Windows tool and Linux traceroute -n.
TEST(TraceSummaryTest, HopLinesBecomeSummariesAndHeadersStayReadable) {
  struct Case {
    const char* line;
    const char* summary;
  };
  // A hop line becomes its number, its RTT tokens and its address. Sub-millisecond times show as
  // <1ms, decimal times round to whole milliseconds (1.600 gives 2ms, 3.120 gives 3ms), '*' stays,
  // and a hop with no address gets addr=-. Header and footer lines pass through, a trailing
  // carriage return is dropped, blank or punctuation-only lines become empty, and a trailing colon
  // and spaces are trimmed.
  const Case cases[] = {
      {"Tracing route to 93.184.216.34 over a maximum of 15 hops", "Tracing route to 93.184.216.34 over a maximum of 15 hops"},
      {"  1    <1 ms    <1 ms    <1 ms  192.168.1.1\r", "hop=1 rtt=[<1ms, <1ms, <1ms] addr=192.168.1.1"},
      {"  2     *        *        *     Request timed out.", "hop=2 rtt=[*, *, *] addr=-"},
      {"  3    12 ms     *       14 ms  10.20.30.40", "hop=3 rtt=[12ms, *, 14ms] addr=10.20.30.40"},
      {"Trace complete.", "Trace complete."},
      {"traceroute to 127.0.0.1 (127.0.0.1), 15 hops max, 60 byte packets",
       "traceroute to 127.0.0.1 (127.0.0.1), 15 hops max, 60 byte packets"},
      {" 1  127.0.0.1  0.045 ms  0.012 ms  1.600 ms", "hop=1 rtt=[<1ms, <1ms, 2ms] addr=127.0.0.1"},
      {" 4  * * *", "hop=4 rtt=[*, *, *] addr=-"},
      {" 5  2001:db8::1  3.120 ms * 4.000 ms", "hop=5 rtt=[3ms, *, 4ms] addr=2001:db8::1"},
      {" 6  [fe80::1]  7 ms", "hop=6 rtt=[7ms] addr=[fe80::1]"},
      {"", ""},
      {"   \t  ", ""},
      {"----:::", ""},
      {"Over a maximum of 15 hops:  ", "Over a maximum of 15 hops"},
  };
  for (const Case& c : cases) EXPECT_EQ(SummariseTraceLine(c.line), c.summary) << c.line;
}

TEST(TraceHostTest, HostsAreCheckedAndTracedOnce) {
  struct Case {
    const char* host;
    bool ok;
  };
  // Names and IPv4 and IPv6 literals pass. Refused are the empty host, a leading '-' the command
  // would read as an option, and any '/', space, ';' or newline.
  const Case cases[] = {{"cdn.example.org", true}, {"10.0.0.1", true},      {"::1", true},
                        {"", false},               {"-f", false},           {"host/path", false},
                        {"a b", false},            {"x;reboot", false},     {"h\n", false}};
  for (const Case& c : cases) EXPECT_EQ(IsTraceableHost(c.host), c.ok) << c.host;
  // 253 characters is the longest host accepted; one more is refused.
  EXPECT_TRUE(IsTraceableHost(std::string(253, 'a')));
  EXPECT_FALSE(IsTraceableHost(std::string(254, 'a')));

  LogCapture log;
  std::atomic<int> runs{0};
  std::vector<std::string> argv_seen;
  HostTracer tracer;
  // The runner stands in for the process: it records argv and returns two hops of traceroute
  // output with exit 0, so the summary lines and hops=[2] can be checked exactly.
  tracer.SetRunnerForTesting([&](const std::vector<std::string>& argv, std::string* output, int* exit_code) {
    ++runs;
    argv_seen = argv;
    *output = "traceroute to 10.0.0.9 (10.0.0.9), 15 hops max\n 1  10.0.0.1  0.4 ms\n 2  10.0.0.9  1.2 ms\n";
    *exit_code = 0;
    return true;
  });
  // Only the first call for a host starts a trace. Repeats are refused, and invalid hosts are
  // refused before anything runs, each logging a skip warning (two here).
  EXPECT_TRUE(tracer.TraceHost(1001, "10.0.0.9", 22));
  EXPECT_FALSE(tracer.TraceHost(1001, "10.0.0.9", 22));  // the same host again
  EXPECT_FALSE(tracer.TraceHost(1001, "-rf", 5));
  EXPECT_FALSE(tracer.TraceHost(1001, "a/b", 5));
  // Join waits for the background trace, so runs, argv_seen and the log are complete before the
  // checks; afterwards the tracer takes no new work, as the last check shows.
  tracer.Join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(argv_seen, HostTracer::CommandFor("10.0.0.9"));
  // The host comes after "--" so it cannot be read as an option; -m 15 caps the hops and -w 1 caps
  // the wait per probe.
  EXPECT_EQ(HostTracer::CommandFor("h"), (std::vector<std::string>{"traceroute", "-n", "-m", "15", "-w", "1", "--", "h"}));
  EXPECT_EQ(log.Count("[WARN] [tracert] skip, invalid host, task_id=[1001]."), 2);
  EXPECT_EQ(log.Count("[INFO] [tracert] start, task_id=[1001], target=[10.0.0.9], reason=[22]."), 1);
  EXPECT_EQ(log.Count("[INFO] [tracert] hop=1 rtt=[<1ms] addr=10.0.0.1"), 1) << log.All();
  // The cost value varies from run to run, so only the text up to it is matched.
  EXPECT_EQ(log.Count("[INFO] [tracert] done, task_id=[1001], ok=[1], exit=[0], hops=[2], cost=["), 1) << log.All();
  // After Join nothing new starts (shutdown).
  EXPECT_FALSE(tracer.TraceHost(1001, "10.0.0.10", 22));
}

TEST(TraceHostTest, RealTraceToLoopbackIsSummarised) {
  LogCapture log;
  HostTracer tracer;
  // TraceHost returns true for any new, valid host, even when the command is not installed; the
  // outcome shows only in the done line.
  ASSERT_TRUE(tracer.TraceHost(7, "127.0.0.1", 23));
  tracer.Join();
  if (log.Count("ok=[0]") == 1) GTEST_SKIP() << "traceroute is not installed (./run deps installs it)";
  EXPECT_EQ(log.Count("[INFO] [tracert] hop=1 rtt=["), 1) << log.All();
  EXPECT_EQ(log.Count("addr=127.0.0.1"), 1) << log.All();
  // Loopback answers at the first hop, so exactly one hop is counted.
  EXPECT_EQ(log.Count("ok=[1], exit=[0], hops=[1]"), 1) << log.All();
}

}  // namespace
}  // namespace oru
