/*
 * Tests of the download page's progress rules, each fed plain values and checked against worked
 * numbers: byte counts to percent P, the install-phase test, the per-second tick that moves the
 * displayed percent D, bar maximum M, label percent Y and allowance A, and the speed, marquee and
 * taskbar-blink helpers. ProgressTick is called repeatedly on one ProgressTickState, as the
 * window's 1000 ms timer would, so several tests depend on the order of their calls.
 */
#include "ui/download_progress.h"

#include <gtest/gtest.h>

namespace oru {
namespace {

using std::chrono::seconds;

constexpr ProgressMode kPlain = ProgressMode::kPlain;
constexpr ProgressMode kDeferred = ProgressMode::kDeferredConsent;

TEST(DownloadPercentTest, ByteCountsToPercent) {
  struct Case {
    ProgressMode mode;
    const char* config;
    ProgressCounts counts;
    std::optional<double> fine;
  };
  // In plain mode the share is the byte fraction times the started-task fraction times 70, e.g.
  // 500/1000 bytes with 1 of 2 tasks started gives 0.5 * 0.5 * 70 = 17.5. In deferred mode, with f
  // as the byte percent and u the threshold, f below u gives (f / u)^0.6 * 80 and f at or above u
  // gives (f - u) / (100 - u) * 10 + 80.
  const Case cases[] = {
      {kPlain, "", {0, 0, 1, 1}, std::nullopt},           // no total yet
      {kPlain, "", {100, 50, 0, 0}, std::nullopt},        // no tasks
      {kPlain, "", {-5, 1, 1, 1}, std::nullopt},
      {kPlain, "", {1000, 1000, 1, 1}, 70.0},             // all bytes: 70 on the bar
      {kPlain, "", {1000, 500, 2, 1}, 17.5},              // one of two tasks started
      {kPlain, "", {1000, 5000, 1, 3}, 70.0},             // counts beyond the totals are held
      {kPlain, "", {1000, -10, 1, 1}, 0.0},
      {kDeferred, "", {1000, 400, 1, 1}, 80.0},           // fraction = u (40): exactly 80
      {kDeferred, "25", {1000, 250, 1, 1}, 80.0},
      {kDeferred, "", {1000, 1000, 1, 1}, 90.0},
      {kDeferred, "", {1000, 700, 1, 1}, 85.0},           // (70 - 40) / 60 * 10 + 80
      {kDeferred, "", {1000, 100, 1, 1}, 34.82202253},    // (10 / 40)^0.6 * 80
      {kDeferred, "", {1000, 0, 1, 1}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.counts.downloaded_bytes << "/" << c.counts.total_bytes << " config "
                                      << c.config);
    std::optional<DownloadPercent> percent = DownloadPercentFromBytes(c.counts, c.mode, c.config);
    ASSERT_EQ(percent.has_value(), c.fine.has_value());
    if (!percent) continue;
    EXPECT_NEAR(percent->fine, *c.fine, 1e-6);
    // The whole part is the expected value truncated, so 34.82202253 must give 34.
    EXPECT_EQ(percent->whole, static_cast<uint16_t>(*c.fine + 1e-9));
  }
}

TEST(DownloadPercentTest, DeferredConsentThresholdIsClamped) {
  // "50.9" truncates to 50, leading text or a negative value falls to 0 and is raised to 10, and a
  // leading space is accepted.
  const std::pair<const char*, int32_t> cases[] = {
      {"5", 10}, {"95", 80}, {"", 40}, {"50.9", 50}, {"abc", 10}, {"-20", 10}, {" 30", 30}, {"80", 80}, {"10", 10},
  };
  for (auto [text, u] : cases) EXPECT_EQ(DeferredConsentThreshold(text), u) << "'" << text << "'";
}

TEST(InstallPhaseTest, PredicatePerMode) {
  struct Case {
    ProgressMode mode;
    int32_t v;
    uint16_t p;
    uint16_t d;
    bool installing;
  };
  // 69 reaches the plain threshold but not the deferred one of 80; D at 90 or V at 1 is enough in
  // either mode.
  const Case cases[] = {
      {kPlain, 0, 68, 89, false}, {kPlain, 0, 69, 0, true},     {kPlain, 1, 0, 0, true},
      {kPlain, 0, 0, 90, true},   {kDeferred, 0, 79, 89, false}, {kDeferred, 0, 80, 0, true},
      {kDeferred, 0, 69, 0, false}, {kDeferred, 0, 0, 90, true}, {kDeferred, 1, 0, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInstallPhase(c.mode, c.v, c.p, c.d), c.installing)
        << "V=" << c.v << " P=" << c.p << " D=" << c.d << " deferred=" << (c.mode == kDeferred);
  }
}

TEST(InstallPhaseTest, PackagePercentAbove100IsIgnored) {
  EXPECT_EQ(AcceptPackagePercent(0), 0);
  EXPECT_EQ(AcceptPackagePercent(100), 100);
  EXPECT_EQ(AcceptPackagePercent(101), std::nullopt);
  EXPECT_EQ(AcceptPackagePercent(-1), std::nullopt);
  // 2^40 is above 100 and also beyond the int32_t range of the result.
  EXPECT_EQ(AcceptPackagePercent(int64_t{1} << 40), std::nullopt);
}

ProgressTickInput PlainInput(uint16_t p) {
  ProgressTickInput input;
  input.mode = kPlain;
  input.download_percent = p;
  input.fine_download_percent = p;
  input.install_time = seconds(240);
  return input;
}

// A plain download at 100 % of its bytes shows 70; the allowance carries the
// bar to at most 98; then the package percentage takes over the label.
TEST(ProgressTickTest, PlainRunClimbsTo98ThenFollowsThePackage) {
  ProgressTickState state;
  ProgressTickInput input = PlainInput(70);
  uint16_t last_taskbar = 0;
  ProgressTickView view;
  // At 0.125 per tick the allowance reaches its cap of 28 after 224 ticks, so 400 ticks leave D at
  // 70 + 28 = 98.
  for (int tick = 0; tick < 400; ++tick) {
    view = ProgressTick(state, input);
    EXPECT_GE(view.taskbar_percent, last_taskbar) << "tick " << tick;
    last_taskbar = view.taskbar_percent;
  }
  EXPECT_FLOAT_EQ(state.install_allowance, 28.0f);
  EXPECT_EQ(state.displayed_percent, 98);
  EXPECT_EQ(view.taskbar_percent, 98);
  EXPECT_TRUE(view.install_phase);
  EXPECT_EQ(view.bar_value, 0);  // under the marquee
  EXPECT_EQ(view.install_tip_key, "installing_status");
  EXPECT_FALSE(view.transfer_install_progress);

  // With D at 98 and V now above 0, the transferred install progress is reported and the tip key
  // changes.
  input.package_percent = 96;
  view = ProgressTick(state, input);
  EXPECT_EQ(view.transfer_install_progress, 99);
  EXPECT_EQ(view.install_tip_key, "install_almost_done");
  EXPECT_LE(view.label_percent, 99.99);
}

TEST(ProgressTickTest, AllowanceStepsAndPauses) {
  // 30 % over 240 s: 0.125 per tick, only from P = 69.
  EXPECT_FLOAT_EQ(NextInstallAllowance(kPlain, 69, 0.0f, false, seconds(240)), 0.125f);
  EXPECT_FLOAT_EQ(NextInstallAllowance(kPlain, 68, 5.0f, false, seconds(240)), 0.0f);
  EXPECT_FLOAT_EQ(NextInstallAllowance(kPlain, 70, 5.0f, true, seconds(240)), 5.0f);  // a dialog is open
  // 30 / 120 = 0.25, and 27.9 + 0.25 = 28.15 is capped at 28.
  EXPECT_FLOAT_EQ(NextInstallAllowance(kPlain, 70, 27.9f, false, seconds(120)), 28.0f);
  // Deferred consent: 10 % over the duration from P = 90, capped at 9.
  EXPECT_FLOAT_EQ(NextInstallAllowance(kDeferred, 89, 3.0f, false, seconds(100)), 0.0f);
  // 10 / 100 = 0.1 per tick; 8.95 + 0.1 is capped at 9, and P = 89 resets the allowance to 0.
  EXPECT_FLOAT_EQ(NextInstallAllowance(kDeferred, 90, 0.0f, false, seconds(100)), 0.1f);
  EXPECT_FLOAT_EQ(NextInstallAllowance(kDeferred, 90, 8.95f, false, seconds(100)), 9.0f);
}

TEST(ProgressTickTest, PlainModeShowsAtLeastOnePercent) {
  ProgressTickState state;
  ProgressTickView view = ProgressTick(state, PlainInput(0));
  EXPECT_EQ(state.displayed_percent, 1);
  EXPECT_EQ(view.bar_value, 1);
  EXPECT_EQ(view.label_text, "1.00%");
  EXPECT_FALSE(view.install_phase);
  EXPECT_EQ(view.time_left.minutes, 0);
  // Package size 0 gives the 60 s floor, and with 1 % displayed 60 * 0.99 = 59.4 truncates to 59
  // s.
  EXPECT_EQ(view.time_left.seconds, 59);  // 60 s, 1 % shown

  ProgressTickState deferred_state;
  ProgressTickInput deferred;
  deferred.mode = kDeferred;
  // Deferred-consent mode has no 1 % floor, so the bar and label start at 0.
  view = ProgressTick(deferred_state, deferred);
  EXPECT_EQ(view.bar_value, 0);
  EXPECT_EQ(view.label_text, "0.00%");
}

TEST(ProgressTickTest, FolderDialogFreezesThePageButNotTheTaskbar) {
  ProgressTickState state;
  ProgressTick(state, PlainInput(30));
  ProgressTickInput input = PlainInput(50);
  input.folder_dialog_open = true;
  ProgressTickView view = ProgressTick(state, input);
  EXPECT_FALSE(view.update_page);
  // The dialog lets D follow P to 50, while M, the taskbar and the label stay at the 30 set by the
  // previous tick.
  EXPECT_EQ(state.displayed_percent, 50);
  EXPECT_EQ(state.bar_maximum, 30);
  EXPECT_EQ(view.taskbar_percent, 30);
  EXPECT_DOUBLE_EQ(view.label_percent, 30.0);
}

TEST(ProgressTickTest, HeldInstallCapsTheRiseButNeverLowersTheBar) {
  ProgressTickState state;
  ProgressTickInput input;
  input.mode = kDeferred;
  input.download_percent = 86;
  input.fine_download_percent = 86.5;
  input.install_held = true;
  ProgressTickView view = ProgressTick(state, input);
  // P = 86 already counts as the install phase (deferred threshold 80), but the hold keeps the
  // taskbar and label at 80.
  EXPECT_EQ(view.taskbar_percent, 80);
  EXPECT_DOUBLE_EQ(view.label_percent, 80.0);
  EXPECT_TRUE(view.install_phase);

  ProgressTickState later;
  // A state already at 85 under the hold shows that the cap holds the rise without lowering M or
  // Y.
  later.bar_maximum = 85;
  later.label_percent = 85.0;
  view = ProgressTick(later, input);
  EXPECT_EQ(view.taskbar_percent, 85);
  EXPECT_DOUBLE_EQ(view.label_percent, 85.0);

  input.install_held = false;
  // Once the hold is released, the taskbar takes P and the label takes the fine percent 86.5.
  view = ProgressTick(later, input);
  EXPECT_EQ(view.taskbar_percent, 86);
  EXPECT_DOUBLE_EQ(view.label_percent, 86.5);
}

TEST(ProgressTickTest, TaskbarPercentNeverGoesDown) {
  ProgressTickState state;
  const uint16_t percents[] = {10, 40, 25, 0, 60, 59, 3};
  uint16_t highest = 0;
  for (uint16_t p : percents) {
    ProgressTickView view = ProgressTick(state, PlainInput(p));
    // Each plain tick shows at least 1, and the taskbar keeps the highest value seen so far.
    highest = std::max(highest, std::max<uint16_t>(p, 1));
    EXPECT_EQ(view.taskbar_percent, highest) << p;
  }
}

TEST(LabelPercentTest, JumpsThenCrawlsTowards9999) {
  struct Case {
    double y;
    double target;
    double next;
  };
  // Below 93 Y jumps up to a higher target and never goes down (50 with target 40 stays 50). From
  // 98 the step is 1.5 % of the 1.99 gap, giving 98.02985. At 99.98 the expected step is 0.003,
  // and 99.989 stops at the 99.99 ceiling.
  const Case cases[] = {
      {50.0, 60.0, 60.0},   {50.0, 40.0, 50.0},    {92.0, 95.0, 95.0},       {98.0, 0.0, 98.02985},
      {99.98, 0.0, 99.983}, {99.989, 0.0, 99.99}, {99.99, 100.0, 99.99},    {92.5, 100.0, 99.99},
  };
  for (const Case& c : cases) EXPECT_NEAR(NextLabelPercent(c.y, c.target), c.next, 1e-9) << c.y << " " << c.target;
}

TEST(TimeEstimateTest, PackageSizeAndShownPercent) {
  struct Case {
    uint64_t size;
    uint16_t d;
    int32_t minutes;
    int32_t secs;
  };
  // 3145728 bytes is 3 MiB, one second at the assumed speed. 120 of them give 120 s, and with 1 %
  // shown 120 * 0.99 = 118.8 s truncates to 1:58. 100000 of them hit the 300 s cap, and a
  // displayed percent of 100 or more leaves nothing.
  const Case cases[] = {
      {0, 0, 1, 0},                         // 0 bytes: 60 s
      {0, 50, 0, 30},
      {3145728ull * 120, 1, 1, 58},         // 118.8 s truncated
      {3145728ull * 100000, 0, 5, 0},       // capped at 300 s
      {3145728ull * 100000, 100, 0, 0},
      {3145728ull * 100000, 120, 0, 0},     // never below 0
  };
  for (const Case& c : cases) {
    TimeLeft left = EstimateTimeLeft(c.size, c.d);
    EXPECT_EQ(left.minutes, c.minutes) << c.size << " " << c.d;
    EXPECT_EQ(left.seconds, c.secs) << c.size << " " << c.d;
  }
  EXPECT_EQ(DownloadTimeTip("Downloading (Time remaining:  %02d:%02d:%02d)", {1, 58}),
            "Downloading (Time remaining:  00:01:58)");
  EXPECT_EQ(TrayProgressTip("%s is still installing,%d%s finished.", "Quorvane", 42),
            "Quorvane is still installing,42% finished.");
}

TEST(SpeedTest, TextsUnitsAndColours) {
  struct Case {
    std::optional<int64_t> bytes;
    const char* text;
    uint32_t colour;
  };
  // Below 1 MiB the figure is in whole KB with halves rounding up and a floor of 1 for positive
  // speeds. From 1 MiB it is in MB with one decimal, a trailing .0 dropped. The colour is slow
  // below 100 KB, medium up to 1 MiB and fast from there. 1048166 bytes rounds to 1024KB/s yet
  // stays medium because it is under 1048576.
  const Case cases[] = {
      {std::nullopt, "--KB/s", kSpeedColourNone},
      {0, "0KB/s", kSpeedColourSlow},
      {-100, "0KB/s", kSpeedColourSlow},
      {100, "1KB/s", kSpeedColourSlow},              // at least 1
      {1536, "2KB/s", kSpeedColourSlow},             // halves up
      {101887, "99KB/s", kSpeedColourSlow},
      {102400, "100KB/s", kSpeedColourMedium},
      {1048166, "1024KB/s", kSpeedColourMedium},     // 1023.6 KB/s
      {1048576, "1MB/s", kSpeedColourFast},
      {1310720, "1.3MB/s", kSpeedColourFast},        // 1.25 MB/s, halves up
      {1300234, "1.2MB/s", kSpeedColourFast},        // 1.24 MB/s
      {2055209, "2MB/s", kSpeedColourFast},          // 1.96 MB/s
      {10485760, "10MB/s", kSpeedColourFast},
      {INT64_MAX, "8796093022208MB/s", kSpeedColourFast},
  };
  for (const Case& c : cases) {
    SpeedDisplay display = DescribeSpeed(c.bytes);
    EXPECT_EQ(display.text, c.text);
    EXPECT_EQ(display.argb, c.colour) << c.text;
  }
}

TEST(SpeedTest, RingAveragesTheLastThreeSamples) {
  SpeedRing ring;
  EXPECT_EQ(ring.Mean(), std::nullopt);
  ring.Add(300);
  EXPECT_EQ(ring.Mean(), 300);
  ring.Add(601);
  EXPECT_EQ(ring.Mean(), 450);  // integer mean
  ring.Add(900);
  ring.Add(1200);
  // With three slots filled, the fourth sample overwrites the oldest; 1200 + 601 + 900 = 2701, and
  // 2701 / 3 gives 900.
  EXPECT_EQ(ring.Mean(), 900);  // 300 replaced: (1200 + 601 + 900) / 3
}

TEST(SpeedTest, SampleCountsOnlyTasksUnderWay) {
  std::vector<std::unique_ptr<DownTask>> tasks;
  auto add = [&](int64_t downloaded, int64_t total, int64_t speed) {
    auto task = std::make_unique<DownTask>();
    task->downloaded_bytes = downloaded;
    task->total_bytes = total;
    task->speed = speed;
    tasks.push_back(std::move(task));
  };
  add(10, 100, 1000);   // under way
  add(0, 100, 2000);    // not started
  add(100, 100, 4000);  // finished
  add(50, 100, 8000);   // under way
  // A null entry must be skipped, and only the 1000 and 8000 tasks lie strictly between 0 and
  // their totals.
  tasks.push_back(nullptr);
  EXPECT_EQ(SpeedSample(tasks), 9000);
}

TEST(MarqueeTest, MovesAcrossAndWraps) {
  int32_t position = 0;
  int steps = 0;
  do {
    position = NextMarqueePosition(position);
    ++steps;
  } while (position != 0 && steps < 100);
  // Positions 20 through 620 take 31 steps, and the step from 620 to 640 passes 634 and wraps to
  // 0, making 32.
  EXPECT_EQ(steps, 32);  // 0, 20, ..., 620, then back to 0
  struct Case {
    int32_t position;
    int32_t x;
    int32_t width;
  };
  // Up to 150 the bar grows from x = 58 with width equal to the position. It then moves as a
  // 150-wide bar at x = 58 + position - 150, and near the end its width is 634 - position (34 at
  // 600, 14 at 620).
  const Case cases[] = {{0, 58, 0}, {100, 58, 100}, {200, 108, 150}, {600, 508, 34}, {620, 528, 14}};
  for (const Case& c : cases) {
    MarqueePlace place = MarqueeAt(c.position);
    EXPECT_EQ(place.x, c.x) << c.position;
    EXPECT_EQ(place.y, 350);
    EXPECT_EQ(place.width, c.width) << c.position;
  }
}

TEST(AttentionBlinkTest, BlinksFromTheSixthTickAndRestartsAtTwelve) {
  int32_t counter = 0;
  std::vector<std::optional<int32_t>> shown;
  for (int tick = 0; tick < 14; ++tick) {
    AttentionStep step = AttentionBlinkTick(counter, false);
    counter = step.counter;
    shown.push_back(step.progress);
  }
  // The first five ticks set nothing, ticks 6 to 12 alternate 100 and 0 starting with 100, and the
  // counter then restarts, so ticks 13 and 14 are quiet again.
  const std::vector<std::optional<int32_t>> expected = {
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 100, 0, 100, 0, 100, 0, 100,
      std::nullopt, std::nullopt};
  EXPECT_EQ(shown, expected);
  // Focus resets the counter to 0 and clears the taskbar value to 0.
  AttentionStep focused = AttentionBlinkTick(7, true);
  EXPECT_EQ(focused.counter, 0);
  EXPECT_EQ(focused.progress, 0);
}

}  // namespace
}  // namespace oru
