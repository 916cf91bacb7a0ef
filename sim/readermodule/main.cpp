// readermodule-sim: a simulated card-reader module on a new pty.
//   readermodule-sim --link PATH [--mifare SERIALHEX] [--snmp-keys FILE] [--core-version M.m]
// PATH becomes a symlink to the pty's slave, for the service to open as its serial line.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/pty_link.h"
#include "sim/readermodule/reader_module_sim.h"

namespace {
// The handler only sets this flag; printing and cleaning up are left to main().
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string link;
  std::string mifare;
  std::string snmpKeys;
  std::string coreVersion;
  // Options are read in pairs. A last option without a value is ignored, and an unknown one is
  // skipped together with the word after it.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--link") == 0) link = argv[i + 1];
    else if (std::strcmp(argv[i], "--mifare") == 0) mifare = argv[i + 1];
    else if (std::strcmp(argv[i], "--snmp-keys") == 0) snmpKeys = argv[i + 1];
    else if (std::strcmp(argv[i], "--core-version") == 0) coreVersion = argv[i + 1];
  }
  if (link.empty()) {
    std::fprintf(stderr, "usage: %s --link PATH [--mifare SERIALHEX] [--snmp-keys FILE] [--core-version M.m]\n", argv[0]);
    return 2;
  }
  int master = -1, slave = -1;
  std::string name;
  if (!sim::openLinkedPty(link, &master, &slave, &name)) return 1;
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  {
    // The inner scope ends the module, and with it the thread that reads `master`, before the
    // descriptors are closed below.
    sim::ReaderModuleSim module(master);
    if (!snmpKeys.empty() && !module.sam().loadKeyFile(snmpKeys))
      std::fprintf(stderr, "cannot read the SNMP keys in %s\n", snmpKeys.c_str());
    unsigned major = 0, minor = 0;
    // Without the option, or with text that is not two numbers joined by a dot, the module keeps
    // its default version.
    if (std::sscanf(coreVersion.c_str(), "%u.%u", &major, &minor) == 2)
      module.setCoreVersion(static_cast<uint8_t>(major), static_cast<uint8_t>(minor));
    const sim::Bytes base = module.session().baseKey();
    std::printf("secure-session base key %s\n", sim::ReaderModuleSim::toHex(base).c_str());
    if (mifare.size() >= 2) {
      sim::SimCard card;
      // Takes two digits a byte and at most 8 bytes; an odd last digit is dropped, so 0A1B2 gives
      // 0A 1B.
      for (size_t i = 0; i + 1 < mifare.size() && card.serial.size() < 8; i += 2)
        card.serial.push_back(static_cast<uint8_t>(std::stoul(mifare.substr(i, 2), nullptr, 16)));
      module.presentCard(card);
    }
    std::printf("reader module on %s (linked at %s)\n", name.c_str(), link.c_str());
    // Flushed now, since the process sleeps from here on and a piped stdout would otherwise hold
    // these lines back until exit.
    std::fflush(stdout);
    while (!g_stop) pause();
    std::printf("%zu frames received\n", module.frameCount());
  }
  unlink(link.c_str());
  close(slave);
  close(master);
  return 0;
}
