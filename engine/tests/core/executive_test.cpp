// The command executive against the simulated boards and the image-server stand-in.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/CmdExecutive.h"
#include "engine/identification/wsq/wsq_api.h"
#include "engine/matcher/TarnicV2.h"
#include "engine/runtime/AppStateObserver.h"
#include "engine/runtime/DataMgr.h"
#include "engine/runtime/usb_ids.h"
#include "engine/tests/core/protocol_fixture.h"
#include "testsupport/engine/stepped_clock.h"

namespace READER_UNITY_ID {

using namespace enginetest;

namespace {

// Calls the command executive directly, with the fixture's pipe switched off, and checks its
// numeric results together with what each call did elsewhere. Depending on the command the effect
// shows in the data manager, on the simulated board, or as an instruction taken by the simulated
// image server. The server works on its own thread, so tests wait for its instructions before
// looking at them. Where a timeout is under test a stepped clock replaces the real wait.
LineFixture::Options Line(SensorType sensor) {
  LineFixture::Options o;
  o.sensor = sensor;
  o.pipe = false;
  return o;
}

class Executive : public ::testing::Test {
 protected:
  // The sensor is fixed while the fixture is constructed, so another line needs a derived class
  // that passes its own type.
  explicit Executive(SensorType sensor = SensorType::Quenby) : line(Line(sensor)) {}
  CmdExecutive* exec() { return line.instance()->GetCmdExecutive(); }
  AppStateObserver* app() { return line.instance()->GetAppStateObserver(); }
  DataMgr* store() { return line.instance()->GetDataMgr(); }
  void SetState(uint32_t s) { app()->SetAppState(static_cast<ApplicationState>(s)); }
  LineFixture line;
};

// Repeats the setup on the SA line, where the tests reach the board through streamBoard().
class SAExecutive : public Executive {
 protected:
  SAExecutive() : Executive(SensorType::QuenbySA) {}
};

TEST_F(Executive, AcquisitionStatusFromTheApplicationState) {
  ASSERT_TRUE(line.initialized());
  // Indexed by application state, 0 to 24: state 7 reads as 10, state 8 as 3. State 3 reads as 0,
  // the same as idle.
  const uint32_t expected[25] = {0, 2, 2, 0, 2, 2, 1, 10, 3, 11, 2, 2, 12, 7, 8, 5, 6, 9, 4, 16, 15, 14, 16, 17, 0};
  for (bool macroBusy : {false, true}) {
    // The macro broker's flag never makes it busy: the capture service polls from a macro.
    app()->ReportMacroCmdBrokerState(macroBusy);
    for (uint32_t s = 0; s < 25; ++s) {
      SetState(s);
      EXPECT_EQ(exec()->GetAcqStatus(), expected[s]) << "state " << s << " macro " << macroBusy;
    }
  }
  app()->ReportMacroCmdBrokerState(false);
  SetState(0);
}

TEST_F(Executive, TriggerOffPostsOnlyWhenSomethingRuns) {
  ASSERT_TRUE(line.initialized());
  // Idle, so this succeeds without posting. The exact count of two further down proves it, as only
  // the later calls may appear.
  EXPECT_EQ(exec()->SetTrigger(TRIGGER_OFF), 0u);
  SetState(1);
  EXPECT_EQ(exec()->SetTrigger(TRIGGER_OFF), 0u);
  // The server takes instructions on its own thread, so wait for the count before reading the
  // list.
  ASSERT_TRUE(line.server()->WaitInstructions(1, 10000));
  EXPECT_EQ(exec()->SetTrigger(TRIGGER_BARCODE_ON), 0u);
  ASSERT_TRUE(line.server()->WaitInstructions(2, 10000));
  const auto ins = line.server()->Instructions();
  ASSERT_EQ(ins.size(), 2u);
  EXPECT_EQ(ins[0].code, 71);
  EXPECT_EQ(ins[0].data, 0u);
  EXPECT_EQ(ins[0].dataSize, 4);
  EXPECT_EQ(ins[1].code, 71);
  // Both triggers travel as instruction 71, with the trigger value as four bytes of data: 0 for
  // off, 5 for the barcode.
  EXPECT_EQ(ins[1].data, 5u);
  SetState(0);
}

// The host's arm while the image server is held up past the trigger's wait: answered busy, it
// stays queued and the server takes it later. Until then the acquisition reads busy, not the
// last run's end, and a disarm finds it to stop.
TEST_F(Executive, AnArmWhoseWaitRanOutReadsBusyAndIsDisarmed) {
  ASSERT_TRUE(line.initialized());
  SetState(0);
  // From here messages stay queued, so a trigger's wait can only run out.
  line.server()->SetTakingMessages(false);
  {
    // Scoped so that the stepped clock is gone before the wait on the server below.
    SteppedClock clock;
    EXPECT_EQ(clock.StepDuring(20, [&] { return exec()->SetTrigger(TRIGGER_ON); }), 5u);
    // The application state is still 0, which alone would read as idle; the arm left in the queue
    // makes it busy.
    EXPECT_EQ(exec()->GetAcqStatus(), ACQ_BUSY);
    EXPECT_EQ(clock.StepDuring(20, [&] { return exec()->SetTrigger(TRIGGER_OFF); }), 5u);
  }
  line.server()->SetTakingMessages(true);
  ASSERT_TRUE(line.server()->WaitInstructions(2, 10000));
  const auto ins = line.server()->Instructions();
  ASSERT_EQ(ins.size(), 2u);
  // Taken in the order sent. The disarm has to come after the arm, or the arm would be left
  // running.
  EXPECT_EQ(ins[0].data, uint64_t(TRIGGER_ON));
  EXPECT_EQ(ins[1].data, uint64_t(TRIGGER_OFF));
  SetState(0);
}

TEST_F(SAExecutive, BarcodeTriggerIsRefusedOnTheQuenbySALine) {
  ASSERT_TRUE(line.initialized());
  EXPECT_EQ(exec()->SetTrigger(TRIGGER_BARCODE_ON), 4u);
  EXPECT_EQ(exec()->SetVidStreamMode(static_cast<_K600_VID_STREAM_MODE>(1)), 4u);
  // No instruction may arrive, so a correct run waits out the full 50 ms here.
  EXPECT_FALSE(line.server()->WaitInstructions(1, 50));
}

TEST_F(Executive, ParametersThatAreRefused) {
  ASSERT_TRUE(line.initialized());
  std::vector<unsigned char> process(4112, 0);
  process[0] = 2;
  // A value to recognise: had the refused block been copied in, 321 would be gone.
  store()->GetProcessData()->Native_DPI = 321;
  EXPECT_EQ(exec()->PostProcess(process.data(), 4112), 4u);
  EXPECT_EQ(store()->GetProcessData()->Native_DPI, 321);
  // The first call had the full 4112 bytes but a 2 in front; this one has a 3 there and is one
  // byte short.
  process[0] = 3;
  EXPECT_EQ(exec()->PostProcess(process.data(), 4111), 4u);

  const uint8_t lift = store()->ForceFingerLift();
  const unsigned char three = 3;
  EXPECT_EQ(exec()->SetOption(static_cast<_K600_OPTION_TYPE>(0x2001), &three, 1), 4u);
  // The option's old value was saved first, so this shows that the refused 3 was not stored.
  EXPECT_EQ(store()->ForceFingerLift(), lift);
  const unsigned char two[2] = {1, 2};
  EXPECT_EQ(exec()->SetOption(static_cast<_K600_OPTION_TYPE>(0x3003), two, 2), 4u);
  EXPECT_EQ(exec()->SetOption(static_cast<_K600_OPTION_TYPE>(0x7777), two, 2), 4u);

  const unsigned char option = 0x5C;
  EXPECT_EQ(exec()->SetOption(static_cast<_K600_OPTION_TYPE>(0x1008), &option, 1), 0u);
  simboard::RecordingThread* vdma = line.board()->vdma;
  // The option is handed to another thread, so poll for up to 1000 short sleeps; the size check
  // below fails if nothing came.
  for (int i = 0; i < 1000 && vdma->Received().empty(); ++i) line.provider.Sleep(1);
  const auto got = vdma->Received();
  ASSERT_EQ(got.size(), 1u);
  // Option 0x1008 reaches the thread as message 0x2008, with its byte unchanged.
  EXPECT_EQ(got[0].first, 0x2008u);
  EXPECT_EQ(got[0].second, std::vector<unsigned char>{0x5C});
}

TEST_F(Executive, ImagesByType) {
  ASSERT_TRUE(line.initialized());
  for (uint32_t i = 0; i < 10; ++i) store()->GetSpoofFeatureVectors()[i] = 0.25f * float(i);
  store()->GetSpoofFeatureVectorsSize() = 10;
  store()->LastSpoofScore() = 777;
  unsigned char* out = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(exec()->GetImage(static_cast<_K600_IMAGE_TYPE>(0x1012), &out, size, 0), 0u);
  // Ten floats and the score after them: 10 * 4 + 4 = 44, which puts the score at offset 40.
  ASSERT_EQ(size, 44u);
  float last = 0;
  std::memcpy(&last, out + 40, 4);
  EXPECT_EQ(last, 777.0f);

  unsigned char* type1 = store()->GetImage(static_cast<_K600_IMAGE_TYPE>(1));
  // A copy of image type 1, to show afterwards that fetching the other types did not write over
  // it.
  std::vector<unsigned char> before(type1, type1 + store()->GetNativeImageSize());
  for (uint32_t t : {0x1006u, 0x100Eu, 0x100Fu, 0x1010u, 0x1011u}) {
    EXPECT_EQ(exec()->GetImage(static_cast<_K600_IMAGE_TYPE>(t), &out, size, 0), 0u);
    EXPECT_EQ(size, 131072u) << t;
    EXPECT_NE(out, type1);
  }
  EXPECT_EQ(std::vector<unsigned char>(type1, type1 + before.size()), before);

  EXPECT_EQ(exec()->GetImage(static_cast<_K600_IMAGE_TYPE>(14), &out, size, 0), 0u);
  // The pointer still held the previous image, so null here means the call cleared it. The type
  // has no image, yet the result is success.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(Executive, SetImageCopiesOnlyWhatTheSizeHolds) {
  ASSERT_TRUE(line.initialized());
  const size_t N = store()->GetNativeImageSize();
  std::vector<unsigned char> data(N, 0xAB);
  EXPECT_EQ(exec()->SetImage(static_cast<_K600_IMAGE_TYPE>(2), data.data(), uint32_t(N - 1)), 4u);
  // Byte 0 is still zero, so a buffer one byte short is refused before anything is copied, not cut
  // to fit.
  EXPECT_EQ(store()->GetImage(static_cast<_K600_IMAGE_TYPE>(2))[0], 0);
  EXPECT_EQ(exec()->SetImage(static_cast<_K600_IMAGE_TYPE>(2), data.data(), uint32_t(N)), 0u);
  EXPECT_EQ(store()->GetImage(static_cast<_K600_IMAGE_TYPE>(2))[N - 1], 0xAB);
  // These types cannot be set and answer 1, distinct from the 4 given for a wrong size.
  for (uint32_t t : {0u, 14u, 15u, 18u, 19u})
    EXPECT_EQ(exec()->SetImage(static_cast<_K600_IMAGE_TYPE>(t), data.data(), uint32_t(N)), 1u) << t;
}

TEST_F(Executive, TheCompositeAsWSQ) {
  ASSERT_TRUE(line.initialized());
  const _K600_INTERFACE_CONFIGURATION_TYPE* k = store()->GetInterfaceConfiguration();
  unsigned char* composite = store()->GetImage(static_cast<_K600_IMAGE_TYPE>(13));
  // A repeating pattern of grey values from 128 to 177, so the encoder has some detail to work on.
  for (size_t i = 0; i < store()->GetCompositeImageSize(); ++i)
    composite[i] = static_cast<unsigned char>(128 + ((i * 7) % 50));
  ASSERT_TRUE(store()->SetCompressionRatio(16));
  unsigned char* out = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(exec()->GetImage(static_cast<_K600_IMAGE_TYPE>(18), &out, size, 0), 0u);
  ASSERT_NE(out, nullptr);
  // The same call by hand gives the same stream: width, height, depth 8, the DPI, 8 / ratio.
  unsigned char* stream = nullptr;
  int length = 0;
  // The last argument is the bit rate: 8 bits a pixel at ratio 16 gives 0.5.
  ASSERT_EQ(Opal_Encode_WSQ(composite, k->Composite_Image_Size_X, k->Composite_Image_Size_Y, 8,
                            k->Composite_DPI, &stream, &length, 0.5f),
            0);
  EXPECT_EQ(std::vector<unsigned char>(out, out + size), std::vector<unsigned char>(stream, stream + length));
  Opal_Release(stream);
  unsigned char* image = nullptr;
  int w = 0, h = 0, d = 0, ppi = 0, lossy = 0;
  // Decoding the executive's stream shows that the size and resolution recorded in it are the
  // configuration's.
  ASSERT_EQ(Opal_Decode_WSQ(&image, &w, &h, &d, &ppi, &lossy, out, int(size)), 0);
  EXPECT_EQ(w, k->Composite_Image_Size_X);
  EXPECT_EQ(h, k->Composite_Image_Size_Y);
  EXPECT_EQ(ppi, k->Composite_DPI);
  Opal_Release(image);
}

TEST_F(Executive, BoardRecordsLEDsAndGPIO) {
  ASSERT_TRUE(line.initialized());
  line.board()->pd.Data[0] = 0x11;
  _JZ50_EEPROM_DATA* pd = exec()->GetEEPROM();
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(sizeof pd->Data, 72u);
  EXPECT_EQ(pd->Data[0], 0x11);
  EXPECT_EQ(pd->Data[70], 0);
  EXPECT_EQ(pd->Data[71], 0);

  EXPECT_EQ(exec()->SetGPIO(0x03), 0u);
  EXPECT_EQ(exec()->SetGPIO(0xFE), 0u);
  // Bit 0 drives output 1 and bit 1 output 2, and each call writes both. 0x03 sets the two; 0xFE
  // has bit 0 clear, so output 1 goes off, and its upper bits cause no writes.
  const std::vector<std::pair<unsigned char, bool>> writes = {{1, true}, {2, true}, {1, false}, {2, true}};
  EXPECT_EQ(line.board()->gpioWrites, writes);
  EXPECT_EQ(exec()->SetLED(static_cast<_K600_LED_CONTROL>(0)), 0u);
  EXPECT_EQ(exec()->SetLED(static_cast<_K600_LED_CONTROL>(1)), 1u);
  // On this board neither LED call reaches the hardware, whichever result it gave.
  EXPECT_TRUE(line.board()->ledCalls.empty());

  // Changing the product id alone turns the abilities round: GPIO is now refused and the LED call
  // gets through.
  line.board()->dsm.DSM_Product_Id = usb_ids::kTellisProductId;
  EXPECT_EQ(exec()->SetGPIO(0x03), 1u);
  EXPECT_EQ(exec()->SetLED(static_cast<_K600_LED_CONTROL>(4)), 0u);
  EXPECT_EQ(line.board()->ledCalls, std::vector<std::string>{"User_Red(1)"});
  // Still the four writes from before, so the refused GPIO call drove nothing.
  EXPECT_EQ(line.board()->gpioWrites.size(), 4u);
}

TEST_F(SAExecutive, UserTagOnTheStreamBoard) {
  ASSERT_TRUE(line.initialized());
  // One more than the tag's single length byte can express, which is 255.
  std::vector<char> tooLong(256, 'x');
  EXPECT_EQ(exec()->WriteUserTag(tooLong.data(), 256), 4u);
  char abc[] = "abc";
  EXPECT_EQ(exec()->WriteUserTag(abc, 3), 0u);
  const EEPROM_Complete_Format_Type& image = line.streamBoard()->writtenImages.back();
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&image);
  EXPECT_EQ(bytes[22], 3);
  EXPECT_EQ(std::vector<unsigned char>(bytes + 23, bytes + 26), (std::vector<unsigned char>{0x61, 0x62, 0x63}));
  char* tag = nullptr;
  uint16_t length = 0;
  EXPECT_EQ(exec()->ReadUserTag(&tag, length), 0u);
  // The text is taken by its returned length and not by a terminator. The buffer belongs to the
  // caller, who releases it with free.
  EXPECT_EQ(std::string(tag, length), "abc");
  std::free(tag);
  // A board that is not idle and a write that failed look the same to the caller: both give 5.
  for (uint32_t failure : {simboard::SimStreamBSP::kNotIdle, simboard::SimStreamBSP::kFailed}) {
    line.streamBoard()->setEEPROMResult = failure;
    EXPECT_EQ(exec()->WriteUserTag(abc, 3), 5u) << failure;
  }
}

TEST_F(SAExecutive, WorkPlanesAndFramesOfTheStreamBoard) {
  ASSERT_TRUE(line.initialized());
  unsigned char* out = nullptr;
  // Starts at 7 so that the 0 below must have been written by the call.
  uint32_t size = 7;
  EXPECT_EQ(exec()->GetImage(static_cast<_K600_IMAGE_TYPE>(0x1001), &out, size, 0), 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(exec()->GetImage(static_cast<_K600_IMAGE_TYPE>(0x1013), &out, size, 0), 0u);
  EXPECT_EQ(out, nullptr);  // no frames
  EXPECT_EQ(exec()->SetGPIO(3), 1u);
  EXPECT_EQ(exec()->GetEEPROM(), nullptr);
}

TEST_F(Executive, MatchWaitsForTheServersAnswer) {
  ASSERT_TRUE(line.initialized());
  // The executive's score and the one computed by hand below both depend on this table, so it is
  // chosen before either.
  ASSERT_EQ(TarnicV2_SetScoreTransformTable(2), 1);
  const std::vector<unsigned char> t = simserver::SimImageServer::FixtureTemplate();
  ASSERT_EQ(exec()->SetProbeTemplate(t.data(), uint32_t(t.size())), 0u);
  ASSERT_EQ(exec()->SetGalleryTemplate(t.data(), uint32_t(t.size())), 0u);
  // The answer comes 200 ms late; a Match that did not wait would return before the score was
  // there.
  line.server()->SetHandlingDelay(200);
  uint32_t score = 0;
  int spoof = 0;
  EXPECT_EQ(exec()->Match(score, spoof), 0u);
  int calibrated = 0, raw = 0;  // the adapter's score of the pair, table 2
  ASSERT_EQ(TarnicV2_Match(t.data(), uint32_t(t.size()), t.data(), uint32_t(t.size()), &calibrated, &raw), 1);
  EXPECT_EQ(score, uint32_t(calibrated));
  EXPECT_GT(score, 0u);

  EXPECT_EQ(exec()->SetProbeTemplate(t.data(), 0), 1u);
  std::vector<unsigned char> big(2049, 1);
  // One byte over 2048 gives 3, while an empty template gives 1, so the caller can tell the two
  // apart.
  EXPECT_EQ(exec()->SetGalleryTemplate(big.data(), 2049), 3u);

  line.server()->SetHandlingDelay(0);
  line.server()->SetTakingMessages(false);
  {
    // Refused once the hand-over's limit has passed on the stepped clock.
    SteppedClock clock;
    const uint32_t asked = clock.NowMs();
    EXPECT_EQ(clock.StepDuring(1000, [&] { return exec()->Match(score, spoof); }), 1u);
    // The refusal may not come early: at least the whole limit must have passed on the stepped
    // clock.
    EXPECT_GE(clock.NowMs() - asked, CmdExecutive::kInstructionTimeoutMs);
  }
  line.server()->SetTakingMessages(true);
  // Two in all: the match that was answered and the refused one, which had stayed in the queue.
  ASSERT_TRUE(line.server()->WaitInstructions(2, 10000));
}

}  // namespace

}  // namespace READER_UNITY_ID
