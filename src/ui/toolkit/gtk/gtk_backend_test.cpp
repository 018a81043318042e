#include "ui/toolkit/gtk/gtk_backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "config/language_table.h"
#include "platform/file_util.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/scoped_temp_dir.h"
#include "ui/toolkit/gtk/gtk_internal.h"
#include "ui/toolkit/gtk/gtk_web_engine.h"
#include "ui/toolkit/skin.h"
#include "ui/toolkit/toolkit.h"
#include "ui/toolkit/window.h"

namespace oru::ui {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::WaitUntil;

// --- Texts handed to pages ---------------------------------------------------

TEST(GtkScriptTextTest, ArgumentsBecomeStringLiterals) {
  struct Case {
    std::string text;
    std::string literal;
  } cases[] = {
      {"plain", "\"plain\""},
      {"{\"action\":\"QV_APP_SHOW_CONTENT\"}", "\"{\\\"action\\\":\\\"QV_APP_SHOW_CONTENT\\\"}\""},
      {"a\\b\nc\r\td", "\"a\\\\b\\nc\\r\\td\""},
      {std::string("nul\0end", 7), "\"nul\\u0000end\""},
      {"</script><script>alert(1)</script>", "\"</script><script>alert(1)</script>\""},
      {"line\xe2\x80\xa8sep", "\"line\\u2028sep\""},
      {"日本語", "\"日本語\""},
  };
  for (const Case& c : cases) EXPECT_EQ(gtk::JsString(c.text), c.literal) << c.text;
  EXPECT_EQ(gtk::ScriptCall("QVAppInvoke", {"x\"y", "z"}), "QVAppInvoke(\"x\\\"y\",\"z\")");
  EXPECT_EQ(gtk::ScriptCall("f", {}), "f()");
}

// --- The real window under Xvfb ------------------------------------------------

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Debian's python3-pyatspi belongs to the system's Python, which a
// developer's PATH may hide behind another one.
std::string SystemPython() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : FindProgram("python3");
}

// Records what reaches the main window's delegate (UI thread). A click on
// Install opens the message box modally over the window, as the installer
// does; the driver thread reads the atomics.
class RecordingDelegate : public WindowDelegate {
 public:
  explicit RecordingDelegate(Toolkit& toolkit) : toolkit_(toolkit) {}

  void OnNotify(Window& window, const Notification& n) override {
    if (n.type != kNotifyClick) return;
    clicks.push_back(n.sender->name());
    if (n.sender->name() != "btn_install") return;
    install_clicked = true;
    WindowParams params;
    params.class_name = "oru_messagebox";
    params.window_name = "messagebox";
    params.owner = &window;
    std::string error;
    std::unique_ptr<Window> box = Window::Create(toolkit_, "messagebox.xml", nullptr, params, &error);
    if (!box) return;
    box->FindControl("lbl_title")->SetText("Предупреждение");
    box->FindControl("edit_content")->SetText("無効なパスです。もう一度選択してください。");
    box->Center();
    dialog_id = box->id();
    modal_result = box->RunModal();
  }

  std::vector<std::string> clicks;
  std::atomic<bool> install_clicked{false};
  std::atomic<WindowId> dialog_id{0};
  std::atomic<int> modal_result{-2};

 private:
  Toolkit& toolkit_;
};

struct Extents {
  int x = 0, y = 0, width = 0, height = 0;
};

// The process id in an X server's lock file ("/tmp/.X<n>-lock"), or -1.
pid_t LockOwner(const std::string& lock_file) {
  std::string text;
  if (!ReadWholeFile(lock_file, text)) return -1;
  try {
    return static_cast<pid_t>(std::stol(text));
  } catch (...) {
    return -1;
  }
}

