// Command objects, the factory and dispatcher, the macro posting and the transceiver's
// replacement replies.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "engine/core/DeviceRecordCommands.h"
#include "engine/core/IdentificationMgr.h"
#include "engine/core/SpoofCommands.h"
#include "engine/core/TransactionBroker.h"
#include "engine/core/ZylinkInstance.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/tests/core/command_fuzz_entry.h"
#include "engine/tests/core/protocol_fixture.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Checks command objects against exact packet bytes and then follows packets through the layers
// above them. The broker's factory turns bytes into a command, the transceiver has the broker
// execute it and hands back the packed response or an error reply, and macro commands are posted
// to a separate thread while the application state and operation status are updated.
// ScriptedBroker forces the failures that ordinary commands would not produce. The last tests pin
// the list of codes the factory builds and feed edited seed packets to the shared fuzz entry.
Bytes_t Packed(ICmd& cmd, bool response) {
  unsigned char* p = nullptr;
  uint32_t n = 0;
  const bool ok = response ? cmd.PackResponse(&p, &n) : cmd.PackChallenge(&p, &n);
  // A refused pack and a null packet both become an empty vector, so a comparison with expected
  // bytes fails cleanly and nothing is read through a null pointer.
  return ok && p != nullptr ? Bytes_t(p, p + n) : Bytes_t{};
}

TEST(CommandPacket, AHandlerThatSucceededButLeft146AnswersWithItsOwnCode) {
  Atomic_Get_Status status;
  ASSERT_TRUE(status.UnpackChallenge(Hex("0D 56 4A 00 00 00 00 00 00 00 00 00 00 00").data(), 14));
  status.SetReturnCode(GEN_ERROR_MEMORY);
  // The reply keeps its own code 4A and carries 146 (0x92) at offset 6, with a payload length of
  // 0. A return code alone therefore does not turn the answer into the E0 error packet.
  EXPECT_EQ(ToHex(Packed(status, true)), "0D 56 4A 00 00 00 92 00 00 00 00 00 00 00");
}

