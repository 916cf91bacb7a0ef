// The processing interface: which line's object each operation reaches, with what.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "engine/imageservers/QuenbyProcessDLL.h"
#include "engine/imageservers/QuenbySAProcessDLL.h"
#include "engine/imageservers/QuintorProcINT16.h"
#include "engine/imageservers/TellisProcessDLL.h"

namespace READER_UNITY_ID {

namespace {

// The one journal of these tests, in order of events: the factories add "+" entries, the
// destructors "~" entries, and the recording methods one entry per call.
std::vector<std::string> g_calls;

// Formats a call as text, each argument followed by a comma: Call("S.Static", 1u, 2u) gives
// "S.Static(1,2,)". Tests build the expected entry with the same function, so two entries are
// equal when every argument prints alike. Pointers print as addresses, which makes the comparison
// one of identity and not of contents.
template <typename... A>
std::string Call(const char* name, const A&... args) {
  std::ostringstream s;
  s << name << '(';
  ((s << args << ','), ...);
  s << ')';
  return s.str();
}

// Journals the call and hands back a fixed result. The hundreds digit tells the object, 1 for
// Tellis, 2 for Quenby and 3 for QuenbySA, so a result alone shows which object and method
// answered.
template <typename... A>
int Record(int result, const char* name, const A&... args) {
  g_calls.push_back(Call(name, args...));
  return result;
}

using B = unsigned char*;
using U = uint32_t;

// Stands in for the Tellis object. Byte pointers are cast to void* throughout, because a stream
// would otherwise print them as C strings and read the buffers up to a zero byte. The overrides
// make the compiler reject a signature that differs from the base class.
struct RecTellis : TellisProcessDLL {
  ~RecTellis() override { g_calls.push_back("~Tellis"); }
  int Init(U a, U b, U c, int d, char* e, uint16_t* f, U* g, U* h) override {
    return Record(101, "T.Init", a, b, c, d, (void*)e, f, g, h);
  }
  int IsLatent(B a, U b, U c, B d) override { return Record(102, "T.IsLatent", (void*)a, b, c, (void*)d); }
  int CreateMask(B a, B b, B c, U d, U e, int f) override {
    return Record(103, "T.CreateMask", (void*)a, (void*)b, (void*)c, d, e, f);
  }
  int ScaleAndCorrectImages(B a, U b, U c, B d, B e, U f, U g, U h, B i, _K600_SPOOF_METRICS_V2* j,
                            uint16_t* k) override {
    return Record(104, "T.SAC11", (void*)a, b, c, (void*)d, (void*)e, f, g, h, (void*)i, j, k);
  }
  // The reference k is journalled by its address, which proves that the caller's own variable came
  // through and not a copy of it.
  int PreProcess(B a, B b, U c, U d, B e, B f, U g, U h, U i, B j, int& k, uint16_t l,
                 _K600_INTERFACE_CALIBRATION_TYPE* m, _K600_INTERFACE_CONFIGURATION_TYPE* n, B o,
                 B p, int q) override {
    return Record(105, "T.PreProcess17", (void*)a, (void*)b, c, d, (void*)e, (void*)f, g, h, i,
                  (void*)j, &k, l, m, n, (void*)o, (void*)p, q);
  }
  int ExtractTemplate(B a, U b, U c, B d, B e, U& f) override {
    return Record(106, "T.Extract", (void*)a, b, c, (void*)d, (void*)e, &f);
  }
  int Match(B a, U b, B c, U d, U* e) override { return Record(107, "T.Match", (void*)a, b, (void*)c, d, e); }
  int BorderMask(B a, U b, U c, U d) override { return Record(108, "T.Border4", (void*)a, b, c, d); }
  int FilterMask(B a, B b, U c, U d, U e, U& f) override {
    return Record(109, "T.Filter", (void*)a, (void*)b, c, d, e, &f);
  }
  int DetectBarcode(B a, B b, B c, B d, U e, U f, void* g, U* h) override {
    return Record(110, "T.Barcode", (void*)a, (void*)b, (void*)c, (void*)d, e, f, g, h);
  }
};

// Differs from the Tellis recorder in its forms: Init takes three arguments, ScaleAndCorrectImages
// nine, PreProcess eight and BorderMask three. It has no FilterMask, but it does have
// CreateScaledMask.
struct RecQuenby : QuenbyProcessDLL {
  ~RecQuenby() override { g_calls.push_back("~Quenby"); }
  int Init(U a, U b, int* c) override { return Record(201, "Q.Init", a, b, c); }
  int IsLatent(B a, U b, U c, B d) override { return Record(202, "Q.IsLatent", (void*)a, b, c, (void*)d); }
  int CreateMask(B a, B b, B c, U d, U e, int f) override {
    return Record(203, "Q.CreateMask", (void*)a, (void*)b, (void*)c, d, e, f);
  }
  int CreateScaledMask(B a, B b, U c, U d, U e, U f) override {
    return Record(204, "Q.Scaled", (void*)a, (void*)b, c, d, e, f);
  }
  int ScaleAndCorrectImages(B a, U b, U c, B d, B e, U f, U g, U h, B i) override {
    return Record(205, "Q.SAC9", (void*)a, b, c, (void*)d, (void*)e, f, g, h, (void*)i);
  }
  int PreProcess(B a, B b, U c, U d, U e, B f, int* g, uint16_t h) override {
    return Record(206, "Q.PreProcess8", (void*)a, (void*)b, c, d, e, (void*)f, g, h);
  }
  int ExtractTemplate(B a, U b, U c, B d, B e, U& f) override {
    return Record(207, "Q.Extract", (void*)a, b, c, (void*)d, (void*)e, &f);
  }
  int Match(B a, U b, B c, U d, U* e) override { return Record(208, "Q.Match", (void*)a, b, (void*)c, d, e); }
  int BorderMask(B a, U b, U c) override { return Record(209, "Q.Border3", (void*)a, b, c); }
  int DetectBarcode(B a, B b, B c, B d, U e, U f, void* g, U* h) override {
    return Record(210, "Q.Barcode", (void*)a, (void*)b, (void*)c, (void*)d, e, f, g, h);
  }
};

// The only recorder with CreateStaticMask, and it has neither BorderMask nor FilterMask. Its Init
// takes the calibration pointer and a version by reference, both journalled as addresses.
struct RecQuenbySA : QuenbySAProcessDLL {
  ~RecQuenbySA() override { g_calls.push_back("~QuenbySA"); }
  int Init(U a, U b, int* c, const EEPROM_SA_Cal_Format_Type* d, B e, U f, U& g) override {
    return Record(301, "S.Init", a, b, c, (const void*)d, (void*)e, f, &g);
  }
  int IsLatent(B a, U b, U c, B d) override { return Record(302, "S.IsLatent", (void*)a, b, c, (void*)d); }
  int CreateMask(B a, B b, B c, U d, U e, int f) override {
    return Record(303, "S.CreateMask", (void*)a, (void*)b, (void*)c, d, e, f);
  }
  int CreateStaticMask(B a, U b, U c) override { return Record(304, "S.Static", (void*)a, b, c); }
  int CreateScaledMask(B a, B b, U c, U d, U e, U f) override {
    return Record(305, "S.Scaled", (void*)a, (void*)b, c, d, e, f);
  }
  // Seven arguments where the caller's form has nine; the last two, a number and a buffer, have no
  // place here.
  int ScaleAndCorrectImages(B a, U b, U c, B d, B e, U f, U g) override {
    return Record(306, "S.SAC7", (void*)a, b, c, (void*)d, (void*)e, f, g);
  }
  int PreProcess(B a, B b, U c, U d, U e, B f, B g, U h, U i, U j, B k, uint16_t l,
                 _K600_INTERFACE_CONFIGURATION_TYPE* m, B n, U& o, float* p, int* q) override {
    return Record(307, "S.PreProcess17", (void*)a, (void*)b, c, d, e, (void*)f, (void*)g, h, i, j,
                  (void*)k, l, m, (void*)n, &o, p, q);
  }
  int ExtractTemplate(B a, U b, U c, B d, B e, U& f) override {
    return Record(308, "S.Extract", (void*)a, b, c, (void*)d, (void*)e, &f);
  }
  int Match(B a, U b, B c, U d, U* e) override { return Record(309, "S.Match", (void*)a, b, (void*)c, d, e); }
  int DetectBarcode(B a, B b, B c, B d, U e, U f, void* g, U* h) override {
    return Record(310, "S.Barcode", (void*)a, (void*)b, (void*)c, (void*)d, e, f, g, h);
  }
};

int g_created = 0;
// The "+" entry is written before the object is made, so it stands ahead of that object's Init
// entry in the journal.
TellisProcessDLL* MakeTellis(ISensorInstance*) { ++g_created; g_calls.push_back("+Tellis"); return new RecTellis; }
QuenbyProcessDLL* MakeQuenby() { ++g_created; g_calls.push_back("+Quenby"); return new RecQuenby; }
QuenbySAProcessDLL* MakeQuenbySA() { ++g_created; g_calls.push_back("+QuenbySA"); return new RecQuenbySA; }
// Handed over by address, so it lives at namespace scope and outlasts every test that installs it.
const QuintorProcINT16::ObjectFactory kRecording{MakeTellis, MakeQuenby, MakeQuenbySA};

class QuintorProcTest : public ::testing::Test {
 protected:
  // The journal and the counter are globals and would otherwise carry entries over from the
  // previous test. The factory must be installed before a test calls Init.
  void SetUp() override {
    g_calls.clear();
    g_created = 0;
    QuintorProcINT16::SetObjectFactoryForTest(&kRecording);
  }
  // Takes the recorders out again, which the plain TEST at the end of the file depends on, as it
  // does not use this fixture.
  void TearDown() override { QuintorProcINT16::SetObjectFactoryForTest(nullptr); }

