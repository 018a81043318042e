/*
 * Runs the install-folder confirmation dialog. A worker validates the chosen folder (creating it
 * if missing, then checking write access and free space) and posts the answer back, tagged with a
 * generation number so only the latest request changes the view. OnMessage applies answers and
 * clean-up results. Relayout rebuilds the tip rows and buttons from state_ and then starts, stops
 * or skips the ten-second countdown, which OnNotify ticks down to an automatic confirm. Browse and
 * CleanDisk both end in a fresh StartValidation, and workers touch only answers_ under mutex_ and
 * the message loop.
 */
#include "ui/install_confirm_wnd.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/log.h"
#include "platform/file_util.h"
#include "platform/process_control.h"
#include "probes/platform_facts.h"
#include "ui/format_size.h"
#include "ui/message_box_wnd.h"

namespace oru::ui {

// Tries the three fixed paths in order and runs only the first one that exists, with the folder as
// its single argument. The stop token is moved into that one run. Returns nullopt only when none
// of the paths exists.
std::optional<int> RunDesktopDiskUsageAnalyser(const std::string& folder, std::stop_token stop) {
  for (const char* tool : {"/usr/bin/baobab", "/usr/bin/filelight", "/usr/bin/qdirstat"}) {
    if (!PathExists(tool)) continue;
    RunExeOptions options;
    options.skip_lock = true;  // a desktop tool, often reached through a symlink
    options.stop = std::move(stop);
    return RunExe(tool, {folder}, options);
  }
  return std::nullopt;
}

// Works out the state from two independent checks. Writable needs a non-empty folder that exists
// or can be created with all its levels; enough means free >= need. With an empty folder or no
// disk-space answer, free stays 0, so need 0 still counts as enough: need 0, free 0 and no write
// access gives kNotWritable, while need 1 gives kNeither.
FolderValidation ValidateInstallFolder(const std::string& folder, std::uint64_t need) {
  FolderValidation v;
  bool writable = false;
  if (!folder.empty()) {
    if (DirectoryExists(folder)) {
      writable = IsFolderWritable(folder);
    } else if (CreateDirectoryLevels(folder)) {
      writable = IsFolderWritable(folder);
    }
  }
  v.need = need;
  if (std::optional<DiskSpace> space = folder.empty() ? std::nullopt : GetDiskSpace(folder)) {
    v.free = space->available_to_caller;
  }
  const bool enough = v.free >= v.need;
  v.state = writable ? (enough ? FolderState::kUsable : FolderState::kTooSmall)
                     : (enough ? FolderState::kNotWritable : FolderState::kNeither);
  return v;
}

// folder_ starts as the caller's folder and is the only value Browse replaces; params_ keeps the
// original reason and names for the title, icon and reported events.
CInstallConfirmWnd::CInstallConfirmWnd(Toolkit& toolkit, const LanguageTable& texts, InstallConfirmHost& host,
                                       Window* owner, InstallConfirmParams params, DialogReporter& reporter)
    : toolkit_(toolkit),
      texts_(texts),
      host_(host),
      owner_(owner),
      params_(std::move(params)),
      reporter_(reporter),
      folder_(params_.folder) {
  Log(kLogInfo, "[INFO] CInstallConfirmWnd: installPath=[%s]", folder_.c_str());
}

CInstallConfirmWnd::~CInstallConfirmWnd() {
  // The workers only post to the window's id; join them before the answers
  // map and the host they use go away.
  for (std::jthread& worker : workers_) worker.request_stop();
  // Stop is requested on every worker before any join, so a running analyser can already be
  // winding down while earlier workers are joined.
  for (std::jthread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  window_.reset();
}

// Validation starts only once the window exists, because StartValidation reads window_->id() and
// lays out controls. On failure window_ stays empty and RunModal returns 1.
bool CInstallConfirmWnd::Create(std::string* error) {
  WindowParams wp{"oru_installconfirm", "installconfirm", owner_, {"lay_main"}};
  window_ = Window::Create(toolkit_, "installconfirm.xml", this, std::move(wp), error);
  if (!window_) return false;
  StartValidation();
  return true;
}

int CInstallConfirmWnd::RunModal() { return window_ ? window_->RunModal() : 1; }

// Names the dialog in reporter_ events by its reason; the tests see it as the middle part of
// strings such as click:error_full_disk:install.
const char* CInstallConfirmWnd::PopName() const {
  switch (params_.reason) {
    case InstallConfirmReason::kNotEnoughSpace:
      return "error_full_disk";
    case InstallConfirmReason::kNoPermission:
      return "invalid_installation_path";
    default:
      return "installation_confirm";
  }
}

// Adds the brand and product levels below folder_, each ending in a separator and each skipped
// when empty: folder /opt/ with brand B and product P is shown as /opt/B/P/.
std::string CInstallConfirmWnd::DisplayFolder() const {
  std::string shown = WithTrailingSeparator(folder_);
  if (!params_.brand.empty()) shown += params_.brand + kPathSeparator;
  if (!params_.product_name.empty()) shown += params_.product_name + kPathSeparator;
  return shown;
}

// Lays out the fixed top part once. The title wraps at 390 pixels with a minimum height of 24,
// then comes the optional description, then the folder row; bottom_start_ records where Relayout
// starts the tips and buttons.
void CInstallConfirmWnd::OnInitWindow(Window& w) {
  w.SetRoundCorner({12, 12});
  SetControlText(w, "btn_clean_disk", texts_.GetText("clean_disk"));
  std::string title_key, description;
  switch (params_.reason) {
    case InstallConfirmReason::kNotEnoughSpace:
      title_key = "Lbl_DiskFull";
      description = texts_.GetText("not_enough_disk_space") + " " + texts_.GetText("change_dir_or_clean_disk");
      break;
    case InstallConfirmReason::kNoPermission:
      title_key = "install_no_permission";
      description = texts_.GetText("unavailable_dir_tip");
      break;
    default:
      title_key = "change_install_location";
      break;
  }
  int title_height = 24;
  if (Control* title = w.FindControl("lbl_title")) {
    title->SetText(texts_.GetText(title_key));
    title_height = std::max(title->MeasureTextWrapped(title->text(), 390).height, 24);
    PlaceControl(title, 106, 22, 390, title_height);
  }
  // For a one-line title, b = 24 + 22 = 46, which puts the folder row at 70 and bottom_start_ at
  // 114, the figures the layout test checks.
  int b = title_height + 22;
  if (Control* desc = w.FindControl("lbl_desc")) {
    desc->SetVisible(!description.empty());
    if (!description.empty()) {
      // The description is measured at 314 pixels, the width of its 106-to-420 box, with a minimum
      // height of 20.
      const int h = std::max(desc->MeasureTextWrapped(description, 314).height, 20);
      desc->SetText(description);
      desc->SetAttribute("textcolor", "#ff7a7b7f");
      desc->SetPos(Rect{106, b + 8, 420, b + 8 + h});
      b = b + 8 + h;
    }
  }
  if (Control* icon = w.FindControl("lab_icon")) {
    PlaceControl(icon, 30, 22, 56, 56);
    std::string picture = "file.png";
    if (params_.reason == InstallConfirmReason::kNotEnoughSpace) {
      picture = "diskFull.png";
    } else if (params_.reason == InstallConfirmReason::kNoPermission) {
      // Only the no-permission reason uses the host's icon, and only when it has a positive width;
      // otherwise the file picture stays.
      if (std::optional<ImageData> image = host_.ProductIcon(56); image && image->width > 0) {
        toolkit_.skin().AddImage("product_ico", *image);
        picture = "product_ico";
      }
    }
    icon->SetAttribute("bkimage", picture);
  }
  const int folder_top = b + 24;
  if (Control* c = w.FindControl("lbl_folder_bk")) c->SetPos(Rect{106, folder_top, 390, folder_top + 32});
  if (Control* c = w.FindControl("edit_path")) {
    c->SetPos(Rect{107, folder_top + 1, 361, folder_top + 31});
    c->SetText(DisplayFolder());
  }
  if (Control* browse = w.FindControl("btn_browse")) {
    browse->SetPos(Rect{361, folder_top + 4, 385, folder_top + 28});
    if (Control* line = w.FindControl("line_browse")) line->SetPos(Rect{358, folder_top, 359, folder_top + 32});
  }
  // The 68 below b covers the 24-pixel gap, the 32-high folder row and 12 pixels more.
  bottom_start_ = b + 68;
  Log(kLogInfo, "[INFO] CInstallConfirmWnd::InitWindow: titleH=%d, iconRowTop=%d, folderTop=%d, bottomStartY=%d",
      title_height, b + 12, folder_top, bottom_start_);
}

void CInstallConfirmWnd::AddWorker(std::jthread worker) {
  // One worker per validation or clean-up the user asked for: few enough
  // to keep until the dialog goes away.
  workers_.push_back(std::move(worker));
}

// Each call bumps generation_ so that answers from earlier workers can be recognised and dropped.
// The immediate Relayout in the kValidating state hides both tips, disables install and stops the
// countdown until the answer lands.
void CInstallConfirmWnd::StartValidation() {
  ++generation_;
  state_ = FolderState::kValidating;
  Relayout();
  const int generation = generation_;
  const WindowId id = window_->id();
  MessageLoop& loop = toolkit_.loop();
  // The worker copies folder_ and the generation, so a later Browse cannot change what it checks.
  // It stores the answer under mutex_ before posting, so the message finds the answer in the map.
  AddWorker(std::jthread([this, folder = folder_, generation, id, &loop] {
    FolderValidation answer = ValidateInstallFolder(folder, host_.InstallSpaceNeed(folder));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_[generation] = answer;
    }
    loop.PostMessage(id, kWmValidateDone, generation, 0);
  }));
}

void CInstallConfirmWnd::OnMessage(Window&, std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) {
  if (msg == kWmValidateDone) {
    std::optional<FolderValidation> answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The answer is removed even when it is stale, so answers_ holds only requests still in
      // flight; answers_received_ counts every validation message taken.
      auto it = answers_.find(static_cast<int>(wparam));
      if (it != answers_.end()) {
        answer = it->second;
        answers_.erase(it);
      }
    }
    ++answers_received_;
    if (!answer || wparam != generation_ || window_->closed()) return;  // a stale validation
    // need_ and free_ keep the last applied answer; the disk tip and TellSpace both read them.
    state_ = answer->state;
    need_ = answer->need;
    free_ = answer->free;
    Log(kLogInfo, "[INFO] CInstallConfirmWnd validate done: state=%d, need=%llu, free=%llu", static_cast<int>(state_),
        static_cast<unsigned long long>(need_), static_cast<unsigned long long>(free_));
    Relayout();
  } else if (msg == kWmCleanDiskDone) {
    // cleaning_ and the disabled window block input while the analyser runs; both are undone
    // before the closed check so nothing stays locked.
    cleaning_ = false;
    window_->SetEnabled(true);
    if (window_->closed()) return;
    if (lparam != 0) {
      // No disk usage analyser on this desktop: say what is needed and free.
      Log(kLogInfo, "[INFO] CInstallConfirmWnd clean disk: no disk usage analyser, need=%llu, free=%llu",
          static_cast<unsigned long long>(need_), static_cast<unsigned long long>(free_));
      // TellSpace runs a nested modal box during which the dialog can close, hence the second
      // closed check.
      TellSpace();
      if (window_->closed()) return;
    } else {
      Log(kLogInfo, "[INFO] CInstallConfirmWnd clean disk, ret=[%d].", static_cast<int>(wparam));
    }
    // Any clean-up counts as a user fix, so a problem dialog whose folder is now usable can close
    // at once in Relayout.
    changed_by_user_ = true;
    StartValidation();
  }
}