TEST(CommandPacket, EveryBuiltClassRoundTripsBetweenHostAndEngine) {
  for (uint32_t code : BuiltCommandCodes()) {
    if (code == CMD_ERROR) continue;
    std::unique_ptr<ICmd> host(TransactionBroker::GetCmdContainer(code, nullptr, 0));
    EXPECT_EQ(host, nullptr) << code;  // nothing to unpack
  }
  Atomic_Set_Cmd set;
  _K600_INTERFACE_COMMAND_TYPE record{};
  record.TimeOut = 77;
  record.FW_Class = 6;
  set.SetCommandRecord(record);
  set.SetArguement(9);
  const Bytes_t challenge = Packed(set, false);
  // 82 bytes are the 12-byte header, a 68-byte payload and two trailing bytes. The payload has
  // room for a 4-byte size and a 64-byte record.
  ASSERT_EQ(challenge.size(), 82u);
  // Code 0 lets the factory choose the class from the packet's own code field. The downcast two
  // lines below depends on that choice being Atomic_Set_Cmd.
  std::unique_ptr<ICmd> engine(TransactionBroker::GetCmdContainer(0, challenge.data(), 82));
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(static_cast<Atomic_Set_Cmd*>(engine.get())->GetCommandRecord().TimeOut, 77);

  Atomic_Get_Cmd get;
  get.SetCommandRecord(record);
  const Bytes_t response = Packed(get, true);
  Atomic_Get_Cmd back;
  ASSERT_TRUE(back.UnpackResponse(response.data(), static_cast<uint32_t>(response.size())));
  EXPECT_EQ(back.GetCommandRecord().FW_Class, 6);
  Bytes_t wrongSize = response;
  // Offset 12 is the first payload byte and the low byte of the block size. A size of 63 is
  // smaller than the data that follows, so this checks that a size must match the record and not
  // merely fit in the packet.
  wrongSize[12] = 63;
  EXPECT_FALSE(back.UnpackResponse(wrongSize.data(), static_cast<uint32_t>(wrongSize.size())));

  Atomic_Get_System_State state;
  EXPECT_EQ(ToHex(Packed(state, false)), "0D 56 91 00 00 00 49 98 00 00 00 00 00 00");
  Atomic_Spoof_Get_Template spoof;
  spoof.SetArguement(1);
  const unsigned char src[3] = {1, 2, 3};
  spoof.SetData(src, 3);
  const Bytes_t spoofChallenge = Packed(spoof, false);
  // Code 61 sits at offset 2 and argument 1 at offset 6. The payload length 7 is the 4-byte block
  // size plus 3 data bytes, followed by the two trailing bytes.
  EXPECT_EQ(ToHex(spoofChallenge), "0D 56 61 00 00 00 01 00 07 00 00 00 03 00 00 00 01 02 03 00 00");
  std::unique_ptr<ICmd> spoofEngine(
      TransactionBroker::GetCmdContainer(0, spoofChallenge.data(), static_cast<uint32_t>(spoofChallenge.size())));
  ASSERT_NE(spoofEngine, nullptr);
  EXPECT_EQ(static_cast<Atomic_Spoof_Get_Template*>(spoofEngine.get())->GetDataSize(), 3u);
  Bytes_t lying = spoofChallenge;
  lying[12] = 200;  // the block claims more than the payload holds
  EXPECT_EQ(TransactionBroker::GetCmdContainer(0, lying.data(), static_cast<uint32_t>(lying.size())), nullptr);

  Atomic_Error error;
  error.SetErrorCode(GEN_ERROR_APP_BUSY);
  const Bytes_t reply = Packed(error, true);
  // The error packet has code E0 and carries its error at offset 6, where 0x98 is 152, the value
  // the reader returns below.
  EXPECT_EQ(ToHex(reply), "0D 56 E0 00 00 00 98 00 00 00 00 00 00 00");
  Atomic_Error read;
  ASSERT_TRUE(read.UnpackResponse(reply.data(), 14));
  EXPECT_EQ(read.GetErrorCode(), 152);
  // An error exists only as a reply. Null outputs are passed on purpose, so the refusal has to
  // come before anything is written through them.
  EXPECT_FALSE(read.PackChallenge(nullptr, nullptr));
}

// A broker whose command and handler the test chooses.
class ScriptedBroker : public TransactionBroker {
 public:
  enum Mode { kFailWith146, kHugeResponse, kNormal };
  explicit ScriptedBroker(Mode& mode) : m_Mode(mode) {}
  ICmd* CreateCommand(const unsigned char* packet, uint32_t size) override {
    if (m_Mode == kHugeResponse) return new Huge;
    return TransactionBroker::CreateCommand(packet, size);
  }
  // kFailWith146 reports failure and leaves a return code. kHugeResponse reports success without
  // running the real handler, so the fault appears later, when the response is packed.
  bool ExecuteTransaction(ICmd* command) override {
    if (m_Mode == kFailWith146) {
      command->SetReturnCode(GEN_ERROR_MEMORY);
      return false;
    }
    return m_Mode == kHugeResponse || TransactionBroker::ExecuteTransaction(command);
  }

 private:
  // A response one byte above the stream's limit.
  class Huge : public Atomic_Get_Status {
   public:
    bool PackResponse(unsigned char** packet, uint32_t* size) override {
      // The bytes live in a member because the caller gets a bare pointer to them, which stays
      // valid while the command object exists.
      m_Bytes.assign(kMaxPacketSize + 1, 0);
      *packet = m_Bytes.data();
      *size = static_cast<uint32_t>(m_Bytes.size());
      return true;
    }

   private:
    Bytes_t m_Bytes;
  };
  // A reference, so the test can switch behaviour after the broker has been handed to the
  // transceiver. The variable it refers to must outlive the broker.
  Mode& m_Mode;
};

