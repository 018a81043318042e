// oru-product-server: runs the reference product server until SIGINT or
// SIGTERM, printing one line per request as it is answered.

#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/cli.h"
#include "platform/termination_signal.h"
#include "product_server/product_server.h"
#include "product_server/server_options.h"

namespace {

using oru::product_server::ProductServer;

constexpr char kProgram[] = "oru-product-server";

// Blocks until SIGINT or SIGTERM, then stops the server; returns 1 when the signal watcher or the
// server cannot start. The watcher is set up before the server starts, so a signal during startup
// still ends the wait.
int Serve(const oru::product_server::ServerConfig& config, bool quiet) {
  std::mutex mutex;
  std::condition_variable signalled;
  int signal_number = 0;
  // The number is written under `mutex` before the notify, so the waiting thread cannot miss it.
  oru::TerminationSignalWatcher watcher([&](int signo) {
    std::lock_guard lock(mutex);
    signal_number = signo;
    signalled.notify_all();
  });
  if (!watcher.ok()) {
    std::fprintf(stderr, "oru-product-server: cannot watch for SIGINT and SIGTERM\n");
    return 1;
  }
  ProductServer server;
  // Also held while the banner prints, so a request line cannot land inside the banner.
  std::mutex print_mutex;  // workers answer in parallel; lines stay whole
  if (!quiet) {
    server.SetRequestObserver([&print_mutex](const oru::product_server::RequestRecord& r, int64_t bytes) {
      std::lock_guard lock(print_mutex);
      // Prints method, path, "?query" only when there is a query, status and byte count, for
      // example "GET /a?x=1 200 512".
      std::printf("%s %s%s%s %d %lld\n", r.method.c_str(), r.path.c_str(), r.query.empty() ? "" : "?",
                  r.query.c_str(), r.status, static_cast<long long>(bytes));
      std::fflush(stdout);
    });
  }
  std::string error;
  if (!server.Start(config, &error)) {
    std::fprintf(stderr, "oru-product-server: %s\n", error.c_str());
    return 1;
  }
  {
    std::lock_guard lock(print_mutex);
    for (const std::string& url : server.base_urls()) std::printf("listening on %s\n", url.c_str());
    std::printf("store: %s\n", server.store_path().c_str());
    std::printf("packages: %s\n", config.package_dir.empty() ? "(none)" : config.package_dir.c_str());
    std::fflush(stdout);
  }
  {
    std::unique_lock lock(mutex);
    // The predicate covers a signal that arrived before the wait began, and spurious wake-ups.
    signalled.wait(lock, [&] { return signal_number != 0; });
  }
  // Returns once every listener is joined, so the final line follows every request line.
  server.Stop();
  std::printf("stopped (signal %d)\n", signal_number);
  return 0;
}

// Every keep-alive client holds a descriptor: take all the system allows.
void RaiseFileLimit() {
  // Raises the soft descriptor limit to the hard one; if setrlimit fails the server runs on with
  // the old limit.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before any socket is opened, so every listener gets the raised limit.
  RaiseFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  // A returned code means help or version was printed; exit with it.
  if (auto code = oru::cli::AnswerHelpOrVersion(kProgram, args, oru::product_server::UsageText())) return *code;
  std::string error;
  auto parsed = oru::product_server::ParseServerArguments(args, &error);
  if (!parsed) return oru::cli::UsageError(kProgram, error);
  auto config = oru::product_server::ConfigFromArguments(*parsed, &error);
  if (!config) return oru::cli::UsageError(kProgram, error);
  // `quiet` comes from the parsed arguments, not the config.
  return Serve(*config, parsed->quiet);
}