void CInstallConfirmWnd::InstallText() {
  Control* install = window_->FindControl("btn_install");
  if (!install) return;
  std::string text = texts_.GetText("Btn_Install");
  // Only a usable folder shows the seconds left, for example Install (10s) before the first tick.
  if (state_ == FolderState::kUsable) text += " (" + std::to_string(countdown_) + "s)";
  install->SetText(text);
}

// Stacks the visible tips from bottom_start_, each 8 below the previous bottom, places the buttons
// 16 below the last tip, and sizes the window 62 past that, at least 166 high. For kNeither with
// one-line tips starting from 114: disk tip 122 to 142, permission tip 150 to 170, buttons at 186,
// height 232.
void CInstallConfirmWnd::Relayout() {
  Window& w = *window_;
  int y = bottom_start_;
  const bool disk_tip = state_ == FolderState::kTooSmall || state_ == FolderState::kNeither;
  const bool perm_tip = state_ == FolderState::kNotWritable || state_ == FolderState::kNeither;
  struct Tip {
    const char* label;
    const char* icon;
    bool visible;
    std::string text;
  };
  const Tip tips[] = {
      {"lbl_tip_disk", "lbl_tip_disk_icon", disk_tip,
       FillTextArgs(texts_.GetText("privacy_spaceinfo"), {FormatSize(need_), FormatSize(free_)})},
      {"lbl_tip_perm", "lbl_tip_perm_icon", perm_tip, texts_.GetText("instal_adminpath")},
  };
  for (const Tip& tip : tips) {
    Control* label = w.FindControl(tip.label);
    Control* icon = w.FindControl(tip.icon);
    if (label) label->SetVisible(tip.visible);
    if (icon) icon->SetVisible(tip.visible);
    if (!tip.visible) continue;
    const int h = label ? std::max(label->MeasureTextWrapped(tip.text, 264).height, 20) : 20;
    const int a = y + 8;
    if (icon) icon->SetPos(Rect{106, a + 1, 120, a + 15});
    if (label) {
      label->SetText(tip.text);
      label->SetAttribute("textcolor", "#ffff0000");
      label->SetPos(Rect{126, a, 390, a + h});
    }
    y = a + h;
  }
  Control* install = w.FindControl("btn_install");
  InstallText();
  // The install button is its text width plus 30, kept between 92 and 390, and right-aligned at
  // 420; the clean button sits 12 pixels to its left.
  const int g = install ? std::clamp(TextWidth(install) + 30, 92, 390) : 92;
  Control* clean = w.FindControl("btn_clean_disk");
  // The clean button is visible exactly when the disk tip is.
  const bool clean_visible = disk_tip;
  int l = 92;
  if (clean) {
    clean->SetVisible(clean_visible);
    if (clean_visible) l = std::max(TextWidth(clean, texts_.GetText("clean_disk")) + 30, 92);
  }
  if (install) {
    PlaceControl(install, 420 - g, y + 16, g, 28);
    install->SetEnabled(state_ == FolderState::kUsable);
  }
  if (clean && clean_visible) {
    PlaceControl(clean, 420 - g - l - 12, y + 16, l, 28);
    clean->SetText(texts_.GetText("clean_disk"));
  }
  const int height = std::max(y + 62, 166);
  if (Control* main = w.FindControl("lay_main")) {
    main->SetFixedWidth(450);
    main->SetFixedHeight(height);
  }
  w.ResizeClient({450, height});

  // Past this point the folder is usable, so the dialog either closes at once or starts or resumes
  // the countdown.
  if (state_ != FolderState::kUsable) {
    StopCountdown();
    return;
  }
  // A problem dialog whose folder the user fixed, outside deferred-consent mode, confirms without
  // a countdown; the plain confirmation and deferred consent count down instead.
  if (params_.reason != InstallConfirmReason::kConfirm && changed_by_user_ && !host_.DeferredConsentMode()) {
    StopCountdown();
    confirmed_ = true;
    Log(kLogInfo, "[INFO] CInstallConfirmWnd: issue fixed by user in non-privacy mode, close immediately.");
    w.Close(1);
    return;
  }
  StartCountdown();
}

