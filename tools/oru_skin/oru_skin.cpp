/*
 * Renders a skin's windows to PNG files on the headless toolkit backend. The texts come from the
 * built-in English resource with an optional language overlay merged over it. RunOruSkin parses
 * the command line into SkinPreviewOptions and calls RenderSkinPreviews. That function loads the
 * texts, opens the skin, makes the output folder and builds a toolkit whose text provider is
 * Previewer::Text. RenderAll then opens each window afresh through Previewer::Open, sets sample
 * texts and states, and repeats the installer's run-time layout for controls whose size depends on
 * the language. It hands each rendered image to Previewer::Save and collects failures in an error
 * list, so a broken dialog does not stop the other windows.
 */
#include "oru_skin.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/cli.h"
#include "common/clock.h"
#include "config/language_table.h"
#include "platform/file_util.h"
#include "platform/resources.h"
#include "ui/consent_line.h"
#include "ui/privacy_box_layout.h"
#include "ui/toolkit/control.h"
#include "ui/toolkit/headless/headless_backend.h"
#include "ui/toolkit/headless/window_renderer.h"
#include "ui/toolkit/message_loop.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::tools {
namespace {

using ui::Control;
using ui::Rect;
using ui::Window;

// Built-in preview texts, resources "PREVIEWTEXTS" <id> of the executable.
struct PreviewTexts {
  const char* code;
  int id;
};
// The order here is the order PreviewLanguages returns; a code that is not in this table needs a
// --texts file.
constexpr PreviewTexts kPreviewTexts[] = {{"de", 1}, {"ja", 2}, {"ru", 3}, {"ar", 4}};

using TextMap = std::map<std::string, std::string, std::less<>>;

// Parses a language XML into a sorted copy of its key-to-text pairs, or returns nullopt when
// loadLangXMLData rejects the data.
std::optional<TextMap> ReadTexts(std::string_view xml) {
  LanguageTable table;
  if (!table.loadLangXMLData(xml, "Quorvane")) return std::nullopt;
  return TextMap(table.texts().begin(), table.texts().end());
}

// English first, then the language's texts over it.
std::optional<TextMap> LoadTexts(const SkinPreviewOptions& options, std::string& error) {
  TextMap texts;
  // A missing or unparseable English resource is not an error: the map then starts empty, and
  // Previewer::Text shows the bare key wherever the overlay has no text.
  if (std::optional<std::string> english = LoadResource("XML", 131, "")) {
    if (std::optional<TextMap> base = ReadTexts(*english)) texts = std::move(*base);
  }
  std::optional<std::string> overlay;
  // A texts file takes precedence over --lang, so any code, even one outside kPreviewTexts, works
  // with --texts; an unreadable file stops the whole run.
  if (!options.texts_file.empty()) {
    std::string data;
    if (!ReadWholeFile(options.texts_file, data)) {
      error = "cannot read the texts file " + options.texts_file;
      return std::nullopt;
    }
    overlay = std::move(data);
  } else if (options.lang != "en") {
    for (const PreviewTexts& p : kPreviewTexts) {
      // No break is needed because the codes in the table are unique; overlay stays empty when the
      // code is unknown or its resource is missing.
      if (options.lang == p.code) overlay = LoadResource("PREVIEWTEXTS", p.id, "");
    }
    if (!overlay) {
      error = "no built-in texts for language \"" + options.lang + "\"; give them with --texts LANG.xml";
      return std::nullopt;
    }
  }
  if (overlay) {
    std::optional<TextMap> lang = ReadTexts(*overlay);
    if (!lang) {
      error = "the texts for \"" + options.lang + "\" are not a language XML (<Lang><item name=...>)";
      return std::nullopt;
    }
    // An empty overlay text keeps the English one, except for keys ending in _tail. For those, the
    // empty value is kept so a language can drop the tail after the consent links: an empty
    // main_privacy_tip_tail replaces the English tail, and TextOrEmpty then yields empty.
    for (auto& [key, text] : *lang) {
      if (!text.empty() || key.ends_with("_tail")) texts[key] = text;
    }
  }
  return texts;
}

// printf-style texts of the language files, filled without printf: "%s"
// and "%02d"/"%d" take the next value in turn, "%%" is a percent sign.
std::string FillText(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A % as the last character has no specifier after it and is copied literally.
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '0' || (format[j] >= '1' && format[j] <= '9'))) ++j;
    if (j < format.size() && (format[j] == 's' || format[j] == 'd')) {
      if (next < values.size()) out += values[next++];
      i = j;
      continue;
    }
    // Not a known specifier: only the % is emitted here, and the characters after it are copied on
    // later turns of the loop.
    out += format[i];
  }
  return out;
}

