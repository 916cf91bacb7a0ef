// The start and stop exports; the provider and logger exports live with their classes.
#include "engine/core/QuintorCore.h"

#include <cstdio>
#include <memory>

#include "engine/core/BootMgr.h"
#include "engine/imgmath/ParallelScheduler.h"
#include "engine/runtime/QNLogger.h"

namespace {

constexpr int kMinimumArgc = 12;

// The host calls the exports from one thread.
IAssetManager* g_pAssetMgr = nullptr;
BootMgr* g_pBootMgr = nullptr;

void RebuildWorkerPool() {
  const unsigned cores = parallel::cores_cnt != 0 ? parallel::cores_cnt : 1u;
  std::unique_ptr<parallel::scheduler> pool(new parallel::scheduler(cores));
  parallel::s.swap(pool);  // the previous pool, if any, goes with `pool`
}

}  // namespace

extern "C" QUINTOR_API int QuintorCore_setAssetManager(IAssetManager* manager) {
  g_pAssetMgr = manager;
  return 1;
}

extern "C" QUINTOR_API int QuintorCore_start(int argc, char** argv) {
  // A running engine is left as it is: rebuilding the pool would pull it from under image work.
  if (g_pBootMgr != nullptr && g_pBootMgr->IsRunning()) {
    std::fputs("\nQuintorCore_start: the engine is already running\n", stderr);
    return -1;
  }
  RebuildWorkerPool();
  // What a failed start left behind goes first, as a shutdown would take it, so the sensor
  // instance and threads are never set up twice.
  delete g_pBootMgr;
  g_pBootMgr = new BootMgr;
  g_pBootMgr->SetAssetManager(g_pAssetMgr);
  if (argc < kMinimumArgc) {
    DisplayUsage();
    return -1;
  }
  GetLogger()->Init(0);
  BootParameters parameters;
  if (!ParseCmdLineArguements(argc, argv, parameters)) {
    DisplayUsage();
    return -1;
  }
  GetVersionInformation(parameters);
  if (g_pBootMgr->Initialize(parameters)) return 0;
  std::fputs("\nBootMgr::Initialize failed, asking to terminate\n", stderr);
  if (!g_pBootMgr->AskToBeTerminated()) g_pBootMgr->SendSystemTerminationNotice();
  return -1;
}

extern "C" QUINTOR_API void QuintorCore_wait() {
  if (g_pBootMgr == nullptr) {
    std::fputs("\nQuintorCore_wait: no BootMgr - no-op\n", stdout);
    std::fflush(stdout);
    return;
  }
  std::fputs("\nQuintorCore_wait: waiting for system completion...\n", stderr);
  g_pBootMgr->WaitForSystemCompletion(0);
  delete g_pBootMgr;
  g_pBootMgr = nullptr;
}

extern "C" QUINTOR_API void QuintorCore_shutdown() {
  if (g_pBootMgr == nullptr) return;
  g_pBootMgr->SendSystemTerminationNotice();
  delete g_pBootMgr;
  g_pBootMgr = nullptr;
  parallel::s.reset();
}
