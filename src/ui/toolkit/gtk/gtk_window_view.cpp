// One toolkit Window as a GTK window: an undecorated GtkWindow holding a
// GtkFixed; a backdrop (drawing area) paints the layouts and plain controls
// and takes the caption drags; every other control is a real widget at its
// computed rectangle, in skin order (later controls lie above earlier ones).

#include <atk/atk.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ui/toolkit/gtk/gtk_internal.h"
#include "ui/toolkit/gtk/skin_painter.h"
#include "ui/toolkit/toolkit.h"

namespace oru::ui::gtk {
namespace {

// Key under which the GtkWindow stores its GtkWindowView; the destructor clears it before
// destroying the window.
constexpr const char* kViewKey = "oru-window-view";
// Key that points a widget, focus widget or text buffer back at its Control. ControlOf and the
// draw handlers read it to find which control a signal belongs to.
constexpr const char* kControlKey = "oru-control";

// The flags are tested in order, so a disabled state wins over pushed, and pushed wins over hot.
// For example, a button held down under the pointer has both ACTIVE and PRELIGHT and paints as
// kPushed.
PaintState StateOf(GtkWidget* widget) {
  const GtkStateFlags flags = gtk_widget_get_state_flags(widget);
  if (flags & GTK_STATE_FLAG_INSENSITIVE) return PaintState::kDisabled;
  if (flags & GTK_STATE_FLAG_ACTIVE) return PaintState::kPushed;
  if (flags & GTK_STATE_FLAG_PRELIGHT) return PaintState::kHot;
  return PaintState::kNormal;
}

// Controls of these types get no GTK widget. OnBackdropDraw paints them, Find returns null for
// them, and the shape of a see-through window leaves them out.
bool PaintedByBackdrop(ControlType type) { return IsLayoutType(type) || type == ControlType::kControl; }

// A GtkFixed whose size is its size request alone. A plain GtkFixed asks
// for the room its children ask for; a label's natural width is its text on
// one line, and a window that is not resizable takes its natural size, so a
// long wrapping text made the window wider than its skin (the part beyond
// the round-corner shape stayed unpainted). The children are still placed
// and sized by GtkFixed.
void SkinFixedWidth(GtkWidget* widget, gint* minimum, gint* natural) {
  // -1 means no size request was set; the max turns that into 0.
  gint width = -1;
  gtk_widget_get_size_request(widget, &width, nullptr);
  *minimum = *natural = std::max(0, width);
}

void SkinFixedHeight(GtkWidget* widget, gint* minimum, gint* natural) {
  gint height = -1;
  gtk_widget_get_size_request(widget, nullptr, &height);
  *minimum = *natural = std::max(0, height);
}

// Overrides only the two measuring hooks; allocation and placement of children stay with GtkFixed.
void SkinFixedClassInit(gpointer klass, gpointer) {
  GtkWidgetClass* widget_class = GTK_WIDGET_CLASS(klass);
  widget_class->get_preferred_width = &SkinFixedWidth;
  widget_class->get_preferred_height = &SkinFixedHeight;
}

GtkWidget* NewSkinFixed() {
  // The static registers the type once, on the first call. It adds no fields, so it reuses the
  // GtkFixed instance and class sizes.
  static const GType type = g_type_register_static_simple(
      GTK_TYPE_FIXED, "OruSkinFixed", static_cast<guint>(sizeof(GtkFixedClass)), &SkinFixedClassInit,
      static_cast<guint>(sizeof(GtkFixed)), nullptr, static_cast<GTypeFlags>(0));
  return GTK_WIDGET(g_object_new(type, nullptr));
}

// Presenting a window raises it above the windows it owns. A window
// manager puts them back on top; without one (or with one that does not
// stack transients) a modeless owned window such as an overlay would stay
// under its owner after a modal dialog hands the focus back, and clicks
// meant for it would land on the owner.
void RaiseOwnedWindows(GtkWindow* owner) {
  // Only windows that are transient for this owner and are mapped are raised. The list is freed,
  // but its windows are not unreferenced.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    GtkWindow* child = GTK_WINDOW(it->data);
    if (gtk_window_get_transient_for(child) != owner || !gtk_widget_get_mapped(GTK_WIDGET(child))) continue;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(child))) gdk_window_raise(gdk);
  }
  g_list_free(toplevels);
}

// Left maps to 0, right to 1, and anything else to the centre, 0.5; YAlign works the same way for
// vertical alignment.
float XAlign(HAlign a) { return a == HAlign::kLeft ? 0.0f : a == HAlign::kRight ? 1.0f : 0.5f; }
float YAlign(VAlign a) { return a == VAlign::kTop ? 0.0f : a == VAlign::kBottom ? 1.0f : 0.5f; }

// Nothing exists until Realize, which builds the window from the model; ControlChanged and
// WindowChanged return early before it. Model changes come in through those two methods. User
// input goes back out through the signal handlers, which stay silent while updating_ is non-zero,
// so the widgets this class changes itself are not reported as input.
class GtkWindowView final : public WindowView {
 public:
  GtkWindowView(GtkBackendImpl& backend, Window& window) : backend_(backend), window_(window) {
    // For example, window id 3 gives "w3-". Every CSS entry of this window starts with it, which
    // is how RemoveCss in the destructor drops them all at once.
    css_prefix_ = "w" + std::to_string(window.id()) + "-";
  }

