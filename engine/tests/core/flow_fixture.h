// The engine started through its entry points for the capture-and-match flows and the
// template commands, its database in the engine's temporary folder: group 1 (own back end,
// 0x1, 100 x 1 x 3) created and selected, a queue of captures on the image-server stand-in,
// every status update recorded, and a database object that records and can hold its calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/OpStatus.h"
#include "engine/tests/core/command_bytes.h"  // Sized
#include "engine/tests/core/protocol_fixture.h"

namespace enginetest {

// One-view records cut from the published Annex B.2 example: A is its view 0 (finger 7,
// 27 minutiae), B its view 1 (finger 2, 22 minutiae), C is A cut to 7 minutiae.
Bytes_t RecordA();
Bytes_t RecordB();
Bytes_t RecordC();

Bytes_t Le(uint32_t v);
Bytes_t Cat(std::initializer_list<Bytes_t> parts);
// A challenge: magic, code, argument, payload length, payload, two zero bytes.
Bytes_t Challenge(uint32_t code, int16_t argument, const Bytes_t& payload);
Bytes_t UserRecordBytes(uint32_t group, const std::string& id, uint32_t finger, uint32_t instances);

// What the recording database saw.
struct DatabaseCalls {
  struct Enrolment {
    uint32_t group, count, finger;
    std::string user;
    bool fromCapture;
    std::vector<Bytes_t> templates;
  };
  std::vector<Enrolment> enrolments;
  std::vector<uint32_t> identifyCounts;
  std::atomic<uint32_t> identifyDelayMs{0};
};
DatabaseCalls& Calls();

// Holds the index-th call (from 0, counted from now) of the database's "CheckTemplate" or
// "EnrollTemplate" until ReleaseDatabaseCall; WaitDatabaseHeld is true once it waits.
void HoldDatabaseCall(const std::string& call, int index);
bool WaitDatabaseHeld(uint32_t timeoutMs);
void ReleaseDatabaseCall();

struct Status {
  uint32_t command, mode, parameter, acq;
  bool operator==(const Status& o) const {
    return command == o.command && mode == o.mode && parameter == o.parameter && acq == o.acq;
  }
};
std::ostream& operator<<(std::ostream& os, const Status& s);

class FlowEngine : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the engine; with a group, creates and selects group 1.
  void StartEngine(bool group = true);
  // Posts a macro challenge, checks its immediate reply, and waits for the final status.
  Status Run(uint32_t code, const Bytes_t& payload, int16_t argument = 0);
  // The final status once the running operation ends.
  Status WaitFinal();
  // Stores alice's finger 2 with three A templates in a group.
  void StoreUser(const std::string& user, uint32_t finger, const Bytes_t& t, uint32_t group = 1);
  // A group; the status of its creation.
  Status CreateGroup(uint32_t group, uint32_t users, uint32_t fingers, uint32_t instances, uint32_t flags);
  // ID_SET_PARAMETERS.
  void SetIDParameters(uint32_t level, uint32_t flags);
  // The 1:N candidate list length the database reports (3 once a group is selected); the
  // database's own length follows, except for 0, which it refuses.
  static void SetCandidateListLength(uint32_t k);
  void Present(const Bytes_t& probe, int32_t spoof = 100, uint32_t finalStatus = ACQ_DONE);
  // Arm-trigger instructions the stand-in took with TRIGGER_ON.
  size_t Arms();
  // Statuses recorded since the last Run posted.
  std::vector<Status> StatusesOf(uint32_t command);
  _JZ50_ID_RESULT Result();
  Bytes_t Transact(const Bytes_t& challenge) { return engine.Transact(challenge); }
  simserver::SimImageServer* server() { return EngineFixture::Server(); }

  EngineFixture engine;
};

}  // namespace enginetest