// countdown_ is never reset here, so stopping and restarting resumes where it left off. A second
// start is ignored while the timer runs, and nothing starts once the count has reached zero.
void CInstallConfirmWnd::StartCountdown() {
  if (picking_) return;  // an answer that lands while the picker is open waits for it
  if (window_->HasTimer(*window_->root(), kCountdownTimer) || countdown_ <= 0) return;
  window_->SetTimer(*window_->root(), kCountdownTimer, std::chrono::milliseconds(1000));
}

void CInstallConfirmWnd::StopCountdown() {
  if (window_) window_->KillTimer(*window_->root(), kCountdownTimer);
}

void CInstallConfirmWnd::ConfirmAndClose(int result) {
  StopCountdown();
  confirmed_ = true;
  window_->Close(result);
}

// Each tick rechecks usability, since a new validation may have begun after the timer was set.
// From 1, the next tick reaches 0 and confirms with result 1.
void CInstallConfirmWnd::OnNotify(Window& w, const Notification& n) {
  if (n.type == kNotifyTimer) {
    if (n.wparam != kCountdownTimer) return;
    if (state_ != FolderState::kUsable) {
      StopCountdown();
      return;
    }
    --countdown_;
    if (countdown_ > 0) {
      InstallText();
    } else {
      ConfirmAndClose(1);
    }
    return;
  }
  // Clicks are dropped while the analyser runs.
  if (n.type != kNotifyClick || cleaning_) return;
  const std::string& name = n.sender->name();
  if (name == "btn_install") {
    // The install button is also disabled in this case; the check stops a click from confirming an
    // unusable folder.
    if (state_ != FolderState::kUsable) return;
    StopCountdown();
    confirmed_ = true;
    reporter_.Click(PopName(), "install");
    w.Close(1);
  } else if (name == "btn_browse") {
    Browse();
  } else if (name == "btn_clean_disk") {
    CleanDisk();
  }
}