  ~GtkWindowView() override {
    // The pending sync is removed first so its idle callback never runs on a destroyed view.
    // Stopping the owner watch disconnects the draw handler that holds this pointer.
    if (sync_idle_) g_source_remove(sync_idle_);
    StopFollowingOwner();
    backend_.RemoveCss(css_prefix_);
    if (toplevel_) {
      g_object_set_data(G_OBJECT(toplevel_), kViewKey, nullptr);
      gtk_widget_destroy(toplevel_);
    }
  }

  GtkWindow* toplevel() const { return GTK_WINDOW(toplevel_); }

  void Realize() override {
    toplevel_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_set_data(G_OBJECT(toplevel_), kViewKey, this);
    GtkWindow* top = GTK_WINDOW(toplevel_);
    gtk_window_set_decorated(top, FALSE);
    gtk_window_set_resizable(top, FALSE);
    if (!window_.params().class_name.empty()) {
      gtk_window_set_role(top, window_.params().class_name.c_str());
    }
    // An owned window stays over its owner and gets no taskbar entry of its own.
    if (GtkWindow* owner = ToplevelOf(window_.owner())) {
      gtk_window_set_transient_for(top, owner);
      gtk_window_set_skip_taskbar_hint(top, TRUE);
    }
    // translucent_ and composited_ are decided once, here. A later opacity change only sets the
    // widget's opacity.
    translucent_ = IsTranslucent();
    if (translucent_) {
      GdkScreen* screen = gtk_widget_get_screen(toplevel_);
      // The RGBA visual is used only on a composited screen. Otherwise composited_ stays false,
      // and the window falls back to a shape mask and to painting its owner beneath itself.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(toplevel_, rgba);
        composited_ = true;
      }
      // App-paintable lets OnToplevelDraw paint the window's background instead of the theme.
      gtk_widget_set_app_paintable(toplevel_, TRUE);
    }
    // Whole-window opacity needs a compositor; without one GTK ignores it.
    if (window_.opacity() < 255) gtk_widget_set_opacity(toplevel_, window_.opacity() / 255.0);
    fixed_ = NewSkinFixed();
    gtk_container_add(GTK_CONTAINER(toplevel_), fixed_);
    backdrop_ = gtk_drawing_area_new();
    // Without the button-press mask the backdrop gets no presses, and caption drags never start.
    gtk_widget_add_events(backdrop_, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(backdrop_, "draw", G_CALLBACK(&GtkWindowView::OnBackdropDraw), this);
    g_signal_connect(backdrop_, "button-press-event", G_CALLBACK(&GtkWindowView::OnBackdropPress), this);
    // The backdrop is put first, so each control widget put later lies above it.
    gtk_fixed_put(GTK_FIXED(fixed_), backdrop_, 0, 0);
    gtk_widget_show(backdrop_);
    gtk_widget_show(fixed_);

    // Widgets are created in the model's control order, so later controls are put later and end up
    // above earlier ones.
    window_.ForEachControl([this](Control& c) { CreateWidget(c); });

    g_signal_connect(toplevel_, "delete-event", G_CALLBACK(&GtkWindowView::OnDelete), this);
    g_signal_connect(toplevel_, "key-press-event", G_CALLBACK(&GtkWindowView::OnKey), this);
    g_signal_connect(toplevel_, "configure-event", G_CALLBACK(&GtkWindowView::OnConfigure), this);
    g_signal_connect(toplevel_, "focus-in-event", G_CALLBACK(&GtkWindowView::OnFocusIn), this);
    g_signal_connect(toplevel_, "focus-out-event", G_CALLBACK(&GtkWindowView::OnFocusOut), this);
    if (translucent_) g_signal_connect(toplevel_, "draw", G_CALLBACK(&GtkWindowView::OnToplevelDraw), this);
    // Only a see-through window on a non-composited screen has to repaint when its owner redraws.
    if (translucent_ && !composited_) FollowOwner();
    gtk_window_set_title(top, window_.title().c_str());
    AtkObject* accessible = gtk_widget_get_accessible(toplevel_);
    if (accessible && !window_.params().window_name.empty()) {
      atk_object_set_description(accessible, window_.params().window_name.c_str());
    }
    // The size is set before the move, and SyncAll places the widgets before the window is first
    // shown.
    SyncSize();
    gtk_window_move(top, window_.position().x, window_.position().y);
    SyncAll();
  }

  void ControlChanged(Control& control, unsigned changes) override {
    if (!toplevel_) return;
    // Geometry, visibility and enabling are batched into one idle pass, because a single layout
    // change usually touches many controls.
    if (changes & (kControlRect | kControlVisible | kControlEnabled)) ScheduleSync();
    Widget* w = Find(&control);
    if (changes & kControlStyle) {
      // w is null for controls painted by the backdrop; queuing a redraw of the fixed repaints
      // those through OnBackdropDraw.
      if (w) ApplyStyle(*w);
      gtk_widget_queue_draw(fixed_);
    }
    if (!w) return;
    if (changes & kControlText) ApplyText(*w);
    if (changes & kControlSelected) ApplySelected(*w);
    if (changes & kControlItems) ApplyItems(*w);
    if (changes & kControlValue) {
      // For a combo the value is its selected index, so its list is rebuilt. Other widgets, such
      // as progress bars, are painted by the skin and only need a redraw.
      if (control.type() == ControlType::kCombo) ApplyItems(*w);
      gtk_widget_queue_draw(w->widget);
    }
    // Grabbing focus raises focus-in and so OnWidgetFocus. That handler calls UserFocuses only if
    // the model's focused control differs, so the model's own focus change is not echoed back.
    if ((changes & kControlFocus) && control.focused() && !gtk_widget_has_focus(w->focus_widget)) {
      gtk_widget_grab_focus(w->focus_widget);
    }
  }

