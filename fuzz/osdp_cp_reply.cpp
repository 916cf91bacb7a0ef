// varnel's control-panel role: peripheral replies as they come off the line, through the
// frame receiver, the reply check of a query (MAC, decryption, NAK reasons) and the decoding
// of each reply kind.
//
// Input: one mode byte, then
//   mode bit 1 clear: the bytes of the line;
//   mode bit 1 set: replies as records (count n, then n bytes of frame fields, see
//     fuzzosdp::closeFrame), each closed (mark, length, MAC, check) by the target;
//   mode bit 0 set: the peripheral at address 0 has a secure channel, so that secured records
//     carry the right MACs and their data is encrypted (mode bit 2 clear).
#include <json-c/json.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "config.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/osdp_frames.h"
#include "osdp_cp.h"
#include "osdp_cp_comms.h"
#include "osdp_packet.h"
#include "osdp_reply_classes.h"
#include "osdp_uart.h"
#include "pd_table.h"

namespace {

using fuzzosdp::Bytes;
using Receiver = OsdpCpReceiver<OsdpPacket>;

const Aes::rnd_t kRndA = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7};

template <typename R>
void toJson(const R& report) {
  json_object* attributes = json_object_new_object();
  report.toJson(attributes);
  json_object_put(attributes);
}

// What the query functions make of a good reply.
void decode(const OsdpPacket& r) {
  const std::vector<uint8_t>& d = r.data;
  ControlPanel::parsePollResponse(r);
  switch (r.code) {
    case osdp_PDID:
      if (d.size() == IdReport::size()) toJson(IdReport(d));
      break;
    case osdp_PDCAP:
      toJson(CapabilitiesReport(d));
      break;
    case osdp_LSTATR:
      if (d.size() >= LocalStatusReport::minimumLength) toJson(LocalStatusReport(d));
      break;
    case osdp_ISTATR:
      toJson(InputStatusReport(d));
      break;
    case osdp_OSTATR:
      toJson(OutputStatusReport(d));
      break;
    case osdp_RSTATR:
      toJson(ReaderTamperStatusReport(d));
      break;
    case osdp_MFGREP:
      if (d.size() >= MfgReply::minimumLength) toJson(MfgReply(d));
      break;
    case osdp_COM:
      if (d.size() >= CommunicationConfigurationReport::minimumLength) CommunicationConfigurationReport(d).print();
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::QuietLibraryOutput();
  Config::getInstance().systemMode = CONTR;
  PDTable::init([](uint8_t, uint8_t) {});
  return 0;
}

// The peripheral at `address` as a query finds it: discovered, CRC, and a session of fixed keys
// whose MAC chain stands at the MAC of a sent POLL; secure or not.
std::shared_ptr<PD> prepare(uint8_t address, bool secure) {
  std::shared_ptr<PD> device = PDTable::getDevice(address).lock();
  device->clear();
  device->reset();
  device->resetSequence();
  device->setDiscovered(true);
  device->setUseCRC();
  device->initSessionKey(kRndA);
  device->initialiseSessionMacs(kRndA);
  device->setReplyMac(Aes::dataBlock{});
  device->computeMac(Bytes{0x53, address, 0x0E, 0x00, 0x0E, 0x02, 0x15, 0x60});
  device->setIsSecure(secure);
  return device;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t mode = data[0];
  const bool secure = (mode & 1) != 0;
  std::array<std::shared_ptr<PD>, 128> devices;
  const auto device = [&](uint8_t address) {
    if (!devices[address]) devices[address] = prepare(address, secure);
    return devices[address];
  };
  Receiver& rx = Receiver::instance();
  rx.flush();
  rx.receiver().resetRx();
  // A second decoder of the same bytes tells whose reply each queued packet is, so the
  // query of that peripheral takes it (a query drops replies of other addresses).
  OsdpPacket probe;
  std::vector<uint8_t> addresses;
  // Every byte read at one instant; a quiet line after the last gives up what is left half read.
  const OsdpUart::Clock::time_point at{};
  const auto receive = [&](uint8_t b) {
    rx.rxByte(b, at, frame_gap::FLOOR);
    if (probe.rxByte(b) == PACKET_SUCCESS) {
      addresses.push_back(probe.address);
      probe.ResetRx();
    }
  };
  if (mode & 2) {
    size_t at = 1;
    while (at < size) {
      const size_t n = data[at++];
      if (at + n > size) break;
      const Bytes fields(data + at, data + at + n);
      at += n;
      if (fields.empty()) continue;
      std::shared_ptr<PD> pd = device(fields[0] & 0x7F);
      fuzzosdp::Session expected;
      expected.derive(pd->getBaseKey(), kRndA);
      expected.chain = pd->getCommandMac();
      Bytes frame = fuzzosdp::closeFrame(fields, secure ? &expected : nullptr, (mode & 4) == 0);
      frame.insert(frame.begin(), C_OSDP_MARK);
      for (uint8_t b : frame) receive(b);
    }
  } else {
    for (size_t i = 1; i < size; ++i) receive(data[i]);
  }
  rx.quiet(at + std::chrono::seconds(1), frame_gap::FLOOR);
  for (uint8_t address : addresses) {
    OsdpPacket reply;
    if (OsdpCpComms::GetResponse(device(address), 1, reply) == OSDP_SUCCESS) decode(reply);
  }
  rx.flush();
  return 0;
}
