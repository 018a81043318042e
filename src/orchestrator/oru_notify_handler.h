#pragma once
// What the orchestrator tells the window. Called on the thread that produced
// the event: a download worker for OnFinished and OnProgress (calls for
// different tasks may overlap), the install thread for OnInstall. The
// implementation must not block those threads for long.

#include <cstdint>

namespace oru {

struct DownTask;

class OruNotifyHandler {
 public:
  virtual ~OruNotifyHandler() = default;
  // A download ended: 0 or 1 downloaded, any other value the engine's code
  // (0 also for a non-forced dependent that failed).
  virtual void OnFinished(DownTask& task, int32_t result) = 0;
  virtual void OnProgress(int64_t total_bytes, int64_t downloaded_bytes, int32_t task_count,
                          int32_t started_count) = 0;
  // A package run ended with `code` (0 when treated as success).
  virtual void OnInstall(DownTask& task, int32_t code) = 0;
};

}  // namespace oru