  void WindowChanged(unsigned changes) override {
    if (!toplevel_) return;
    GtkWindow* top = toplevel();
    if (changes & kWindowSize) SyncSize();
    if (changes & kWindowShape) ApplyShape();
    if (changes & kWindowPosition) {
      // last_position_ is recorded before the move, so the configure event the move causes is not
      // reported to the model as a user move.
      last_position_ = window_.position();
      gtk_window_move(top, window_.position().x, window_.position().y);
    }
    if (changes & kWindowTitle) gtk_window_set_title(top, window_.title().c_str());
    if (changes & kWindowOpacity) gtk_widget_set_opacity(toplevel_, window_.opacity() / 255.0);
    if (changes & kWindowTopmost) gtk_window_set_keep_above(top, window_.topmost());
    if (changes & kWindowAttention) gtk_window_set_urgency_hint(top, window_.attention());
    if (changes & kWindowVisible) {
      if (window_.visible()) {
        // The widgets are placed before the window is shown, so its first frame already has its
        // layout; the move is repeated after the show.
        SyncAll();
        gtk_widget_show(toplevel_);
        gtk_window_move(top, window_.position().x, window_.position().y);
      } else {
        gtk_widget_hide(toplevel_);
      }
    }
    if (changes & kWindowMinimized) {
      if (window_.minimized()) gtk_window_iconify(top);
      else gtk_window_deiconify(top);
    }
    if (changes & kWindowActivate) {
      gtk_widget_show(toplevel_);
      gtk_window_deiconify(top);
      gtk_window_present(top);
      // Presenting raises this window above the windows it owns, so they are raised again
      // afterwards.
      RaiseOwnedWindows(top);
    }
    // kWindowEnabled: a modal dialog's GTK grab keeps input from the owner.
    // kWindowTaskbar: GTK 3 has no taskbar progress; the Window records it.
  }

  void Navigate(Control& web, const std::string& url) override {
    // A web control with no widget ignores the navigation.
    if (Widget* w = Find(&web)) WebNavigate(w->widget, url);
  }

  void CallScript(Control& web, const std::string& function, const std::vector<std::string>& args,
                  ScriptDone done) override {
    // The function and its arguments become one script call. For example, f with the arguments a
    // and b"c becomes f("a","b\"c"), because each argument is quoted by JsString.
    RunScript(web, ScriptCall(function, args), std::move(done));
  }

  void RunScript(Control& web, const std::string& script, ScriptDone done) override {
    Widget* w = Find(&web);
    if (!w) {
      // Without a widget the callback still runs once, reporting failure with an empty result.
      if (done) done(false, {});
      return;
    }
    WebRunScript(w->widget, script, std::move(done));
  }

  bool SetPageZoom(Control& web, double factor) override {
    Widget* w = Find(&web);
    // False when there is no web widget, or when the holder refuses the factor.
    return w != nullptr && WebSetZoom(w->widget, factor);
  }

 private:
  // For rich edits, widget is the scrolled window and focus_widget is the text view inside it. For
  // labels and texts, label is the widget itself. For buttons, check boxes and options, label is
  // the button's child. All other types have no label.
  struct Widget {
    Control* control = nullptr;
    GtkWidget* widget = nullptr;        // placed in the GtkFixed
    GtkWidget* focus_widget = nullptr;  // takes focus and input
    GtkWidget* label = nullptr;         // the GtkLabel showing the text, when any
    std::string css_name;
  };

  // A window is translucent when its whole-window opacity is below 255. It is also translucent
  // when the root control's background is partly transparent and the window background is not
  // opaque. For example, a root alpha of 128 with a window background alpha of 0 is translucent; a
  // root alpha of 0 or 255 is not.
  bool IsTranslucent() const {
    if (window_.opacity() < 255) return true;
    const Control* root = window_.root();
    return root && root->style().bk_color.alpha() > 0 && root->style().bk_color.alpha() < 255 &&
           window_.background().alpha() < 255;
  }

  Widget* Find(const Control* control) {
    auto it = widgets_.find(control);
    return it == widgets_.end() ? nullptr : &it->second;
  }

