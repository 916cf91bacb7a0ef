// The SDK record and JSON field maps, in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "pellam/src/CZylinkMessageHelper.h"
#include "pellam/src/RequestFields.h"
#include "platform/ipc/FieldMap.h"

namespace READER_UNITY_ID {

namespace {

using nlohmann::json;
using H = CZylinkMessageHelper;

// Runs f and hands back the message of the std::exception it throws, so a test can compare the
// exact wording. A call that throws nothing gives "(no failure)", which also lets a loop check
// success and refusal through one variable. An exception not derived from std::exception passes
// through.
template <typename F>
std::string FailureText(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(FieldMaps, FingerNamesAndOptions) {
  EXPECT_EQ(H::convertFinger(std::string("UNKNOWN")), 10u);
  // The argument's type picks the direction: a string gives the number, an H::finger gives the
  // name. Index 10 is UNKNOWN, so 11 in the check below lies just past it.
  EXPECT_EQ(H::convertFinger(H::finger{6}), "RIGHT_INDEX_FINGER");
  EXPECT_EQ(FailureText([] { H::convertFinger(std::string("left_thumb")); }),
            "Requested finger of type left_thumb was not found.");
  EXPECT_EQ(FailureText([] { H::convertFinger(H::finger{11}); }), "Finger index 11 is not known.");

  struct Case {
    const char* option;
    const char* value;
    uint32_t type, number;
  };
  // Each row expects a pair: the option's number, then the value's number. The last row shows that
  // a name starting with OPTION_SET_ is also accepted in the value position, giving 3.
  for (const Case& c : {Case{"OPTION_SET_LATENT_DETECTION_MODE", "LATENT_DETECTION_ON", 4097, 1},
                        Case{"OPTION_SET_TEMPLATE_MODE", "TEMPLATE_ANSI_378", 4, 1},
                        Case{"OPTION_SET_TWO", "OPTION_SET_THREE", 2, 3}}) {
    const auto [type, number] = H::convert_K600_OPTION_TYPE(c.option, c.value);
    EXPECT_EQ(type, c.type) << c.option;
    EXPECT_EQ(number, c.number) << c.value;
  }
  // A pair that cannot be converted throws and does not fall back to a default number.
  EXPECT_THROW(H::convert_K600_OPTION_TYPE("OPTION_PD_LEVEL", "TEMPLATE_NONE"), std::out_of_range);
  EXPECT_EQ(H::convert_K600_FINGER_PALM_POSITION("OPAL_PALM_POSITION_LEFT_HYPOTHENAR"), 36u);
}

TEST(FieldMaps, OperationStatusAndErrorCodes) {
  const FieldMap status = H::convert_K600_OP_STATUS(_K600_OP_STATUS{121, 3, 34, 99});
  EXPECT_EQ(renderFieldMap(status), json::parse(R"({"nParameter":"STATUS_ID_USER_FOUND","eMacroCommand":"CMD_ID_IDENTIFY",
                                                   "nMode":"OP_COMPLETE","eAcqStatus":"ACP_NOOP"})"));
  // The fourth number is eAcqStatus: 99 gives ACP_NOOP, 14 converts to an empty name, and 100 in
  // the first row below throws.
  EXPECT_EQ(renderFieldMap(H::convert_K600_OP_STATUS(_K600_OP_STATUS{0, 0, 0, 14}))["eAcqStatus"], "");
  for (const _K600_OP_STATUS bad : {_K600_OP_STATUS{0, 0, 0, 100}, _K600_OP_STATUS{0, 0, 6, 0},
                                    _K600_OP_STATUS{0, 0, 7, 0}, _K600_OP_STATUS{115, 0, 0, 0},
                                    _K600_OP_STATUS{0, 4, 0, 0}})
    EXPECT_THROW(H::convert_K600_OP_STATUS(bad), std::out_of_range) << bad.eMacroCommand << " " << bad.nParameter;

  EXPECT_EQ(H::convert_K600_GENERAL_ERROR_CODES(static_cast<_K600_GENERAL_ERROR_CODES>(134)), "GEN_ERROR_PARAMETER");
  EXPECT_EQ(H::convert_K600_GENERAL_ERROR_CODES(static_cast<_K600_GENERAL_ERROR_CODES>(169)), "GEN_ERROR_CRYPTO_FAIL");
  EXPECT_EQ(H::convert_K600_GENERAL_ERROR_CODES(static_cast<_K600_GENERAL_ERROR_CODES>(139)), "GEN_ERROR_COMM_TIMEOUT");
  // Codes 170 and 171 convert to an empty string, while 172 throws, so a caller has to expect both
  // an empty name and an exception.
  EXPECT_EQ(H::convert_K600_GENERAL_ERROR_CODES(static_cast<_K600_GENERAL_ERROR_CODES>(170)), "");
  EXPECT_EQ(H::convert_K600_GENERAL_ERROR_CODES(static_cast<_K600_GENERAL_ERROR_CODES>(171)), "");
  EXPECT_THROW(H::convert_K600_GENERAL_ERROR_CODES(static_cast<_K600_GENERAL_ERROR_CODES>(172)), std::out_of_range);
  EXPECT_EQ(k600_op_error.size(), 26u);
}

TEST(FieldMaps, DatabaseCreation) {
  // An empty failure marks a row that must succeed with the given flags. In a refused row the
  // flags are not compared with the row, because the record must still hold 0.
  struct Case {
    const char* request;
    uint32_t flags;
    const char* failure;
  };
  for (const Case& c : {
           Case{R"({"DB_INIT_FLAG_ID_DEFAULT":true,"nGroupID":3,"nUsers":100})", 1, ""},
           Case{R"({"DB_INIT_FLAG_ID_DEFAULT":true,"DB_INIT_FLAG_ID_ENHANCED":true})", 17, ""},
           Case{R"({"DB_INIT_FLAG_ID_ENHANCED":true,"DB_INIT_FLAG_VERIFY_ONLY":true})", 4, ""},
           Case{R"({"DB_INIT_FLAG_VERIFY_ONLY":false})", 4, ""},
           Case{R"({"DB_INIT_FLAG_ID_DEFAULT":true,"nFlags":9})", 9, ""},
           Case{R"({"DB_INIT_FLAG_ID_DEFAULT":true,"DB_INIT_FLAG_VERIFY_ONLY":true})", 0,
                "Only allowed one nFlag for DB Init, received 2"},
           Case{R"({"nGroupID":3})", 0, "Only allowed one nFlag for DB Init, received 0"},
       }) {
    // The map refers to fields of this record, so both are made anew for each row and the record
    // is declared first to outlive the map.
    _JZ50_DB_INIT_STRUCT init{};
    FieldMap map = H::convertZylinkStruct(init);
    const std::string failure = FailureText([&] { H::writeValuesToZylink(json::parse(c.request), map, init); });
    if (*c.failure != '\0') {
      EXPECT_EQ(failure, c.failure) << c.request;
      // A refusal leaves the record untouched: the last row asks for nGroupID 3, yet the field
      // stays 0.
      EXPECT_EQ(init.nFlags, 0u) << c.request;
      EXPECT_EQ(init.nGroupID, 0u) << c.request;
      continue;
    }
    EXPECT_EQ(failure, "(no failure)") << c.request;
    EXPECT_EQ(init.nFlags, c.flags) << c.request;
  }
  _JZ50_DB_INIT_STRUCT init{};
  FieldMap map = H::convertZylinkStruct(init);
  H::writeValuesToZylink(json::parse(R"({"DB_INIT_FLAG_ID_DEFAULT":true,"nGroupID":3,"nUsers":100})"), map, init);
  EXPECT_EQ(init.nGroupID, 3u);
  EXPECT_EQ(init.nUsers, 100u);
  EXPECT_EQ(map.size(), 8u);
}

TEST(FieldMaps, IdentificationParameters) {
  _JZ50_ID_PARAMETERS p{2, 0x1BE, 5, 6, 7};
  FieldMap map = H::convertZylinkStruct(p);
  // Plain numbers are held as references into the record, flag bits as separate bool values. The
  // raw nFlags has no entry, so it can be changed only through the named flags.
  int references = 0, booleans = 0;
  for (const auto& [name, value] : map) {
    references += std::holds_alternative<std::reference_wrapper<uint32_t>>(value);
    booleans += std::holds_alternative<bool>(value);
  }
  EXPECT_EQ(references, 4);
  EXPECT_EQ(booleans, 7);
  EXPECT_FALSE(map.count("nFlags"));
  EXPECT_EQ(std::get<bool>(map.at("FLAG_FAIL_VERIFY_ON_SPOOF")), true);

  // Clearing this flag takes bit 0x4 out of 0x1BE, leaving 0x1BA. The writer needs the record as
  // its third argument here, because a bool entry does not refer to nFlags.
  H::writeValuesToZylink(json::parse(R"({"FLAG_FAIL_VERIFY_ON_SPOOF":false})"), map, p);
  EXPECT_EQ(p.nFlags, 0x1BAu);
  // A name without an entry in the map is skipped silently, so nFlags keeps 0x1BA.
  H::writeValuesToZylink(json::parse(R"({"nFlags":7})"), map, p);
  EXPECT_EQ(p.nFlags, 0x1BAu);
  H::writeValuesToZylink(json::parse(R"({"nSecurityLevel":4})"), map, p);
  EXPECT_EQ(p.nSecurityLevel, 4u);
  EXPECT_EQ(p.nParm2, 5u);
  // A flag must be a JSON boolean; the number 1 is not taken as true.
  EXPECT_THROW(H::writeValuesToZylink(json::parse(R"({"FLAG_FAIL_ENROLL_ON_SPOOF":1})"), map, p), requestfields::Fault);
  // A reference renders the record's value at rendering time.
  EXPECT_EQ(renderFieldMap(map)["nSecurityLevel"], 4);
}

TEST(FieldMaps, PlainWriterAndMapShapes) {
  _K600_INTERFACE_COMMAND_TYPE cmd{};
  FieldMap map = H::convertZylinkStruct(cmd);
  EXPECT_EQ(map.size(), 26u);
  EXPECT_FALSE(map.count("PAD_0"));
  EXPECT_TRUE(map.count("FW_Class"));
  // 65535 is the largest value the 16-bit TimeOut holds. PAD_0 has no entry, so its 5 is dropped
  // without an error.
  H::writeValuesToZylink(json::parse(R"({"TimeOut":65535,"PAD_0":5,"Gain4":2})"), map);
  EXPECT_EQ(cmd.TimeOut, 65535);
  EXPECT_EQ(cmd.PAD_0, 0);
  EXPECT_EQ(cmd.Gain4, 2);
  EXPECT_THROW(H::writeValuesToZylink(json::parse(R"({"TimeOut":"TimeOut"})"), map), requestfields::Fault);
  // A number that does not fit its field is refused, not cut to fit; the members before it
  // are written, and the handler does not pass the record on.
  EXPECT_EQ(FailureText([&] { H::writeValuesToZylink(json::parse(R"({"Gain1":7,"TimeOut":70000})"), map); }),
            "TimeOut: 70000 is out of range 0 to 65535");
  // nlohmann::json keeps object members sorted by key, so Gain1 comes before TimeOut whatever the
  // order in the text. TimeOut still holds the 65535 written earlier.
  EXPECT_EQ(cmd.Gain1, 7);
  EXPECT_EQ(cmd.TimeOut, 65535);
  // The range has to be checked before the number is converted, since casting 1e300 to an integer
  // type is undefined in C++.
  EXPECT_THROW(H::writeValuesToZylink(json::parse(R"({"TimeOut":1e300})"), map), requestfields::Fault);
  EXPECT_THROW(H::writeValuesToZylink(json::parse(R"({"TimeOut":-1})"), map), requestfields::Fault);
  EXPECT_EQ(FailureText([&] { H::writeValuesToZylink(json::parse(R"({"TimeOut":2.5})"), map); }),
            "TimeOut: type must be an integer, but is the fraction 2.5");
  // An array is no values object: nothing is read from it as members "0", "1".
  EXPECT_EQ(FailureText([&] { H::writeValuesToZylink(json::parse("[1,2]"), map); }),
            "values: type must be object, but is array");

  // A value entry cannot be written: the writer logs and carries on with the next member.
  _JZ50_ID_PARAMETERS p{1, 0x4, 0, 0, 0};
  FieldMap params = H::convertZylinkStruct(p);
  testing::internal::CaptureStdout();
  H::writeValuesToZylink(json::parse(R"({"FLAG_FAIL_VERIFY_ON_SPOOF":false,"nSecurityLevel":3})"), params);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(R"(Unhandled data type for message:{"FLAG_FAIL_VERIFY_ON_SPOOF":false,"nSecurityLevel":3})"),
            std::string::npos)
      << log;
  // FLAG_FAIL_VERIFY_ON_SPOOF sorts before nSecurityLevel, so the 3 proves that the writer went on
  // after the entry it could not write.
  EXPECT_EQ(p.nSecurityLevel, 3u);
  EXPECT_EQ(p.nFlags, 0x4u);

  _K600_INTERFACE_CONFIGURATION_TYPE config{};
  // Set before the conversion, because this map holds the number itself and not a reference to the
  // field.
  config.LED_Wavelength3 = 940;
  const FieldMap c = H::convertZylinkStruct(config);
  EXPECT_EQ(c.size(), 24u);
  EXPECT_FALSE(c.count("LED_Wavelength4"));
  EXPECT_EQ(std::get<uint16_t>(c.at("LED_Wavelength3")), 940);

  const _JZ50_DB_METRICS metrics{1, 2, 3, 4, -5, 6, 7};
  const FieldMap m = H::convertZylinkStruct(metrics);
  EXPECT_EQ(m.size(), 7u);
  // nFlags is signed in the metrics, so the variant holds an int32_t here and reading it as
  // uint32_t would throw.
  EXPECT_EQ(std::get<int32_t>(m.at("nFlags")), -5);
  EXPECT_EQ(std::get<uint32_t>(m.at("nMaxUsers")), 2u);
}

TEST(FieldMaps, UserRecordsAndResults) {
  _JZ50_ID_USER_RECORD record{};
  FieldMap map = H::convertZylinkStruct(record);
  EXPECT_EQ(map.size(), 4u);
  // The longest id that fits: 31 characters and the terminator fill the 32 bytes of szUserID.
  const std::string id31(31, 'a');
  H::writeValuesToZylink(json{{"nFinger", "RIGHT_THUMB"}, {"szUserID", id31}, {"nGroupID", 7}}, map, record);
  EXPECT_EQ(record.nFinger, 5u);
  EXPECT_EQ(record.nGroupID, 7u);
  EXPECT_EQ(std::string(record.szUserID), id31);
  // 32 characters leave no room for the terminator: refused, and the old id stays.
  EXPECT_THROW(H::writeValuesToZylink(json{{"szUserID", std::string(32, 'b')}}, map, record), std::length_error);
  // The writer without the record argument keeps the same length limit.
  EXPECT_THROW(H::writeValuesToZylink(json{{"szUserID", std::string(200, 'b')}}, map), std::length_error);
  EXPECT_EQ(std::string(record.szUserID), id31);
  // The finger is accepted by name only, even though the record stores it as a number and 5 is a
  // valid one.
  EXPECT_THROW(H::writeValuesToZylink(json{{"nFinger", 5}}, map, record), requestfields::Fault);
  EXPECT_EQ(renderFieldMap(map)["szUserID"], id31);

  _JZ50_ID_RESULT result{};
  result.eLastStatus = 20;
  // With the whole array filled, the conversion must stop at the array's size; reading on to a
  // terminator would run into the fields behind it. The expected id is therefore 32 characters
  // long.
  std::memset(result.szUserID, 'u', sizeof result.szUserID);  // no terminator
  result.nFinger = 5;
  result.nIDScore = -3;
  const FieldMap r = H::convert_JZ50_ID_RESULT(result);
  EXPECT_EQ(r.size(), 10u);
  EXPECT_EQ(std::get<std::string>(r.at("eLastStatus")), "STATUS_ID_MATCH");
  EXPECT_EQ(std::get<std::string>(r.at("nFinger")), "RIGHT_THUMB");
  EXPECT_EQ(std::get<std::string>(r.at("szUserID")), std::string(32, 'u'));
  EXPECT_EQ(std::get<int32_t>(r.at("nIDScore")), -3);
  result.nFinger = 11;
  EXPECT_THROW(H::convert_JZ50_ID_RESULT(result), std::out_of_range);
  // Finger 11 is taken back first, so that the next throw can come only from the status 6.
  result.nFinger = 0;
  result.eLastStatus = 6;
  EXPECT_THROW(H::convert_JZ50_ID_RESULT(result), std::out_of_range);
}

}  // namespace

}  // namespace READER_UNITY_ID
