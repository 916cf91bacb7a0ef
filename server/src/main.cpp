// dovane (stand-in): dovane CONFIG.json
// Broker: DOVANE_BROKER_HOST (127.0.0.1) and DOVANE_BROKER_PORT (1883, moved by READER_PORT_1883).
// SIGHUP re-reads CONFIG.json; SIGTERM and SIGINT stop.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fixed_paths.h"
#include "server/src/dovane_service.h"

namespace {

int brokerPort() {
  if (const char* v = std::getenv("DOVANE_BROKER_PORT")) {
    char* end = nullptr;
    const long port = std::strtol(v, &end, 10);
    // The whole text must be a number from 1 to 65535: "1884" is taken, while "1884x", "0" and
    // "70000" fall through to the default.
    if (*v != '\0' && *end == '\0' && port > 0 && port <= 65535) return static_cast<int>(port);
  }
  return platform::fixedPort(1883);
}

std::string brokerHost() {
  const char* v = std::getenv("DOVANE_BROKER_HOST");
  // An empty variable counts as unset.
  return (v != nullptr && *v != '\0') ? v : "127.0.0.1";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG.json\n", argv[0]);
    return 2;
  }
  // Signals are taken synchronously below; every thread started from here blocks them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Unblocked, SIGHUP would by default end the process instead of waiting for sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  dovane::DovaneService service(argv[1]);
  std::string error;
  if (!service.loadConfiguration(error)) {
    std::fprintf(stderr, "dovane: %s\n", error.c_str());
    return 1;
  }
  if (!service.start(brokerHost(), brokerPort())) {
    std::fprintf(stderr, "dovane: cannot start the broker client\n");
    return 1;
  }
  std::printf("dovane: serving %s\n", argv[1]);
  // Output sent to a file is buffered in blocks, so without the flush this line could stay unseen
  // while the loop runs.
  std::fflush(stdout);
  for (;;) {
    // 200 ms. A wait that ends without a signal gives -1, which makes the timeout the tick for
    // retrying the first connection.
    const timespec wait{0, 200000000};
    const int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig < 0) {
      service.retryConnect();
      continue;
    }
    // Leaving the loop, rather than exiting here, lets the service's destructor stop the client
    // before status 0 is returned.
    if (sig == SIGHUP) service.reload();
    else break;
  }
  return 0;
}
