// The failure page: what the user can still do once the last retry has
// failed (fetch the full installer from the web, read the help page, send an
// error report to support). Sending the report ends the run.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "ui/oru_wnd.h"

namespace oru::ui {
namespace {

constexpr char kIconImageName[] = "product_ico";
constexpr char kReportTitle[] = "ORU Install Failed";

bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The icon at `size` × `size`, each target pixel the mean of the source
// pixels it covers (premultiplied channels average correctly). Nothing when
// the image is malformed or fully transparent: drawn, it would only blank
// out the skin's picture.
std::optional<ImageData> IconAtSize(const ImageData& icon, int size) {
  const size_t count = static_cast<size_t>(std::max(icon.width, 0)) * static_cast<size_t>(std::max(icon.height, 0));
  if (size <= 0 || count == 0 || icon.pixels.size() != count) return std::nullopt;
  if (std::none_of(icon.pixels.begin(), icon.pixels.end(), [](std::uint32_t p) { return (p >> 24) != 0; })) {
    return std::nullopt;
  }
  ImageData out{size, size, std::vector<std::uint32_t>(static_cast<size_t>(size) * static_cast<size_t>(size))};
  for (int y = 0; y < size; ++y) {
    const int y0 = y * icon.height / size;
    const int y1 = std::max(y0 + 1, (y + 1) * icon.height / size);
    for (int x = 0; x < size; ++x) {
      const int x0 = x * icon.width / size;
      const int x1 = std::max(x0 + 1, (x + 1) * icon.width / size);
      std::uint64_t sum[4] = {};
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const std::uint32_t p = icon.pixels[static_cast<size_t>(sy) * static_cast<size_t>(icon.width) +
                                              static_cast<size_t>(sx)];
          for (int c = 0; c < 4; ++c) sum[c] += (p >> (8 * c)) & 0xffu;
        }
      }
      const std::uint64_t n = static_cast<std::uint64_t>(y1 - y0) * static_cast<std::uint64_t>(x1 - x0);
      std::uint32_t pixel = 0;
      for (int c = 0; c < 4; ++c) pixel |= static_cast<std::uint32_t>((sum[c] + n / 2) / n) << (8 * c);
      out.pixels[static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)] = pixel;
    }
  }
  return out;
}

std::string ReportContent(const std::string& down_code, const std::string& install_code,
                          const std::string& description) {
  return "download error_code=[ " + down_code + " ];" + "install  error_code=[ " + install_code + " ].\r\n\r\n" +
         description + "\r\n\r\n";
}

}  // namespace

void OruWnd::ShowFailurePage() {
  if (page_ == Page::kFailure) return;
  run_failed_ = true;
  page_ = Page::kFailure;
  if (Control* title = Find("lbl_title")) title->SetText(services_.ProductDisplayName());
  SetVisible("lay_before", false);
  SetVisible("lay_download", false);
  SetVisible("lay_after", false);
  HideMask();
  SetVisible("lay_caption", true);
  SetVisible("lay_failed", true);
  ShowProductIcon();
  SetHeight(kHeightWelcome);
  StopMarquee();
  if (Control* p = Find("progress_download")) w_->KillTimer(*p, kTimerProgress);
  services_.Pop("error_installation");
  if (w_ != nullptr) w_->SetTaskbarProgress(TaskbarState::kError, tick_.bar_maximum);
}

void OruWnd::ShowProductIcon() {
  Control* label = Find("lbl_icon");
  if (label == nullptr) return;
  std::optional<ImageData> icon = IconAtSize(services_.ProgramIcon(), kFailureIconSize);
  if (!icon) {
    Log(kLogWarn, "[WARN] product icon not usable, the skin's picture stays.");
    return;
  }
  toolkit_.skin().AddImage(kIconImageName, std::move(*icon));
  label->SetAttribute("bkimage", kIconImageName);
}

void OruWnd::OnContactChanged() {
  const Control* contact = Find("edit_contact");
  Control* send = Find("btn_send_report");
  if (contact == nullptr || send == nullptr) return;
  send->SetEnabled(!IsBlank(contact->text()));
}

void OruWnd::OnFailurePageClick(const std::string& name) {
  if (page_ != Page::kFailure) return;
  if (name == "btn_download_pkg") {
    OnRedownload();
  } else if (name == "btn_help") {
    OnHelp();
  } else if (name == "btn_send_report") {
    OnSendReport();
  }
}

void OruWnd::OnRedownload() {
  Log(kLogInfo, "[INFO] on download pgk.");
  services_.Click("error_installation", "re-download");
  RecordCloseType(kCloseRedownload);
  services_.OpenPackagePage();
}

void OruWnd::OnHelp() {
  Log(kLogInfo, "[INFO] on help");
  services_.Click("error_installation", "help");
  services_.OpenInstallErrorPage();
}

void OruWnd::OnSendReport() {
  // A second press queued behind the first finds the report under way.
  if (report_started_ || exit_requested_) return;
  report_started_ = true;
  Log(kLogInfo, "[INFO] on send report");
  services_.Click("error_installation", "send_error_report");
  services_.CollectTaskReport();

  const Control* contact = Find("edit_contact");
  const Control* remark = Find("edit_remark");
  const std::string install_code = services_.ReportValue("installcode");
  SupportTicket ticket;
  ticket.product_id = services_.ReportValue("product_id");
  ticket.product_version = services_.ReportValue("prodcutver");
  if (ticket.product_version.empty()) ticket.product_version = services_.ReportValue("xmlprodcutver");
  ticket.title = kReportTitle;
  ticket.content =
      ReportContent(services_.ReportValue("downcode"), install_code, remark != nullptr ? remark->text() : "");
  ticket.contact = contact != nullptr ? contact->text() : "";
  if (!install_code.empty() && install_code != "0") ticket.attachment = services_.PackageLogPath();

  w_->Show(false);
  HideMask();
  // The upload blocks the UI thread; it starts from the queue so that the
  // hidden window has left the screen first (the toolkit realises the hide
  // when control returns to the loop).
  RunOnUi([this, ticket = std::move(ticket)] { SendReport(ticket); });
}

void OruWnd::SendReport(const SupportTicket& ticket) {
  // An exit that overtook the report (the session ending) wins.
  if (exit_requested_) return;
  const Clock::Ticks start = clock_.NowTicks();
  const bool sent = services_.SendSupportTicket(ticket);
  const Clock::Ticks took = clock_.NowTicks() - start;
  if (!sent) {
    Log(kLogError, "[ERROR] report error log failed!");
  } else {
    services_.Pop("error_sent_log");
    if (took > kReportConfirmLimit) {
      Log(kLogWarn, "[WARN] report error log, takes more than 10 seconds.");
    } else {
      ShowReportedBox();
    }
  }
  ExitWith(kCloseReportSent, false);
}

void OruWnd::ShowReportedBox() {
  MessageBoxSpec spec;
  spec.kind = kBoxSuccess;
  spec.content = MessageText("reported_tip");
  spec.primary = MessageText("ok");
  spec.close_button = true;
  spec.wide = false;
  ShowBox(spec);
}

}  // namespace oru::ui
