// Reports from reply data, their JSON and state/mask; capability entries; the secure mode.
#include "osdp_reply_classes.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <stdexcept>
#include <string>

#include "secure_mode.h"

namespace READER_UNITY_ID {

// Runs a report's toJson into an object made here and returns the compact text, so a test can
// compare keys, order and values in one string.
template <typename R>
std::string json(const R& report) {
  json_object* o = json_object_new_object();
  report.toJson(o);
  // The text belongs to the json object, so it is copied into a std::string before json_object_put
  // frees it.
  std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return text;
}

// Unlike a report, FunctionType builds and hands back its own object, and this helper must release
// it.
std::string entry(uint8_t code, uint8_t compliance, uint8_t count) {
  json_object* o = FunctionType(code, compliance, count).toJson();
  std::string text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
  json_object_put(o);
  return text;
}

TEST(Reports, IdFromPdidData) {
  // Multi-byte numbers here have the high byte first: 00 11 22 is 0x1122 = 4386, 00 00 30 39 is
  // 12345, and 01 02 03 is 66051.
  IdReport r({0x00, 0x11, 0x22, 0x01, 0x02, 0x00, 0x00, 0x30, 0x39, 0x01, 0x02, 0x03});
  EXPECT_EQ(json(r), R"({"vendor_code":4386,"model":1,"version":2,"serial":12345,"firmware_version":66051})");
  // Through a signed 32-bit value this serial would print as -1.
  IdReport big({0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0});
  EXPECT_NE(json(big).find(R"("serial":4294967295)"), std::string::npos) << "the full unsigned serial";
}

TEST(Reports, CapabilitiesTakeWholeEntriesOnly) {
  // Seven bytes make two entries of three, and the leftover 0x55 is dropped. For code 10 the
  // second and third bytes form a size, low byte first: 0x00 + 0x04 * 256 = 1024.
  CapabilitiesReport r({10, 0x00, 0x04, 9, 1, 0, 0x55});
  ASSERT_EQ(r.function.size(), 2u);
  EXPECT_EQ(json(r),
            R"({"number_of_functions":2,"functions":[{"code":10,"compliance":0,"description":"RECEIVE_BUFFERSIZE","size":1024},)"
            R"({"code":9,"compliance":1,"description":"COMMUNICATION_SECURITY","compliance_description":"AES128"}]})");
  // With no whole entry the "functions" key is left out, not written as an empty array.
  EXPECT_EQ(json(CapabilitiesReport(std::vector<uint8_t>{1, 2})), R"({"number_of_functions":0})");
}

// Codes 0 and 15 have no description, so just the two raw numbers appear. The third byte shows up
// under a name that depends on the code, or not at all; for code 11 it is the high byte of the
// size, 0x10 + 0x01 * 256 = 272.
TEST(Reports, CapabilityEntries) {
  struct Case {
    uint8_t code, compliance, count;
    const char* json;
  } cases[] = {
      {0, 5, 5, R"({"code":0,"compliance":5})"},
      {15, 1, 1, R"({"code":15,"compliance":1})"},
      {9, 3, 0, R"({"code":9,"compliance":3,"description":"COMMUNICATION_SECURITY","compliance_description":"AES128"})"},
      {9, 2, 0, R"({"code":9,"compliance":2,"description":"COMMUNICATION_SECURITY","compliance_description":"Undefined"})"},
      {14, 7, 1, R"({"code":14,"compliance":7,"description":"BIOMETRICS","compliance_description":"Undefined","number":1})"},
      {1, 3, 4,
       R"({"code":1,"compliance":3,"description":"CONTACT_STATUS_MONITORING","compliance_description":"SUPERVISED","number_of_inputs":4})"},
      {8, 1, 0, R"({"code":8,"compliance":1,"description":"CHECK_CHARACTER_SUPPORT","compliance_description":"CRC16"})"},
      {11, 0x10, 0x01, R"({"code":11,"compliance":16,"description":"LARGEST_COMBINED_MESSAGE_SIZE","size":272})"},
      {13, 0, 2, R"({"code":13,"compliance":0,"description":"READERS","number_of_readers":2})"},
      {3, 9, 0, R"({"code":3,"compliance":9,"description":"CARD_DATA_FORMAT","compliance_description":"Undefined"})"},
  };
  // The cast makes a failure print the code as a number; a uint8_t would stream as a character.
  for (const auto& c : cases) EXPECT_EQ(entry(c.code, c.compliance, c.count), c.json) << int(c.code);
}

TEST(Reports, StatusReportsStateAndMask) {
  // Entry i owns bit i: three entries give mask 0x07, and the active entries 1 and 2 give state
  // 0x06.
  InputStatusReport in({0x00, 0x01, 0x01});
  EXPECT_EQ(in.mask, 0x07);
  EXPECT_EQ(in.input_state, 0x06);
  EXPECT_EQ(json(in), R"({"inputs":3,"functions":[{"input":0,"status":"INACTIVE"},{"input":1,"status":"ACTIVE"},)"
                      R"({"input":2,"status":"ACTIVE"}]})");
  // The unknown value 5 still counts in the mask but leaves its state bit clear, so a mask bit
  // alone doesn't mean the status was understood.
  ReaderTamperStatusReport rt({0x02, 0x05});
  EXPECT_EQ(rt.mask, 0x03);
  EXPECT_EQ(rt.tamper_state, 0x01);
  EXPECT_EQ(json(rt), R"({"readers":2,"functions":[{"reader":0,"status":"TAMPER"},{"reader":1,"status":"UNRECOGNISED"}]})");
  OutputStatusReport out({1});
  EXPECT_EQ(out.output_state, 1);
  EXPECT_EQ(json(out), R"({"outputs":1,"functions":[{"output":0,"status":"ACTIVE"}]})");
  OutputStatusReport none(std::vector<uint8_t>{});
  EXPECT_EQ(none.mask, 0);
  EXPECT_EQ(json(none), R"({"outputs":0})");
  // More than 8 entries: every entry listed, state and mask of the first 8.
  InputStatusReport ten(std::vector<uint8_t>(10, 1));
  EXPECT_EQ(ten.input.size(), 10u);
  EXPECT_EQ(ten.mask, 0xFF);
  EXPECT_EQ(ten.input_state, 0xFF);
}

TEST(Reports, LocalStatusMfgAndComConfig) {
  EXPECT_EQ(json(LocalStatusReport({1, 0})), R"({"tamper":"TAMPER","power":"NORMAL"})");
  // A power byte of 2 also reads as a failure, not just 1.
  EXPECT_EQ(json(LocalStatusReport({0, 2})), R"({"tamper":"NORMAL","power":"POWER_FAIL"})");
  // Three vendor bytes, high byte first, then one ID byte; whatever follows becomes lowercase hex,
  // and "Data" is omitted when nothing does.
  EXPECT_EQ(json(MfgReply({0x00, 0x00, 0x01, 0x02, 0xAB, 0x01})), R"({"vendor_code":1,"ID":2,"Data":"ab01"})");
  EXPECT_EQ(json(MfgReply({0x01, 0x02, 0x03, 0x04})), R"({"vendor_code":66051,"ID":4})");
  EXPECT_EQ(json(MfgReply()), R"({"vendor_code":0,"ID":0})");
  // The address comes first, then the baud rate with its low byte first: 00 96 00 00 is 0x9600 =
  // 38400.
  CommunicationConfigurationReport com({0x05, 0x00, 0x96, 0x00, 0x00});
  EXPECT_EQ(com.address, 5);
  EXPECT_EQ(com.baudrate, 38400u);
  json_object* o = json_object_new_object();
  // This report has no JSON form. EXPECT_THROW catches the exception, so the release below still
  // runs.
  EXPECT_THROW(com.toJson(o), std::runtime_error);
  json_object_put(o);
}

TEST(Reports, ShortDataReadsNothingBeyondIt) {
  // Parsers given less than they need fill zeros, never read past the data.
  IdReport id(std::vector<uint8_t>{0x01});
  // The single byte lands in the top place of the three-byte vendor code, 0x01 << 16, with zeros
  // below it.
  EXPECT_EQ(id.vendorCode, 0x010000u);
  EXPECT_EQ(id.serial, 0u);
  LocalStatusReport l(std::vector<uint8_t>{1});
  EXPECT_TRUE(l.tamper);
  EXPECT_FALSE(l.power);
  MfgReply m(std::vector<uint8_t>{});
  EXPECT_TRUE(m.mfgData.empty());
}

TEST(SecureModeText, ParsesExactNames) {
  EXPECT_EQ(SecureMode("NONE").mode, SecureMode::NONE);
  EXPECT_EQ(SecureMode("TRY").mode, SecureMode::TRY);
  EXPECT_EQ(SecureMode("ENFORCE").mode, SecureMode::ENFORCE);
  // Matching is case-sensitive, and an unmatched name gives the same UNDEFINED as the default
  // constructor.
  EXPECT_EQ(SecureMode("enforce").mode, SecureMode::UNDEFINED);
  EXPECT_EQ(SecureMode().mode, SecureMode::UNDEFINED);
}

}  // namespace READER_UNITY_ID
