// tovelink: SNMPv3 replies of the secure access module, checked and opened by snmpV3_unpack
// with the records the card-reader service presets for a reply.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tovelink/tovelink.h"

namespace {

u1 engineIdBytes[4] = {0x03, 0x01, 0x07, 0x05};
u1 userBytes[4] = {0x03, 0x01, 0x07, 0x04};
u1 msgIdBytes[4] = {0x11, 0x22, 0x33, 0x44};
u1 authKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
u1 privKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
EngineId engine{};
Username user{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLibraryOutput();
  snmp_createEngineId(&engine, engineIdBytes, sizeof engineIdBytes);
  snmp_addUsername(&user, &engine, userBytes, sizeof userBytes, privKey, authKey);
  engine.usernameList = &user;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  // Opened in place: an exact-size copy, so any read past the end is caught.
  std::vector<u1> message(data, data + size);
  SnmpV3_MessageInfo info{};
  info.engineId = &engine;
  info.msgId = msgIdBytes;
  info.msgIdLength = sizeof msgIdBytes;
  info.requestId = 0x01020304;
  if (snmpV3_unpack(message.data(), static_cast<u2>(message.size()), &info)) {
    // What a reader of the reply touches.
    volatile u1 sink = 0;
    for (u2 i = 0; i < info.responseOidLength; ++i) sink = static_cast<u1>(sink ^ info.responseOid[i]);
    for (u2 i = 0; i < info.responseValueLength; ++i) sink = static_cast<u1>(sink ^ info.responseValue[i]);
  }
  return 0;
}
