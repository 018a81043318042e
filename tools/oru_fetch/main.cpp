// oru-fetch: downloads one URL into a folder with the installer's download
// engine, showing progress, speed and time left. HelpText() is the manual.
//
// The exit code is the engine's result code for a download that ran (0 also
// for 1, already downloaded) and 2 for a command line it cannot use. The
// last line on stdout is "result <code>: <text>", followed by the cause in
// parentheses when the engine names one ("HTTP 404", "held by process 123");
// a failure also gets one line on stderr naming the step that failed.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli.h"
#include "common/log.h"
#include "download_engine/downloader_manager.h"
#include "platform/termination_signal.h"

namespace {

using Steady = std::chrono::steady_clock;

// Printed before usage errors and before the failure line on stderr.
constexpr char kProgram[] = "oru-fetch";
// The one task this program adds. AddTask must return it, and the signal watcher removes the task
// by this id.
constexpr int32_t kTaskId = 1;
// Upper bound for --segments and --concurrency.
constexpr int32_t kMaxCount = 1024;

// segments and concurrency stay 0 when not given, which leaves the choice to the engine and keeps
// weak-network mode off. md5 stays empty when no digest is asked for.
struct Options {
  std::string md5;
  int32_t segments = 0;
  int32_t concurrency = 0;
  int32_t tries = ns_PEM::CMultiDownloader::kMaxAttempts;
  bool quiet = false;
  std::string log_file;
  std::string url;
  std::string folder;
};

std::string HelpText() {
  return R"HELP(NAME
    oru-fetch - download one file with the installer's download engine

SYNOPSIS
    oru-fetch [--md5 LIST] [--tries N] [--segments N] [--concurrency M]
              [--log FILE] [--quiet] URL FOLDER
    oru-fetch --help | --version

DESCRIPTION
    Downloads URL (http or https) into FOLDER (created when missing) under the
    file name the URL ends in, the way the installer fetches its packages: in
    parallel byte ranges, resumable (Ctrl-C leaves a resume record that the
    next run with the same URL and FOLDER continues from), retried, with TLS
    verified (ORU_CA_BUNDLE names extra CA certificates). Progress, speed and
    time left are shown on stdout; the last line is
    "result <code>: <text> (<cause>)". A failure also prints one line on
    stderr naming the step that failed and the cause (HTTP status, TLS,
    digest). Only one process downloads to the same file at a time.

OPTIONS
    --md5 LIST        expected MD5 digest(s): 32 hexadecimal digits each,
                      several separated by commas, semicolons or blanks; the
                      file must match one of them
    --tries N         attempts before giving up, 1 to 100 (default 10, as the
                      installer; the waits between them grow from 2 to 10 s)
    --segments N      split the file into N ranges, 1 to 1024 (weak-network
                      mode; default: the engine decides)
    --concurrency M   at most M connections at once, 1 to 1024 (weak-network
                      mode)
    --log FILE        append the engine's log lines to FILE
    --quiet           no progress and no result line on stdout; failures
                      still print their line on stderr
    --help            this text
    --version         the version

EXIT STATUS
    0    downloaded, or already downloaded and verified
    2    a bad command line (one line on stderr says why), or result 2,
         Connection failed
    3-29 the engine's result codes, among them:
         5   Get site information failed (the size query: HTTP status, DNS, TLS)
         11  MD5 verification failed
         13  cancelled (Ctrl-C, SIGTERM); the resume record stays
         22  timeout
         23  TLS certificate verification failed
         28  the file changed on the server again
         29  another process downloads to the same file

EXAMPLES
    oru-fetch https://example.com/Setup_x64.exe ./downloads
    oru-fetch --md5 0123456789abcdef0123456789abcdef --tries 1 \
              http://127.0.0.1:18080/packages/Setup_x64.exe /tmp/pkg
)HELP";
}

