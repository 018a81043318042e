#pragma once
// The install confirmation dialog: shows the install folder, validates it on
// a worker (writable, enough space), counts down from 10 seconds while the
// folder is usable and then confirms by itself. The user may pick another
// folder or clean the disk. Every way of closing confirms: the dialog has no
// way to decline, deliberately, so the caller reads confirmed() and folder().
//
// Threads: UI thread, except the validation and clean-up workers, which the
// dialog owns and joins when it is destroyed; they only post to the window.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/language_table.h"
#include "ui/dialog_common.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {

enum class InstallConfirmReason { kConfirm = 0, kNotEnoughSpace = 1, kNoPermission = 2 };

// Validation states.
enum class FolderState { kValidating = 0, kUsable = 1, kTooSmall = 2, kNotWritable = 3, kNeither = 4 };

// What the dialog needs of the orchestrator and the main window until those
// exist as classes.
class InstallConfirmHost {
 public:
  virtual ~InstallConfirmHost() = default;
  // Bytes the install needs in `folder` (the figure the space check
  // compares). Called on the validation workers.
  virtual std::uint64_t InstallSpaceNeed(const std::string& folder) const = 0;
  // The deferred-consent mode is on (the main window's flag).
  virtual bool DeferredConsentMode() const = 0;
  // Opens the desktop's disk usage analyser on `folder` and waits until it
  // ends or `stop` is requested (the dialog is going away); its exit code,
  // or nullopt when none is installed. Called on a worker.
  // RunDesktopDiskUsageAnalyser is the usual implementation.
  virtual std::optional<int> RunDiskUsageAnalyser(const std::string& folder, std::stop_token stop) = 0;
  // The program's icon at `size` pixels, for the no-permission reason.
  virtual std::optional<ImageData> ProductIcon(int size) const {
    (void)size;
    return std::nullopt;
  }
};

// Runs the first disk usage analyser found (baobab, filelight, qdirstat) on
// `folder` and waits for it (ended by `stop`); nullopt when none is
// installed.
std::optional<int> RunDesktopDiskUsageAnalyser(const std::string& folder, std::stop_token stop);

// One validation of `folder`: creates it when missing, then asks whether it
// is writable and whether its volume has `need` bytes free.
struct FolderValidation {
  FolderState state = FolderState::kValidating;
  std::uint64_t need = 0;
  std::uint64_t free = 0;
};
FolderValidation ValidateInstallFolder(const std::string& folder, std::uint64_t need);

struct InstallConfirmParams {
  InstallConfirmReason reason = InstallConfirmReason::kConfirm;
  std::string folder;  // the run state's InstallPath
  std::string brand;   // ProductBrand
  std::string product_name;  // the start-up product's name
};

class CInstallConfirmWnd final : public WindowDelegate {
 public:
  static constexpr TimerId kCountdownTimer = 3001;
  static constexpr int kCountdownSeconds = 10;

  CInstallConfirmWnd(Toolkit& toolkit, const LanguageTable& texts, InstallConfirmHost& host, Window* owner,
                     InstallConfirmParams params, DialogReporter& reporter = DefaultDialogReporter());
  // Stops a running disk usage analyser and joins the workers.
  ~CInstallConfirmWnd() override;

  bool Create(std::string* error = nullptr);
  int RunModal();
  Window* window() const { return window_.get(); }

  bool confirmed() const { return confirmed_; }
  const std::string& folder() const { return folder_; }
  FolderState state() const { return state_; }
  int countdown() const { return countdown_; }
  int generation() const { return generation_; }
  // Validation answers taken so far, stale ones included.
  int AnswersReceivedForTesting() const { return answers_received_; }
  std::uint64_t need() const { return need_; }
  std::uint64_t free_bytes() const { return free_; }
  int bottom_start() const { return bottom_start_; }
  // The folder as shown: with the brand and product levels.
  std::string DisplayFolder() const;
  const char* PopName() const;

  void OnInitWindow(Window& window) override;
  void OnNotify(Window& window, const Notification& notification) override;
  void OnMessage(Window& window, std::uint32_t msg, std::intptr_t wparam, std::intptr_t lparam) override;
  bool OnCloseRequest(Window& window, int result) override;
  void OnClosed(Window& window, int result) override;

 private:
  void StartValidation();
  void Relayout();
  void StartCountdown();
  void StopCountdown();
  void ConfirmAndClose(int result);
  void InstallText();
  void Browse();
  void CleanDisk();
  void TellSpace();
  void AddWorker(std::jthread worker);

  Toolkit& toolkit_;
  const LanguageTable& texts_;
  InstallConfirmHost& host_;
  Window* owner_;
  InstallConfirmParams params_;
  DialogReporter& reporter_;
  std::unique_ptr<Window> window_;

  std::string folder_;
  FolderState state_ = FolderState::kValidating;
  std::uint64_t need_ = 0;
  std::uint64_t free_ = 0;
  int generation_ = 0;
  int answers_received_ = 0;
  int countdown_ = kCountdownSeconds;
  bool changed_by_user_ = false;
  bool confirmed_ = false;
  bool cleaning_ = false;
  bool picking_ = false;  // the folder picker is open
  int bottom_start_ = 0;

  std::mutex mutex_;
  std::map<int, FolderValidation> answers_;  // by generation, until the UI thread takes them
  std::vector<std::jthread> workers_;
};

}  // namespace oru::ui