  void CreateWidget(Control& c) {
    // Layout and plain controls get no widget, and neither do the types the switch's default case
    // covers; none of these get an entry in widgets_.
    if (PaintedByBackdrop(c.type())) return;
    Widget w;
    w.control = &c;
    switch (c.type()) {
      case ControlType::kLabel:
      case ControlType::kText:
        w.widget = w.label = gtk_label_new(nullptr);
        break;
      case ControlType::kButton:
        w.widget = gtk_button_new_with_label("");
        w.label = gtk_bin_get_child(GTK_BIN(w.widget));
        gtk_button_set_relief(GTK_BUTTON(w.widget), GTK_RELIEF_NONE);
        g_signal_connect(w.widget, "clicked", G_CALLBACK(&GtkWindowView::OnClicked), this);
        break;
      case ControlType::kCheckBox:
      case ControlType::kOption:
        w.widget = gtk_check_button_new_with_label("");
        w.label = gtk_bin_get_child(GTK_BIN(w.widget));
        g_signal_connect(w.widget, "clicked", G_CALLBACK(&GtkWindowView::OnClicked), this);
        break;
      case ControlType::kEdit:
        w.widget = gtk_entry_new();
        gtk_entry_set_has_frame(GTK_ENTRY(w.widget), FALSE);
        // One character of natural width keeps the entry from asking for more than its control
        // rectangle; the size request set in SyncAll gives its real width.
        gtk_entry_set_width_chars(GTK_ENTRY(w.widget), 1);
        g_signal_connect(w.widget, "changed", G_CALLBACK(&GtkWindowView::OnEntryChanged), this);
        break;
      case ControlType::kRichEdit: {
        GtkWidget* text = gtk_text_view_new();
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
        w.widget = gtk_scrolled_window_new(nullptr, nullptr);
        // Text wraps, so the view never scrolls sideways; a vertical bar appears only when the
        // text overflows.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(w.widget), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_container_add(GTK_CONTAINER(w.widget), text);
        gtk_widget_show(text);
        w.focus_widget = text;
        g_object_set_data(G_OBJECT(text), kControlKey, &c);
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), "changed",
                         G_CALLBACK(&GtkWindowView::OnBufferChanged), this);
        // OnBufferChanged receives the buffer rather than the view, so the buffer carries the
        // control key as well.
        g_object_set_data(G_OBJECT(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text))), kControlKey, &c);
        // Connected after the view's own drawing, so the placeholder lands on top of the empty
        // view.
        g_signal_connect_after(text, "draw", G_CALLBACK(&GtkWindowView::OnPlaceholderDraw), this);
        break;
      }
      case ControlType::kCombo:
        w.widget = gtk_combo_box_text_new();
        g_signal_connect(w.widget, "changed", G_CALLBACK(&GtkWindowView::OnComboChanged), this);
        break;
      case ControlType::kProgress:
        w.widget = gtk_progress_bar_new();
        break;
      case ControlType::kWebBrowser:
        // The holder box creates its web view later; it gets no skin draw handler below, because
        // the page paints it.
        w.widget = CreateWebHolder(c);
        break;
      default:
        return;
    }
    if (!w.focus_widget) w.focus_widget = w.widget;
    // Names are unique within the window; for example, window 3's fifth widget is "oru-w3-4", and
    // its CSS is stored under "w3-oru-w3-4".
    w.css_name = "oru-" + css_prefix_ + std::to_string(next_widget_++);
    gtk_widget_set_name(w.widget, w.css_name.c_str());
    g_object_set_data(G_OBJECT(w.widget), kControlKey, &c);
    g_object_set_data(G_OBJECT(w.focus_widget), kControlKey, &c);
    if (c.type() != ControlType::kWebBrowser) {
      g_signal_connect(w.widget, "draw", G_CALLBACK(&GtkWindowView::OnWidgetDraw), this);
    }
    g_signal_connect(w.focus_widget, "focus-in-event", G_CALLBACK(&GtkWindowView::OnWidgetFocus), this);
    g_signal_connect(w.widget, "enter-notify-event", G_CALLBACK(&GtkWindowView::OnPointerEnter), this);
    g_signal_connect(w.widget, "leave-notify-event", G_CALLBACK(&GtkWindowView::OnPointerLeave), this);
    if (!c.name().empty()) {
      if (AtkObject* accessible = gtk_widget_get_accessible(w.focus_widget)) {
        atk_object_set_name(accessible, c.name().c_str());
      }
    }
    gtk_fixed_put(GTK_FIXED(fixed_), w.widget, c.rect().left, c.rect().top);
    // The apply calls use the copy stored in the map. A reference to a std::map element stays
    // valid when later controls are inserted.
    Widget& stored = widgets_[&c] = w;
    ApplyStyle(stored);
    ApplyText(stored);
    ApplyItems(stored);
    ApplySelected(stored);
    // The skin's start page ("homepage").
    if (c.type() == ControlType::kWebBrowser && !c.url().empty()) WebNavigate(stored.widget, c.url());
  }

  void ApplyStyle(Widget& w) {
    const Control& c = *w.control;
    const ControlStyle& s = c.style();
    backend_.SetCss(css_prefix_ + w.css_name, ControlCss(c, w.css_name));
    gtk_widget_set_tooltip_text(w.widget, s.tooltip.empty() ? nullptr : s.tooltip.c_str());
    if (w.label) {
      GtkLabel* label = GTK_LABEL(w.label);
      gtk_label_set_xalign(label, XAlign(s.align));
      // A centred kText without word break is aligned to the top instead. Every other label uses
      // the skin's vertical alignment; for example, kBottom gives 1.0.
      gtk_label_set_yalign(label, c.type() == ControlType::kText && s.valign == VAlign::kCenter && !s.word_break
                                      ? 0.0f
                                      : YAlign(s.valign));
      const bool wrap = s.word_break || c.type() == ControlType::kText;
      gtk_label_set_line_wrap(label, wrap);
      gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
      // An ellipsis is used only on a single line: a wrapping label never gets one.
      gtk_label_set_ellipsize(label, s.end_ellipsis && !wrap ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
      gtk_label_set_justify(label, s.align == HAlign::kCenter  ? GTK_JUSTIFY_CENTER
                                   : s.align == HAlign::kRight ? GTK_JUSTIFY_RIGHT
                                                               : GTK_JUSTIFY_LEFT);
      if (w.label != w.widget) {
        // Inside a button the label fills and expands, so its own x and y alignment positions the
        // text within the whole button.
        gtk_widget_set_halign(w.label, GTK_ALIGN_FILL);
        gtk_widget_set_valign(w.label, GTK_ALIGN_FILL);
        gtk_widget_set_hexpand(w.label, TRUE);
      }
      // A fresh attribute list replaces the old one each time, so turning underline off in the
      // font removes it.
      PangoAttrList* attrs = pango_attr_list_new();
      if (c.font().underline) pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      gtk_label_set_attributes(label, attrs);
      pango_attr_list_unref(attrs);
    }
    if (c.type() == ControlType::kEdit) {
      GtkEntry* entry = GTK_ENTRY(w.widget);
      gtk_editable_set_editable(GTK_EDITABLE(entry), !s.read_only);
      gtk_entry_set_placeholder_text(entry, s.placeholder.empty() ? nullptr : s.placeholder.c_str());
      // A negative limit becomes 0, which GtkEntry treats as no limit.
      gtk_entry_set_max_length(entry, std::max(0, s.max_chars));
      gtk_entry_set_visibility(entry, !s.password);
      gtk_entry_set_alignment(entry, XAlign(s.align));
    }
    if (c.type() == ControlType::kRichEdit) {
      GtkTextView* text = GTK_TEXT_VIEW(w.focus_widget);
      gtk_text_view_set_editable(text, !s.read_only);
      gtk_text_view_set_cursor_visible(text, !s.read_only);
    }
    gtk_widget_queue_draw(w.widget);
  }

  void ApplyText(Widget& w) {
    const Control& c = *w.control;
    // Setting text raises "changed"; the guard keeps OnEntryChanged and OnBufferChanged from
    // reporting it as a user edit.
    Updating guard(*this);
    if (w.label) {
      // An empty label inside a button would still ask for room.
      if (w.label != w.widget) gtk_widget_set_visible(w.label, !c.text().empty());
      // Text for which MarkupOfTaggedText returns markup is shown as Pango markup; anything else
      // is set as plain text.
      if (std::optional<std::string> markup = MarkupOfTaggedText(window_, c.text())) {
        gtk_label_set_markup(GTK_LABEL(w.label), markup->c_str());
      } else {
        gtk_label_set_text(GTK_LABEL(w.label), c.text().c_str());
      }
    } else if (c.type() == ControlType::kEdit) {
      // Text is set only when it differs, so the user's own edit coming back from the model leaves
      // the entry as it is.
      if (c.text() != gtk_entry_get_text(GTK_ENTRY(w.widget))) gtk_entry_set_text(GTK_ENTRY(w.widget), c.text().c_str());
    } else if (c.type() == ControlType::kRichEdit) {
      GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.focus_widget));
      if (c.text() != BufferText(buffer)) gtk_text_buffer_set_text(buffer, c.text().c_str(), -1);
    }
    // Only named controls that have a label get their text as an accessible description.
    if (!c.name().empty() && w.label) {
      if (AtkObject* accessible = gtk_widget_get_accessible(w.focus_widget)) {
        atk_object_set_description(accessible, c.text().c_str());
      }
    }
  }

  void ApplySelected(Widget& w) {
    if (w.control->type() != ControlType::kCheckBox && w.control->type() != ControlType::kOption) return;
    // gtk_toggle_button_set_active emits "clicked" when the state changes; the guard makes
    // OnClicked ignore that signal.
    Updating guard(*this);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.widget), w.control->selected());
    gtk_widget_queue_draw(w.widget);
  }

  void ApplyItems(Widget& w) {
    if (w.control->type() != ControlType::kCombo) return;
    Updating guard(*this);
    GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(w.widget);
    // The whole list is rebuilt from the model. A selected index of -1 leaves no item active, and
    // setting the active item under the guard is not reported as a user choice.
    gtk_combo_box_text_remove_all(combo);
    for (const ComboItem& item : w.control->items()) gtk_combo_box_text_append_text(combo, item.text.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(combo), w.control->selected_index());
  }

  static std::string BufferText(GtkTextBuffer* buffer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // FALSE leaves out text hidden by tags.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }

  // --- Geometry ---------------------------------------------------------------
  void ScheduleSync() {
    // At most one sync is pending at a time. High-idle priority lets it run before GTK redraws, so
    // a frame never shows a half-applied layout.
    if (sync_idle_) return;
    sync_idle_ = g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer self) -> gboolean {
          auto* view = static_cast<GtkWindowView*>(self);
          view->sync_idle_ = 0;
          view->SyncAll();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  // Places, shows and enables every widget after the model laid out again.
  void SyncAll() {
    // A sync run directly does the pending idle's work, so that idle is dropped.
    if (sync_idle_) {
      g_source_remove(sync_idle_);
      sync_idle_ = 0;
    }
    Updating guard(*this);
    for (auto& [control, w] : widgets_) {
      const Rect& r = control->rect();
      // A control with an empty rectangle is hidden even when the model shows it.
      const bool shown = control->IsShown() && !r.IsEmpty();
      if (shown) {
        gtk_fixed_move(GTK_FIXED(fixed_), w.widget, r.left, r.top);
        gtk_widget_set_size_request(w.widget, r.width(), r.height());
        gtk_widget_show(w.widget);
      } else {
        gtk_widget_hide(w.widget);
      }
      gtk_widget_set_sensitive(w.widget, control->IsEnabledInTree());
    }
    gtk_widget_queue_draw(fixed_);
    // The mask of a non-composited see-through window follows which widgets are shown, so it is
    // rebuilt after every sync.
    if (translucent_ && !composited_) ApplyShape();
  }

  void SyncSize() {
    const Size size = window_.client_size();
    // The backdrop and the fixed are both sized to the client area, so the backdrop covers the
    // whole window and the window's natural size matches the skin.
    gtk_widget_set_size_request(backdrop_, size.width, size.height);
    gtk_widget_set_size_request(fixed_, size.width, size.height);
    gtk_window_resize(toplevel(), size.width, size.height);
    ApplyShape();
  }

  // Round corners, and for a see-through window without a compositor the
  // shape of what it shows (the mask keeps its buttons and tip).
  void ApplyShape() {
    if (!toplevel_) return;
    const Size size = window_.client_size();
    cairo_region_t* region = cairo_region_create();
    // Only shown widget controls stay in the mask. Everything the backdrop alone would paint is
    // cut out, because nothing can blend it with the screen.
    if (translucent_ && !composited_) {
      window_.ForEachControl([&](Control& c) {
        if (PaintedByBackdrop(c.type()) || !c.IsShown() || c.rect().IsEmpty()) return;
        const cairo_rectangle_int_t r{c.rect().left, c.rect().top, c.rect().width(), c.rect().height()};
        cairo_region_union_rectangle(region, &r);
      });
    } else {
      const Size round = window_.round_corner();
      // Each row is inset by the ellipse of the corner. For example, a 10 by 10 corner gives rx =
      // ry = 5; row 0 has dy = 4.5 and an inset of ceil(5 - 5*sqrt(0.19)) = 3, so it spans from x
      // = 3 to width - 3. Rows away from both corner bands have dy = 0 and no inset. With no round
      // corner, every row is the full width.
      const double rx = round.width / 2.0, ry = round.height / 2.0;
      for (int y = 0; y < size.height; ++y) {
        int inset = 0;
        if (rx > 0 && ry > 0) {
          // Rows in the bottom band mirror the top one. For example, with a height of 100 and ry =
          // 5, row 99 has dy = 4.5, the same as row 0.
          const double dy = y < ry ? ry - y - 0.5 : (y >= size.height - ry ? y + 0.5 - (size.height - ry) : 0);
          if (dy > 0) inset = static_cast<int>(std::ceil(rx - rx * std::sqrt(std::max(0.0, 1 - (dy * dy) / (ry * ry)))));
        }
        const cairo_rectangle_int_t row{inset, y, std::max(0, size.width - 2 * inset), 1};
        cairo_region_union_rectangle(region, &row);
      }
    }
    gtk_widget_shape_combine_region(toplevel_, region);
    cairo_region_destroy(region);
  }

  // --- Drawing ----------------------------------------------------------------
  static gboolean OnToplevelDraw(GtkWidget*, cairo_t* cr, GtkWindowView* self) {
    if (self->composited_) {
      // SOURCE makes the transparent paint replace the pixels instead of blending over them. OVER
      // is restored so the children's drawing blends as usual.
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    } else {
      self->PaintOwnerBeneath(cr);
    }
    // Returning FALSE lets the children draw over this background.
    return FALSE;
  }

  // A see-through window without a compositor: nothing blends it with the
  // screen, so its half-transparent pixels (a round button's shadow) would
  // land on black. Over its owner (the mask over the main window) it paints
  // what the owner shows beneath it first, and follows the owner's redraws.
  void PaintOwnerBeneath(cairo_t* cr) {
    GtkWindow* owner = ToplevelOf(window_.owner());
    GdkWindow* owner_gdk = owner ? gtk_widget_get_window(GTK_WIDGET(owner)) : nullptr;
    GdkWindow* own_gdk = gtk_widget_get_window(toplevel_);
    if (!owner_gdk || !own_gdk || !gtk_widget_get_mapped(GTK_WIDGET(owner))) return;
    gint ox = 0, oy = 0, x = 0, y = 0;
    gdk_window_get_origin(owner_gdk, &ox, &oy);
    gdk_window_get_origin(own_gdk, &x, &y);
    cairo_save(cr);
    // The shift is the owner's origin minus this window's. For example, an owner at (100,100) and
    // this window at (150,120) give (-50,-20), so the owner's pixel at (50,20) lands at this
    // window's (0,0).
    cairo_translate(cr, ox - x, oy - y);
    // gtk_widget_draw raises the owner's draw signal; the flag makes OnOwnerDraw ignore it, so
    // that drawing does not queue another redraw of this window.
    painting_owner_ = true;
    gtk_widget_draw(GTK_WIDGET(owner), cr);
    painting_owner_ = false;
    cairo_restore(cr);
  }

  void FollowOwner() {
    GtkWindow* owner = ToplevelOf(window_.owner());
    if (!owner) return;
    owner_ = GTK_WIDGET(owner);
    // The weak pointer becomes null if the owner is destroyed, and StopFollowingOwner then has
    // nothing to disconnect.
    g_object_add_weak_pointer(G_OBJECT(owner_), reinterpret_cast<gpointer*>(&owner_));
    owner_draw_handler_ = g_signal_connect_after(owner_, "draw", G_CALLBACK(&GtkWindowView::OnOwnerDraw), this);
  }

  void StopFollowingOwner() {
    if (!owner_) return;
    g_signal_handler_disconnect(owner_, owner_draw_handler_);
    g_object_remove_weak_pointer(G_OBJECT(owner_), reinterpret_cast<gpointer*>(&owner_));
    owner_ = nullptr;
  }

  // Redraws the part of this window over what the owner just redrew.
  static gboolean OnOwnerDraw(GtkWidget* owner, cairo_t* cr, GtkWindowView* self) {
    if (self->painting_owner_ || !gtk_widget_get_visible(self->toplevel_)) return FALSE;
    GdkWindow* owner_gdk = gtk_widget_get_window(owner);
    GdkWindow* own_gdk = gtk_widget_get_window(self->toplevel_);
    if (!owner_gdk || !own_gdk) return FALSE;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    gint ox = 0, oy = 0, x = 0, y = 0;
    gdk_window_get_origin(owner_gdk, &ox, &oy);
    gdk_window_get_origin(own_gdk, &x, &y);
    // The owner's clip is converted to this window's coordinates. With the offsets in
    // PaintOwnerBeneath's example, an owner area from (60,30) to (80,40) becomes (10,10) to
    // (30,20) here.
    const int left = static_cast<int>(std::floor(x1)) + ox - x, top = static_cast<int>(std::floor(y1)) + oy - y;
    const int right = static_cast<int>(std::ceil(x2)) + ox - x, bottom = static_cast<int>(std::ceil(y2)) + oy - y;
    const Size size = self->window_.client_size();
    // Areas that lie wholly outside this window are skipped; this handler only queues redraws and
    // never draws itself.
    if (right <= 0 || bottom <= 0 || left >= size.width || top >= size.height) return FALSE;
    gtk_widget_queue_draw_area(self->toplevel_, left, top, right - left, bottom - top);
    return FALSE;
  }

  static gboolean OnBackdropDraw(GtkWidget*, cairo_t* cr, GtkWindowView* self) {
    // The mark on the toplevel tells the window's web holders that a frame has been drawn.
    g_object_set_data(G_OBJECT(self->toplevel_), kFirstFrameDrawnKey, GINT_TO_POINTER(1));
    const Window& window = self->window_;
    const Color bg = window.background();
    if (!bg.IsTransparent()) {
      cairo_set_source_rgba(cr, bg.red() / 255.0, bg.green() / 255.0, bg.blue() / 255.0, bg.alpha() / 255.0);
      cairo_paint(cr);
    }
    const Skin& skin = window.toolkit().skin();
    // Backdrop-painted controls are painted in model order, so later ones cover earlier ones. They
    // are never shown as selected, and are disabled only when the control is disabled in the tree.
    window.ForEachControl([&](Control& c) {
      if (!PaintedByBackdrop(c.type()) || !c.IsShown() || c.rect().IsEmpty()) return;
      cairo_save(cr);
      cairo_translate(cr, c.rect().left, c.rect().top);
      PaintControlBackground(cr, c, skin, c.IsEnabledInTree() ? PaintState::kNormal : PaintState::kDisabled, false,
                             c.rect().width(), c.rect().height());
      cairo_restore(cr);
    });
    return FALSE;
  }

  static gboolean OnWidgetDraw(GtkWidget* widget, cairo_t* cr, GtkWindowView* self) {
    auto* control = static_cast<Control*>(g_object_get_data(G_OBJECT(widget), kControlKey));
    if (!control) return FALSE;
    const Skin& skin = self->window_.toolkit().skin();
    // GTK may allocate more than asked (a theme's minimum sizes); the skin
    // paints the control's own rectangle.
    const int w = std::min(gtk_widget_get_allocated_width(widget), std::max(1, control->rect().width()));
    const int h = std::min(gtk_widget_get_allocated_height(widget), std::max(1, control->rect().height()));
    if (control->type() == ControlType::kProgress) {
      PaintProgress(cr, *control, skin, w, h);
      return TRUE;  // nothing of GTK's own bar
    }
    // This handler is connected before GTK's own drawing, so the skin background lies beneath
    // GTK's text.
    PaintControlBackground(cr, *control, skin, StateOf(widget), control->selected(), w, h);
    return FALSE;  // GTK draws the text on top
  }

  static gboolean OnPlaceholderDraw(GtkWidget* widget, cairo_t* cr, GtkWindowView*) {
    auto* control = static_cast<Control*>(g_object_get_data(G_OBJECT(widget), kControlKey));
    if (!control || control->style().placeholder.empty()) return FALSE;
    if (gtk_text_buffer_get_char_count(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget))) > 0) return FALSE;
    PangoLayout* layout = gtk_widget_create_pango_layout(widget, control->style().placeholder.c_str());
    // The placeholder wraps at the view's allocated width.
    pango_layout_set_width(layout, gtk_widget_get_allocated_width(widget) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    const Color c = control->style().placeholder_color;
    cairo_set_source_rgba(cr, c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0, c.alpha() / 255.0);
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    return FALSE;
  }

  // --- Input --------------------------------------------------------------------
  class Updating {
   public:
    // A counter rather than a flag lets guards nest; every handler ignores signals while it is
    // above zero.
    explicit Updating(GtkWindowView& view) : view_(view) { ++view_.updating_; }
    ~Updating() { --view_.updating_; }

   private:
    GtkWindowView& view_;
  };

  static Control* ControlOf(gpointer object) {
    return static_cast<Control*>(g_object_get_data(G_OBJECT(object), kControlKey));
  }

  static void OnClicked(GtkWidget* widget, GtkWindowView* self) {
    Control* c = ControlOf(widget);
    if (self->updating_ || !c) return;
    self->window_.Click(*c);
    // The model decides a check box's state (a refused click leaves it).
    if (Widget* w = self->Find(c)) self->ApplySelected(*w);
  }

  static void OnEntryChanged(GtkEditable* editable, GtkWindowView* self) {
    Control* c = ControlOf(editable);
    if (self->updating_ || !c) return;
    // When the model rejects the text, the entry is rewritten with the model's text.
    if (!self->window_.UserEdits(*c, gtk_entry_get_text(GTK_ENTRY(editable)))) {
      if (Widget* w = self->Find(c)) self->ApplyText(*w);
    }
  }

  static void OnBufferChanged(GtkTextBuffer* buffer, GtkWindowView* self) {
    Control* c = ControlOf(buffer);
    if (self->updating_ || !c) return;
    self->window_.UserEdits(*c, BufferText(buffer));
  }

  static void OnComboChanged(GtkComboBox* combo, GtkWindowView* self) {
    Control* c = ControlOf(combo);
    if (self->updating_ || !c) return;
    const int index = gtk_combo_box_get_active(combo);
    // -1, meaning no active item, is not reported.
    if (index >= 0) self->window_.UserChoosesItem(*c, index);
  }

  static gboolean OnWidgetFocus(GtkWidget* widget, GdkEvent*, GtkWindowView* self) {
    Control* c = ControlOf(widget);
    if (c && !self->updating_ && self->window_.focused_control() != c) self->window_.UserFocuses(c);
    return FALSE;
  }

  // The skin's "cursor": a hand over links and buttons.
  static gboolean OnPointerEnter(GtkWidget* widget, GdkEvent*, GtkWindowView* self) {
    Control* c = ControlOf(widget);
    GdkWindow* window = gtk_widget_get_window(self->toplevel_);
    // The cursor is set on the whole toplevel. Leaving any widget sets it back to the default.
    if (!c || !window || !c->style().hand_cursor) return FALSE;
    GdkCursor* hand = gdk_cursor_new_from_name(gdk_window_get_display(window), "pointer");
    gdk_window_set_cursor(window, hand);
    if (hand) g_object_unref(hand);
    return FALSE;
  }

  static gboolean OnPointerLeave(GtkWidget*, GdkEvent*, GtkWindowView* self) {
    if (GdkWindow* window = gtk_widget_get_window(self->toplevel_)) gdk_window_set_cursor(window, nullptr);
    return FALSE;
  }

  static gboolean OnBackdropPress(GtkWidget*, GdkEventButton* event, GtkWindowView* self) {
    // Only a single left press can start a drag. A double click is consumed here, while other
    // presses go on to GTK.
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return event->type == GDK_2BUTTON_PRESS;
    const Point p{static_cast<int>(event->x), static_cast<int>(event->y)};
    if (!self->window_.IsCaptionAt(p)) return FALSE;
    // A press outside the caption is left alone; inside it, the window manager moves the window.
    gtk_window_begin_move_drag(self->toplevel(), static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, GtkWindowView* self) {
    self->window_.RequestClose(0);
    return TRUE;  // the toolkit window decides; GTK never destroys it
  }

  static gboolean OnKey(GtkWidget*, GdkEventKey* event, GtkWindowView* self) {
    Key key = Key::kOther;
    switch (event->keyval) {
      case GDK_KEY_Escape:
        key = Key::kEscape;
        break;
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter:
        key = Key::kEnter;
        break;
      default:
        return FALSE;  // typing, Tab and the rest are GTK's
    }
    // Only Escape and the Enter keys go to the model. A key the model does not handle continues to
    // the focused widget.
    return self->window_.PressKey(key) ? TRUE : FALSE;
  }

  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* event, GtkWindowView* self) {
    const Point origin{event->x, event->y};
    // last_position_ starts far off screen, so the first configure while visible always counts.
    // Origins that repeat, or that arrive while the window is hidden, are skipped.
    if (origin != self->last_position_ && gtk_widget_get_visible(self->toplevel_)) {
      self->last_position_ = origin;
      // A move the model asked for is not reported back as a user move.
      if (origin != self->window_.position()) self->window_.UserMoves(origin);
    }
    return FALSE;
  }

  static gboolean OnFocusIn(GtkWidget*, GdkEvent*, GtkWindowView* self) {
    self->window_.UserActivates(true);
    return FALSE;
  }

  static gboolean OnFocusOut(GtkWidget*, GdkEvent*, GtkWindowView* self) {
    self->window_.UserActivates(false);
    return FALSE;
  }

  GtkBackendImpl& backend_;
  Window& window_;
  std::string css_prefix_;
  GtkWidget* toplevel_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* backdrop_ = nullptr;
  // Keyed by the control's address: SyncAll walks the widgets in address order, not in skin order,
  // which does not affect placement.
  std::map<const Control*, Widget> widgets_;
  int next_widget_ = 0;
  int updating_ = 0;
  guint sync_idle_ = 0;
  bool translucent_ = false;
  bool composited_ = false;
  GtkWidget* owner_ = nullptr;  // followed while this window paints it beneath; cleared when it goes
  gulong owner_draw_handler_ = 0;
  bool painting_owner_ = false;
  // The last origin seen or set; OnConfigure compares against it.
  Point last_position_{-1000000, -1000000};
};

}  // namespace

std::unique_ptr<WindowView> CreateWindowView(GtkBackendImpl& backend, Window& window) {
  return std::make_unique<GtkWindowView>(backend, window);
}

GtkWindow* ToplevelOf(const Window* window) {
  if (!window || !window->view()) return nullptr;
  // Returns null for a view of another type, and for a window that has not been realized yet.
  auto* view = dynamic_cast<GtkWindowView*>(window->view());
  return view ? view->toplevel() : nullptr;
}

}  // namespace oru::ui::gtk
