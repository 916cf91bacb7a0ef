// brevane: the messages it takes from the local broker, as the client's message callback hands
// them over (mqttIntake on the network thread), then the main loop's handling of each
// (checkMqtt: the event rules, legacy transactions and stored settings).
//
// Input: one mode byte choosing the topic (modulo the topics brevane subscribes to: its own
// to_<role> topic, then tarsel/event, dovane/event, pellam/event, tarsel/request,
// brevane/request, brevane/response, gpio/event, lpc/event), then the payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brevane/xmComms.h"
#include "brevane/xmMqtt.h"
#include "fuzz/brevane_setup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::StartBrevane();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kTopics[] = {"tarsel/event",    "dovane/event",    "pellam/event",
                                        "tarsel/request",  "brevane/request", "brevane/response",
                                        "gpio/event",      "lpc/event"};
  if (size < 1 || size > 1u << 16) return 0;
  const unsigned choice = data[0] % 9u;
  const std::string topic = choice == 0 ? brevane::topicTo : kTopics[choice - 1];
  // An exact copy, so a read past the payload lands outside its allocation.
  std::vector<char> payload(data + 1, data + size);
  brevane::mqttIntake(topic.c_str(), payload.empty() ? nullptr : payload.data(), payload.size());
  while (brevane::checkMqtt() != 0) {
  }
  // Host text that reached the host ring is the host_frame target's matter: nothing carried over.
  brevane::circTail.store(brevane::circHead.load());
  brevane::resetInBuf();
  return 0;
}