  // Arguments with distinct values, so a swapped or dropped argument shows.
  unsigned char p1[4], p2[4], p3[4], p4[4], p5[4], p6[4];
  int i1 = 0;
  uint16_t s1 = 0;
  uint32_t w1 = 0, w2 = 0, ref = 77;
  float fl = 0;
  _K600_SPOOF_METRICS_V2 metrics{};
  _K600_INTERFACE_CALIBRATION_TYPE cal{};
  _K600_INTERFACE_CONFIGURATION_TYPE cfg{};
  // Serves only as a recognisable address. The recorders print the pointer and never look at the
  // type behind it.
  const EEPROM_SA_Cal_Format_Type* saCal = reinterpret_cast<const EEPROM_SA_Cal_Format_Type*>(p6);

  // Calls every operation once; gives the results in table order.
  std::vector<int> CallAll(QuintorProcINT16& proc) {
    // A named variable is needed because the Tellis form of PreProcess takes this argument by
    // non-const reference.
    int k = 5;
    // A braced list is evaluated from left to right, so both the results and the journal follow
    // the written order. The overloads are told apart by count and type: the last two PreProcess
    // calls both have 17 arguments, but their types fit only one form each.
    return {
        proc.IsLatent(p1, 11, 12, p2),
        proc.DetectBarcode(p1, p2, p3, p4, 13, 14, p5, &w1),
        proc.CreateMask(p1, p2, p3, 15, 16, -17),
        proc.CreateStaticMask(p1, 18, 19),
        proc.CreateScaledMask(p1, p2, 20, 21, 22, 23),
        proc.ScaleAndCorrectImages(p1, 24, 25, p2, p3, 26, 27, 28, p4),
        proc.ScaleAndCorrectImages(p1, 24, 25, p2, p3, 26, 27, 28, p4, &metrics, &s1),
        proc.PreProcess(p1, p2, 29, 30, 31, p3, &i1, 32),
        proc.PreProcess(p1, p2, 33, 34, p3, p4, 35, 36, 37, p5, k, 38, &cal, &cfg, p6, p1, 39),
        proc.PreProcess(p1, p2, 40, 41, 42, p3, p4, 43, 44, 45, p5, 46, &cfg, p6, ref, &fl, &i1),
        proc.ExtractTemplate(p1, 47, 48, p2, p3, ref),
        proc.Match(p1, 49, p2, 50, &w2),
        proc.BorderMask(p1, 51, 52),
        proc.BorderMask(p1, 53, 54, 55),
        proc.FilterMask(p1, p2, 56, 57, 58, ref),
    };
  }
};

// Runs the same 15 calls against each line and compares the results with a table in which 0 means
// that nothing was reached. Init is checked separately for each line, since it passes on a
// different share of its arguments. The longest forms are then checked argument by argument,
// because the table proves only which method answered.
TEST_F(QuintorProcTest, EachLineForwardsItsOperationsWithTheSameArguments) {
  struct Line {
    const char* name;
    std::vector<int> results;  // per operation, 0 where the line has none
  };
  // Order: IsLatent, DetectBarcode, CreateMask, CreateStaticMask, CreateScaledMask, SAC 9, SAC 11,
  // PreProcess Quenby, PreProcess Tellis, PreProcess Quenby SA, Extract, Match, Border 3, Border 4, Filter.
  const Line tellis{"Tellis", {102, 110, 103, 0, 0, 0, 104, 0, 105, 0, 106, 107, 0, 108, 109}};
  const Line quenby{"Quenby", {202, 210, 203, 0, 204, 205, 0, 206, 0, 0, 207, 208, 209, 0, 0}};
  // The sixth entry, for the nine-argument ScaleAndCorrectImages, is 306: the call still reaches
  // this object, though its own method takes seven arguments.
  const Line sa{"QuenbySA", {302, 310, 303, 304, 305, 306, 0, 0, 0, 307, 308, 309, 0, 0, 0}};
  int k = 0;
  for (const Line* line : {&tellis, &quenby, &sa}) {
    SCOPED_TRACE(line->name);
    // A fresh object for each line. The previous one is destroyed at the end of its round and
    // journals that, which the clear below removes.
    QuintorProcINT16 proc;
    g_calls.clear();
    if (line == &tellis) {
      EXPECT_EQ(proc.Init(QNPROC_OPAL_SENSOR_TYPE::Tellis, 1, 2, &k, 3, 4, reinterpret_cast<char*>(p1), &s1, &w1, &w2), 101);
      // The last entry is taken because the "+" entry comes before it. The pointer &k is missing
      // here: the Tellis object gets 1, 2, 3 and 4 and the four pointers, but not the third
      // argument.
      EXPECT_EQ(g_calls.back(), Call("T.Init", 1u, 2u, 3u, 4, (void*)p1, &s1, &w1, &w2));
    } else if (line == &quenby) {
      EXPECT_EQ(proc.Init(QNPROC_OPAL_SENSOR_TYPE::Quenby, 1, 2, &k, 3, 4, nullptr, &s1, &w1, &w2), 201);
      // Only the two sizes and &k arrive; the other arguments of the shared form are dropped for
      // this line.
      EXPECT_EQ(g_calls.back(), Call("Q.Init", 1u, 2u, &k));
    } else {
      // The calibration pointer and the version reference select the other overload of Init, and
      // this line receives all of its arguments after the sensor type.
      EXPECT_EQ(proc.Init(QNPROC_OPAL_SENSOR_TYPE::QuenbySA, 8, 9, &k, saCal, p2, 10, ref), 301);
      EXPECT_EQ(g_calls.back(), Call("S.Init", 8u, 9u, &k, (const void*)saCal, (void*)p2, 10u, &ref));
    }
    // Removes the creation and Init entries, so that the count below covers the operations alone.
    g_calls.clear();
    EXPECT_EQ(CallAll(proc), line->results);
    // The operations with a non-zero result: 15 less 6 zeros, or 9, for each of the three lines.
    // The size check then catches an operation that is forwarded twice, or one that reaches the
    // object but still reports 0.
    const std::size_t forwarded = line->results.size() - std::count(line->results.begin(), line->results.end(), 0);
    EXPECT_EQ(g_calls.size(), forwarded);
  }
  // Argument order for a few of the longest forms.
  QuintorProcINT16 proc;
  proc.Init(QNPROC_OPAL_SENSOR_TYPE::Tellis, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
  g_calls.clear();
  int kk = 5;
  proc.PreProcess(p1, p2, 33, 34, p3, p4, 35, 36, 37, p5, kk, 38, &cal, &cfg, p6, p1, 39);
  // The arguments must print as they do in the recorder, hence the void* casts and &kk for the
  // reference.
  EXPECT_EQ(g_calls.back(), Call("T.PreProcess17", (void*)p1, (void*)p2, 33u, 34u, (void*)p3, (void*)p4, 35u,
                                 36u, 37u, (void*)p5, &kk, uint16_t(38), &cal, &cfg, (void*)p6, (void*)p1, 39));
  proc.FilterMask(p1, p2, 56, 57, 58, ref);
  EXPECT_EQ(g_calls.back(), Call("T.Filter", (void*)p1, (void*)p2, 56u, 57u, 58u, &ref));
  proc.ScaleAndCorrectImages(p1, 24, 25, p2, p3, 26, 27, 28, p4, &metrics, &s1);
  EXPECT_EQ(g_calls.back(), Call("T.SAC11", (void*)p1, 24u, 25u, (void*)p2, (void*)p3, 26u, 27u, 28u,
                                 (void*)p4, &metrics, &s1));
  // The SA object takes the nine-argument form as its seven-argument one.
  uint32_t version = 0;
  // Init on an object already in use changes its line, here from Tellis to QuenbySA.
  proc.Init(QNPROC_OPAL_SENSOR_TYPE::QuenbySA, 8, 9, nullptr, saCal, nullptr, 0, version);
  proc.ScaleAndCorrectImages(p1, 24, 25, p2, p3, 26, 27, 28, p4);
  // The eighth and ninth arguments, 28 and p4, do not arrive.
  EXPECT_EQ(g_calls.back(), Call("S.SAC7", (void*)p1, 24u, 25u, (void*)p2, (void*)p3, 26u, 27u));
}

TEST_F(QuintorProcTest, QuenbyLineLeavesTellisOperationsAlone) {
  QuintorProcINT16 proc;
  ASSERT_EQ(proc.Init(QNPROC_OPAL_SENSOR_TYPE::Quenby, 1, 2, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 201);
  g_calls.clear();
  // Marker values: if either call wrote to its reference argument, the comparisons below would
  // show it, even though the result is 0.
  uint32_t out = 1234;
  int k = 4321;
  EXPECT_EQ(proc.FilterMask(p1, p2, 1, 2, 3, out), 0);
  EXPECT_EQ(proc.PreProcess(p1, p2, 1, 2, p3, p4, 3, 4, 5, p5, k, 6, &cal, &cfg, p6, p1, 7), 0);
  EXPECT_EQ(out, 1234u);
  EXPECT_EQ(k, 4321);
  EXPECT_TRUE(g_calls.empty());
}

// Each Init overload serves certain lines only. The form with calibration data refuses Tellis, the
// general form refuses QuenbySA, and 7 is none of the three types used here. A refusal gives 0
// before any factory is called, so g_created stays 0.
TEST_F(QuintorProcTest, InitOfTheWrongFormCreatesNothing) {
  QuintorProcINT16 proc;
  uint32_t version = 0;
  EXPECT_EQ(proc.Init(QNPROC_OPAL_SENSOR_TYPE::Tellis, 1, 2, nullptr, saCal, p1, 3, version), 0);
  EXPECT_EQ(proc.Init(QNPROC_OPAL_SENSOR_TYPE::QuenbySA, 1, 2, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(proc.Init(static_cast<QNPROC_OPAL_SENSOR_TYPE>(7), 1, 2, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(g_created, 0);
  // With no object behind it, every one of the 15 operations gives 0.
  EXPECT_EQ(CallAll(proc), std::vector<int>(15, 0));
}

TEST_F(QuintorProcTest, CloseDestroysOnceAndReinitReleasesTheEarlierObject) {
  {
    // The inner scope ends the object's life before the last check, so the destructor's entry can
    // be seen.
    QuintorProcINT16 proc;
    proc.Init(QNPROC_OPAL_SENSOR_TYPE::Tellis, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    proc.Init(QNPROC_OPAL_SENSOR_TYPE::Tellis, 0, 0, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr);
    const std::string init =
        Call("T.Init", 0u, 0u, 0u, 0, (void*)nullptr, (uint16_t*)nullptr, (U*)nullptr, (U*)nullptr);
    // Fixes the order on a second Init: the old object is destroyed before the new one is created,
    // so the two never exist together.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"+Tellis", init, "~Tellis", "+Tellis", init}));
    g_calls.clear();
    EXPECT_EQ(proc.Close(), 1);
    // Close gives 1 even when nothing is left to close, and the single "~Tellis" below shows that
    // the object was destroyed just once.
    EXPECT_EQ(proc.Close(), 1);
    EXPECT_EQ(g_calls, std::vector<std::string>{"~Tellis"});
    EXPECT_EQ(proc.IsLatent(p1, 1, 2, p2), 0);
    uint32_t version = 0;
    // The object can be initialised again after Close, and on another line. Clearing the journal
    // then leaves only what the destructor adds.
    proc.Init(QNPROC_OPAL_SENSOR_TYPE::QuenbySA, 1, 2, nullptr, saCal, p1, 3, version);
    g_calls.clear();
  }
  EXPECT_EQ(g_calls, std::vector<std::string>{"~QuenbySA"});  // the destructor closes
}

// Runs without the recorders, so the results come from the objects that the interface makes by
// itself. Quenby's Init gives 1, while Tellis and QuenbySA give 0.
TEST(QuintorProcPlaceholders, QuenbyInitSucceedsAndNoLineFindsABarcode) {
  QuintorProcINT16 proc;
  unsigned char img[4] = {};
  // Starts at 99, and is set back to it before each later call, so that a 0 afterwards proves
  // DetectBarcode wrote the size and did not merely leave it alone.
  uint32_t size = 99;
  EXPECT_EQ(proc.Init(QNPROC_OPAL_SENSOR_TYPE::Quenby, 280, 352, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(proc.DetectBarcode(img, img, img, img, 1, 1, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(proc.IsLatent(img, 1, 1, img), 0);
  EXPECT_EQ(proc.Init(QNPROC_OPAL_SENSOR_TYPE::Tellis, 1, 1, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  size = 99;
  EXPECT_EQ(proc.DetectBarcode(img, img, img, img, 1, 1, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  uint32_t version = 5;
  EXPECT_EQ(proc.Init(QNPROC_OPAL_SENSOR_TYPE::QuenbySA, 1, 1, nullptr, nullptr, img, 4, version), 0);
  size = 99;
  EXPECT_EQ(proc.DetectBarcode(img, img, img, img, 1, 1, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
}

}  // namespace

}  // namespace READER_UNITY_ID
