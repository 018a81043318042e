/*
 * Turns the caller's dialog requests into the toolkit's message box, install confirmation, consent
 * and benefits dialogs, each created, centred over its owner and run modally. The nested Hosts
 * class answers the confirmation and consent dialogs from the orchestrator (space need,
 * deferred-consent flag, agreement addresses, browser) and from the platform (disk usage analyser,
 * program icon). A BenefitsHost built for each call ties the benefits dialog to the owner's
 * consent checkbox and the retention offer. When a dialog's Create fails, each Show method returns
 * a fixed fallback. The only state kept across calls is which auto-closable message box is
 * running.
 */
#include "ui/toolkit_dialog_presenter.h"

#include <cstdlib>
#include <utility>

#include "orchestrator/down_task.h"
#include "orchestrator/storage_folder.h"
#include "platform/resources.h"
#include "ui/dialog_common.h"
#include "ui/install_confirm_wnd.h"
#include "ui/message_box_wnd.h"
#include "ui/privacy_box_wnd.h"
#include "ui/redeem_box_wnd.h"

namespace oru::ui {
namespace {

constexpr int kProgramIconId = 101;
// The program's picture in the wide and the narrow message box.
constexpr int kWideIconSize = 48;
constexpr int kNarrowIconSize = 56;

// Nearest-neighbour: the icon is drawn at a fixed size in a skinned box.
ImageData ScaleImage(const ImageData& image, int size) {
  // Callers must pass a positive size and a non-empty image, as LoadProgramIcon checks first,
  // because the loops below divide by size and index the source.
  if (image.width == size && image.height == size) return image;
  ImageData scaled{size, size, std::vector<std::uint32_t>(static_cast<size_t>(size) * size)};
  for (int y = 0; y < size; ++y) {
    // Each target row samples the source row it falls on. For a 32-pixel source scaled to 48, y =
    // 47 gives sy = 47 * 32 / 48 = 31, the last row, so indices stay inside the source.
    const int sy = y * image.height / size;
    for (int x = 0; x < size; ++x) {
      const int sx = x * image.width / size;
      scaled.pixels[static_cast<size_t>(y) * size + x] = image.pixels[static_cast<size_t>(sy) * image.width + sx];
    }
  }
  return scaled;
}

// Anything outside 0..kProduct, such as -1, falls back to a warning box rather than becoming an
// invalid enum value.
MessageBoxKind KindOf(int kind) {
  if (kind < 0 || kind > static_cast<int>(MessageBoxKind::kProduct)) return MessageBoxKind::kWarning;
  return static_cast<MessageBoxKind>(kind);
}

// Any other code, unknown ones included, shows the plain confirmation.
InstallConfirmReason ReasonOf(int reason) {
  switch (reason) {
    case kConfirmNoSpace:
      return InstallConfirmReason::kNotEnoughSpace;
    case kConfirmNoWriteAccess:
      return InstallConfirmReason::kNoPermission;
    default:
      return InstallConfirmReason::kConfirm;
  }
}

// The owner counts as showing its download page only if it has a visible lay_download control, so
// a skin without that control never makes dialogs topmost.
bool DownloadPageShown(Window& owner) {
  const Control* page = owner.FindControl("lay_download");
  return page != nullptr && page->visible();
}

// Centred over the owner; topmost while the owner shows its download page.
void PlaceOverOwner(Window& dialog, Window& owner) {
  dialog.Center();
  if (DownloadPageShown(owner)) dialog.SetTopmost(true);
}

}  // namespace

// One object implements both host interfaces, so the same instance is handed by reference to the
// confirmation and consent dialogs; hosts_ keeps it alive as long as the presenter.
class ToolkitDialogPresenter::Hosts final : public InstallConfirmHost, public PrivacyBoxHost {
 public:
  explicit Hosts(OruMgr& mgr) : mgr_(mgr) {}