// The cast keeps chars above 127 from reaching isxdigit as negative values, which it does not
// accept.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every digest of the list is 32 hexadecimal digits; at least one.
bool IsDigestList(const std::string& list) {
  // Each run of hex digits between separators must be exactly 32 long and end at a separator or at
  // the end. Example: two 32-digit digests joined by a comma count 2 and pass. A digest of 31 or
  // 33 digits, or one with a 'g' inside, fails. "" and ", ;" count 0 and fail.
  size_t count = 0;
  size_t at = 0;
  while (at < list.size()) {
    if (list[at] == ',' || list[at] == ';' || list[at] == ' ' || list[at] == '\t') {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < list.size() && IsHex(list[end])) ++end;
    const bool separated = end == list.size() || std::string_view(",; \t").find(list[end]) != std::string_view::npos;
    if (end - at != 32 || !separated) return false;
    ++count;
    at = end;
  }
  return count > 0;
}

bool IsHttpUrl(const std::string& url) {
  for (const char* scheme : {"http://", "https://"}) {
    const std::string prefix = scheme;
    if (url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0 && url[prefix.size()] != '/') {
      return true;
    }
  }
  return false;
}

bool IsExistingNonFolder(const std::string& path) {
  struct stat st{};
  // A missing path is not an error here, because FOLDER is created when missing. stat follows
  // symbolic links, so a link to a folder passes.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Reads the command line; on a bad one, *error says why in one line.
std::optional<Options> ParseArguments(const std::vector<std::string>& args, std::string* error) {
  Options options;
  std::vector<std::string> positional;
  // On a bad number this sets *error and leaves out untouched, so the option keeps its default.
  auto count = [&](const std::string& name, const std::string& value, long long max, int32_t& out) {
    std::optional<long long> n = oru::cli::ParseWholeNumber(value, 1, max);
    if (!n) *error = name + " needs a whole number from 1 to " + std::to_string(max) + ", not \"" + value + "\"";
    if (n) out = static_cast<int32_t>(*n);
    return n.has_value();
  };
  // Options may come before, between or after the positionals, and a repeated option overwrites
  // the earlier one.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    const bool takes_value = arg == "--md5" || arg == "--log" || arg == "--segments" || arg == "--concurrency" ||
                             arg == "--tries";
    if (!takes_value) {
      // A lone "-" is not an option; it counts as a positional.
      if (arg.size() > 1 && arg[0] == '-') {
        *error = "unknown option \"" + arg + "\"";
        return std::nullopt;
      }
      positional.push_back(arg);
      continue;
    }
    if (i + 1 >= args.size()) {
      *error = arg + " needs a value";
      return std::nullopt;
    }
    // The value is taken as is, even when it looks like an option: "--log --quiet" logs to a file
    // named "--quiet".
    const std::string& value = args[++i];
    if (arg == "--md5") {
      if (!IsDigestList(value)) {
        *error = "--md5 needs digests of 32 hexadecimal digits, not \"" + value + "\"";
        return std::nullopt;
      }
      options.md5 = value;
    } else if (arg == "--log") {
      options.log_file = value;
    } else if (arg == "--segments" && !count(arg, value, kMaxCount, options.segments)) {
      return std::nullopt;
    } else if (arg == "--concurrency" && !count(arg, value, kMaxCount, options.concurrency)) {
      return std::nullopt;
    } else if (arg == "--tries" && !count(arg, value, 100, options.tries)) {
      return std::nullopt;
    }
  }
  // The checks run in this order, so only the first problem is reported.
  if (positional.empty()) {
    *error = "missing the URL and the FOLDER to download into";
  } else if (positional.size() == 1) {
    *error = "missing the FOLDER to download into (after the URL)";
  } else if (positional.size() > 2) {
    *error = "one URL and one FOLDER, not " + std::to_string(positional.size()) + " arguments";
  } else if (!IsHttpUrl(positional[0])) {
    *error = "\"" + positional[0] + "\" is not an http:// or https:// URL";
  } else if (IsExistingNonFolder(positional[1])) {
    *error = "FOLDER \"" + positional[1] + "\" is a file, not a folder";
  }
  // Relies on *error being empty on entry, as main passes it. Bad options have already returned.
  // An empty error here means there are exactly two positionals.
  if (!error->empty()) return std::nullopt;
  options.url = positional[0];
  options.folder = positional[1];
  return options;
}

