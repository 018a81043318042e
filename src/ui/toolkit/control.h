#pragma once
// One control of a window's control tree: the model every backend realises.
// A control has a type (the skin element), a name, a place in its parent, a
// computed rectangle, visibility, enabled state, a text and a style (the
// skin's attributes, docs/skin.md). Layouts hold children. Type-specific
// state (check box selection, combo items, progress value, web address) lives
// here too; on other types those members do nothing.
//
// Every change goes through the owning Window, which lays the tree out again
// and tells its backend view what changed. Changing a control sends no
// notification to the window's delegate (SetFocus aside, which reports the
// focus move as the user's would): notifications report what the user did
// (Window::Click, Window::UserEdits, ...), as on Windows.
//
// Threads: UI thread only. Controls belong to their Window and die with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit/geometry.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/text_measurer.h"

namespace oru::ui {

class Control;
class Window;

// Result of a script run in a web control: whether it ran, and its value as
// text (a JSON text for objects, the plain text for strings).
using ScriptDone = std::function<void(bool ok, const std::string& result)>;

// Receives a web control's page events, on the UI thread.
class WebEvents {
 public:
  virtual ~WebEvents() = default;
  virtual void OnDocumentComplete(Control& web, const std::string& url, const std::string& user_data) {
    (void)web;
    (void)url;
    (void)user_data;
  }
  // status: the HTTP status, or -1 when no answer came (DNS, TLS, refused).
  virtual void OnNavigateError(Control& web, const std::string& url, int status, const std::string& user_data) {
    (void)web;
    (void)url;
    (void)status;
    (void)user_data;
  }
  // The page called window.external.<method>(argument); the return value
  // goes back to the page.
  virtual std::string OnExternalCall(Control& web, const std::string& method, const std::string& argument) {
    (void)web;
    (void)method;
    (void)argument;
    return {};
  }
  // True lets the engine show its own context menu on the page; by default
  // a page gets none.
  virtual bool ShowsContextMenu(Control& web) {
    (void)web;
    return false;
  }
};

enum class ControlType {
  kControl,           // plain area: background, border, image
  kLabel,             // one line of text, or an image label
  kText,              // multi-line word-wrapped read-only text
  kButton,            // push button; a link is a button styled as one
  kCheckBox,          // button with a selected state, toggled by a click
  kOption,            // check box in a group: one selected per group
  kEdit,              // single-line text entry
  kRichEdit,          // multi-line text entry
  kCombo,             // drop-down list
  kProgress,          // progress bar
  kWebBrowser,        // embedded web page
  kLayout,            // children placed by their pos
  kVerticalLayout,    // children stacked top to bottom
  kHorizontalLayout,  // children stacked left to right
};

// The skin element name of a type ("Label", "VerticalLayout", ...).
std::string_view ControlTypeName(ControlType type);
// The type of a skin element name; false when it is not a control element.
bool ControlTypeFromName(std::string_view name, ControlType& type);
bool IsLayoutType(ControlType type);
// Types that take the mouse (buttons, entries, combo, web); a press on
// anything else falls through to the layout below it (caption dragging).
bool IsInteractiveType(ControlType type);

enum class HAlign { kLeft, kCenter, kRight };
enum class VAlign { kTop, kCenter, kBottom };

// The skin's attributes as typed values. A transparent colour in a state
// slot (hot, pushed, selected, disabled background) means "not set": the
// normal one applies. An empty ImageRef means no image.
struct ControlStyle {
  // Background and border.
  Color bk_color;
  Color hot_bk_color;
  Color pushed_bk_color;
  Color disabled_bk_color;
  Color selected_bk_color;
  ImageRef bk_image;
  ImageRef normal_image;
  ImageRef hot_image;
  ImageRef pushed_image;
  ImageRef disabled_image;
  ImageRef focused_image;
  ImageRef selected_image;
  ImageRef selected_hot_image;
  ImageRef selected_pushed_image;
  ImageRef selected_disabled_image;
  int border_size = 0;
  Color border_color;
  Size border_round;
  bool hand_cursor = false;
  std::string tooltip;

  // Text. font -1 = the window's default font.
  int font = -1;
  Color text_color{0xff000000};
  Color disabled_text_color{0xffa0a0a0};
  Color hot_text_color;       // transparent: text_color
  Color pushed_text_color;    // transparent: text_color
  Color selected_text_color;  // transparent: text_color
  HAlign align = HAlign::kLeft;
  VAlign valign = VAlign::kCenter;
  bool word_break = false;
  bool end_ellipsis = false;
  Insets text_padding;

  // Edit, RichEdit.
  std::string placeholder;
  Color placeholder_color{0xffa0a0a0};
  bool read_only = false;
  int max_chars = 0;  // 0 = unlimited
  bool password = false;

  // Combo.
  int item_height = 32;
  Size drop_box_size;  // 0 parts: the control's width / room for every item
  int item_font = -1;
  Color item_text_color;           // transparent: text_color
  Color item_selected_text_color;  // transparent: item_text_color
  Color item_hot_text_color;       // transparent: item_text_color
  Color item_bk_color;
  Color item_selected_bk_color;
  Color item_hot_bk_color;

  // Progress.
  ImageRef fore_image;
  Color fore_color;
  bool horizontal = true;

  // Layouts.
  Insets inset;
  int child_padding = 0;
  HAlign child_align = HAlign::kLeft;
  VAlign child_valign = VAlign::kTop;
};

struct ComboItem {
  std::string text;
  int height = 32;
};

class Control {
 public:
  Control(Window& window, ControlType type, std::string name);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ControlType type() const { return type_; }
  const std::string& name() const { return name_; }
  Window& window() const { return window_; }
  Control* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Control>>& children() const { return children_; }
  // Appends a child (layouts only); returns it, nullptr for a non-layout.
  // Used by the skin reader; the window is laid out again.
  Control* AddChild(std::unique_ptr<Control> child);