  std::uint64_t InstallSpaceNeed(const std::string& folder) const override;
  // Deferred-consent mode is on only when PrivacyPost is exactly the string 1; any other value
  // turns it off.
  bool DeferredConsentMode() const override { return mgr_.product_config().PrivacyPost == "1"; }
  std::optional<int> RunDiskUsageAnalyser(const std::string& folder, std::stop_token stop) override {
    return RunDesktopDiskUsageAnalyser(folder, std::move(stop));
  }
  std::optional<ImageData> ProductIcon(int size) const override { return LoadProgramIcon(size); }

  std::string PrivacyPolicyUrl() const override;
  std::string UserAgreementUrl() const override;
  void OpenInBrowser(const std::string& url) override { mgr_.OpenInBrowser(url, false); }

 private:
  OruMgr& mgr_;
};

ToolkitDialogPresenter::ToolkitDialogPresenter(Toolkit& toolkit, const LanguageTable& texts, OruMgr& mgr)
    : ToolkitDialogPresenter(toolkit, texts, mgr, DefaultDialogReporter()) {}

ToolkitDialogPresenter::ToolkitDialogPresenter(Toolkit& toolkit, const LanguageTable& texts, OruMgr& mgr,
                                               DialogReporter& reporter)
    : toolkit_(toolkit), texts_(texts), mgr_(mgr), reporter_(reporter), hosts_(std::make_unique<Hosts>(mgr)) {}

ToolkitDialogPresenter::~ToolkitDialogPresenter() = default;

// Returns nullopt when the resource is missing, the PNG does not decode, the decoded size is not
// positive, or the requested size is not positive.
std::optional<ImageData> ToolkitDialogPresenter::LoadProgramIcon(int size) {
  std::optional<std::string> png = LoadResource("ICON", kProgramIconId);
  if (!png) return std::nullopt;
  std::optional<ImageData> image = DecodePng(*png);
  if (!image || image->width <= 0 || image->height <= 0 || size <= 0) return std::nullopt;
  return ScaleImage(*image, size);
}


// Returns the box's modal result, or 0 when its window cannot be created. Only a product-kind box
// loads the program icon, at 48 pixels in the wide layout and 56 in the narrow one; if loading
// fails, the icon is left empty.
int ToolkitDialogPresenter::ShowMessageBox(Window& owner, const MessageBoxSpec& spec) {
  MessageBoxParams params;
  params.kind = KindOf(spec.kind);
  params.title = spec.title;
  params.content = spec.content;
  params.primary = spec.primary;
  params.secondary = spec.secondary;
  params.gray = spec.gray;
  params.close_button = spec.close_button;
  params.layout = spec.wide ? MessageBoxLayout::kWide : MessageBoxLayout::kNarrow;
  params.auto_closable = spec.auto_closable;
  if (params.kind == MessageBoxKind::kProduct) {
    params.product_icon = LoadProgramIcon(spec.wide ? kWideIconSize : kNarrowIconSize);
  }
  CMessageBoxWnd box(toolkit_, texts_, &owner, std::move(params));
  if (!box.Create()) return 0;
  PlaceOverOwner(*box.window(), owner);
  if (!spec.auto_closable) return box.RunModal();
  // One such box opened over another hands the role back when it returns.
  Window* outer = std::exchange(auto_closable_box_, box.window());
  const int result = box.RunModal();
  // The saved pointer is restored rather than cleared, so AutoClosableBox points at the outer box
  // again once an inner one returns; outer is null when no such box was already running.
  auto_closable_box_ = outer;
  return result;
}

// folder must be non-null. It supplies the starting folder and receives the one the dialog ended
// with, and the return value is the dialog's confirmed flag.
bool ToolkitDialogPresenter::ShowInstallConfirmationDlg(Window& owner, int reason, std::string* folder) {
  InstallConfirmParams params;
  params.reason = ReasonOf(reason);
  params.folder = *folder;
  params.brand = mgr_.product_config().ProductBrand;
  params.product_name = mgr_.GetStartupProductName();
  CInstallConfirmWnd dialog(toolkit_, texts_, *hosts_, &owner, std::move(params), reporter_);
  // Without its skin there is nothing to ask; the dialog cannot decline, so
  // the folder stands as it was.
  if (!dialog.Create()) return true;
  PlaceOverOwner(*dialog.window(), owner);
  dialog.RunModal();
  *folder = dialog.folder();
  return dialog.confirmed();
}

bool ToolkitDialogPresenter::ShowPrivacyBox(Window& owner) {
  // The pop is reported before Create, so it is recorded even when the box cannot be created and
  // false is returned.
  reporter_.Pop("privacy_policy");
  CPrivacyBoxWnd box(toolkit_, texts_, *hosts_, &owner, CPrivacyBoxWnd::StandardTexts(texts_), reporter_);
  if (!box.Create()) return false;
  PlaceOverOwner(*box.window(), owner);
  // Only the agree result counts as consent; closing the box in any other way returns false.
  return box.RunModal() == kPrivacyAgree;
}

// The benefits dialog's side of the main window and the orchestrator.
class BenefitsHost final : public RedeemBoxHost {
 public:
  // Built on the stack for one ShowBenefitsBox call, so its references only need to last for that
  // dialog.
  BenefitsHost(ToolkitDialogPresenter& presenter, Window& owner, OruMgr& mgr)
      : presenter_(presenter), owner_(owner), mgr_(mgr) {}
  // A skin without the cbx_agree control counts as no consent.
  bool ConsentGiven() const override {
    const Control* agree = owner_.FindControl("cbx_agree");
    return agree != nullptr && agree->selected();
  }
  int ShowPrivacyBox() override {
    // Agreeing also ticks the owner's checkbox, so a later ConsentGiven returns true; declining
    // leaves the checkbox as it was.
    if (!presenter_.ShowPrivacyBox(owner_)) return kPrivacyNotAgree;
    if (Control* agree = owner_.FindControl("cbx_agree")) agree->SetSelected(true);
    return kPrivacyAgree;
  }
  void StoreRetentionEmail(const std::string& address) override { mgr_.retention_offer().SetEmail(address); }

