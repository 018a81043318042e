#pragma once
// One package to download and install, and the orchestrator's view of how
// far it got. Built by the preparation thread before any download starts;
// afterwards each engine callback writes only its own task's fields, the
// install thread the install fields.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace oru {

enum TaskType : int32_t {
  PT_DOTNET = 0,
  PT_DEPENDENT = 1,
  PT_PRODUCT = 2,
};

// "donet", "depend", "product": the names reports use.
const char* TaskTypeName(int32_t type);

// True when `digest` (32 hex digits, any letter case) equals one of the
// comma-separated digests in `expected` exactly; a digest that only occurs
// inside the list text does not count.
bool DigestInList(const std::string& digest, const std::string& expected);

enum DownloadState : int32_t {
  kDownNotStarted = 0,
  kDownDownloading = 1,
  kDownFailed = 2,
  kDownDownloaded = 3,
};

enum InstallState : int32_t {
  kInstallNone = 0,
  kInstalling = 1,
  kInstallFailed = 2,
  kInstalled = 3,
};

inline constexpr int32_t kDotNetProductId = 9876;
inline constexpr int32_t kLaunchDeckProductId = 10819;

struct DownTask {
  int32_t product_id = 0;
  std::string url;
  std::string save_folder;       // ends in the separator
  std::string expected_md5;      // comma-separated, lower-case hex
  std::string history_md5;
  std::string fallback_version;  // the package file's own version, after the download
  std::string version;           // the server's version
  uint64_t expected_size = 0;
  std::string file_name;
  // Byte counts are read by the progress report of other tasks' threads.
  std::atomic<int64_t> total_bytes{0};
  std::atomic<int64_t> downloaded_bytes{0};
  std::atomic<int64_t> speed{0};
  int64_t down_start_time = 0;
  int64_t down_end_time = 0;
  int64_t last_retry_time = 0;
  int64_t last_attempt_end_time = 0;
  std::atomic<int32_t> down_state{kDownNotStarted};
  int32_t down_code = 0;
  int32_t attempts = 0;                      // the engine's retry number of the current download
  std::atomic<int32_t> attempts_begun{0};    // attempts of every download of this task, restarts included
  std::atomic<bool> begin_reported{false};   // the "begin" download event went out (once per task)
  int32_t down_retries = 0;
  int32_t install_retries = 0;
  std::string product_name;
  std::string exe;
  std::string start_args;
  std::string host;
  std::string install_args;
  std::string compat_layers;
  std::string package_path;
  std::string install_dir;
  std::string install_params;                // the switches as one command line, for logs and reports
  std::vector<std::string> install_argv;     // the same switches, one argument each, as the package gets them
  int64_t install_start_time = 0;
  int64_t install_end_time = 0;
  std::atomic<int32_t> install_state{kInstallNone};
  int32_t install_code = 0;
  bool is_startup_product = false;
  int32_t type = PT_PRODUCT;
  bool forced = true;
  std::string scene_code;
  int32_t threads = 0;
  int32_t buffer = 0;
  int32_t strategy_flag = 0;
  int32_t slice_count = 0;
  int32_t concurrency = 0;
  int32_t target_slice_size = 0;
  std::string strategy_version;
  std::string network_tier;
  std::string package_tier_min;
  std::string package_tier_max;

  // The version handed to the engine and compared after an install: the
  // server's, else the package file's.
  const std::string& VersionText() const { return version.empty() ? fallback_version : version; }

  // The download's attempt number for reports, 1 for the first: every
  // attempt the engine began, and at least one per download the window
  // started (a download that fails before its first attempt still counts).
  int32_t AttemptCount() const { return std::max(attempts_begun.load(), down_retries + 1); }
};

}  // namespace oru
