#include "orchestrator/oru_mgr.h"

#include "probes/platform_facts.h"
#include "server_api/strategy_services.h"

namespace oru {

OruMgr& OruMgr::Instance() {
  // Never destroyed: worker threads and exit handlers may still reach it.
  static OruMgr* instance = new OruMgr();
  return *instance;
}

OruMgr::OruMgr() { InitPlatformDefaults(); }

// The machine's bitness decides the default install root: the native
// Program Files on 64-bit Windows, the 32-bit one otherwise.
void OruMgr::InitPlatformDefaults() {
  is_64bit_windows_ = IsWow64();
  is_arm64_ = IsArm64Machine();
  ProgramFilesFolders folders = GetProgramFilesFolders();
  install_root_ = is_64bit_windows_ && !folders.native.empty() ? folders.native : folders.x86;
}

ns_PEM::IDownloaderManager* OruMgr::engine() {
  std::lock_guard<std::mutex> lock(engine_mu_);
  if (engine_ == nullptr && !engine_shut_down_) {
    engine_ = std::make_unique<ns_PEM::DownloaderManager>();
    engine_->SetCallback(this);
    // The engine asks for alias hosts by product id; the strategy service
    // answers them for this machine.
    ns_PEM::CAliasSwitchState::Instance().SetAliasHostProvider(
        [brand = product_config_.ProductBrand](int32_t task_id, const std::string& exe_version) {
          return GetDownloadAliasHosts(task_id, exe_version, GetClientSign(brand));
        });
  }
  return engine_.get();
}

void OruMgr::SetEngineForTesting(std::unique_ptr<ns_PEM::IDownloaderManager> engine) {
  std::lock_guard<std::mutex> lock(engine_mu_);
  engine_ = std::move(engine);
  engine_shut_down_ = false;
  if (engine_ != nullptr) engine_->SetCallback(this);
}

void OruMgr::ShutdownEngine() {
  std::thread probe;
  {
    std::lock_guard<std::mutex> lock(public_ip_mu_);
    public_ip_started_ = true;  // no probe after this point
    probe.swap(public_ip_thread_);
  }
  if (probe.joinable()) probe.join();
  tracer_.Join();
  std::unique_ptr<ns_PEM::IDownloaderManager> engine;
  {
    std::lock_guard<std::mutex> lock(engine_mu_);
    engine.swap(engine_);
    engine_shut_down_ = true;
  }
  if (engine == nullptr) return;
  engine->Shutdown();
  // Destroying the manager cancels and waits for the running tasks, whose
  // callbacks still reach this object.
  engine.reset();
  failure_reports_.Join();
}

DownTask* OruMgr::FindTask(int32_t product_id) {
  for (const std::unique_ptr<DownTask>& task : tasks_) {
    if (task->product_id == product_id) return task.get();
  }
  return nullptr;
}

void OruMgr::ResetForTesting() {
  ShutdownEngine();
  {
    std::lock_guard<std::mutex> lock(engine_mu_);
    engine_shut_down_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(public_ip_mu_);
    public_ip_started_ = false;
  }
  tracer_.Reset();
  failure_reports_.Reset();
  prepare_stop_ = std::stop_source();
  fork_mode_ = false;
  host_language_.clear();
  host_version_.clear();
  host_hwnd_ = 0;
  main_window_ = 0;
  product_config_ = ProductConfig();
  server_runtime_ = ServerRuntime();
  run_state_ = RunState();
  effective_ = EffectiveValues();
  config_folder_.clear();
  run_state_path_.clear();
  clipboard_token_.clear();
  install_hold_ = false;
  confirmation_shown_ = false;
  clock_ = nullptr;
  clipboard_reader_ = nullptr;
  retention_offer_ = std::make_unique<RetentionOffer>();
  {
    std::lock_guard<std::mutex> lock(failure_mu_);
    failure_counts_.clear();
  }
  tasks_.clear();
  notify_ = nullptr;
  package_size_ = 0;
  fork_install_dependent_ = false;
  fork_install_started_ = false;
  first_retry_time_ = 0;
  {
    std::lock_guard<std::mutex> lock(host_mu_);
    host_messages_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(package_log_mu_);
    package_log_path_.clear();
  }
  self_path_for_testing_.clear();
  InitPlatformDefaults();
}

}  // namespace oru