// The countdown pauses for the modal picker. picking_ keeps a validation answer handled inside the
// picker's loop from starting the countdown again.
void CInstallConfirmWnd::Browse() {
  StopCountdown();
  picking_ = true;
  std::optional<std::string> picked = toolkit_.PickFolder(window_.get(), texts_.GetText("change_install_location"),
                                                          folder_);
  picking_ = false;
  if (window_->closed()) return;
  if (!picked || picked->empty()) {
    Relayout();  // restarts the countdown in a usable state
    return;
  }
  // folder_ is kept with a trailing separator, which is the form folder() hands back to the
  // caller.
  folder_ = WithTrailingSeparator(*picked);
  SetControlText(*window_, "edit_path", DisplayFolder());
  reporter_.Click(PopName(), "installation_folder_changed");
  changed_by_user_ = true;
  StartValidation();
}

void CInstallConfirmWnd::CleanDisk() {
  StopCountdown();
  reporter_.Click(PopName(), "clean_disk");
  // A folder of zero or one character gets no analyser run; it only counts as a user change and is
  // revalidated.
  if (folder_.size() <= 1) {
    changed_by_user_ = true;
    StartValidation();
    return;
  }
  // The analyser runs on a worker: a modal tool must not freeze this
  // dialog's loop (or the clock it shares with the main window).
  cleaning_ = true;
  window_->SetEnabled(false);
  const WindowId id = window_->id();
  MessageLoop& loop = toolkit_.loop();
  // The stop token lets the destructor end a running analyser before it joins this worker.
  AddWorker(std::jthread([this, folder = folder_, id, &loop](std::stop_token stop) {
    std::optional<int> ret = host_.RunDiskUsageAnalyser(folder, std::move(stop));
    // -2: no analyser is installed; the UI thread tells the space instead.
    loop.PostMessage(id, kWmCleanDiskDone, ret ? *ret : -2, ret ? 0 : 1);
  }));
}

