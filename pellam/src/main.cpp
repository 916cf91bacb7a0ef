// pellam: the fingerprint bridge between the broker's requests and the sensor.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "pellam/src/CController.h"
#include "pellam/src/Logging.h"
#include "platform/ipc/CConfiguration.h"

std::shared_ptr<CController> controller;
// The signal number as decimal text, written by the handler without allocating.
char signal_code[16] = "";

namespace {
std::atomic<CController*> g_stopTarget{nullptr};

void sig_handler(int sig) {
  char digits[16];
  int n = 0;
  unsigned value = static_cast<unsigned>(sig);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n < 15);
  for (int i = 0; i < n; ++i) signal_code[i] = digits[n - 1 - i];
  signal_code[n] = '\0';
  if (CController* c = g_stopTarget.load()) c->stop();
}

void setSigint(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(how, &set, nullptr);
}
}  // namespace

int main(int argc, char** argv) {
  // glibc gives threads that allocate at once arenas of their own, up to eight per core, and
  // keeps what each has held. Requests are read on the transport's threads and answered
  // busy there during a flood, freed on others, while the engine's capture threads run: the
  // arenas kept growing with each flood. Two bound that on the device and still let the
  // engine's threads allocate beside the bridge's without waiting for one lock.
  mallopt(M_ARENA_MAX, 2);
  el::Configurations conf;
  conf.setToDefault();
  conf.setGlobally(el::ConfigurationType::Format, "%datetime %level : %msg");
  conf.setGlobally(el::ConfigurationType::MaxLogFileSize, "10485760");
  conf.setGlobally(el::ConfigurationType::ToFile, "false");
  el::Loggers::reconfigureAllLoggers(conf);
  el::Loggers::reconfigureLogger("performance", el::ConfigurationType::Format, "%datetime %level : %msg");
  START_EASYLOGGINGPP(argc, argv);

  LOG(INFO) << "PELLAM Starting up.";
  LOG(INFO) << "Version: 0857 - 02-10-2020";

  struct sigaction action {};
  action.sa_handler = sig_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);

  if (argc < 2) {
    std::cerr << "usage: pellam <configuration file>" << std::endl;
    LOG(INFO) << "Shut down...signal code - " << signal_code;
    return 0;
  }

  // SIGINT is held back while the threads of the sensor and the transport start, so that
  // they inherit the block and the handler only runs on the main thread, which start()
  // unblocks before its loop.
  setSigint(SIG_BLOCK);
  try {
    auto configuration = std::make_shared<CConfiguration>(argv[1]);
    configuration->load("");
    controller = std::make_shared<CController>(configuration);
    g_stopTarget = controller.get();
    controller->start();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
  // A late SIGINT must not reach a controller that static destruction is about to end.
  g_stopTarget = nullptr;
  LOG(INFO) << "Shut down...signal code - " << signal_code;
  return 0;
}
