/*
 * Plays the host's side of the link: it closes request bodies with a CRC, feeds them in as broker
 * text and picks the answer out of the captured publications. SetUp installs the capturing
 * publisher, and startReader then brings the modules up, so both come before the first exchange.
 * The captured list is shared state under one mutex, and its readers work on copies.
 */
#include "reader_fixture.h"

#include <cstdio>

#include "brevane/xmAux.h"
#include "brevane/xmCmd.h"
#include "brevane/xmComms.h"
#include "brevane/xmMqtt.h"
#include "brevane/xmTrans.h"
#include "brevane/cont.h"

namespace brevane {
namespace test {

std::string hex4(unsigned v) {
  char t[8];
  std::snprintf(t, sizeof t, "%04X", v & 0xFFFF);
  return t;
}

std::string frame(const std::string& body) {
  return body + hex4(computeCrc(reinterpret_cast<const uint8_t*>(body.data()), body.size())) + "\r";
}

std::string request(unsigned id, const std::string& commandAndData) {
  return frame("@0100010100" + hex4(id) + commandAndData);
}

void ReaderTest::SetUp() {
  ServiceTest::SetUp();
  setMqttPublisher([this](const std::string& topic, const std::string& payload) {
    std::lock_guard<std::mutex> lock(pubMu_);
    published_.push_back({topic, payload});
  });
}

void ReaderTest::startReader() {
  startStateFiles();
  initialiseComms();
  initialiseMqtt();
  initialiseTerminalTransactions();
  initialiseCommandProcessing();
}

std::optional<std::string> ReaderTest::exchange(const std::string& frameText, int passes) {
  // Counting first tells old replies from new: with 3 already on the topic, the answer is
  // replies[3].
  size_t before = publishedOn(kFrom).size();
  appendBrokerText(frameText.data(), frameText.size());
  for (int i = 0; i < passes; ++i) {
    mainLoopPass();
    auto replies = publishedOn(kFrom);
    if (replies.size() > before) return replies[before];
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> ReaderTest::published() {
  std::lock_guard<std::mutex> lock(pubMu_);
  return published_;
}

std::vector<std::string> ReaderTest::publishedOn(const std::string& topic) {
  std::vector<std::string> out;
  for (auto& p : published())
    if (p.first == topic) out.push_back(p.second);
  return out;
}

void ReaderTest::clearPublished() {
  std::lock_guard<std::mutex> lock(pubMu_);
  published_.clear();
}

unsigned ReaderTest::status(const std::string& reply) {
  // The status digits sit at 15 and 16, hence 17 characters; 0xFFFF is outside the range of a
  // byte.
  return reply.size() >= 17 ? hexToByte(reply.c_str() + 15) : 0xFFFF;
}

std::string ReaderTest::data(const std::string& reply) {
  size_t cr = reply.find('\r');
  // The data lies between 17 header characters and 4 CRC digits, so a carriage return at 21 means
  // empty data.
  if (cr == std::string::npos || cr < 21) return "";
  return reply.substr(17, cr - 4 - 17);
}

std::vector<unsigned> ReaderTest::v2Codes(const std::string& d) {
  std::vector<unsigned> codes;
  size_t at = 2;  // after the count
  while (at + 80 <= d.size()) {
    std::string type = d.substr(at + 4, 4);
    codes.push_back(static_cast<unsigned>(std::stoul(d.substr(at + 62, 4), nullptr, 16)));
    at += type == "0014" ? 100 : 148;
  }
  return codes;
}

}  // namespace test
}  // namespace brevane