// Holds the toolkit, the merged texts and the output folder for one run. It keeps references to
// the toolkit and the texts, so both must outlive it, as they do in RenderSkinPreviews.
class Previewer {
 public:
  Previewer(ui::Toolkit& toolkit, const TextMap& texts, const std::string& out_dir)
      : toolkit_(toolkit), texts_(texts), out_dir_(out_dir) {}

  // The key itself when the texts lack it, as the installer's lookup.
  std::string Text(std::string_view key) const {
    auto it = texts_.find(key);
    // An empty text counts as missing, so a key left blank shows its name rather than nothing.
    return it == texts_.end() || it->second.empty() ? std::string(key) : it->second;
  }
  // Empty when the texts lack it or leave it empty (the consent tails).
  std::string TextOrEmpty(std::string_view key) const {
    auto it = texts_.find(key);
    return it == texts_.end() ? std::string() : it->second;
  }

  // Builds a window from one skin file. On failure it returns null and, when errors is given,
  // records Window::Create's message or a generic one naming the file; passing nullptr leaves the
  // failure unreported.
  std::unique_ptr<Window> Open(const std::string& skin_file, std::vector<std::string>* errors) {
    std::string error;
    std::unique_ptr<Window> window = Window::Create(toolkit_, skin_file, nullptr, ui::WindowParams{}, &error);
    if (!window && errors) errors->push_back(error.empty() ? skin_file + ": cannot be built" : error);
    return window;
  }

  // Encodes one picture and writes it into out_dir. An empty PNG or a failed write is reported and
  // nothing is added to written; the return value says whether the file was written.
  bool Save(const std::string& file, const std::string& description, const ui::ImageData& image,
            std::vector<SkinPreview>* written, std::vector<std::string>* errors) {
    const std::string png = ui::EncodePng(image);
    if (png.empty() || !WriteFileAtomically(JoinPath(out_dir_, file), png)) {
      if (errors) errors->push_back(file + ": cannot be written to " + out_dir_);
      return false;
    }
    if (written) written->push_back({file, description});
    return true;
  }

 private:
  ui::Toolkit& toolkit_;
  const TextMap& texts_;
  std::string out_dir_;
};

// Both helpers ignore names the skin lacks, so a skin without some control still renders with the
// controls it has.
void Show(Window& w, std::string_view name, bool visible) {
  if (Control* c = w.FindControl(name)) c->SetVisible(visible);
}
void SetText(Window& w, std::string_view name, const std::string& text) {
  if (Control* c = w.FindControl(name)) c->SetText(text);
}

// "src over dst" for premultiplied pixels, `src` placed at the top-left.
ui::ImageData Composite(const ui::ImageData& dst, const ui::ImageData& src) {
  // The result covers both images, and pixels outside dst start fully transparent (0). Each
  // channel, alpha included, becomes s + d*(255-sa)/255, rounded: with sa 128 and a dst channel of
  // 200, the dst part is (200*127+127)/255 = 100. An empty dst gives src over transparency.
  ui::ImageData out;
  out.width = std::max(dst.width, src.width);
  out.height = std::max(dst.height, src.height);
  out.pixels.assign(static_cast<size_t>(out.width) * out.height, 0);
  for (int y = 0; y < dst.height; ++y) {
    std::copy_n(&dst.pixels[static_cast<size_t>(y) * dst.width], dst.width,
                &out.pixels[static_cast<size_t>(y) * out.width]);
  }
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) {
      const uint32_t s = src.pixels[static_cast<size_t>(y) * src.width + x];
      uint32_t& d = out.pixels[static_cast<size_t>(y) * out.width + x];
      const uint32_t inv = 255 - (s >> 24);
      uint32_t r = 0;
      for (int shift = 0; shift < 32; shift += 8) {
        // +127 rounds the division to the nearest value, and min keeps a sum above 255 within the
        // channel's 8 bits so it cannot spill into the next channel.
        const uint32_t c = ((s >> shift) & 0xff) + (((d >> shift) & 0xff) * inv + 127) / 255;
        r |= std::min<uint32_t>(c, 255) << shift;
      }
      d = r;
    }
  }
  return out;
}

