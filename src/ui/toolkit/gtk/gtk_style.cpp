// Skin styles as GTK CSS, and the language files' text tags as Pango markup.

#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ui/toolkit/geometry.h"
#include "ui/toolkit/gtk/gtk_internal.h"

namespace oru::ui::gtk {
namespace {

// Maps the 0–255 alpha to CSS's 0–1 range with three decimals, so alpha 128 becomes 0.502.
std::string Rgba(Color c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "rgba(%u,%u,%u,%.3f)", c.red(), c.green(), c.blue(), c.alpha() / 255.0);
  return buf;
}

// A family list as CSS font-family values.
std::string CssFamilies(const std::string& families) {
  std::string out;
  size_t start = 0;
  // Uses <= so the piece after the last comma is still read. Each name is trimmed of spaces and
  // stripped of quotes and backslashes so it can sit inside double quotes, and empty pieces are
  // skipped. For example, "Arial, ,Sans" yields "Arial", "Sans". An empty input runs once with an
  // empty name and falls back to the default family.
  while (start <= families.size()) {
    size_t end = families.find(',', start);
    if (end == std::string::npos) end = families.size();
    std::string name = families.substr(start, end - start);
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::string quoted;
    for (char ch : name) {
      if (ch != '"' && ch != '\\') quoted += ch;
    }
    if (!quoted.empty()) out += (out.empty() ? "\"" : ", \"") + quoted + "\"";
    start = end + 1;
  }
  return out.empty() ? "\"Noto Sans\"" : out;
}

std::string FontCss(const FontSpec& font) {
  return "font-family: " + CssFamilies(font.family) + "; font-size: " + std::to_string(font.pixel_size) +
         "px; font-weight: " + (font.bold ? "bold" : "normal") + "; font-style: " + (font.italic ? "italic" : "normal") +
         ";";
}

std::string Padding(const Insets& p) {
  return "padding: " + std::to_string(p.top) + "px " + std::to_string(p.right) + "px " + std::to_string(p.bottom) +
         "px " + std::to_string(p.left) + "px;";
}

// A transparent colour counts as unset, so the state rules below inherit the plain text colour.
Color Or(Color c, Color fallback) { return c.IsTransparent() ? fallback : c; }

}  // namespace

std::string ControlCss(const Control& control, const std::string& widget_name) {
  const ControlStyle& s = control.style();
  // Every rule is scoped to this widget's id selector, so each control's block stays independent
  // in the shared style sheet.
  const std::string id = "#" + widget_name;
  // GTK's own look goes: the skin paints backgrounds under the widgets.
  std::string css = id + ", " + id + " * { background: none; border: none; box-shadow: none; outline: none; "
                    "text-shadow: none; -gtk-icon-shadow: none; min-width: 0; min-height: 0; margin: 0; "
                    "border-radius: 0; }\n";
  css += id + " { " + Padding(s.text_padding) + " color: " + Rgba(s.text_color) + "; " + FontCss(control.font()) +
         " caret-color: " + Rgba(s.text_color) + "; }\n";
  css += id + " * { padding: 0; }\n";
  css += id + ":hover { color: " + Rgba(Or(s.hot_text_color, s.text_color)) + "; }\n";
  // The pressed colour falls back first to the hover colour and then to the text colour.
  css += id + ":active { color: " + Rgba(Or(s.pushed_text_color, Or(s.hot_text_color, s.text_color))) + "; }\n";
  css += id + ":checked { color: " + Rgba(Or(s.selected_text_color, s.text_color)) + "; }\n";
  // Disabled text takes its colour directly, with no fallback, and also covers descendant widgets.
  css += id + ":disabled, " + id + " *:disabled { color: " + Rgba(s.disabled_text_color) + "; }\n";
  css += id + " selection { background-color: rgba(19,152,240,0.35); color: " + Rgba(s.text_color) + "; }\n";
  switch (control.type()) {
    case ControlType::kCheckBox:
    case ControlType::kOption:
      // The skin's state image stands in for GTK's indicator.
      css += id + " check, " + id + " radio { -gtk-icon-source: none; min-width: 0; min-height: 0; margin: 0; "
             "padding: 0; }\n";
      break;
    case ControlType::kCombo:
      css += id + " button { " + Padding(s.text_padding) + " }\n";
      css += id + " arrow { -gtk-icon-source: none; min-width: 0; min-height: 0; }\n";
      break;
    case ControlType::kRichEdit:
      css += id + " text { background: none; }\n";
      break;
    default:
      break;
  }
  return css;
}


std::optional<std::string> MarkupOfTaggedText(const Window& window, std::string_view text) {
  // Text without any '{' skips the scan and returns nullopt.
  if (text.find('{') == std::string_view::npos) return std::nullopt;
  std::string out;
  std::vector<std::string> open;
  bool any = false;
  size_t i = 0;
  while (i < text.size()) {
    // A '{' with no later '}' is copied as an escaped plain character, like any text outside a
    // tag.
    const size_t end = text[i] == '{' ? text.find('}', i) : std::string_view::npos;
    if (end == std::string_view::npos) {
      // Escapes one byte at a time, so '<' and '&' in the text cannot form markup.
      gchar* escaped = g_markup_escape_text(&text[i], 1);
      out += escaped;
      g_free(escaped);
      ++i;
      continue;
    }
    const std::string tag(text.substr(i + 1, end - i - 1));
    i = end + 1;
    any = true;
    // A closing tag closes the most recent span whatever its name, and a surplus closing tag is
    // ignored.
    if (!tag.empty() && tag[0] == '/') {
      if (!open.empty()) {
        out += "</span>";
        open.pop_back();
      }
      continue;
    }
    std::string attrs;
    if (tag.rfind("f ", 0) == 0) {
      // An id that does not parse falls back to the window's default font.
      const std::optional<int> id = ParseInt(tag.substr(2));
      const FontSpec f = window.Font(id.value_or(window.default_font_id()));
      gchar* family = g_markup_escape_text(f.family.c_str(), -1);
      // Pango sizes are points times PANGO_SCALE (1024), and px × 3/4 gives points at 96 dpi. For
      // example, 16 px gives 16 × 1024 × 3 / 4 = 12288, which is 12 pt.
      attrs = std::string("font_family=\"") + family + "\" size=\"" + std::to_string(f.pixel_size * PANGO_SCALE * 3 / 4) +
              "\" weight=\"" + (f.bold ? "bold" : "normal") + "\"" + (f.underline ? " underline=\"single\"" : "");
      g_free(family);
    } else if (tag.rfind("c ", 0) == 0) {
      // An unparsable colour leaves the attributes empty. The alpha channel is dropped because
      // only #rrggbb is written.
      if (std::optional<Color> c = ParseColor(tag.substr(2))) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c->red(), c->green(), c->blue());
        attrs = std::string("foreground=\"") + buf + "\"";
      }
    } else if (tag == "b") {
      attrs = "weight=\"bold\"";
    } else if (tag == "i") {
      attrs = "style=\"italic\"";
    } else if (tag == "u") {
      attrs = "underline=\"single\"";
    }
    // Unknown tags still open a span with no attributes, so their closing tags keep the nesting
    // balanced.
    out += "<span " + attrs + ">";
    open.push_back(tag);
  }
  // Spans left open at the end are closed so the markup stays well formed.
  while (!open.empty()) {
    out += "</span>";
    open.pop_back();
  }
  // Reached with any false only when no brace ever closed, such as "a{b".
  if (!any) return std::nullopt;
  return out;
}

}  // namespace oru::ui::gtk