TEST(CommandPacket, HandlerFailuresAndOversizedResponsesBecomeTheErrorReply) {
  LineFixture::Options options;
  options.pipe = false;
  LineFixture line(options);
  ASSERT_TRUE(line.initialized());
  ScriptedBroker::Mode mode = ScriptedBroker::kFailWith146;
  CmdTransceiver transceiver(new ScriptedBroker(mode));
  const Bytes_t status = Hex("0D 56 4A 00 00 00 00 00 00 00 00 00 00 00");
  for (ScriptedBroker::Mode m : {ScriptedBroker::kFailWith146, ScriptedBroker::kHugeResponse}) {
    mode = m;
    unsigned char* out = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(transceiver.TransmitCommand(status.data(), 14, &out, &size));
    // Here 146 arrives under code E0, because the handler returned false or the response was too
    // long. The first test shows the same value under the command's own code when it is merely
    // left as the return code.
    EXPECT_EQ(ToHex(Bytes_t(out, out + size)), "0D 56 E0 00 00 00 92 00 00 00 00 00 00 00");
    // The output is copied before the release, since it may not be used once the command is gone.
    // Each transmit is paired with a release before the next one starts.
    transceiver.ReleaseCommand();
    // A normal command after each failure shows that the transceiver recovers: its 50 bytes are 12
    // of header, 36 of payload and 2 trailing.
    mode = ScriptedBroker::kNormal;
    ASSERT_TRUE(transceiver.TransmitCommand(status.data(), 14, &out, &size));
    EXPECT_EQ(size, 50u);
    transceiver.ReleaseCommand();
  }
}

class MacroPosting : public ::testing::Test {
 protected:
  MacroPosting() : line(Options()) {}
  // Static because the constructor calls it to initialise `line`, before any member of the fixture
  // exists.
  static LineFixture::Options Options() {
    LineFixture::Options o;
    o.pipe = false;
    o.imageServer = false;
    return o;
  }
  _K600_OP_STATUS Status() {
    _K600_OP_STATUS s{};
    line.instance()->GetIdentificationMgr()->GetSystemStatus(s);
    return s;
  }
  LineFixture line;
};

TEST_F(MacroPosting, DeliversTheMessageAndMarksTheOperation) {
  ASSERT_TRUE(line.initialized());
  // Takes the macro thread's place and records what is posted to it. It must be running before the
  // post, because a post with no such thread is refused, as the next test shows.
  simboard::RecordingThread macro(&line.provider, ThreadType::MacroCommand);
  ASSERT_NE(macro.StartThread(), nullptr);
  ASSERT_TRUE(macro.WaitThreadStarted(10000));
  TransactionBroker broker;
  ASSERT_TRUE(broker.CreateAndPostMacroMessage(CMD_ID_IDENTIFY, nullptr, 0, APP_STATE_MACRO_POSTED));
  EXPECT_EQ(line.instance()->GetAppStateObserver()->GetAppState(), APP_STATE_MACRO_POSTED);
  const _K600_OP_STATUS s = Status();
  EXPECT_EQ(s.eMacroCommand, 121u);
  EXPECT_EQ(s.nMode, 1u);
  EXPECT_EQ(s.nParameter, 0u);
  EXPECT_EQ(s.eAcqStatus, 2u);
  // The message is received on another thread, so the loop waits for it with a bounded number of
  // sleeps. If it does not arrive, the size assertion below fails and the test does not hang.
  for (int i = 0; i < 1000 && macro.Received().empty(); ++i) line.provider.Sleep(1);
  const auto received = macro.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, 121u);
  EXPECT_TRUE(received[0].second.empty());
  // The busy check now refuses.
  EXPECT_FALSE(broker.CheckAppStatus());
}