// A missing control measures 0, so the layouts can pass controls that may be null.
int TextWidth(const Control* c) { return c ? c->MeasureText(c->text()).width : 0; }
int TextHeight(const Control* c) { return c ? c->MeasureText(c->text()).height : 0; }
// Does nothing for null, which lets an optional control such as the tail be passed along.
void Place(Control* c, int x, int y, int width, int height) {
  if (c) c->SetPos(Rect::FromXywh(x, y, width, height));
}

// The installer places the texts that depend on the language at run time;
// the previews do the same so every language looks as it will.

// The welcome page's consent line, placed by the installer's own layout.
void LayOutConsentLine(Window& w) {
  Control* box = w.FindControl("cbx_agree");
  Control* agree = w.FindControl("lbl_agree");
  Control* privacy = w.FindControl("btn_privacy");
  Control* and_label = w.FindControl("lbl_and");
  Control* eula = w.FindControl("btn_eula");
  Control* tail = w.FindControl("lbl_tail");
  // The checkbox, the agree text, both links and "and" are required, or the skin's own places are
  // kept; only the tail is optional, and it measures 0 when missing.
  if (!box || !agree || !privacy || !and_label || !eula) return;
  ui::ConsentWidths widths;
  widths.agree = TextWidth(agree);
  widths.privacy = TextWidth(privacy);
  widths.and_text = TextWidth(and_label);
  widths.eula = TextWidth(eula);
  widths.tail = TextWidth(tail);
  // ui::LayOutConsentLine turns the measured widths into positions and decides has_tail; a hidden
  // tail keeps its old place.
  const ui::ConsentLayout l = ui::LayOutConsentLine(widths);
  if (tail) tail->SetVisible(l.has_tail);
  // Each text gets 2 extra pixels in width and in height over its measured size.
  auto place_text = [](Control* c, ui::Point at, int width) {
    Place(c, at.x, at.y, width + 2, TextHeight(c) + 2);
  };
  Place(box, l.checkbox.x, l.checkbox.y, 16, 16);
  place_text(agree, l.agree, widths.agree);
  place_text(privacy, l.privacy, widths.privacy);
  place_text(and_label, l.and_text, widths.and_text);
  place_text(eula, l.eula, widths.eula);
  if (tail && l.has_tail) place_text(tail, l.tail, widths.tail);
}

// "3. Download the installation program" + "again" on one line.
void LayOutRetryLine(Window& w) {
  Control* link = w.FindControl("btn_download_pkg");
  Control* tip = w.FindControl("lbl_tip4");
  if (!link || !tip) return;
  // The link keeps its skin position and height and is sized to its text plus 2. The tip starts 4
  // pixels after it and runs to x 560, never with a negative width. Example: a link at left 100
  // with text 150 wide gets width 152, and the tip starts at 256 with width 304.
  const Rect r = link->rect();
  const int width = TextWidth(link) + 2;
  Place(link, r.left, r.top, width, r.height());
  Place(tip, r.left + width + 4, r.top, std::max(0, 560 - (r.left + width + 4)), r.height());
}

// The consent dialog's rows and buttons follow its measured texts.
void LayOutPrivacyBox(Window& w) {
  Control* content = w.FindControl("lbl_content");
  Control* privacy = w.FindControl("box_btn_privacy");
  Control* and_label = w.FindControl("box_lbl_and");
  Control* eula = w.FindControl("box_btn_eula");
  Control* tail = w.FindControl("box_lbl_tail");
  Control* agree = w.FindControl("btn_agree_install");
  Control* not_agree = w.FindControl("btn_not_agree");
  // Without any one of the five required controls, the dialog keeps the skin's places; the tail
  // and the not-agree button are optional.
  if (!content || !privacy || !and_label || !eula || !agree) return;
  // MeasurePrivacyBox reads the window's current texts, so SampleDialogTexts sets the tail text
  // before calling this layout.
  const ui::PrivacyBoxLayout l = ui::LayOutPrivacyBox(ui::MeasurePrivacyBox(w));
  content->SetPos(l.content);
  privacy->SetPos(l.privacy);
  and_label->SetPos(l.and_text);
  eula->SetPos(l.eula);
  if (tail) tail->SetVisible(l.has_tail);
  if (tail && l.has_tail) tail->SetPos(l.tail);
  agree->SetPos(l.agree);
  // A not-agree button without text keeps its place from the skin.
  if (not_agree && !not_agree->text().empty()) not_agree->SetPos(l.not_agree);
  // The client size comes from the layout, so the saved picture grows or shrinks with the texts.
  w.ResizeClient(l.client);
}

