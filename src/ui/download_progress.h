#pragma once
// The rules that turn byte counts and the package installer's percentage into
// what the download page shows: the bar, the label percent, the speed, the
// time left, the install-phase marquee and the taskbar progress. Pure values
// in, values out; the window owns the state and applies the results to its
// controls on the UI thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/down_task.h"

namespace oru {

// The plain flow, or the deferred-consent ("privacy") mode with its power
// curve, caps and install hold.
enum class ProgressMode { kPlain, kDeferredConsent };

// ---- byte counts to download percent

struct ProgressCounts {
  int64_t total_bytes = 0;       // over all tasks
  int64_t downloaded_bytes = 0;  // over all tasks
  int32_t task_count = 0;
  int32_t started_task_count = 0;  // tasks with downloaded and total bytes above 0
};

struct DownloadPercent {
  double fine = 0.0;       // with its fraction
  uint16_t whole = 0;      // the integer part: P
};

// The deferred-consent threshold u from the server's download progress
// setting: the number truncated and clamped to 10..80; 40 when empty. Text
// that does not start with a number counts as 0 (clamped to 10).
int32_t DeferredConsentThreshold(std::string_view download_process_config);

// P from the byte counts: 0..70 plain, 0..90 deferred-consent. Nothing when
// the total or the task count is not above 0. Counts beyond their totals are
// held to them, so the share never leaves its range.
std::optional<DownloadPercent> DownloadPercentFromBytes(const ProgressCounts& counts, ProgressMode mode,
                                                        std::string_view download_process_config);

// ---- install phase

// True once the run counts as installing: the package installer reported at
// least 1 %, or P reached 69 (plain) / 80 (deferred-consent), or D reached 90.
bool IsInstallPhase(ProgressMode mode, int32_t package_percent, uint16_t download_percent,
                    uint16_t displayed_percent);

// The package installer's percentage (WM_INSTALL_PROGRESS); nothing for a
// value above 100 or below 0, which are ignored.
std::optional<int32_t> AcceptPackagePercent(int64_t reported);

// ---- progress tick (every 1000 ms)

// What the tick keeps between calls (UI thread only).
struct ProgressTickState {
  float install_allowance = 0.0f;  // A
  uint16_t displayed_percent = 0;  // D
  uint16_t bar_maximum = 0;        // M: never goes down during a run
  double label_percent = 0.0;      // Y: at most 99.99
};

// What the tick reads from the rest of the window and the orchestrator.
struct ProgressTickInput {
  ProgressMode mode = ProgressMode::kPlain;
  uint16_t download_percent = 0;       // P
  double fine_download_percent = 0.0;  // P with its fraction
  int32_t package_percent = 0;         // V
  bool message_box_open = false;
  bool folder_dialog_open = false;
  bool install_held = false;  // deferred-consent install hold
  std::chrono::seconds install_time{240};  // the product's install duration (120..600, else 240)
  uint64_t package_size = 0;               // bytes
};

struct TimeLeft {
  int32_t minutes = 0;
  int32_t seconds = 0;
};

// What the window shows after a tick.
struct ProgressTickView {
  // False while the folder dialog is open: the bar, label, tip, speed and
  // marquee stay as they are; only the taskbar and tray are refreshed.
  bool update_page = false;
  bool install_phase = false;
  // The bar's value: M while downloading, 0 under the install marquee.
  uint16_t bar_value = 0;
  // Set when D >= 90 and V > 0: the transferred install progress to log
  // ("[INFO] transfer install progress = %d").
  std::optional<int32_t> transfer_install_progress;
  double label_percent = 0.0;
  std::string label_text;  // "%.2f%%" of label_percent
  // Install phase: the tip's language key ("installing_status" or
  // "install_almost_done"). Downloading: empty, and time_left is the estimate.
  std::string install_tip_key;
  TimeLeft time_left;
  uint16_t taskbar_percent = 0;  // M of 100; also the tray tooltip's figure
};

// One tick: updates `state` and says what to show.
ProgressTickView ProgressTick(ProgressTickState& state, const ProgressTickInput& input);

// The install allowance A after one tick.
float NextInstallAllowance(ProgressMode mode, uint16_t download_percent, float allowance, bool dialog_open,
                           std::chrono::seconds install_time);

// The label percent Y after one tick towards `target`: jumps up to the target
// below 93, crawls towards 99.99 from 93 on, never above 99.99.
double NextLabelPercent(double label_percent, double target);

// Time left at 3 MiB/s for the package, between 60 and 300 s in all, scaled
// by what is not yet displayed.
TimeLeft EstimateTimeLeft(uint64_t package_size, uint16_t displayed_percent);

// The download tip: `pattern` ("new_download_time_tip") formatted with 0
// hours and the minutes and seconds.
std::string DownloadTimeTip(std::string_view pattern, TimeLeft left);

// The tray tooltip: `pattern` ("TrayIconTip2") formatted with the product
// name, the percent and "%".
std::string TrayProgressTip(std::string_view pattern, std::string_view product_name, uint16_t percent);

// ---- speed

// Sum of the current speeds of the tasks under way (0 < downloaded < total).
int64_t SpeedSample(const std::vector<std::unique_ptr<DownTask>>& tasks);

// The last three samples; their integer mean is the speed shown.
class SpeedRing {
 public:
  void Add(int64_t bytes_per_second);
  // Nothing before the first sample.
  std::optional<int64_t> Mean() const;

 private:
  std::array<int64_t, 3> samples_{};
  int32_t write_index_ = 0;
  int32_t fill_count_ = 0;
};

struct SpeedDisplay {
  std::string text;
  uint32_t argb = 0;  // text colour, alpha first
};

inline constexpr uint32_t kSpeedColourNone = 0xFF7A7B7F;
inline constexpr uint32_t kSpeedColourSlow = 0xFFFF0000;
inline constexpr uint32_t kSpeedColourMedium = 0xFFFF6A00;
inline constexpr uint32_t kSpeedColourFast = 0xFF09C803;

// Text and colour of the speed label for the mean speed (nothing: no sample).
SpeedDisplay DescribeSpeed(std::optional<int64_t> bytes_per_second);

// ---- install-phase marquee

inline constexpr int32_t kMarqueeLeft = 58;
inline constexpr int32_t kMarqueeTop = 350;

struct MarqueePlace {
  int32_t x = kMarqueeLeft;
  int32_t y = kMarqueeTop;
  int32_t width = 0;
};

// The position after one 16 ms step: 20 pixels on, back to 0 at 634.
int32_t NextMarqueePosition(int32_t position);
// Where the moving bar sits at `position`.
MarqueePlace MarqueeAt(int32_t position);

// ---- taskbar attention blink (timer 1990, 500 ms)

struct AttentionStep {
  int32_t counter = 0;                 // the counter to keep
  std::optional<int32_t> progress;     // the taskbar value to set, if any
};

// One tick of the blink while the welcome page waits for the user.
AttentionStep AttentionBlinkTick(int32_t counter, bool window_has_focus);

}  // namespace oru