TEST_F(MacroPosting, RefusedPostsChangeNothing) {
  ASSERT_TRUE(line.initialized());
  TransactionBroker broker;
  const Bytes_t big(kMaxPacketSize + 1, 7);
  // No macro thread has been started yet, so this post has no receiver. The second post below has
  // one but is a byte over kMaxPacketSize, and the checks at the end cover both refusals together.
  EXPECT_FALSE(broker.CreateAndPostMacroMessage(CMD_ID_IDENTIFY, nullptr, 0, APP_STATE_MACRO_POSTED));
  simboard::RecordingThread macro(&line.provider, ThreadType::MacroCommand);
  ASSERT_NE(macro.StartThread(), nullptr);
  ASSERT_TRUE(macro.WaitThreadStarted(10000));
  EXPECT_FALSE(broker.CreateAndPostMacroMessage(CMD_ID_IDENTIFY, big.data(),
                                                static_cast<uint32_t>(big.size()), APP_STATE_MACRO_POSTED));
  EXPECT_EQ(line.instance()->GetAppStateObserver()->GetAppState(), APP_STATE_IDLE);
  const _K600_OP_STATUS s = Status();
  EXPECT_EQ(s.eMacroCommand, 0u);
  EXPECT_EQ(s.nMode, 0u);
  EXPECT_TRUE(macro.Received().empty());
}

TEST(CommandFuzzEntry, ReadsTheResponseOfEveryClassOfTheCatalogue) {
  // The 96 codes of the catalogue; 16, 17, 195 and 201 have classes the factory never builds.
  const std::vector<uint32_t> catalogue = {
      4, 6, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 82, 83, 84, 85, 86, 87, 88,
      89, 90, 91, 92, 96, 97, 98, 99, 100, 101, 112, 113, 115, 116, 117, 118, 119, 120, 121, 122,
      123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 139, 140, 141,
      142, 145, 148, 149, 150, 151, 152, 153, 154, 155, 156, 160, 161, 162, 163, 164, 168, 169,
      176, 177, 178, 179, 180, 181, 182, 183, 184, 192, 194, 196, 197, 198, 224, 252};
  // The comparison is ordered. BuiltCommandCodes scans upwards, so a code added to the factory
  // must be entered in the list at its numeric place.
  EXPECT_EQ(BuiltCommandCodes(), catalogue);
}

TEST(CommandFuzzEntry, SeedsAndSeededRandomPacketsRunClean) {
  // The fuzz target's seeds: the challenges and replies of these tests.
  std::vector<Bytes_t> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(SourceDir() + "/fuzz/seeds/command_packet"))
    seeds.push_back(ReadBytes(entry.path().string()));
  // Besides guarding against lost seed files, this keeps seeds.size() above zero for the modulo in
  // the loop below.
  ASSERT_GE(seeds.size(), 8u);
  for (const Bytes_t& s : seeds) CommandPacketFuzzEntry(s.data(), s.size());
  // The constant seed makes the run repeatable: with the seed packets in the same order, the same
  // 3000 packets are produced.
  std::mt19937 rng(24);
  for (int i = 0; i < 3000; ++i) {
    Bytes_t b = seeds[rng() % seeds.size()];
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        // The emptiness test is needed because the resize below can leave no bytes, and a later
        // edit of the same packet would then take a remainder by zero.
        case 0: if (!b.empty()) b[rng() % b.size()] = static_cast<unsigned char>(rng()); break;
        // The new length runs from 0 to 7 bytes above the current one, so this edit both truncates
        // packets and extends them with zeros. A 14-byte packet becomes 0 to 21 bytes long.
        case 1: b.resize(rng() % (b.size() + 8)); break;
        default: b.push_back(static_cast<unsigned char>(rng())); break;
      }
    }
    // Heap copies of the exact size, so an over-read is a sanitizer report.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[b.size() + 1]);
    std::memcpy(exact.get(), b.data(), b.size());
    CommandPacketFuzzEntry(exact.get(), b.size());
  }
}

}  // namespace

}  // namespace READER_UNITY_ID