// The narrow message box grows with its content; the skin's places are
// minimums.
void LayOutNarrowMessageBox(Window& w) {
  Control* content = w.FindControl("edit_content");
  int bottom = 0;
  // Empty content leaves bottom at 0, so the buttons keep their skin tops. Otherwise the content
  // becomes 200 wide and as tall as its wrapped text or its skin height, whichever is greater.
  if (content && !content->text().empty()) {
    const Rect r = content->rect();
    const int h = std::max(r.height(), content->MeasureTextWrapped(content->text(), 200).height);
    Place(content, r.left, r.top, 200, h);
    bottom = r.top + h;
  }
  // Buttons that are shown and have text stack 8 pixels below whatever came before. Example:
  // content at top 40 with 150 of text ends at 190. An OK button at top 180 and 30 high moves to
  // 198 and ends at 228, so with no cancel button the client becomes 248 by max(260, 248) = 260.
  for (const char* name : {"btn_ok", "btn_cancel"}) {
    Control* button = w.FindControl(name);
    if (!button || !button->IsShown() || button->text().empty()) continue;
    const Rect r = button->rect();
    const int top = std::max(r.top, bottom + 8);
    Place(button, r.left, top, 200, r.height());
    bottom = top + r.height();
  }
  w.ResizeClient({248, std::max(bottom + 32, 248)});
}

// The confirmation's Install button is as wide as its text.
void LayOutInstallConfirm(Window& w) {
  Control* install = w.FindControl("btn_install");
  if (!install) return;
  // The width is the text width plus 30, kept between 92 and 390, and the right edge stays at x
  // 420. A 50-pixel text gives width 92 at left 328; a 400-pixel text gives width 390 at left 30.
  const int g = std::clamp(TextWidth(install) + 30, 92, 390);
  const Rect r = install->rect();
  Place(install, 420 - g, r.top, g, r.height());
}

// The states the installer puts the main window in.
struct MainState {
  const char* file;
  const char* description;
  // Applied to a freshly opened skin.xml window, so no state sees another state's changes.
  std::function<void(Window&, const Previewer&)> apply;
};

// Used by both download states and by the mask's underlay. It hides the welcome layouts, shows the
// download layout and fills it with fixed sample figures. The time tip takes three values in turn
// through FillText, so a format with three specifiers shows 00, 01 and 23.
void DownloadPage(Window& w, const Previewer& p) {
  Show(w, "lay_before", false);
  Show(w, "lay_caption", false);
  Show(w, "lay_download", true);
  if (Control* bar = w.FindControl("progress_download")) bar->SetValue(42);
  SetText(w, "lbl_progress_tip", FillText(p.Text("new_download_time_tip"), {"00", "01", "23"}));
  SetText(w, "lbl_progress_value", "42.00%");
  if (Control* speed = w.FindControl("lbl_progress_speed")) {
    speed->SetText("3.2MB/s");
    speed->SetAttribute("textcolor", "#ff09c803");
  }
}

// The states come in the order RenderAll writes them, which is the order the test expects in
// kPreviewFiles.
std::vector<MainState> MainStates() {
  return {
      {"skin.png", "main window: welcome page",
       [](Window& w, const Previewer& p) {
         // The tail is set before the layout, so LayOutConsentLine measures the language's own
         // tail, which is empty when the language leaves it blank.
         SetText(w, "lbl_tail", p.TextOrEmpty("main_privacy_tip_tail"));
         LayOutConsentLine(w);
       }},
      {"skin_settings.png", "main window: welcome page with the settings area",
       [](Window& w, const Previewer& p) {
         SetText(w, "lbl_tail", p.TextOrEmpty("main_privacy_tip_tail"));
         LayOutConsentLine(w);
         w.SetClientHeight(440);
         for (const char* name : {"lbl_install_dir", "lbl_folder_bk", "edit_install_dir", "btn_select_dir"}) {
           Show(w, name, true);
         }
         Show(w, "btn_downIcon", false);
         Show(w, "btn_upIcon", true);
         SetText(w, "edit_install_dir", "/opt/Quorvane/Quorvane Studio/");
       }},
      {"skin_download.png", "main window: download page", DownloadPage},
      {"skin_download_privacy.png", "main window: download page with the install area (deferred consent)",
       [](Window& w, const Previewer& p) {
         DownloadPage(w, p);
         w.SetClientHeight(456);
         // Both the client and the download layout get height 456; the test checks that this
         // picture is 456 high.
         if (Control* page = w.FindControl("lay_download")) page->SetFixedHeight(456);
         Show(w, "lay_caption", true);
         for (const char* name : {"lbl_install_path_download", "lbl_folder_bk_path_download",
                                  "edit_install_path_download", "btn_change_path_download",
                                  "line_change_path_download", "lbl_space_info"}) {
           Show(w, name, true);
         }
         if (Control* minimal = w.FindControl("btn_minimal")) minimal->MoveTo({536, 4});
         SetText(w, "edit_install_path_download", "/opt/Quorvane/Quorvane Studio/");
         // privacy_spaceinfo takes two values in turn, filled here with sample sizes.
         SetText(w, "lbl_space_info", FillText(p.Text("privacy_spaceinfo"), {"5.00 GB", "4.50 GB"}));
       }},
      {"skin_failed.png", "main window: failure page",
       [](Window& w, const Previewer&) {
         Show(w, "lay_before", false);
         Show(w, "lay_failed", true);
         LayOutRetryLine(w);
       }},
  };
}

