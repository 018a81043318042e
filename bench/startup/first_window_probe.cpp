// Starts a program and times, on the X display it uses, its first visible
// top-level window (the map) and that window's first drawing (the first
// damage), then its exit. One line of results is appended to OUT:
//   start_ns=<monotonic ns at exec> window_ms=<x> paint_ms=<x> run_ms=<x> exit=<code>
// (-1 for a window or paint that never came). Signals to the probe reach the
// program. Built and run by bench/startup/run.sh.
//
//   first_window_probe OUT TITLE_PART -- PROGRAM [ARGUMENTS...]

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

pid_t child = -1;

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void Forward(int signal) {
  if (child > 0) kill(child, signal);
}

bool TitleHas(Display* display, Window window, const char* part) {
  char* name = nullptr;
  if (!XFetchName(display, window, &name) || name == nullptr) return false;
  const bool found = std::strstr(name, part) != nullptr;
  XFree(name);
  return found;
}

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }  // windows may go while we look

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: %s OUT TITLE_PART -- PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const char* out = argv[1];
  const char* title = argv[2];
  // Xvfb now and then refuses a connection among many quick ones.
  Display* display = nullptr;
  for (int attempt = 0; attempt < 20 && !display; ++attempt) {
    if (attempt) usleep(50000);
    display = XOpenDisplay(nullptr);
  }
  if (!display) {
    std::fprintf(stderr, "first_window_probe: cannot open the X display\n");
    return 2;
  }
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    std::fprintf(stderr, "first_window_probe: the X display has no DAMAGE extension\n");
    return 2;
  }
  XSetErrorHandler(&IgnoreErrors);
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  struct sigaction action {};
  action.sa_handler = &Forward;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  const long long start = NowNs();
  child = fork();
  if (child == 0) {
    close(ConnectionNumber(display));
    execvp(argv[4], argv + 4);
    _exit(127);
  }

  long long window_ns = -1, paint_ns = -1;
  Window shown = 0;
  std::set<Window> mapped;
  int status = 0;
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify) {
        // Watched from its creation: its first drawing follows the map at once.
        XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
      } else if (event.type == MapNotify && shown == 0) {
        const Window window = event.xmap.window;
        if (TitleHas(display, window, title)) {
          shown = window;
          window_ns = NowNs();
        }
      } else if (event.type == damage_event + XDamageNotify) {
        const auto* damage = reinterpret_cast<XDamageNotifyEvent*>(&event);
        if (damage->drawable == shown && shown != 0 && paint_ns < 0) paint_ns = NowNs();
      }
    }
    if (waitpid(child, &status, WNOHANG) == child) break;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, 2);
  }
  const long long end = NowNs();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  auto ms = [start](long long at) { return at < 0 ? -1.0 : (at - start) / 1e6; };
  if (FILE* f = std::fopen(out, "a")) {
    std::fprintf(f, "start_ns=%lld window_ms=%.1f paint_ms=%.1f run_ms=%.1f exit=%d\n", start, ms(window_ns),
                 ms(paint_ns), ms(end), code);
    std::fclose(f);
  }
  XCloseDisplay(display);
  return code;
}
