// The download page's progress: byte counts to percent, the 1 s tick with
// its bar, label, speed and time left, the install-phase marquee, the
// package installer's percentage, the taskbar and the attention blink. All
// of it runs on the UI thread; the rules themselves are in
// download_progress.cpp.

#include "common/log.h"
#include "ui/oru_wnd.h"

namespace oru::ui {

// The install phase is recomputed from the mode and the three percentages on every call, with no
// stored flag, so it ends again when a restarted download lowers download_percent_.
bool OruWnd::IsInstalling() const {
  return IsInstallPhase(progress_mode(), package_percent_.load(), download_percent_.load(),
                        displayed_percent_.load());
}

void OruWnd::OnDownloadProgress(int64_t total, int64_t downloaded, int32_t task_count, int32_t started) {
  const std::optional<DownloadPercent> percent =
      DownloadPercentFromBytes({total, downloaded, task_count, started}, progress_mode(),
                               services_.DownloadProcessConfig());
  // With no usable percentage (for example a total of 0), both stored percentages and the recorded
  // report keep their previous values.
  if (!percent) return;
  // The fine value feeds the two-decimal label on the next tick; the whole value feeds the bar and
  // the report.
  fine_download_percent_ = percent->fine;
  download_percent_ = percent->whole;
  services_.RecordReport("downgrogress", std::to_string(percent->whole));
  // This runs after both stores so that IsInstalling sees the percentage just received; in privacy
  // mode the page locks once the bytes bring the window into the install phase.
  if (PrivacyMode() && IsInstalling()) LockDownloadPage();
}

void OruWnd::OnInstallProgress(int percent) {
  Log(kLogInfo, "[INFO] receive install progress = %d.", percent);
  // A value that AcceptPackagePercent refuses, such as 150, leaves the last accepted percentage in
  // place.
  if (std::optional<int32_t> accepted = AcceptPackagePercent(percent)) package_percent_ = *accepted;
}

void OruWnd::OnProgressTick() {
  ProgressTickInput input;
  input.mode = progress_mode();
  input.download_percent = download_percent_.load();
  input.fine_download_percent = fine_download_percent_.load();
  input.package_percent = package_percent_.load();
  input.message_box_open = message_box_open_;
  input.folder_dialog_open = folder_dialog_open_.load();
  input.install_held = InstallHeld();
  input.install_time = services_.InstallTime();
  input.package_size = services_.PackageSize();
  // tick_ carries the tick's state from one call to the next; displayed_percent_ is copied out
  // afterwards so that IsInstalling uses what this tick displayed.
  const ProgressTickView view = ProgressTick(tick_, input);
  displayed_percent_ = tick_.displayed_percent;

  // Only the page's controls depend on update_page; the taskbar and tray below are set on every
  // tick.
  if (view.update_page) {
    if (view.transfer_install_progress) {
      Log(kLogInfo, "[INFO] transfer install progress = %d", *view.transfer_install_progress);
    }
    if (Control* value = Find("lbl_progress_value")) value->SetText(view.label_text);
    Control* tip = Find("lbl_progress_tip");
    // StartMarquee returns early once running, so calling it on every install-phase tick keeps the
    // marquee's position.
    if (view.install_phase) {
      SetVisible("lbl_progress_speed", false);
      SetVisible("lbl_wait_for_time_tip", false);
      if (tip != nullptr) tip->SetText(languages_.GetText(view.install_tip_key));
      StartMarquee();
    } else {
      StopMarquee();
      // Speed samples are collected only in the download phase, so the mean shown never includes
      // install-phase samples.
      speed_ring_.Add(services_.DownloadSpeedSample());
      ShowSpeed();
      if (tip != nullptr) tip->SetText(DownloadTimeTip(languages_.GetText("new_download_time_tip"), view.time_left));
      SetVisible("lbl_wait_for_time_tip", false);
    }
    if (Control* bar = Find("progress_download")) bar->SetValue(view.bar_value);
  }
  // w_ may be null here; the tray tip is still set.
  if (w_) w_->SetTaskbarProgress(TaskbarState::kNormal, view.taskbar_percent);
  SetTrayTip(TrayProgressTip(languages_.GetText("TrayIconTip2"), services_.ProductValue("ProductName"),
                             view.taskbar_percent));
}

void OruWnd::ShowSpeed() {
  Control* speed = Find("lbl_progress_speed");
  if (speed == nullptr) return;
  // The text and its colour both come from the mean of the ring's samples, not from the latest
  // sample.
  const SpeedDisplay display = DescribeSpeed(speed_ring_.Mean());
  speed->SetVisible(true);
  speed->SetText(display.text);
  speed->SetAttribute("textcolor", FormatColor(Color{display.argb}));
}

// ---------------------------------------------------------------------------
// Install-phase marquee

void OruWnd::StartMarquee() {
  if (marquee_on_) return;
  marquee_on_ = true;
  // The position resets only when the marquee starts, because the guard above stops repeated
  // starts.
  marquee_position_ = 0;
  if (Control* settings = Find("btn_settingPrivacy")) settings->SetEnabled(false);
  if (Control* marquee = Find("progress_marquee")) {
    const int height = marquee->rect().height();
    // The marquee starts with zero width; OnMarqueeTick gives it its place and width.
    marquee->SetPos({kMarqueeLeft, kMarqueeTop, kMarqueeLeft, kMarqueeTop + height});
    marquee->SetVisible(true);
    // This 16 ms timer drives OnMarqueeTick.
    w_->SetTimer(*marquee, kTimerMarquee, std::chrono::milliseconds(16));
  }
  // The bar is emptied because the marquee takes its place.
  if (Control* bar = Find("progress_download")) bar->SetValue(0);
  for (const char* name : {"edit_install_dir", "edit_install_path_download"}) {
    Control* edit = Find(name);
    if (edit == nullptr) continue;
    // Disabled, the folder keeps its colour: it still reads as the folder.
    edit->SetAttribute("disabledtextcolor", FormatColor(edit->style().text_color));
    edit->SetEnabled(false);
  }
}

void OruWnd::StopMarquee() {
  // Settings are re-enabled before the guard, so every download-phase tick enables them, even when
  // no marquee ran.
  if (Control* settings = Find("btn_settingPrivacy")) settings->SetEnabled(true);
  if (!marquee_on_) return;
  marquee_on_ = false;
  for (const char* name : {"edit_install_dir", "edit_install_path_download"}) {
    if (Control* edit = Find(name)) edit->SetEnabled(true);
  }
  if (Control* marquee = Find("progress_marquee")) {
    // A tick already queued after this point is ignored through the marquee_on_ check in
    // OnMarqueeTick.
    w_->KillTimer(*marquee, kTimerMarquee);
    marquee->SetVisible(false);
  }
}

void OruWnd::OnMarqueeTick() {
  if (!marquee_on_) return;
  // The position advances even when the control is missing, so the sequence stays continuous.
  marquee_position_ = NextMarqueePosition(marquee_position_);
  Control* marquee = Find("progress_marquee");
  if (marquee == nullptr) return;
  const MarqueePlace place = MarqueeAt(marquee_position_);
  const int height = marquee->rect().height();
  // Only x, y and width come from MarqueeAt; the control keeps its own height.
  marquee->SetPos({place.x, place.y, place.x + place.width, place.y + height});
}

// ---------------------------------------------------------------------------
// Taskbar

void OruWnd::OnAttentionTick(int count) {
  if (w_ == nullptr) return;
  // The window's count restarts at 1 whenever the welcome page shows.
  if (count == 1) attention_counter_ = 0;
  // The step may change the counter without touching the taskbar; progress is set only when the
  // step supplies a value.
  const AttentionStep step = AttentionBlinkTick(attention_counter_, w_->active());
  attention_counter_ = step.counter;
  if (step.progress) w_->SetTaskbarProgress(TaskbarState::kNormal, *step.progress);
}

void OruWnd::SetTaskbarDone() {
  if (w_ == nullptr) return;
  // No later tick may put the bar maximum back on the taskbar.
  if (Control* p = Find("progress_download")) w_->KillTimer(*p, kTimerProgress);
  StopMarquee();
  // Setting 100 comes after the timer and marquee stop, so it stays as the final taskbar value.
  w_->SetTaskbarProgress(TaskbarState::kNormal, 100);
}

}  // namespace oru::ui