// Picks sample texts by skin file name, and a name not listed here renders with the skin's texts
// unchanged. Each branch sets its texts before its layout call, since the layouts measure them.
void SampleDialogTexts(const std::string& skin_file, Window& w, const Previewer& p) {
  if (skin_file == "messagebox.xml") {
    SetText(w, "lbl_title", p.Text("warning"));
    SetText(w, "edit_content", p.Text("errmsg_pathnoexist"));
    LayOutNarrowMessageBox(w);
  } else if (skin_file == "installconfirm.xml") {
    SetText(w, "edit_path", "/opt/Quorvane/Quorvane Studio/");
    // The countdown suffix widens the text, and LayOutInstallConfirm then sizes the button to it.
    SetText(w, "btn_install", p.Text("Btn_Install") + " (10s)");
    LayOutInstallConfirm(w);
  } else if (skin_file == "privacybox.xml") {
    SetText(w, "box_lbl_tail", p.TextOrEmpty("privacy_wnd_tip_tail"));
    LayOutPrivacyBox(w);
  } else if (skin_file == "redeembox.xml") {
    SetText(w, "lbl_content", p.Text("tipmsg_close"));
  }
}

// Writes the main window's states, then the four dialogs, then the mask, and returns whether at
// least one picture was written. Every Save runs even after an earlier success, because |= and the
// final expression with Save before || always evaluate it.
bool RenderAll(Previewer& previewer, std::vector<SkinPreview>* written, std::vector<std::string>* errors) {
  bool any = false;
  for (const MainState& state : MainStates()) {
    std::unique_ptr<Window> w = previewer.Open("skin.xml", errors);
    // Every state opens the same skin.xml, so after one failure the rest are skipped and the error
    // is recorded once.
    if (!w) break;
    state.apply(*w, previewer);
    any |= previewer.Save(state.file, state.description, ui::RenderWindow(*w), written, errors);
  }
  for (const char* dialog : {"installconfirm.xml", "messagebox.xml", "privacybox.xml", "redeembox.xml"}) {
    std::unique_ptr<Window> w = previewer.Open(dialog, errors);
    // A dialog that fails to build is skipped, and the next one is still tried.
    if (!w) continue;
    SampleDialogTexts(dialog, *w, previewer);
    std::string file(dialog);
    // Swaps the last four characters, the .xml suffix, for .png.
    file.replace(file.size() - 4, 4, ".png");
    any |= previewer.Save(file, std::string(dialog) + " as the skin builds it", ui::RenderWindow(*w), written,
                          errors);
  }
  std::unique_ptr<Window> mask = previewer.Open("mask.xml", errors);
  if (!mask) return any;
  Show(*mask, "lbl_tips_bkg", true);
  Show(*mask, "btn_close_tip", true);
  Show(*mask, "lbl_tips", true);
  SetText(*mask, "lbl_tips", previewer.Text("redeem_tip_fail"));
  ui::ImageData under;
  // The underlay opens without an error list, so a failing skin.xml is only reported by the main
  // loop. In that case under stays empty, and the mask is saved over transparency.
  if (std::unique_ptr<Window> main = previewer.Open("skin.xml", nullptr)) {
    DownloadPage(*main, previewer);
    under = ui::RenderWindow(*main);
  }
  return previewer.Save("mask.png", "mask window over the download page, with its tip", Composite(under,
                        ui::RenderWindow(*mask)), written, errors) || any;
}

}  // namespace

// Returns the codes in table order: de, ja, ru, ar.
std::vector<std::string> PreviewLanguages() {
  std::vector<std::string> codes;
  for (const PreviewTexts& p : kPreviewTexts) codes.emplace_back(p.code);
  return codes;
}

