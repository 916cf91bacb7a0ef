// A process of its own for the SDK cases that need their own engine start: a missing engine,
// the simulated engine without a simulation file, faults from the environment, and a reply limit of 200 ms against a
// stand-in that holds its queue. Prints "key=value" lines.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/zylink/K600.h"

namespace {

// A hook of the loaded simulated engine, or null.
template <typename F>
F SimHook(const char* name) {
  const char* engine = std::getenv("PELLAM_SDK_ENGINE");
  void* lib = engine != nullptr ? dlopen(engine, RTLD_NOW | RTLD_NOLOAD) : nullptr;
  return lib != nullptr ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "count") {
    uint32_t count = 77;
    const int rc = K600_Get_Num_USB_Devices(&count);
    std::printf("devices=%d count=%u\n", rc, count);
    K600_DEVICE_TRANSPORT_INFO dev{};
    const int open = K600_Open(&dev);
    std::printf("open=%d\n", open);
    using Active = int (*)();
    const Active active = SimHook<Active>("QuintorSim_active");
    std::printf("simulated=%d\n", active != nullptr ? active() : -1);
    return 0;
  }
  if (scenario == "held") {
    K600_DEVICE_TRANSPORT_INFO dev{};
    std::printf("open=%d\n", K600_Open(&dev));
    using Taking = void (*)(int);
    const Taking taking = SimHook<Taking>("QuintorSim_setTakingMessages");
    if (taking == nullptr) return 2;
    taking(0);
    std::printf("arm=%d\n", K600_Arm_Trigger(&dev, 4));
    taking(1);
    _K600_OP_STATUS status{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    const int rc = K600_Get_OP_Status(&dev, &status);
    std::printf("status=%d mode=%u\n", rc, status.nMode);
    _K600_INTERFACE_CONFIGURATION_TYPE config{};
    const int configRc = K600_Get_Config(&dev, &config);
    std::printf("config=%d x=%u\n", configRc, config.Composite_Image_Size_X);
    return 0;
  }
  if (scenario == "faults") {
    K600_DEVICE_TRANSPORT_INFO dev{};
    const int open = K600_Open(&dev);
    std::printf("open=%d\n", open);
    _K600_OP_STATUS status{};
    for (int i = 1; i <= 3; ++i) {
      const int rc = K600_Get_OP_Status(&dev, &status);
      std::printf("status%d=%d\n", i, rc);
    }
    const int cancel = K600_Cancel_Operation(&dev);
    std::printf("cancel=%d\n", cancel);
    return 0;
  }
  return 1;
}
