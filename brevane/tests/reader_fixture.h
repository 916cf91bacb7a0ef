// The reader role as the host sees it: state files in a temporary folder,
// hardware address aa:bb:cc:dd:ee:ff, frames put into the host link as the
// broker delivers them and replies taken from the publications.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace brevane {
namespace test {

// "%04X" of a value.
std::string hex4(unsigned v);
// A frame with its CRC and carriage return.
std::string frame(const std::string& body);
// The gateway's request "@0100010100" + message id + command + data, closed.
std::string request(unsigned id, const std::string& commandAndData);

class ReaderTest : public ServiceTest {
 protected:
  void SetUp() override;
  // State files, host link, broker names, queue and command processing.
  void startReader();
  // Hands a frame to the host link as broker text and runs main-loop passes
  // until a reply is published on from_reader; the reply or nothing.
  std::optional<std::string> exchange(const std::string& frameText, int passes = 200);
  // Publications so far (topic, payload), and those on one topic.
  std::vector<std::pair<std::string, std::string>> published();
  std::vector<std::string> publishedOn(const std::string& topic);
  void clearPublished();
  // Status byte and data of a reply (between position 17 and the CRC).
  static unsigned status(const std::string& reply);
  static std::string data(const std::string& reply);
  // The event codes of a V2 transaction reply's data (after any kind C field).
  static std::vector<unsigned> v2Codes(const std::string& replyData);

  const std::string kFrom = "reader/aa:bb:cc:dd:ee:ff/velmora_v1/from_reader";
  const std::string kStatus = "reader/aa:bb:cc:dd:ee:ff/velmora_v1/from_reader_status";
  const std::string kTo = "reader/aa:bb:cc:dd:ee:ff/velmora_v1/to_reader";
  unsigned nextId_ = 1;

 private:
  std::mutex pubMu_;
  std::vector<std::pair<std::string, std::string>> published_;
};

}  // namespace test
}  // namespace brevane