bool RenderSkinPreviews(const SkinPreviewOptions& options, std::vector<SkinPreview>* written,
                        std::vector<std::string>* errors) {
  // Records one message and returns false; it is used for failures before any window is built.
  auto fail = [&](std::string message) {
    if (errors) errors->push_back(std::move(message));
    return false;
  };
  std::string error;
  // Texts are loaded before the skin is opened, and the output folder is only created once both
  // inputs are good.
  std::optional<TextMap> texts = LoadTexts(options, error);
  if (!texts) return fail(error);
  std::unique_ptr<ui::Skin> skin = ui::Skin::Open(options.skin, &error);
  if (!skin) return fail(options.skin + ": " + (error.empty() ? "not a skin folder or zip archive" : error));
  if (!DirectoryExists(options.out_dir) && !CreateDirectoryLevels(options.out_dir)) {
    return fail("cannot create the output folder " + options.out_dir);
  }
  ui::MessageLoop loop(SystemClock());
  ui::Toolkit toolkit(loop, std::make_unique<ui::HeadlessBackend>(), std::move(skin));
  // texts stays alive for the whole render, which matters because Previewer keeps a reference to
  // it.
  Previewer previewer(toolkit, *texts, options.out_dir);
  // Texts the toolkit asks for while building windows come from the same map and the same key
  // fallback as the previews' own calls.
  toolkit.SetTextProvider([&previewer](std::string_view key) { return previewer.Text(key); });
  return RenderAll(previewer, written, errors);
}

namespace {

constexpr char kProgram[] = "oru-skin";
constexpr const char* kUsage =
    "oru-skin - render every window of a skin to PNG files, without running an installation\n"
    "\n"
    "usage: oru-skin --skin DIR_OR_ZIP --out DIR [--lang CODE] [--texts LANG.xml]\n"
    "  --skin DIR_OR_ZIP   a skin folder or a skin archive (zip)\n"
    "  --out DIR           where the PNG files go (created when missing)\n"
    "  --lang CODE         en (default), or a language with built-in preview texts: de, ja, ru, ar\n"
    "  --texts LANG.xml    the texts to show, in the format of the installer's language XML\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Exit codes: 0 every window rendered (and --help, --version), 1 some window\n"
    "failed (named on stderr), 2 bad command line (one line on stderr says why).\n"
    "\n"
    "Example:\n"
    "  oru-skin --skin resources/skin --lang de --out /tmp/skin-preview\n";

}  // namespace

int RunOruSkin(const std::vector<std::string>& args, std::string& out, std::string& err) {
  // Help is checked across every argument before parsing, so --help or -h wins even next to an
  // unknown argument; --version is checked next in the same way.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      out += kUsage;
      return 0;
    }
  }
  if (std::find(args.begin(), args.end(), "--version") != args.end()) {
    out += cli::VersionLine(kProgram) + "\n";
    return 0;
  }
  SkinPreviewOptions options;
  // Each argument must be one of the four options followed by a non-empty value, and a repeated
  // option keeps its last value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string* slot = arg == "--skin" ? &options.skin
                        : arg == "--out" ? &options.out_dir
                        : arg == "--lang" ? &options.lang
                        : arg == "--texts" ? &options.texts_file
                                           : nullptr;
    if (!slot) {
      err += cli::UsageErrorLine(kProgram, "unknown argument " + arg);
      return cli::kExitUsage;
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      err += cli::UsageErrorLine(kProgram, arg + " needs a value");
      return cli::kExitUsage;
    }
    *slot = args[++i];
  }
  if (options.skin.empty() || options.out_dir.empty()) {
    err += cli::UsageErrorLine(kProgram, "--skin and --out are required");
    return cli::kExitUsage;
  }
  std::vector<SkinPreview> written;
  std::vector<std::string> errors;
  const bool ok = RenderSkinPreviews(options, &written, &errors);
  // Written pictures are listed even when the run failed elsewhere, one line per file with its
  // full path.
  for (const SkinPreview& p : written) out += JoinPath(options.out_dir, p.file) + "  " + p.description + "\n";
  for (const std::string& e : errors) err += "oru-skin: " + e + "\n";
  // Returns 1 when nothing was written, or when any error was recorded even though some files were
  // written; it returns 0 only when no error came.
  if (!ok && written.empty()) return 1;
  return errors.empty() ? 0 : 1;
}

}  // namespace oru::tools
