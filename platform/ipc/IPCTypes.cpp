/*
 * Translates endpoints to broker topics and back through one table indexed by the enum's value, so
 * the entries must stay in the enum's order.
 */
#include "platform/ipc/IPCTypes.h"

namespace {

const char* const kTopics[ADD_NOT_USED_MAX] = {
    "",              "",            "tarsel/request", "tarsel/event", "dovane/request",
    "dovane/event",  "pellam/request", "pellam/event", "gpio/request", "gpio/event",
    "brevane/request", "brevane/event", "lpc/event",
};

}  // namespace

std::string topicOfAddress(addresses address) {
  // The end marker, 13, and larger values would index past the table.
  return address < ADD_NOT_USED_MAX ? kTopics[address] : "";
}

addresses addressOfTopic(const std::string& topic) {
  if (topic.empty()) return ADD_NOT_USED;
  for (uint16_t a = 0; a < ADD_NOT_USED_MAX; ++a)
    if (topic == kTopics[a]) return static_cast<addresses>(a);
  return ADD_NOT_USED;
}