bool ServerAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Xvfb, a private session bus (with the accessibility bus activated on it)
// and the environment that points GTK and the helpers at them.
class XvfbSession {
 public:
  // Empty when everything runs; otherwise why the test cannot run here.
  std::string Start(const ScopedTempDir& dir) {
    for (const char* tool : {"Xvfb", "xdotool", "import", "dbus-daemon", "python3"}) {
      if (FindProgram(tool).empty()) return std::string(tool) + " is not installed (./run deps installs it)";
    }
    ChildProcess probe({{SystemPython(), "-c", "import pyatspi"}, {}, {}, dir.path()});
    if (probe.Wait(std::chrono::seconds(20)) != 0) return "python3-pyatspi is not installed";
    // Tests of other processes start their own servers at the same time:
    // a display is ours once its lock file names our Xvfb.
    for (int n = 70; n < 100 && display_.empty(); ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      // A lock left by a server that was killed names a dead process: Xvfb
      // takes such a display over itself.
      if (ServerAlive(LockOwner(lock))) continue;
      auto xvfb = std::make_unique<ChildProcess>(ChildOptions{
          {FindProgram("Xvfb"), ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-ac"},
          {},
          {},
          dir.path()});
      if (!xvfb->started()) return "Xvfb cannot be started";
      bool ours = false;
      WaitUntil(
          [&] {
            if (xvfb->Wait(std::chrono::milliseconds(0))) return true;  // lost the display to another
            ours = PathExists("/tmp/.X11-unix/X" + std::to_string(n)) && LockOwner(lock) == xvfb->pid();
            return ours;
          },
          std::chrono::seconds(10));
      if (!ours) continue;
      display_ = ":" + std::to_string(n);
      xvfb_ = std::move(xvfb);
    }
    if (display_.empty()) return "no X display between :70 and :99 could be started";
    CreateDirectoryLevels(dir.Child("runtime"));
    bus_ = std::make_unique<ChildProcess>(ChildOptions{
        {FindProgram("dbus-daemon"), "--session", "--nofork", "--print-address=1"},
        {{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", dir.Child("runtime")}}, {}, dir.path()});
    if (!bus_->started() || !WaitUntil([&] { return bus_->Stdout().find('\n') != std::string::npos; },
                                       std::chrono::seconds(10))) {
      return "no session bus: " + bus_->Stderr();
    }
    address_ = bus_->Stdout().substr(0, bus_->Stdout().find('\n'));
    env_ = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<const char*, const char*>>{
        {"DISPLAY", display_.c_str()},
        {"WAYLAND_DISPLAY", nullptr},
        {"DBUS_SESSION_BUS_ADDRESS", address_.c_str()},
        {"XDG_RUNTIME_DIR", dir.Child("runtime").c_str()},
        {"NO_AT_BRIDGE", nullptr},
        {"GTK_A11Y", nullptr},
        {"GDK_BACKEND", "x11"}});
    return {};
  }

 private:
  std::string display_;
  std::string address_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ScopedEnv> env_;
};

// GTK opens its display once per process, so every test of the process
// shares one Xvfb and bus; they go when the tests are done.
class XvfbEnvironment : public ::testing::Environment {
 public:
  // Empty when the session runs; otherwise why it cannot.
  static const std::string& Start() {
    if (!started_) {
      started_ = true;
      dir_ = new ScopedTempDir;
      session_ = new XvfbSession;
      why_ = session_->Start(*dir_);
    }
    return why_;
  }
  static const ScopedTempDir& dir() { return *dir_; }
  void TearDown() override {
    delete session_;
    delete dir_;
    session_ = nullptr;
    dir_ = nullptr;
  }

 private:
  static inline bool started_ = false;
  static inline std::string why_;
  static inline ScopedTempDir* dir_ = nullptr;
  static inline XvfbSession* session_ = nullptr;
};
[[maybe_unused]] ::testing::Environment* const kXvfbEnvironment =
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

std::map<std::string, Extents> ParseExtents(const std::string& text) {
  std::map<std::string, Extents> out;
  std::istringstream lines(text);
  std::string name;
  Extents e;
  while (lines >> name >> e.x >> e.y >> e.width >> e.height) out[name] = e;
  return out;
}

// What the driver thread saw, read by the test after the loop ended.
struct DriverReport {
  std::string failure;
  std::map<std::string, Extents> extents;
  bool screenshot = false;
};

// The main window from the shipped skin, in a real GTK window: its controls
// are found through AT-SPI by their skin names, the Install button takes a
// real click from xdotool and the window hears it, a modal message box opens
// over it and is closed from another thread with its result; Japanese,
// Russian and Arabic texts are shaped, and a screenshot is kept in
// build/screenshots.
TEST(GtkWindowTest, RealWindowFoundByAccessibleNamesAndClicked) {
  const std::string why = XvfbEnvironment::Start();
  if (!why.empty()) GTEST_SKIP() << "the GTK window test needs a virtual X server here: " << why;
  const ScopedTempDir& dir = XvfbEnvironment::dir();

  std::string error;
  std::unique_ptr<Backend> backend = CreateGtkBackend(&error);
  if (!backend) GTEST_SKIP() << "GTK cannot start under Xvfb: " << error;
  std::unique_ptr<Skin> skin = Skin::FromFolder(ORU_SKIN_DIR, &error);
  ASSERT_TRUE(skin) << error;
  MessageLoop loop(SystemClock());
  Toolkit toolkit(loop, std::move(backend), std::move(skin));
  LanguageTable texts;
  std::string lang_xml;
  ASSERT_TRUE(ReadWholeFile(ORU_LANG_XML, lang_xml));
  ASSERT_TRUE(texts.loadLangXMLData(lang_xml, "Quorvane"));
  toolkit.SetTextProvider([&texts](std::string_view key) { return texts.GetText(key); });

  RecordingDelegate delegate(toolkit);
  WindowParams params;
  params.class_name = "ORU";
  params.caption_controls = {"lay_main", "lay_caption", "lay_before", "lay_failed"};
  std::unique_ptr<Window> window = Window::Create(toolkit, "skin.xml", &delegate, params, &error);
  ASSERT_TRUE(window) << error;
  window->FindControl("lbl_brand")->SetText("Quorvane Studio — クオーベイン");
  window->FindControl("btn_install")->SetText("Установить");
  // Sized from its measured width, as the consent line is laid out: GTK
  // must need no more room for it than the toolkit measured.
  Control* agree = window->FindControl("lbl_agree");
  agree->SetText("لقد قرأت وأوافق على شروط Quorvane");
  agree->SetFixedWidth(agree->MeasureText(agree->text()).width + 2);
  window->FindControl("btn_settings")->SetText("インストール設定");
  window->Move({100, 80});
  window->Show(true);
  window->Activate();

  const std::string title = window->title();
  const std::string shot = std::string(ORU_SCREENSHOT_DIR) + "/gtk_skin.png";
  CreateDirectoryLevels(ORU_SCREENSHOT_DIR);
  DriverReport report;
  std::thread driver([&] {
    ChildProcess finder({{SystemPython(), ORU_ATSPI_SCRIPT, title, "btn_install", "btn_close", "btn_minimal",
                          "cbx_agree", "lbl_agree", "btn_privacy", "btn_eula", "btn_settings"},
                         {},
                         {},
                         dir.path()});
    if (finder.Wait(std::chrono::seconds(40)) != 0) {
      report.failure = "AT-SPI lookup failed: " + finder.Stderr();
    } else {
      report.extents = ParseExtents(finder.Stdout());
      const Extents b = report.extents["btn_install"];
      ChildProcess move({{FindProgram("xdotool"), "mousemove", "--sync", std::to_string(b.x + b.width / 2),
                          std::to_string(b.y + b.height / 2), "click", "1"},
                         {},
                         {},
                         dir.path()});
      move.Wait(std::chrono::seconds(10));
      if (!WaitUntil([&] { return delegate.install_clicked.load(); }, std::chrono::seconds(10))) {
        report.failure = "no click notification after the xdotool click";
      }
      // The message box is up when AT-SPI shows its controls.
      ChildProcess box_finder({{SystemPython(), ORU_ATSPI_SCRIPT, title, "btn_ok", "lab_icon"}, {}, {}, dir.path()});
      if (report.failure.empty() && box_finder.Wait(std::chrono::seconds(40)) != 0) {
        report.failure = "the message box did not appear: " + box_finder.Stderr();
      }
      const Extents f = report.extents["frame"];
      ChildProcess import({{FindProgram("import"), "-window", "root", "-crop",
                            std::to_string(f.width) + "x" + std::to_string(f.height) + "+" + std::to_string(f.x) + "+" +
                                std::to_string(f.y),
                            "+repage", shot},
                           {},
                           {},
                           dir.path()});
      report.screenshot = import.Wait(std::chrono::seconds(20)) == 0;
      // Closed from outside, with a result, as a worker thread would.
      loop.PostMessage(delegate.dialog_id.load(), kWmClose, 7, 0);
      if (!WaitUntil([&] { return delegate.modal_result.load() != -2; }, std::chrono::seconds(10))) {
        report.failure = "the message box did not close";
      }
    }
    loop.Quit(0);
  });
  const int code = toolkit.Run();
  driver.join();

  EXPECT_EQ(code, 0);
  ASSERT_EQ(report.failure, "");
  EXPECT_EQ(delegate.clicks, std::vector<std::string>{"btn_install"});
  EXPECT_EQ(delegate.modal_result.load(), 7);
  EXPECT_TRUE(window->enabled());
  const Extents frame = report.extents["frame"];
  EXPECT_EQ(frame.width, 600);
  EXPECT_EQ(frame.height, 400);
  // Controls sit where the layout engine put them.
  const Extents install = report.extents["btn_install"];
  const Rect expected = window->FindControl("btn_install")->rect();
  EXPECT_EQ(install.x - frame.x, expected.left);
  EXPECT_EQ(install.y - frame.y, expected.top);
  EXPECT_EQ(install.width, expected.width());
  EXPECT_EQ(install.height, expected.height());
  EXPECT_EQ(report.extents["lbl_agree"].width, agree->rect().width());
  ASSERT_TRUE(report.screenshot);
  std::string png;
  ASSERT_TRUE(ReadWholeFile(shot, png));
  std::optional<ImageData> image = DecodePng(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 600);
  EXPECT_EQ(image->height, 400);
}

// Records the clicks a window hears (UI thread; read after the loop ends
// or through the atomic count).
class ClickCounter : public WindowDelegate {
 public:
  void OnNotify(Window&, const Notification& n) override {
    if (n.type != kNotifyClick) return;
    names.push_back(n.sender->name());
    ++count;
  }
  std::vector<std::string> names;
  std::atomic<int> count{0};
};

// A modal dialog that closes hands the focus back to its owner, and
// presenting the owner raises it. The owner's modeless window (the mask
// over the download page) must stay above it: without a window manager to
// restack it, a click meant for its button would land on the owner.
TEST(GtkWindowTest, OwnedWindowStaysAboveItsOwnerAfterAModalDialog) {
  const std::string why = XvfbEnvironment::Start();
  if (!why.empty()) GTEST_SKIP() << "the GTK window test needs a virtual X server here: " << why;
  const ScopedTempDir& dir = XvfbEnvironment::dir();
  std::string error;
  std::unique_ptr<Backend> backend = CreateGtkBackend(&error);
  if (!backend) GTEST_SKIP() << "GTK cannot start under Xvfb: " << error;
  std::unique_ptr<Skin> skin = Skin::FromFolder(ORU_SKIN_DIR, &error);
  ASSERT_TRUE(skin) << error;
  MessageLoop loop(SystemClock());
  Toolkit toolkit(loop, std::move(backend), std::move(skin));

  ClickCounter page;
  WindowParams page_params;
  page_params.class_name = "ORU";
  std::unique_ptr<Window> window = Window::Create(toolkit, "skin.xml", &page, page_params, &error);
  ASSERT_TRUE(window) << error;
  window->Move({100, 80});
  window->Show(true);
  window->Activate();
  ClickCounter overlay;
  WindowParams mask_params{"oru_mask", "oru_mask", window.get(), {"lay_main"}};
  std::unique_ptr<Window> mask = Window::Create(toolkit, "mask.xml", &overlay, mask_params, &error);
  ASSERT_TRUE(mask) << error;
  mask->ResizeClient({640, 300});
  mask->Move({100, 80});
  mask->Show(true);
  const Rect button = mask->FindControl("btn_minimal")->rect();

  std::atomic<int> modal_result{-2};
  std::string failure;
  std::thread driver([&] {
    loop.Post([&] {
      WindowParams box_params{"oru_messagebox", "messagebox", window.get(), {}};
      std::unique_ptr<Window> box = Window::Create(toolkit, "messagebox.xml", nullptr, box_params, nullptr);
      if (!box) return;
      box->Center();
      modal_result = box->RunModal();
    });
    bool open = false;
    WaitUntil(
        [&] {
          loop.Invoke([&] {
            Window* box = toolkit.FindWindowByClass("oru_messagebox");
            open = box != nullptr && box->in_modal();
            if (open) box->Close(1);
          });
          return open;
        },
        std::chrono::seconds(20));
    if (!WaitUntil([&] { return modal_result.load() == 1; }, std::chrono::seconds(20))) {
      failure = "the dialog did not close";
    } else {
      loop.Invoke([] {});  // the loop is back in GTK's: what the close asked of X is sent
      ChildProcess click({{FindProgram("xdotool"), "mousemove", "--sync",
                           std::to_string(100 + button.left + button.width() / 2),
                           std::to_string(80 + button.top + button.height() / 2), "click", "1"},
                          {},
                          {},
                          dir.path()});
      click.Wait(std::chrono::seconds(10));
      if (!WaitUntil([&] { return overlay.count > 0 || page.count > 0; }, std::chrono::seconds(10))) {
        failure = "the click reached no window";
      }
    }
    loop.Quit(0);
  });
  toolkit.Run();
  driver.join();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(overlay.names, std::vector<std::string>{"btn_minimal"});
  EXPECT_EQ(page.names, std::vector<std::string>{});
}

}  // namespace
}  // namespace oru::ui

namespace oru::ui {
namespace {

// Records a web control's page events; after the page has loaded, asks the
// page for its title and calls one of its functions.
class PageRecorder : public WebEvents {
 public:
  explicit PageRecorder(MessageLoop& loop) : loop_(loop) {}

  std::string OnExternalCall(Control&, const std::string& method, const std::string& argument) override {
    external_calls.push_back(method + "(" + argument + ")");
    return "{\"status\":200,\"result\":\"ok\"}";
  }
  void OnDocumentComplete(Control& web, const std::string& url, const std::string& data) override {
    if (url.rfind("data:", 0) != 0 || completed) return;
    completed = true;
    user_data = data;
    web.RunScript("document.title", [this, &web](bool ok, const std::string& result) {
      title = ok ? result : "<script failed>";
      web.CallScript("answer", {"x\"y"}, [this](bool call_ok, const std::string& value) {
        answer = call_ok ? value : "<call failed>";
        loop_.Quit(0);
      });
    });
  }
  void OnNavigateError(Control&, const std::string& url, int status, const std::string&) override {
    errors.push_back(url + " " + std::to_string(status));
  }

  bool completed = false;
  std::string user_data, title, answer;
  std::vector<std::string> external_calls, errors;

 private:
  MessageLoop& loop_;
};

std::string PercentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// The banner's web control is a WebKitGTK view: a page's
// window.external.QVClientFunction(...) reaches the window and gets its
// answer back synchronously, and the window runs script in the page. The
// tray has no notification area on this private session bus, so adding the
// icon fails and the caller keeps its window.
TEST(GtkWebTest, PageTalksToTheWindowBothWays) {
  const std::string why = XvfbEnvironment::Start();
  if (!why.empty()) GTEST_SKIP() << "the GTK web test needs a virtual X server here: " << why;
  SetWebEngineModulePath(ORU_WEB_ENGINE_MODULE);
  std::string error;
  std::unique_ptr<Backend> backend = CreateGtkBackend(&error);
  if (!backend) GTEST_SKIP() << "GTK cannot start under Xvfb: " << error;
  std::unique_ptr<Skin> skin = Skin::FromFolder(ORU_SKIN_DIR, &error);
  ASSERT_TRUE(skin) << error;
  MessageLoop loop(SystemClock());
  Toolkit toolkit(loop, std::move(backend), std::move(skin));
  std::unique_ptr<Window> window = Window::Create(toolkit, "skin.xml", nullptr, WindowParams{}, &error);
  ASSERT_TRUE(window) << error;
  window->FindControl("lay_before")->SetVisible(false);
  window->FindControl("lay_download")->SetVisible(true);
  Control* web = window->FindControl("web_banner");
  ASSERT_TRUE(web);
  web->SetVisible(true);
  PageRecorder recorder(loop);
  web->SetWebEvents(&recorder);
  window->Show(true);

  std::unique_ptr<TrayIcon> tray = toolkit.backend().CreateTrayIcon(*window, [](TrayEvent, int) {});
  ImageData icon{2, 2, {0xff1398f0, 0xff1398f0, 0xff1398f0, 0xff1398f0}};
  EXPECT_FALSE(tray->Add(icon, "Quorvane Studio"));
  EXPECT_FALSE(tray->added());

  const std::string page =
      "<html><head><script>function answer(s) { return 'got:' + s; }"
      "document.title = window.external.QVClientFunction('{\"action\":\"QV_APP_OPEN_BROWSER\"}');"
      "</script></head><body style='background:#1398f0'></body></html>";
  web->Navigate("data:text/html;charset=utf-8," + PercentEncode(page), "banner");
  std::atomic<bool> stop{false};
  std::thread guard([&] {
    WaitUntil([&] { return stop.load(); }, std::chrono::seconds(60));
    loop.Quit(1);  // the page never completed
  });
  const int code = toolkit.Run();
  stop = true;
  guard.join();
  web->SetWebEvents(nullptr);

  ASSERT_EQ(code, 0) << "the page did not load; errors: " << ::testing::PrintToString(recorder.errors);
  EXPECT_EQ(recorder.user_data, "banner");
  EXPECT_EQ(recorder.external_calls,
            std::vector<std::string>{"QVClientFunction({\"action\":\"QV_APP_OPEN_BROWSER\"})"});
  EXPECT_EQ(recorder.title, "{\"status\":200,\"result\":\"ok\"}");
  EXPECT_EQ(recorder.answer, "got:x\"y");
}

// Without the web engine module the window goes on without its pages: a
// navigation ends as one to an unreachable address (an error, then the
// end), scripts do not run, and the log says why.
TEST(GtkWebTest, MissingEngineModuleLeavesThePagesOut) {
  const std::string why = XvfbEnvironment::Start();
  if (!why.empty()) GTEST_SKIP() << "the GTK web test needs a virtual X server here: " << why;
  oru::testing::LogCapture log;
  SetWebEngineModulePath(XvfbEnvironment::dir().Child("gone/oru_web_gtk.so"));
  std::string error;
  std::unique_ptr<Backend> backend = CreateGtkBackend(&error);
  if (!backend) GTEST_SKIP() << "GTK cannot start under Xvfb: " << error;
  std::unique_ptr<Skin> skin = Skin::FromFolder(ORU_SKIN_DIR, &error);
  ASSERT_TRUE(skin) << error;
  MessageLoop loop(SystemClock());
  Toolkit toolkit(loop, std::move(backend), std::move(skin));
  std::unique_ptr<Window> window = Window::Create(toolkit, "skin.xml", nullptr, WindowParams{}, &error);
  ASSERT_TRUE(window) << error;
  window->FindControl("lay_before")->SetVisible(false);
  window->FindControl("lay_download")->SetVisible(true);
  Control* web = window->FindControl("web_banner");
  ASSERT_TRUE(web);
  web->SetVisible(true);
  PageRecorder recorder(loop);
  web->SetWebEvents(&recorder);
  window->Show(true);
  const std::string page = "data:text/html,<p>x</p>";
  web->Navigate(page, "banner");
  std::atomic<bool> stop{false};
  std::thread guard([&] {
    WaitUntil([&] { return stop.load(); }, std::chrono::seconds(20));
    loop.Quit(1);
  });
  const int code = toolkit.Run();
  stop = true;
  guard.join();
  web->SetWebEvents(nullptr);
  SetWebEngineModulePath(ORU_WEB_ENGINE_MODULE);

  ASSERT_EQ(code, 0) << "the navigation never ended";
  EXPECT_EQ(recorder.errors, std::vector<std::string>{page + " -1"});
  EXPECT_EQ(recorder.user_data, "banner");
  EXPECT_EQ(recorder.title, "<script failed>");
  EXPECT_EQ(recorder.answer, "<call failed>");
  EXPECT_EQ(log.Count("[WARN] web engine not loaded, pages are not shown: " +
                      XvfbEnvironment::dir().Child("gone/oru_web_gtk.so")),
            1)
      << log.All();
}

// The views live in a root process: a page (or a wrong address from a
// server) never takes them to local files or to schemes other programs
// handle.
TEST(GtkWebTest, ViewsGoOnlyToWebAddresses) {
  const struct {
    const char* uri;
    bool allowed;
  } cases[] = {
      {"https://example.test/banner", true},  {"HTTP://example.test/", true},
      {"about:blank", true},                  {"data:text/html,<p>x</p>", true},
      {"file:///etc/shadow", false},          {"FILE:///root/", false},
      {"ftp://example.test/x", false},        {"javascript:alert(1)", false},
      {"mailto:a@example.test", false},       {"x-custom-handler:run", false},
      {"no scheme at all", false},            {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gtk::WebNavigationAllowed(c.uri), c.allowed) << c.uri;
}

}  // namespace
}  // namespace oru::ui
