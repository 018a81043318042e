/*
 * Turns download and install state into what the progress page shows: the bar value, a two-decimal
 * label, time left, speed text, the marquee place and an attention blink step.
 * DownloadPercentFromBytes maps byte and task counts to a download percent, and ProgressTick
 * builds each view from it, keeping the running allowance, bar maximum and label in a
 * ProgressTickState the caller holds between calls. The allowance grows on top of the download
 * percent once the mode's start is passed, the bar never goes back, and the label moves toward its
 * target. Speeds are summed from the tasks, kept in a SpeedRing, and its mean is formatted by
 * DescribeSpeed.
 */
#include "ui/download_progress.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "ui/language_format.h"

namespace oru {

namespace {

// Share of the bar that the download fills in the plain flow.
constexpr double kPlainDownloadShare = 0.7;
// Top of the deferred-consent power curve, reached at the threshold.
constexpr double kDeferredCurveTop = 80.0;
constexpr double kDeferredCurveExponent = 0.6;
constexpr double kDeferredTailShare = 10.0;

// Once the label reaches 93 it crawls: each step adds 1.5% of the gap to 99.99, at least 0.003, so
// from 95 a step is about 0.075.
constexpr double kLabelMax = 99.99;
constexpr double kLabelCrawlFrom = 93.0;
constexpr double kLabelCrawlRate = 0.015;
constexpr double kLabelCrawlMin = 0.003;

// The time estimate reads the package size at 3 MiB/s, held between one and five minutes.
constexpr uint64_t kAssumedBytesPerSecond = 3145728;  // 3 MiB/s
constexpr int64_t kEstimateMinSeconds = 60;
constexpr int64_t kEstimateMaxSeconds = 300;

struct ModeConstants {
  uint16_t allowance_from;   // P from which the install allowance grows
  float allowance_total;     // what A gains over the install duration
  float allowance_cap;
  uint16_t held_cap;         // bar and target cap while the install is held
  uint16_t phase_download;   // P that starts the install phase
};

// Deferred consent lets the allowance start only from 90 and caps it lower; every other mode
// starts the install phase at 69.
ModeConstants ConstantsFor(ProgressMode mode) {
  if (mode == ProgressMode::kDeferredConsent) return {90, 10.0f, 9.0f, 80, 80};
  return {69, 30.0f, 28.0f, 90, 69};
}

// Share of started tasks times share of downloaded bytes, in percent, each clamped to its total: 2
// of 4 tasks and 50 of 100 bytes give 25. Both totals must be positive.
double ClampedFraction(const ProgressCounts& counts) {
  double started = std::clamp<double>(counts.started_task_count, 0.0, counts.task_count);
  double downloaded = std::clamp<double>(static_cast<double>(counts.downloaded_bytes), 0.0,
                                         static_cast<double>(counts.total_bytes));
  return started / counts.task_count * (downloaded / static_cast<double>(counts.total_bytes)) * 100.0;
}

}  // namespace

// Empty gives 40. Leading blanks and one '+' are skipped because from_chars takes no plus sign,
// and text after the number is ignored; unparsable or infinite input becomes 0, which the clamp
// lifts to 10. So " +55.7" gives 55 and "95" gives 80.
int32_t DeferredConsentThreshold(std::string_view download_process_config) {
  if (download_process_config.empty()) return 40;
  double value = 0.0;
  const char* begin = download_process_config.data();
  const char* end = begin + download_process_config.size();
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  if (begin < end && *begin == '+') ++begin;
  auto parsed = std::from_chars(begin, end, value);
  if (parsed.ec != std::errc() || !std::isfinite(value)) value = 0.0;
  double whole = std::trunc(std::clamp(value, 10.0, 80.0));
  return static_cast<int32_t>(whole);
}

std::optional<DownloadPercent> DownloadPercentFromBytes(const ProgressCounts& counts, ProgressMode mode,
                                                        std::string_view download_process_config) {
  // Zero or negative totals would divide by zero in ClampedFraction.
  if (counts.total_bytes <= 0 || counts.task_count <= 0) return std::nullopt;
  double fraction = ClampedFraction(counts);
  double percent = 0.0;
  if (mode == ProgressMode::kPlain) {
    percent = fraction * kPlainDownloadShare;
  } else {
    // Below the threshold u a concave curve reaches 80 at u; past it the rest of the download adds
    // only 10, so both halves meet at 80. With u = 40, a fraction of 10 shows about 34.8, 70 shows
    // 85 and 100 shows 90; the plain flow shows 70 at 100.
    double u = DeferredConsentThreshold(download_process_config);
    if (u > fraction) {
      percent = std::pow(fraction / u, kDeferredCurveExponent) * kDeferredCurveTop;
    } else {
      percent = (fraction - u) / (100.0 - u) * kDeferredTailShare + kDeferredCurveTop;
    }
  }
  // The second field is the whole-number part, truncated.
  return DownloadPercent{percent, static_cast<uint16_t>(percent)};
}

// Any one sign starts the install phase: a package percent of at least 1, the mode's download
// percent, or a displayed 90.
bool IsInstallPhase(ProgressMode mode, int32_t package_percent, uint16_t download_percent,
                    uint16_t displayed_percent) {
  return package_percent >= 1 || download_percent >= ConstantsFor(mode).phase_download || displayed_percent >= 90;
}

// Values outside 0..100 are rejected, not clamped.
std::optional<int32_t> AcceptPackagePercent(int64_t reported) {
  if (reported < 0 || reported > 100) return std::nullopt;
  return static_cast<int32_t>(reported);
}

// Resets to 0 below the mode's start, holds while a dialog is open, and otherwise adds
// allowance_total spread over install_time on each call up to the cap; in the plain flow with a 60
// s install time each call adds 0.5, reaching 28 after 56 calls.
float NextInstallAllowance(ProgressMode mode, uint16_t download_percent, float allowance, bool dialog_open,
                           std::chrono::seconds install_time) {
  ModeConstants constants = ConstantsFor(mode);
  if (download_percent < constants.allowance_from) return 0.0f;
  if (dialog_open) return allowance;
  // A zero duration would never come from the configuration; keep the step finite.
  auto seconds = static_cast<float>(std::max<int64_t>(install_time.count(), 1));
  return std::min(allowance + constants.allowance_total / seconds, constants.allowance_cap);
}

// Below 93 the label only jumps up to the target and never falls; from 93 the target is ignored
// and the label crawls, never passing 99.99.
double NextLabelPercent(double label_percent, double target) {
  double next = label_percent;
  if (label_percent >= kLabelCrawlFrom) {
    next += std::max((kLabelMax - label_percent) * kLabelCrawlRate, kLabelCrawlMin);
  } else if (target > label_percent) {
    next = target;
  }
  return std::min(next, kLabelMax);
}

// A 600 MiB package gives 200 s; at 40% displayed that leaves 120 s, returned as {2, 0}. A
// displayed value above 100 would go negative and is held at 0.
TimeLeft EstimateTimeLeft(uint64_t package_size, uint16_t displayed_percent) {
  int64_t seconds = static_cast<int64_t>(std::min<uint64_t>(package_size / kAssumedBytesPerSecond, kEstimateMaxSeconds));
  seconds = std::max(seconds, kEstimateMinSeconds);
  double left = (1.0 - displayed_percent * 0.01) * static_cast<double>(seconds);
  auto remaining = std::max<int32_t>(static_cast<int32_t>(left), 0);
  return {remaining / 60, remaining % 60};
}

// The pattern gets 0, the minutes and the seconds as its three arguments, in that order.
std::string DownloadTimeTip(std::string_view pattern, TimeLeft left) {
  return FormatLanguageText(pattern, {int64_t{0}, int64_t{left.minutes}, int64_t{left.seconds}});
}

std::string TrayProgressTip(std::string_view pattern, std::string_view product_name, uint16_t percent) {
  return FormatLanguageText(pattern, {std::string(product_name), int64_t{percent}, std::string("%")});
}

// The allowance is updated before the displayed percent is built from it. While the folder dialog
// is open the page is not updated, and the label and taskbar report the values kept from earlier
// ticks.
ProgressTickView ProgressTick(ProgressTickState& state, const ProgressTickInput& input) {
  ModeConstants constants = ConstantsFor(input.mode);
  state.install_allowance =
      NextInstallAllowance(input.mode, input.download_percent, state.install_allowance,
                           input.message_box_open || input.folder_dialog_open, input.install_time);
  // Download 70 with an allowance of 2.5 displays 72.
  double displayed = std::trunc(input.download_percent + static_cast<double>(state.install_allowance));
  double target = state.install_allowance + input.fine_download_percent;
  if (input.mode == ProgressMode::kPlain) {
    displayed = std::max(displayed, 1.0);
    target = std::max(target, 1.0);
  }
  state.displayed_percent = static_cast<uint16_t>(std::clamp(displayed, 0.0, 100.0));

  ProgressTickView view;
  if (!input.folder_dialog_open) {
    view.update_page = true;
    // While the install is held, the bar stops rising at the cap; it never
    // goes back below what it already showed.
    uint16_t rise_to = state.displayed_percent;
    if (input.install_held) {
      rise_to = std::min(rise_to, constants.held_cap);
      target = std::min(target, static_cast<double>(constants.held_cap));
    }
    state.bar_maximum = std::max(state.bar_maximum, rise_to);
    view.bar_value = state.bar_maximum;
    // Near the end the bar follows the package instead: a package at 50% shows 95, which also
    // becomes the label's target.
    if (state.displayed_percent >= 90 && input.package_percent > 0) {
      int32_t transferred = input.package_percent / 10 + 90;
      view.transfer_install_progress = transferred;
      view.bar_value = static_cast<uint16_t>(transferred);
      target = transferred;
    }
    state.label_percent = NextLabelPercent(state.label_percent, target);
    view.time_left = EstimateTimeLeft(input.package_size, state.displayed_percent);
    view.install_phase =
        IsInstallPhase(input.mode, input.package_percent, input.download_percent, state.displayed_percent);
    if (view.install_phase) {
      view.install_tip_key = input.package_percent < 95 ? "installing_status" : "install_almost_done";
      view.bar_value = 0;  // the marquee runs over an empty bar
    }
  }
  view.label_percent = state.label_percent;
  char label[32];
  // Two decimals and a percent sign, as in 93.10%.
  std::snprintf(label, sizeof label, "%.2f%%", state.label_percent);
  view.label_text = label;
  view.taskbar_percent = state.bar_maximum;
  return view;
}

// Counts the speed only of tasks that have begun but not finished; null entries are skipped.
int64_t SpeedSample(const std::vector<std::unique_ptr<DownTask>>& tasks) {
  int64_t sum = 0;
  for (const auto& task : tasks) {
    if (!task) continue;
    int64_t downloaded = task->downloaded_bytes.load();
    if (downloaded > 0 && downloaded < task->total_bytes.load()) sum += task->speed.load();
  }
  return sum;
}

// Overwrites the oldest slot once the ring is full; fill_count_ stops at the ring's size.
void SpeedRing::Add(int64_t bytes_per_second) {
  samples_[static_cast<size_t>(write_index_)] = bytes_per_second;
  write_index_ = (write_index_ + 1) % static_cast<int32_t>(samples_.size());
  fill_count_ = std::min(fill_count_ + 1, static_cast<int32_t>(samples_.size()));
}

// Integer mean, truncated; nullopt before the first sample.
std::optional<int64_t> SpeedRing::Mean() const {
  if (fill_count_ == 0) return std::nullopt;
  int64_t sum = 0;
  for (int32_t i = 0; i < fill_count_; ++i) sum += samples_[static_cast<size_t>(i)];
  return sum / fill_count_;
}

// Under 1 MiB/s the speed is whole KB, halves up and at least 1: 1536 bytes give 2KB/s, and below
// 100 KB counts as slow, the rest as medium. From 1 MiB/s it is tenths of MB: 1310720 bytes give
// 13 tenths, "1.3MB/s", and whole values drop the decimal, as in "2MB/s".
SpeedDisplay DescribeSpeed(std::optional<int64_t> bytes_per_second) {
  if (!bytes_per_second) return {"--KB/s", kSpeedColourNone};
  int64_t bytes = *bytes_per_second;
  if (bytes <= 0) return {"0KB/s", kSpeedColourSlow};
  // Halves go up: +512 before dividing by 1024.
  int64_t kib = std::max<int64_t>(bytes / 1024 + (bytes % 1024 >= 512 ? 1 : 0), 1);
  if (bytes < 1024 * 1024) {
    return {std::to_string(kib) + "KB/s", kib < 100 ? kSpeedColourSlow : kSpeedColourMedium};
  }
  // Tenths of MB/s, halves up.
  int64_t tenths = bytes / 1048576 * 10 + ((bytes % 1048576) * 10 + 524288) / 1048576;
  char text[48];
  if (tenths % 10 == 0) {
    std::snprintf(text, sizeof text, "%lldMB/s", static_cast<long long>(tenths / 10));
  } else {
    std::snprintf(text, sizeof text, "%lld.%lldMB/s", static_cast<long long>(tenths / 10),
                  static_cast<long long>(tenths % 10));
  }
  return {text, kSpeedColourFast};
}

// Steps by 20 and wraps to 0 from 634, so positions run from 0 to 620.
int32_t NextMarqueePosition(int32_t position) {
  int32_t next = position + 20;
  return next >= 634 ? 0 : next;
}

// A segment up to 150 wide that trails the position, cut at 484: position 200 gives left 50 and
// width 150, position 600 gives left 450 and width 34.
MarqueePlace MarqueeAt(int32_t position) {
  int32_t left = std::max(position - 150, 0);
  int32_t width = std::max(std::min(position, 484) - left, 0);
  return {kMarqueeLeft + left, kMarqueeTop, width};
}

// Focus resets the blink. Otherwise the counter rises each tick; from 6 the progress alternates,
// 100 on even and 0 on odd counts, and at 12 it shows 100 and the cycle restarts at 0.
AttentionStep AttentionBlinkTick(int32_t counter, bool window_has_focus) {
  if (window_has_focus) return {0, 0};
  AttentionStep step;
  step.counter = counter + 1;
  if (step.counter >= 6) step.progress = step.counter % 2 == 0 ? 100 : 0;
  if (step.counter >= 12) step.counter = 0;
  return step;
}

}  // namespace oru
