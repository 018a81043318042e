// The automatic log report after a failed download or package run.
#include <cstdlib>
#include <string>

#include "orchestrator/oru_mgr.h"
#include "support/log_reporter.h"

namespace oru {
namespace {

// Download codes and install codes share one set, apart by these offsets.
constexpr int32_t kDownloadFailureBase = 1000;
// Download and install codes are counted in one map, kept apart by these offsets: download error 5
// becomes key 1005, install exit code 5 becomes key 2005.
constexpr int32_t kInstallFailureBase = 2000;

}  // namespace

// Returns true only for the first call with a given key. Every call raises that key's count under
// failure_mu_, so concurrent callers for the same key get exactly one true.
bool OruMgr::FirstFailure(int32_t key) {
  std::lock_guard<std::mutex> lock(failure_mu_);
  return ++failure_counts_[key] == 1;
}

bool OruMgr::ReportDownloadFailure(int32_t error_code) {
  // atoi turns a non-numeric ProductID into task id 0.
  return ReportTaskDownloadFailure(std::atoi(product_config_.ProductID.c_str()), error_code);
}

bool OruMgr::ReportInstallFailure(int32_t exit_code, const std::string& package_log_path) {
  return ReportTaskInstallFailure(std::atoi(product_config_.ProductID.c_str()), exit_code, package_log_path);
}

bool OruMgr::ClaimDownloadFailure(int32_t error_code) { return FirstFailure(error_code + kDownloadFailureBase); }

bool OruMgr::ReportTaskDownloadFailure(int32_t task_id, int32_t error_code) {
  // The claim comes first and short-circuits, so a code is counted even when sending fails and is
  // never reported twice.
  return ClaimDownloadFailure(error_code) && SendTaskDownloadFailure(task_id, error_code);
}

bool OruMgr::SendTaskDownloadFailure(int32_t task_id, int32_t error_code) {
  std::string remark = "pid=" + std::to_string(task_id) + ", download err=" + std::to_string(error_code);
  // Download reports pass false and an empty log path; install reports pass true and the package
  // log path.
  return AutoReportErrorLog(false, remark, product_config_.ProductID, server_runtime_.version, std::string());
}

bool OruMgr::ReportTaskInstallFailure(int32_t task_id, int32_t exit_code, const std::string& package_log_path) {
  // Same once-per-code rule as downloads, checked inline against the install key range.
  if (!FirstFailure(exit_code + kInstallFailureBase)) return false;
  std::string remark = "pid=" + std::to_string(task_id) + ", install err=" + std::to_string(exit_code);
  return AutoReportErrorLog(true, remark, product_config_.ProductID, server_runtime_.version, package_log_path);
}

}  // namespace oru
