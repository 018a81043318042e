/*
 * Sends dialog pop and click analytics through the installer's analytics calls, and offers small
 * helpers that show, retitle, place or measure a control and do nothing when the skin lacks it,
 * plus a %s filler for language texts.
 */
#include "ui/dialog_common.h"

#include "telemetry/installer_analytics.h"

namespace oru::ui {

void TelemetryDialogReporter::Pop(const std::string& pop_name) { ReportPop(pop_name); }
void TelemetryDialogReporter::Click(const std::string& pop_name, const std::string& button) {
  ReportClick(pop_name, button);
}

// A function-local static, built on the first call and shared by every caller afterwards.
DialogReporter& DefaultDialogReporter() {
  static TelemetryDialogReporter reporter;
  return reporter;
}

void ShowControl(Window& window, std::string_view name, bool visible) {
  if (Control* c = window.FindControl(name)) c->SetVisible(visible);
}

void SetControlText(Window& window, std::string_view name, const std::string& text) {
  if (Control* c = window.FindControl(name)) c->SetText(text);
}

void PlaceControl(Control* control, int x, int y, int width, int height) {
  if (control) control->SetPos(Rect::FromXywh(x, y, width, height));
}

int TextWidth(const Control* control) { return control ? control->MeasureText(control->text()).width : 0; }
int TextWidth(const Control* control, std::string_view text) {
  return control ? control->MeasureText(text).width : 0;
}

// Each %s takes the next value, and a %s past the last value adds nothing; %% gives one percent
// sign, and any other % or a trailing one is copied as it is: "%s of %s%%" with {"3", "5"} gives
// "3 of 5%".
std::string FillTextArgs(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 's') {
        if (next < values.size()) out += values[next++];
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace oru::ui