bool CInstallConfirmWnd::OnCloseRequest(Window&, int) {
  // Every close confirms.
  StopCountdown();
  confirmed_ = true;
  return true;
}

void CInstallConfirmWnd::OnClosed(Window&, int) {
  StopCountdown();
  // A full or unwritable folder's dialog reports its confirmation however it
  // closed (the countdown, the user's fix, the system close); after
  // btn_install that is the second "install".
  if (params_.reason != InstallConfirmReason::kConfirm) reporter_.Click(PopName(), "install");
}

// Shows the same required/available sentence as the disk tip, in a modal box owned by the dialog.
// If the box cannot be created nothing is shown, and the caller still revalidates.
void CInstallConfirmWnd::TellSpace() {
  MessageBoxParams box;
  box.kind = MessageBoxKind::kDiskFull;
  box.title = texts_.GetText("Lbl_DiskFull");
  box.content = FillTextArgs(texts_.GetText("privacy_spaceinfo"), {FormatSize(need_), FormatSize(free_)});
  box.primary = texts_.GetText("ok");
  box.close_button = true;
  CMessageBoxWnd message(toolkit_, texts_, window_.get(), std::move(box));
  if (message.Create()) {
    message.window()->Center();
    message.RunModal();
  }
}

}  // namespace oru::ui
