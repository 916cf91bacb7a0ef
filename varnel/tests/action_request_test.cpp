// Parameter records: defaults, JSON parsing and their OSDP data bytes.
#include "action_request.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <stdexcept>

namespace READER_UNITY_ID {

using Bytes = std::vector<uint8_t>;

// Holds the reference that json_tokener_parse returns and drops it at the end of the scope, so the
// parsed tree lives as long as the variable.
struct Json {
  explicit Json(const char* text) : o(json_tokener_parse(text)) {}
  ~Json() { json_object_put(o); }
  json_object* o;
};

Colour colour(const char* name) {
  Colour c;
  c.parse(name);
  return c;
}

TEST(LedRecord, PacksTimesInHundredMillisecondUnits) {
  LedParams p;
  p.temp_control_code = LED_TEMP_SET;
  p.temp_on_duration = 550;
  p.temp_off_duration = 99;
  p.temp_duration = 30000;
  p.temp_on_colour = colour("RED");
  p.temp_off_colour = colour("TRANSPARENT");
  p.perm_control_code = LED_PERM_SET;
  p.perm_on_duration = 250;
  p.perm_on_colour = colour("GREEN");
  p.perm_off_colour = colour("DEFAULT");
  // The byte already in the vector shows that packing appends and does not overwrite.
  Bytes out{0xAA};
  p.pack(&out);
  // Durations are divided by 100 and cut, not rounded: 550 gives 5, 99 gives 0 and 250 gives 2.
  // The temporary duration takes two bytes, low byte first: 30000 / 100 = 300 = 0x012C, so 2C 01.
  // The permanent off time was not set and packs as 0.
  EXPECT_EQ(out, (Bytes{0xAA, 2, 5, 0, 1, 8, 0x2C, 0x01, 1, 2, 0, 2, 9}));
}

TEST(LedRecord, UnsetColourRefusesThePacking) {
  LedParams p;
  Bytes out;
  try {
    p.pack(&out);
    // Reached only when pack did not throw; FAIL also leaves the test here.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Requested the colour value but it hasn't been set.");
  }
  // The refusal must leave no half-written record behind.
  EXPECT_TRUE(out.empty());
  // An unknown name changes nothing: a new colour stays at -1, and one already set to BLUE keeps
  // its code 4.
  Colour c = colour("PURPLE");
  EXPECT_EQ(c._code, -1);
  c.parse("BLUE");
  c.parse("PURPLE");
  EXPECT_EQ(c.OsdpCode(), 4);
}

TEST(BuzzerRecord, ParsesAndPacks) {
  BuzzerParams b;
  Json j(R"({"tone_code_string":"DEFAULT","on_time":300,"off_time":100,"count":3})");
  b.parse(j.o);
  Bytes out;
  b.pack(&out);
  // The name DEFAULT gives tone 2, and the times 300 and 100 become 3 and 1.
  EXPECT_EQ(out, (Bytes{2, 3, 1, 3}));

  BuzzerParams named;
  Json n(R"({"tone_code":1,"tone_code_string":"DEFAULT","on_time":250,"off_time":0,"count":1})");
  named.parse(n.o);
  // The name alone would have given 2, as above.
  EXPECT_EQ(named.tone, 1) << "the integer wins";
  EXPECT_EQ(named.onDuration, 250);

  BuzzerParams unknown;
  Json u(R"({"tone_code_string":"LOUD","on_time":1,"off_time":1,"count":1})");
  unknown.parse(u.o);
  EXPECT_EQ(unknown.tone, 0);

  BuzzerParams partial;
  // The count is missing here, so even the members that are present must not be taken over.
  Json p(R"({"tone_code":2,"on_time":300,"off_time":100})");
  partial.parse(p.o);
  EXPECT_EQ(partial.tone, 0) << "a missing member leaves every default";
  EXPECT_EQ(partial.onDuration, 0);
}

TEST(TextRecord, CommandByteIsTheOsdpTextCommand) {
  TextParams t;
  EXPECT_EQ(t.code, 3);
  t.code = 1;
  t.duration = 5;
  t.row = 0;
  t.column = 2;
  t.text = "ABCD";
  Bytes out;
  t.pack(&out);
  // The fifth byte is the text's length, 4, followed by its characters.
  EXPECT_EQ(out, (Bytes{0x01, 0x05, 0x00, 0x02, 0x04, 0x41, 0x42, 0x43, 0x44}));

  TextParams named;
  Json j(R"({"command_string":"TEMP_WRAP","seconds":5,"row":1,"col":3,"string":"Hi"})");
  named.parse(j.o);
  Bytes n;
  named.pack(&n);
  EXPECT_EQ(n, (Bytes{0x04, 0x05, 0x01, 0x03, 0x02, 'H', 'i'}));

  // A known name sets its code, but an integer beside it wins, even one such as 7 that none of the
  // names here gives. An unknown name, or no command at all, keeps the default 3.
  struct Case {
    const char* json;
    int code;
  } cases[] = {
      {R"({"command_string":"PERM","seconds":0,"row":0,"col":0,"string":""})", 1},
      {R"({"command":7,"command_string":"PERM","seconds":0,"row":0,"col":0,"string":""})", 7},
      {R"({"command_string":"BLINK","seconds":0,"row":0,"col":0,"string":""})", 3},
      {R"({"seconds":0,"row":0,"col":0,"string":""})", 3},
  };
  for (const auto& c : cases) {
    TextParams p;
    Json in(c.json);
    p.parse(in.o);
    EXPECT_EQ(p.code, c.code) << c.json;
  }
}

TEST(BioRecords, ParseNamesAndPack) {
  BioReadParams r;
  Json j(R"({"type":"RIGHT_INDEX_FINGER","format":"ANSI","quality":300})");
  r.parse(j.o);
  Bytes out;
  r.pack(out);
  // Quality is packed as one byte, so 300 = 0x012C leaves only 0x2C.
  EXPECT_EQ(out, (Bytes{2, 2, 0x2C}));

  BioReadParams unknownFormat;
  // An unknown format is tolerated and reads as 0, whereas the unknown type below throws.
  Json f(R"({"type":"LEFT_THUMB","format":"ISO","quality":1})");
  unknownFormat.parse(f.o);
  EXPECT_EQ(unknownFormat.format.value, 0);

  BioReadParams lower;
  // Type names are case-sensitive, so the lower-case form of a valid name is refused.
  Json l(R"({"type":"right_index_finger","format":"RAW","quality":1})");
  EXPECT_THROW(lower.parse(l.o), std::out_of_range);

  BioMatchParams m;
  Json mj(R"({"type":"DEFAULT","format":"RAW","quality":7,"data":"AB"})");
  m.parse(mj.o);
  Bytes mo;
  m.pack(mo);
  // The data's length follows the quality in two bytes, low byte first, and the JSON string's
  // characters are sent as they are.
  EXPECT_EQ(mo, (Bytes{0, 1, 7, 0x02, 0x00, 0x41, 0x42}));

  BioMatchParams big;
  // More than 255 bytes, so that the high length byte is used: 300 = 0x012C packs as 2C 01, and
  // five leading bytes make 305 in all.
  big.bio_data.assign(300, 0x11);
  Bytes bo;
  big.pack(bo);
  EXPECT_EQ(bo[3], 0x2C);
  EXPECT_EQ(bo[4], 0x01);
  EXPECT_EQ(bo.size(), 305u);
  EXPECT_EQ(BioType(40).toString(), "UNKNOWN");
}

TEST(MfgRecord, CommandByteOnlyWhenSet) {
  MfgCommand m;
  // The vendor code goes out as three bytes, the most significant first.
  m.vendor_code = 0x123456;
  m.data = {0x99};
  Bytes out;
  m.pack(&out);
  EXPECT_EQ(out, (Bytes{0x12, 0x34, 0x56, 0x99}));
  // Once set, the command byte stands between the vendor code and the data; until then no
  // placeholder is sent.
  m.command = 7;
  out.clear();
  m.pack(&out);
  EXPECT_EQ(out, (Bytes{0x12, 0x34, 0x56, 0x07, 0x99}));
}

}  // namespace READER_UNITY_ID