  // --- Place and size -----------------------------------------------------
  // The rectangle relative to the parent's top-left corner ("pos"); also
  // fixes width and height to the rectangle's.
  void SetPos(const Rect& pos_in_parent);
  // Keeps the left-top corner, changes the size.
  void SetFixedWidth(int width);
  void SetFixedHeight(int height);
  // Moves without resizing (x, y relative to the parent).
  void MoveTo(Point origin_in_parent);
  // Inside a stacked layout: placed by pos instead of stacked.
  void SetFloat(bool floating);
  void SetPadding(const Insets& padding);
  const Rect& pos() const { return pos_; }
  // -1 when not fixed.
  int fixed_width() const { return fixed_width_; }
  int fixed_height() const { return fixed_height_; }
  bool floating() const { return float_; }
  const Insets& padding() const { return padding_; }
  // The computed rectangle in window client coordinates (up to date after
  // every change; empty for a hidden control's unplaced children).
  const Rect& rect() const { return rect_; }

  // --- Visibility and state ---------------------------------------------
  void SetVisible(bool visible);
  // Its own flag.
  bool visible() const { return visible_; }
  // Visible itself and every ancestor.
  bool IsShown() const;
  void SetEnabled(bool enabled);
  bool enabled() const { return enabled_; }
  // Enabled itself, every ancestor and the window.
  bool IsEnabledInTree() const;
  bool focused() const;
  // Gives it the keyboard focus ("killfocus" to the old, "setfocus" to it).
  void SetFocus();

  // --- Text and attributes ----------------------------------------------
  void SetText(std::string text);
  const std::string& text() const { return text_; }
  void SetTooltip(std::string tooltip);
  // Sets one skin attribute by its docs/skin.md name ("textcolor",
  // "bkimage", "font", "align", "pos", "width", "height", "visible",
  // "text", "wordbreak", "normalimage", ...). Returns false (the control
  // unchanged, one log line) for an unknown name or a value that does not
  // parse; a font id the window lacks is accepted and falls back to the
  // default font.
  bool SetAttribute(std::string_view name, std::string_view value);
  const ControlStyle& style() const { return style_; }
  // The control's font (the default font when its id is unknown).
  FontSpec font() const;

  // Measures with this control's font (TextMeasurer, same in every backend).
  Size MeasureText(std::string_view text) const;
  Size MeasureTextWrapped(std::string_view text, int width) const;
  FontMetrics FontMetricsOf() const;

  // --- CheckBox and Option -------------------------------------------------
  // Selecting an Option clears the other Options of its group in the window.
  void SetSelected(bool selected);
  bool selected() const { return selected_; }
  const std::string& group() const { return group_; }

  // --- Combo ---------------------------------------------------------------
  // Returns the new item's index.
  int AddItem(std::string text, int height = 32);
  bool RemoveItem(int index);
  void RemoveAllItems();
  const std::vector<ComboItem>& items() const { return items_; }
  // -1 clears the selection; false for an index out of range. The text of
  // the combo becomes the item's text.
  bool SelectItem(int index);
  int selected_index() const { return selected_index_; }

  // --- Progress ------------------------------------------------------------
  void SetRange(int min_value, int max_value);
  // Clamped into the range.
  void SetValue(int value);
  int value() const { return value_; }
  int min_value() const { return min_; }
  int max_value() const { return max_; }

  // --- WebBrowser --------------------------------------------------------
  // Receiver of the page's events (not owned; must outlive the control or be
  // reset to nullptr).
  void SetWebEvents(WebEvents* events) { web_events_ = events; }
  WebEvents* web_events() const { return web_events_; }
  // Opens an address in the web control (the backend loads it). The user
  // data comes back with that navigation's events (WebEvents).
  void Navigate(std::string url, std::string user_data = {});
  const std::string& url() const { return url_; }
  const std::string& navigation_user_data() const { return user_data_; }
  // Calls the page's script function `function` with string arguments;
  // `done` (may be empty) gets whether it ran and its result as text, on
  // the UI thread, possibly later. Without a page (headless) it is recorded
  // by the backend and `done` gets false.
  void CallScript(const std::string& function, std::vector<std::string> args, ScriptDone done = {});
  // Runs a script text in the page, the same way. When a script fails,
  // `done` gets false and the engine's description of the error, if any.
  void RunScript(const std::string& script, ScriptDone done = {});
  // Zooms the whole page view (1.0 = normal size), text and images alike.
  // False when the backend has no page view to zoom.
  bool SetPageZoom(double factor);

 private:
  friend class Window;
  friend class LayoutEngine;
  friend class SkinReader;
  // Notifies the window (relayout and view) of a change.
  void Changed(unsigned changes);
  bool ApplyAttribute(std::string_view name, std::string_view value, std::string* error);

  Window& window_;
  const ControlType type_;
  const std::string name_;
  Control* parent_ = nullptr;
  std::vector<std::unique_ptr<Control>> children_;

  Rect pos_;
  int fixed_width_ = -1;
  int fixed_height_ = -1;
  bool float_ = false;
  Insets padding_;
  Rect rect_;

  bool visible_ = true;
  bool enabled_ = true;
  std::string text_;
  ControlStyle style_;

  bool selected_ = false;
  std::string group_;
  std::vector<ComboItem> items_;
  int selected_index_ = -1;
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  WebEvents* web_events_ = nullptr;
  std::string url_;
  std::string user_data_;
};

}  // namespace oru::ui