 private:
  ToolkitDialogPresenter& presenter_;
  Window& owner_;
  OruMgr& mgr_;
};

// Returns the redeem box's modal result, or kRedeemClose when the window cannot be created. Only
// the body text comes from the caller.
int ToolkitDialogPresenter::ShowBenefitsBox(Window& owner, const std::string& content) {
  RedeemBoxTexts texts;
  texts.content = content;
  texts.primary = texts_.GetText("continue_to_install");
  texts.secondary = texts_.GetText("give_up");
  texts.empty_address = texts_.GetText("please_input_email");
  texts.malformed_address = texts_.GetText("please_input_correct_email");
  texts.too_long = texts_.GetText("email_long_than_50");
  texts.placeholder = texts_.GetText("email_address");
  texts.tip = texts_.GetText("redeem_tip");
  BenefitsHost host(*this, owner, mgr_);
  CRedeemBoxWnd box(toolkit_, host, &owner, std::move(texts));
  if (!box.Create()) return kRedeemClose;
  PlaceOverOwner(*box.window(), owner);
  return box.RunModal();
}

std::uint64_t ToolkitDialogPresenter::Hosts::InstallSpaceNeed(const std::string& folder) const {
  // The figure the window's space check compares: the package lands in the
  // product task's save folder when that is on the same disk.
  const int32_t product_id =
      static_cast<int32_t>(std::strtol(mgr_.product_config().ProductID.c_str(), nullptr, 10));
  const DownTask* task = mgr_.FindTask(product_id);
  // With no matching task, the chosen folder also serves as the save folder.
  const std::string save_folder = task != nullptr ? task->save_folder : folder;
  return GetInstallSpaceNeed(folder, save_folder, mgr_.package_size());
}

std::string ToolkitDialogPresenter::Hosts::PrivacyPolicyUrl() const {
  const std::string& server = mgr_.server_runtime().privacy_agreement_url;
  // A non-empty server address takes precedence over the product config's address;
  // UserAgreementUrl follows the same rule.
  return server.empty() ? mgr_.product_config().PrivacyAgreementUrl : server;
}

std::string ToolkitDialogPresenter::Hosts::UserAgreementUrl() const {
  const std::string& server = mgr_.server_runtime().user_agreement_url;
  return server.empty() ? mgr_.product_config().UserAgreementUrl : server;
}

}  // namespace oru::ui