// The engine's log lines, one per line with a time stamp, in a file.
class FileLog : public oru::LogSink {
 public:
  // Opens in append mode, so earlier runs' lines stay. If fopen fails, file_ is null, ok() reports
  // it, and Run stops before logging anything.
  explicit FileLog(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}
  ~FileLog() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;
  bool ok() const { return file_ != nullptr; }
  // The level is ignored. The lock keeps lines from several threads whole. The stamp is seconds
  // since this log was created, so 1234 ms prints "   1.234 ". Flushing each line keeps the file
  // complete if the process ends abruptly.
  void LogV(int, const char* format, va_list args) override {
    std::lock_guard lock(mutex_);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start_).count();
    std::fprintf(file_, "%8.3f ", static_cast<double>(ms) / 1000.0);
    std::vfprintf(file_, format, args);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
  std::mutex mutex_;
  const Steady::time_point start_ = Steady::now();
};

std::string HumanBytes(double bytes) {
  // Divides by 1024 up to TiB. Bytes are shown whole, and larger units get one decimal: 1000 gives
  // "1000 B", 1536 gives "1.5 KiB".
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

std::string Duration(double seconds) {
  // A negative value means unknown, as for an ETA without a speed; anything above 99 hours is
  // shown as unknown too.
  if (seconds < 0 || seconds > 99 * 3600) return "--:--";
  // Rounded to whole seconds: 3725.4 gives "1:02:05", and 65 gives "01:05".
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof(text), "%02ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// Progress display: a bar redrawn in place on a terminal, a plain line per
// second otherwise. Speed is measured over the last few seconds.
class ProgressPrinter : public ns_PEM::IDownloaderManagerCallBack {
 public:
  ProgressPrinter(bool terminal, bool quiet) : terminal_(terminal), quiet_(quiet) {}

  void OnFileSize(int32_t, int64_t size) override {
    std::lock_guard lock(mutex_);
    total_ = size;
    // From here on, an unnamed failure is blamed on the download rather than on the size query.
    size_known_ = true;
  }
  void OnProgress(int32_t, int64_t downloaded, int64_t total, int64_t) override {
    std::lock_guard lock(mutex_);
    total_ = total;
    downloaded_ = downloaded;
    const Steady::time_point now = Steady::now();
    samples_.emplace_back(now, downloaded);
    while (samples_.size() > 2 && now - samples_.front().first > std::chrono::seconds(3)) samples_.pop_front();
    if (quiet_) return;
    // Samples are recorded even when quiet. Redraws are throttled to 200 ms on a terminal and one
    // second otherwise. last_draw_ starts at the epoch, so the first update always draws.
    if (now - last_draw_ < (terminal_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(1000))) return;
    last_draw_ = now;
    DrawLocked(false);
  }
  void OnAttemptEnd(int32_t, int32_t retry, int32_t result) override {
    // A result of 0 ends an attempt that succeeded, so nothing is printed.
    if (result == 0 || quiet_) return;
    std::lock_guard lock(mutex_);
    // Ends a bar being drawn, so this line does not overwrite it.
    ClearLineLocked();
    std::printf("attempt %d ended: %d %s\n", retry, result, ns_PEM::GetDownloadResultText(result));
    std::fflush(stdout);
  }
  // A completed task has no cause.
  void OnComplete(int32_t, int32_t result) override { Finish(result, {}); }
  // Called on the worker thread that ended the task: the engine's last
  // error text is this task's cause.
  void OnFailed(int32_t, int32_t result) override { Finish(result, cause_source_ ? cause_source_() : std::string()); }
  // Run sets the source before adding the task, since OnFailed may call it any time after that.
  void SetCauseSource(std::function<std::string()> source) { cause_source_ = std::move(source); }

  // Waits for the end of the job; its result.
  int32_t WaitForResult() {
    std::unique_lock lock(mutex_);
    // The predicate also covers the case where Finish ran before the wait began.
    done_.wait(lock, [this] { return result_.has_value(); });
    return *result_;
  }
  // The last line: the bar at its final state (success only), then the
  // result; a failure also names its step on stderr.
  void PrintSummary(int32_t result) {
    std::lock_guard lock(mutex_);
    const char* text = ns_PEM::GetDownloadResultText(result);
    const std::string cause = cause_.empty() ? std::string() : " (" + cause_ + ")";
    if (!quiet_) {
      // On success with a known size, the bar is forced to full and redrawn with the average speed
      // and the elapsed time.
      if (ns_PEM::IsDownloadSuccess(result) && total_ > 0) {
        downloaded_ = total_;
        DrawLocked(true);
      }
      ClearLineLocked();
      // Result 0 reads "Downloaded". Other codes, among them the already-downloaded success, use
      // the engine's text.
      std::printf("result %d: %s%s\n", result, result == 0 ? "Downloaded" : text, cause.c_str());
      std::fflush(stdout);
    }
    // Failures get the stderr line even with --quiet.
    if (ns_PEM::IsDownloadSuccess(result)) return;
    std::fprintf(stderr, "%s: %s failed: result %d, %s%s\n", kProgram, StepLocked(result), result, text,
                 cause.c_str());
  }

 private:
  void Finish(int32_t result, std::string cause) {
    {
      std::lock_guard lock(mutex_);
      result_ = result;
      cause_ = std::move(cause);
    }
    // Notified after the lock is released, so the woken waiter does not block on it again.
    done_.notify_all();
  }
  // The step a failure happened in, from its result and how far the job got.
  const char* StepLocked(int32_t result) const {
    switch (result) {
      case ns_PEM::kResultTargetInUse:
        return "taking the target file";
      case ns_PEM::kResultMd5Failed:
      case ns_PEM::kResultFileChanged:
        return "the MD5 check";
      case ns_PEM::kResultFileSizeError:
        return "the size check";
      case ns_PEM::kResultUserCanceled:
        return "the download (cancelled)";
      default:
        // Results not named above are placed by progress: before OnFileSize they belong to the
        // size query, after it to the download.
        return size_known_ ? "the download" : "the size query";
    }
  }
  double SpeedLocked() const {
    if (samples_.size() < 2) return 0;
    const double seconds = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    if (seconds <= 0) return 0;
    // Bytes gained over the sample window: going from 1,000,000 to 4,000,000 bytes in 2 s gives
    // 1,500,000 B/s.
    return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
  }
  void DrawLocked(bool final_line) {
    const double speed = final_line ? AverageSpeedLocked() : SpeedLocked();
    const double fraction = total_ > 0 ? static_cast<double>(downloaded_) / static_cast<double>(total_) : 0;
    // -1 when there is no speed yet, which Duration shows as "--:--".
    const double left = speed > 0 ? static_cast<double>(total_ - downloaded_) / speed : -1;
    const std::string figures = HumanBytes(static_cast<double>(downloaded_)) + " / " +
                                HumanBytes(static_cast<double>(total_)) + "  " + HumanBytes(speed) + "/s  " +
                                (final_line ? "in " + Duration(Elapsed()) : "ETA " + Duration(left));
    if (!terminal_) {
      std::printf("%5.1f%%  %s\n", fraction * 100.0, figures.c_str());
      std::fflush(stdout);
      return;
    }
    constexpr int kWidth = 30;
    // Rounded to the nearest cell, so half done fills 15 of 30. min clamps the bar when downloaded
    // exceeds total.
    const int filled = static_cast<int>(fraction * kWidth + 0.5);
    std::string bar(static_cast<size_t>(std::min(filled, kWidth)), '#');
    bar.resize(kWidth, '.');
    // The carriage return and the erase-line escape redraw the bar in place on the same line.
    std::printf("\r\033[K[%s] %5.1f%%  %s", bar.c_str(), fraction * 100.0, figures.c_str());
    std::fflush(stdout);
    drawn_ = true;
  }
  void ClearLineLocked() {
    // Only a terminal bar leaves a line open; this newline closes it before other output.
    if (!terminal_ || !drawn_) return;
    std::printf("\n");
    drawn_ = false;
  }
  double Elapsed() const { return std::chrono::duration<double>(Steady::now() - start_).count(); }
  double AverageSpeedLocked() const {
    const double seconds = Elapsed();
    // Measured from the printer's creation, which Run makes just before adding the task.
    return seconds > 0 ? static_cast<double>(total_) / seconds : 0;
  }

  const bool terminal_;
  const bool quiet_;
  bool size_known_ = false;
  const Steady::time_point start_ = Steady::now();
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<int32_t> result_;
  std::string cause_;
  std::function<std::string()> cause_source_;
  int64_t total_ = 0;
  int64_t downloaded_ = 0;
  std::deque<std::pair<Steady::time_point, int64_t>> samples_;
  Steady::time_point last_draw_{};
  bool drawn_ = false;
};

// A tool of its own; the platform layer has no terminal query yet.
bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int Run(const Options& options) {
  // Created outside the manager block, so the log outlives the engine that writes to it. The
  // process log is unset only after the manager is gone.
  std::unique_ptr<FileLog> log;
  if (!options.log_file.empty()) {
    log = std::make_unique<FileLog>(options.log_file);
    // A log that cannot be opened ends the run with a usage error before anything downloads.
    if (!log->ok()) return oru::cli::UsageError(kProgram, "cannot open the log file \"" + options.log_file + "\"");
    oru::SetProcessLog(log.get());
  }
  // Declared outside the block so it outlives the manager, which holds a pointer to it.
  ProgressPrinter printer(StdoutIsTerminal(), options.quiet);
  int32_t result = 0;
  {
    ns_PEM::DownloaderEnvironment environment;
    environment.max_attempts = options.tries;
    ns_PEM::DownloaderManager manager(environment);
    printer.SetCauseSource([&manager] { return manager.GetLastErrorText(); });
    manager.SetCallback(&printer);
    // Declared after the manager, so the watcher is destroyed first and no signal reaches a
    // destroyed manager. Per the help text, this cancellation ends with result 13 and keeps the
    // resume record.
    oru::TerminationSignalWatcher watcher([&manager](int) { manager.RemoveTask(kTaskId); });
    const bool weak = options.segments > 0 || options.concurrency > 0;
    const int32_t id = manager.AddTask(options.url, options.folder, "", kTaskId, "", options.md5, 0,
                                       weak ? ns_PEM::kTaskFlagWeakNetwork : 0, options.segments, options.concurrency);
    // A returned id other than kTaskId is treated as a parameter error, without waiting for
    // callbacks.
    result = id == kTaskId ? printer.WaitForResult() : ns_PEM::kResultParameterError;
    manager.Shutdown();
  }
  printer.PrintSummary(result);
  oru::SetProcessLog(nullptr);
  // Every success code, already downloaded included, exits with 0; any other code exits as the
  // engine's result.
  return ns_PEM::IsDownloadSuccess(result) ? 0 : result;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[0] is skipped.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = oru::cli::AnswerHelpOrVersion(kProgram, args, HelpText())) return *code;
  // Starts empty, as ParseArguments requires.
  std::string error;
  std::optional<Options> options = ParseArguments(args, &error);
  if (!options) return oru::cli::UsageError(kProgram, error);
  return Run(*options);
}
