/*
 * Drives the installer's main window. It builds the skinned window, and on initialization it fills
 * texts, the language list, the install folder and the consent line. It then posts messages that
 * start preparation and, in fork or resumed runs, the download. Notifications (clicks, combo
 * selection, edits, timers) and posted messages are dispatched to handlers, and every orchestrator
 * action goes through OruWndServices. w_ is set only once the toolkit calls OnInitWindow, and
 * Find, Post and SetHeight do nothing without it. Shutdown marks the exit, stops and joins the
 * three worker threads, and finishes the exit.
 */
#include "ui/oru_wnd.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "orchestrator/down_task.h"
#include "platform/file_util.h"
#include "telemetry/report_store.h"

namespace oru::ui {

namespace {

// An empty folder stays empty, so no lone separator is produced. Any other folder goes through
// WithTrailingSeparator.
std::string WithSlash(std::string folder) {
  return folder.empty() ? folder : WithTrailingSeparator(std::move(folder));
}

}  // namespace

OruWnd::OruWnd(Toolkit& toolkit, LanguageTable& languages, OruWndServices& services, DialogPresenter& dialogs,
               Clock& clock)
    : toolkit_(toolkit), languages_(languages), services_(services), dialogs_(dialogs), clock_(clock) {
  // This is only the starting value. FilterLanglist later overwrites lang_name_ with the selected
  // language.
  lang_name_ = languages_.current_language();
}

OruWnd::~OruWnd() {
  // Shutdown runs while window_ still exists. The window is released only after the worker threads
  // have been joined.
  Shutdown();
  window_.reset();
}

bool OruWnd::Create(std::string* error) {
  WindowParams params;
  params.class_name = "ORU";
  params.caption_controls = {"lay_main", "lay_caption", "lay_before", "lay_downloading",
                             "lay_after", "lay_failed", "ExtLayout"};
  window_ = Window::Create(toolkit_, "skin.xml", this, std::move(params), error);
  // On failure w_ is cleared, so later Find, Post and SetHeight calls become no-ops.
  if (!window_) w_ = nullptr;
  return window_ != nullptr;
}

void OruWnd::Shutdown() {
  // exiting_ is set before the threads are joined, so WaitForPreparation's loop also stops.
  exiting_ = true;
  StopThreads();
  FinishExit();
}

void OruWnd::StopThreads() {
  // Each thread is asked to stop and then joined. A thread never started, or already joined, is
  // not joinable and is skipped, so calling this twice is harmless.
  for (std::jthread* t : {&prepare_thread_, &download_thread_, &install_thread_}) {
    if (t->joinable()) {
      t->request_stop();
      t->join();
    }
  }
}

// Returns null both before the window is initialized and for a name the skin lacks, so every
// caller checks the result.
Control* OruWnd::Find(std::string_view name) const { return w_ ? w_->FindControl(name) : nullptr; }

void OruWnd::SetVisible(std::string_view name, bool visible) {
  if (Control* c = Find(name)) c->SetVisible(visible);
}

void OruWnd::SetHeight(int height) {
  // height_ is recorded even without a window. ShowExtendArea and ToggleSettings compare against
  // it.
  height_ = height;
  if (w_) w_->SetClientHeight(height);
}

bool OruWnd::Post(std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) {
  // Returns false when there is no window or when the loop rejects the message.
  return w_ != nullptr && toolkit_.loop().PostMessage(w_->id(), msg, wparam, lparam);
}

void OruWnd::WaitForPreparation(std::chrono::milliseconds limit) {
  const auto start = clock_.NowTicks();
  // Polls every 10 ms until preparation is done, exit has begun, no preparation thread exists, or
  // the limit passes. A 500 ms limit allows about 50 sleeps.
  while (!prepared_ && !exiting_ && prepare_thread_.joinable() && clock_.NowTicks() - start < limit) {
    clock_.SleepFor(std::chrono::milliseconds(10));
  }
}

std::string OruWnd::CurrentLangCode() const { return languages_.GetLangCode(languages_.current_language()); }

// ---------------------------------------------------------------------------
// Set-up

void OruWnd::OnInitWindow(Window& window) {
  w_ = &window;
  InitWindow();
}

void OruWnd::InitWindow() {
  // The rectangle stores corners: right is x plus the width and bottom is y plus the height.
  window_rect_ = {w_->position().x, w_->position().y, w_->position().x + w_->client_size().width,
                  w_->position().y + w_->client_size().height};
  if (Control* bk = Find("lbl_folder_bk")) bk->SetAttribute("bkimage", "file='folder_bk.png' corner='5,5,5,5'");
  if (Control* install = Find("btn_install")) install->SetEnabled(true);

  RunState& state = services_.run_state();
  // A language already in the run state wins over the table's default, and it is written back into
  // the table.
  if (state.SelectLang.empty()) state.SelectLang = languages_.current_language();
  languages_.set_current_language(state.SelectLang);

  FilterLanglist(services_.ProductValue("Languages"));
  if (Control* combo = Find("cmb_language")) {
    // Each item is 32 px high, plus 2 px. Five languages give a drop box size of "0,162".
    combo->SetAttribute("dropboxsize", "0," + std::to_string(32 * static_cast<int>(combo->items().size()) + 2));
    combo->SetAttribute("itemselectedbkcolor", "#FF1398F0");
    combo->SetAttribute("itemhotbkcolor", "#FFAFDCFA");
  }
  SetTexts();
  InitWebPages();
  ShowWelcomePage();
  // With no InstallPath chosen yet, the display starts from the default install root.
  SetEditInstallFolder(state.InstallPath.empty() ? services_.DefaultInstallRoot() : state.InstallPath);
  if (Control* ext = Find("cbx_ext_install")) ext->SetSelected(!state.AgreeExtInstall.empty());
  // Preparation is posted before the mode checks, so it starts in every mode, privacy mode
  // included.
  Post(WM_PREPARE_START);

  // Privacy mode returns early. It allows no reporting, does not open the settings area and does
  // not lay out the consent line.
  if (PrivacyMode()) {
    Log(kLogInfo, "[INFO] InitWindow, PRIVACYMode");
    EnterPrivacyMode();
    return;
  }
  // A fork copy and a resumed run go straight to the download. A fresh run reports the
  // install_init pop and starts a one-shot 10 ms licence timer.
  if (services_.IsForkMode()) {
    services_.AllowReport();
    services_.ReportOmitDependents();
    services_.RecordReport("isjoinexp", "1");
    Post(WM_DOWNLOAD_START);
  } else if (state.resume) {
    services_.AllowReport();
    services_.RecordReport("resumedown", "1");
    Post(WM_DOWNLOAD_START);
  } else {
    services_.AllowReport();
    services_.Pop("install_init");
    if (Control* web = Find("web_license")) w_->SetTimer(*web, kTimerLicence, std::chrono::milliseconds(10));
  }
  // FoldBottom "0" opens the settings area from the start.
  if (services_.ProductValue("FoldBottom") == "0") ShowExtendArea(kAreaSettings);
  LayOutConsent();
}

void OruWnd::SetTexts() {
  auto set = [this](std::string_view name, const std::string& text) {
    if (Control* c = Find(name)) c->SetText(text);
  };
  set("btn_install", languages_.GetText("Btn_Install"));
  set("btn_run", languages_.GetText("Btn_Run"));
  set("btn_settings", languages_.GetText("Btn_Modify"));
  set("lbl_install_dir", "");
  set("lbl_language", languages_.GetText("Lbl_selectlang"));
  set("lbl_progress_tip", "");
  set("lbl_progress_value", "");
  if (Control* p = Find("progress_download")) p->SetValue(0);
}

// ---------------------------------------------------------------------------
// Consent line

void OruWnd::LayOutConsent() {
  struct Part {
    const char* name;
    const char* key;
    int* width;
  };
  // The loop below fills these widths through the pointers in parts.
  ConsentWidths w;
  const Part parts[] = {{"lbl_agree", "main_privacy_tip", &w.agree},
                        {"btn_privacy", "privacy_wnd_privacy", &w.privacy},
                        {"lbl_and", "privacy_wnd_and", &w.and_text},
                        {"btn_eula", "privacy_wnd_eula", &w.eula},
                        {"lbl_tail", "main_privacy_tip_tail", &w.tail}};
  // heights follows the order of parts. A missing control leaves both its width and its height at
  // zero.
  int heights[5] = {};
  int i = 0;
  for (const Part& part : parts) {
    Control* c = Find(part.name);
    // The tail is empty in several languages: no key shown in its place.
    const std::string text = languages_.GetTextOrEmpty(part.key);
    if (c != nullptr) {
      c->SetText(text);
      c->SetAttribute("textcolor", "#7a7b7f");
      // Empty text is not measured, so its width stays 0, which hides the tail below.
      const Size size = text.empty() ? Size{} : c->MeasureText(text);
      *part.width = size.width;
      heights[i] = size.height;
    }
    ++i;
  }
  // LayOutConsentLine places the checkbox and the five pieces from the measured widths.
  consent_ = LayOutConsentLine(w);
  SetVisible("lbl_tail", w.tail >= 1);
  Log(kLogInfo, "[INFO] totalWidth = %d", consent_.total);
  Log(kLogInfo, "[INFO] firstLineWidth = %d", consent_.first_line);
  Log(kLogInfo, "[INFO] secondLineWidth = %d", consent_.second_line);

  if (Control* box = Find("cbx_agree")) {
    box->SetText("");
    // The checkbox is a fixed 16 by 16 box at the computed point.
    box->SetPos({consent_.checkbox.x, consent_.checkbox.y, consent_.checkbox.x + 16, consent_.checkbox.y + 16});
  }
  const std::pair<Point, int> places[] = {{consent_.agree, w.agree},
                                          {consent_.privacy, w.privacy},
                                          {consent_.and_text, w.and_text},
                                          {consent_.eula, w.eula},
                                          {consent_.tail, w.tail}};
  // k indexes parts, heights and places in the same order. Index 4, the tail, is skipped when the
  // layout found no tail, and each rectangle gets 2 px of slack.
  for (int k = 0; k < 5; ++k) {
    if (k == 4 && !consent_.has_tail) continue;
    if (Control* c = Find(parts[k].name)) {
      const Point at = places[k].first;
      c->SetPos({at.x, at.y, at.x + places[k].second + 2, at.y + heights[k] + 2});
    }
  }
}

// ---------------------------------------------------------------------------
// Language list

void OruWnd::FilterLanglist(const std::string& languages) {
  Control* combo = Find("cmb_language");
  RunState& state = services_.run_state();
  if (combo != nullptr) {
    // The list is rebuilt from the full selectable set, so each filter works from the complete
    // list and not from an earlier filtered one.
    combo->RemoveAllItems();
    for (const LanguageEntry& entry : languages_.selectable()) combo->AddItem(entry.name, 32);
  }
  if (!languages.empty()) {
    std::vector<std::string> wanted;
    // Splits on commas and keeps empty pieces. "en,,fr" gives "en", "", "fr", and a string without
    // commas gives a single entry.
    std::string::size_type start = 0;
    while (true) {
      const auto comma = languages.find(',', start);
      wanted.push_back(languages.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    auto listed = [&wanted](const std::string& name) {
      for (const std::string& w : wanted)
        if (w == name) return true;
      return false;
    };
    if (combo != nullptr) {
      // The loop walks backwards so that removing item i does not shift the indexes still to be
      // visited.
      for (int i = static_cast<int>(combo->items().size()) - 1; i >= 0; --i) {
        const std::string name = combo->items()[i].text;
        if (listed(name)) continue;
        combo->RemoveItem(i);
        // When the current language is removed, the first wanted language takes its place.
        if (name == languages_.current_language()) {
          languages_.set_current_language(wanted.front());
          Log(kLogInfo, "[INFO] FilterLanglist set: %d", i);
        }
      }
    } else if (!listed(languages_.current_language())) {
      languages_.set_current_language(wanted.front());
    }
    languages_.FilterLanglist(languages);
  }
  // The run state and lang_name_ follow the table's current language, whether or not any filtering
  // happened.
  state.SelectLang = languages_.current_language();
  lang_name_ = state.SelectLang;
  if (combo != nullptr) {
    for (int i = 0; i < static_cast<int>(combo->items().size()); ++i) {
      if (combo->items()[i].text == state.SelectLang) {
        combo->SelectItem(i);
        Log(kLogInfo, "[INFO] FilterLanglist select: %d", i);
        break;
      }
    }
  }
}

void OruWnd::OnLanguageSelected(Control& combo) {
  const int index = combo.selected_index();
  // An index outside the list, such as -1 with nothing selected, is ignored.
  if (index < 0 || index >= static_cast<int>(combo.items().size())) return;
  const std::string name = combo.items()[index].text;
  services_.run_state().SelectLang = name;
  languages_.set_current_language(name);
}

// ---------------------------------------------------------------------------
// Install folder display

void OruWnd::SetEditInstallFolder(const std::string& base) {
  const std::string brand = services_.ProductValue("ProductBrand");
  const std::string product = services_.StartupProductName();
  // With base "D:/Apps", brand "Quorvane", product "Studio" and '/' as the separator, the result
  // is "D:/Apps/Quorvane/Studio/". An empty base gives "Quorvane/Studio/".
  const std::string display = WithSlash(base) + brand + kPathSeparator + product + kPathSeparator;
  if (Control* edit = Find("edit_install_dir")) {
    edit->SetAttribute("readonly", "true");
    edit->SetText(display);
  }
  Log(kLogInfo, "[INFO] setEditInstallFolder, base=[%s], brand=[%s], startup_product=[%s], display=[%s].",
      base.c_str(), brand.c_str(), product.c_str(), display.c_str());
}

// ---------------------------------------------------------------------------
// Pages and the settings area

void OruWnd::ShowWelcomePage() {
  page_ = Page::kWelcome;
  SetVisible("lay_before", true);
  SetVisible("lay_caption", true);
  SetVisible("lay_download", false);
  SetVisible("lay_failed", false);
  SetVisible("lay_after", false);
  HideMask();
  SetHeight(kHeightWelcome);
  blink_count_ = 0;
  // The blink counter restarts, and the attention timer on the run button fires every 500 ms.
  if (Control* run = Find("btn_run")) w_->SetTimer(*run, kTimerAttention, std::chrono::milliseconds(500));
}

void OruWnd::ShowDownloadPage() {
  page_ = Page::kDownload;
  // The attention timer is stopped so the run button stops blinking during the download.
  if (Control* run = Find("btn_run")) w_->KillTimer(*run, kTimerAttention);
  SetVisible("lay_download", true);
  SetVisible("lay_before", false);
  SetVisible("lay_caption", false);
  SetVisible("lay_failed", false);
  SetVisible("lay_after", false);
  // The settings area lies below the welcome page; it closes with it.
  for (const char* name : {"lbl_install_dir", "edit_install_dir", "btn_select_dir", "lay_license"})
    SetVisible(name, false);
  // Privacy mode uses a different height on the download page.
  SetHeight(PrivacyMode() ? kHeightPrivacyDownload : kHeightWelcome);
}

void OruWnd::ShowExtendArea(int state) {
  Log(kLogInfo, "[INFO] ShowExtendAera, flag=[%d].", state);
  static constexpr const char* kSettings[] = {"lbl_install_dir", "edit_install_dir", "btn_select_dir"};
  static constexpr const char* kLanguage[] = {"cmb_language", "lbl_language"};
  switch (state) {
    // area_state_ is set even when the window is already at welcome height, where the method
    // returns before touching any control.
    case kAreaClosed:
      area_state_ = kAreaClosed;
      if (height_ == kHeightWelcome) return;
      SetVisible("btn_downIcon", true);
      SetVisible("btn_upIcon", false);
      for (const char* n : kSettings) SetVisible(n, false);
      for (const char* n : kLanguage) SetVisible(n, false);
      SetVisible("lay_license", false);
      SetHeight(kHeightWelcome);
      return;
    case kAreaSettings: {
      // Opening the settings leaves area_state_ unchanged. The target height is taller when a
      // companion text is shown.
      const int target = companion_text_.empty() ? kHeightSettings : kHeightSettingsCompanion;
      if (height_ == target) return;
      SetVisible("btn_upIcon", true);
      SetVisible("btn_downIcon", false);
      for (const char* n : kSettings) SetVisible(n, true);
      for (const char* n : kLanguage) SetVisible(n, false);
      SetVisible("lay_license", false);
      SetHeight(target);
      return;
    }
    // For the licence and privacy views, area_state_ records which view is open, and
    // OpenLicencePage loads the matching page.
    case kAreaLicence:
    case kAreaPrivacy:
      area_state_ = state;
      SetVisible("btn_downIcon", true);
      SetVisible("btn_upIcon", false);
      for (const char* n : kSettings) SetVisible(n, false);
      for (const char* n : kLanguage) SetVisible(n, false);
      SetVisible("lay_license", true);
      OpenLicencePage(state);
      return;
    default:
      return;
  }
}

void OruWnd::ToggleSettings() {
  Log(kLogInfo, "[INFO] OnClick ext_btn.");
  const int open_height = companion_text_.empty() ? kHeightSettings : kHeightSettingsCompanion;
  // At the open height the area closes. From any other height, the licence view included, the
  // settings open.
  ShowExtendArea(height_ == open_height ? kAreaClosed : kAreaSettings);
  // Reporting the click waits at most 500 ms for preparation.
  WaitForPreparation(std::chrono::milliseconds(500));
  services_.Click("install_init", "settings");
}

void OruWnd::ApplyCompanionText(const std::string& text) {
  // Empty text is ignored, so an earlier companion text is kept.
  if (text.empty()) return;
  companion_text_ = text;
  if (Control* ext = Find("cbx_ext_install")) ext->SetText(text);
  // If the settings are open at the plain height, reopening them grows the window to the companion
  // height.
  if (height_ == kHeightSettings) ShowExtendArea(kAreaSettings);
}

// ---------------------------------------------------------------------------
// Clicks and messages

void OruWnd::OnNotify(Window& window, const Notification& n) {
  (void)window;
  const std::string& name = n.sender->name();
  if (n.type == kNotifyClick) {
    OnClick(*n.sender);
  } else if (n.type == kNotifyItemSelect && name == "cmb_language") {
    OnLanguageSelected(*n.sender);
  } else if (n.type == kNotifyTextChanged && name == "edit_contact") {
    OnContactChanged();
  } else if (n.type == kNotifyTimer) {
    switch (n.wparam) {
      case kTimerProgress: OnProgressTick(); break;
      case kTimerMarquee: OnMarqueeTick(); break;
      case kTimerLicence:
        // The licence timer is one-shot: it is killed before its handler runs.
        w_->KillTimer(*n.sender, kTimerLicence);
        OnLicenceTimer();
        break;
      case kTimerAttention:
        // The counter is incremented before it is passed on, so the first tick receives 1.
        OnAttentionTick(++blink_count_);
        break;
      case kTimerPrivacyClose: OnPrivacyCloseTimer(); break;
      default: break;
    }
  }
}

void OruWnd::OnClick(Control& control) {
  const std::string& name = control.name();
  if (name == "btn_close") {
    OnCloseButton();
  } else if (name == "btn_minimal") {
    services_.Click("install_init", "minimize");
    Log(kLogInfo, "[INFO] OnClick minmal.");
    HideToTray();
  } else if (name == "btn_install") {
    OnInstallClick();
  } else if (name == "btn_settings" || name == "btn_downIcon" || name == "btn_upIcon") {
    ToggleSettings();
  } else if (name == "btn_eula") {
    Log(kLogInfo, "[INFO] OnClick license.");
    OpenAgreement(true);
    WaitForPreparation(std::chrono::milliseconds(500));
    services_.Click("install_init", "eula");
  } else if (name == "btn_privacy") {
    Log(kLogInfo, "[INFO] OnClick privacy.");
    OpenAgreement(false);
    WaitForPreparation(std::chrono::milliseconds(500));
    services_.Click("install_init", "privacy_policy");
  } else if (name == "btn_select_dir") {
    Log(kLogInfo, "[INFO] OnClick slect folder.");
    ChooseFolder();
    services_.Click("install_init", "change_install_location");
  } else if (name == "btn_change_path_download") {
    Log(kLogInfo, "[INFO] OnClick, btn_change_path_download clicked.");
    if (PrivacyMode()) {
      Log(kLogInfo, "[INFO] OnClick,privacyMode, calling OnChangePathDownload_PrivacyPostpone.");
      OnChangePathDownload_PrivacyMode();
    }
  } else if (name == "btn_run") {
    RunProduct();
  } else if (name == "btn_download_pkg" || name == "btn_help" || name == "btn_send_report") {
    OnFailurePageClick(name);
  }
}

void OruWnd::OpenAgreement(bool licence) {
  std::string url = licence ? services_.ServerLicenceUrl() : services_.ServerPrivacyUrl();
  // The server's URL comes first, then the product's. Only when both are empty is the agreement
  // shown in the window, and a second click on the same one closes it again.
  if (url.empty()) url = services_.ProductValue(licence ? "UserAgreementUrl" : "PrivacyAgreementUrl");
  if (!url.empty()) {
    services_.OpenInBrowser(url);
    return;
  }
  const int state = licence ? kAreaLicence : kAreaPrivacy;
  if (height_ == kHeightLicence && area_state_ == state) {
    ShowExtendArea(kAreaClosed);
  } else {
    ShowExtendArea(state);
  }
}

void OruWnd::ChooseFolder() {
  folder_dialog_open_ = true;
  std::optional<std::string> picked =
      toolkit_.PickFolder(w_, languages_.GetText("SelectFolderTip"), services_.run_state().InstallPath);
  folder_dialog_open_ = false;
  // A cancelled or empty pick, or one refused by the admin-path rule, leaves everything unchanged.
  if (!picked || picked->empty()) return;
  if (AdminPathRefused(*picked)) return;
  // The order matters: store the path, show it, check it, then re-evaluate storage, which may move
  // the package store to the new disk, and rebuild the install parameters with the current
  // language.
  services_.run_state().InstallPath = WithSlash(*picked);
  SetEditInstallFolder(services_.run_state().InstallPath);
  CheckInstallPath();
  services_.ReevaluateStorage();
  services_.BuildInstallPara(CurrentLangCode());
}

void OruWnd::OnMessage(Window& window, std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) {
  (void)window;
  switch (msg) {
    case kWmUiTask: RunUiTasks(); break;
    case WM_PREPARE_START: StartPreparation(); break;
    case WM_DOWNLOAD_START: StartDownload(); break;
    case WM_INSTALL_SUCCESS: OnInstallSuccess(); break;
    case WM_NOTIFY_HTML_ROLL: NotifyHtmlRoll(); break;
    case WM_HIDE_TO_TRAY:
      // While a message box or the folder dialog is open, the request is dropped, not deferred.
      if (!message_box_open_ && !folder_dialog_open_) HideToTray();
      break;
    case WM_APPLY_FINISH: OnApplyFinish(); break;
    case WM_PRIVACY_CLOSE: OnPrivacyClose(); break;
    case WM_BANNER_LOAD: OnBannerLoad(); break;
    case WM_EXIT_APP: OnExitApp(); break;
    case WM_TRAY_NOTIFY: OnTrayNotify(wparam, lparam); break;
    // wparam carries the tray command id.
    case WM_COMMAND: OnTrayCommand(static_cast<int>(wparam)); break;
    case WM_INSTALL_PROGRESS: OnInstallProgress(static_cast<int>(wparam)); break;
    default: break;
  }
}

bool OruWnd::OnCloseRequest(Window& window, int result) {
  (void)window;
  (void)result;
  OnSystemClose();
  return false;
}

void OruWnd::OnMoved(Window& window, Point origin) {
  (void)window;
  MoveMask(origin);
}

bool OruWnd::FilterKey(Window& window, Key key) {
  (void)window;
  // Only Escape and Enter return true.
  return key == Key::kEscape || key == Key::kEnter;
}

// ---------------------------------------------------------------------------
// Hooks with their plain behaviour until their parts are plugged in
// (closing, tray and the exit sequence: oru_wnd_close.cpp).

bool OruWnd::PrivacyMode() const { return services_.ProductValue("PrivacyPost") == "1"; }
// Text received from other processes is added to the installer messages in the report store.
void OruWnd::OnCopyData(const std::u16string& text) { ReportStore::Instance().AddInstallerMessage(text); }

WindowPortHandlers OruWnd::PortHandlers() {
  WindowPortHandlers handlers;
  // Messages arriving through the port go through Post, so they are dropped when there is no
  // window.
  handlers.on_message = [this](std::uint32_t msg, std::uint64_t wparam, std::int64_t lparam) {
    Post(msg, static_cast<std::intptr_t>(wparam), static_cast<std::intptr_t>(lparam));
  };
  handlers.on_copy_data = [this](std::uint64_t, const std::u16string& text) {
    // The text is captured by value and handled later on the UI thread.
    RunOnUi([this, text] { OnCopyData(text); });
  };
  return handlers;
}

}  // namespace oru::ui
