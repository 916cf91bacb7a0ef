/*
 * Supplies the matcher tests with input: the two published example records read from the test
 * data, template bytes built from a spec, and user records assembled through the flat interface
 * from such templates.
 */
#include "morvex_test_support.h"

#include "testsupport/testdata.h"

namespace morvextest {

std::vector<uint8_t> annexB2() {
  return templatetest::readFile(testsupport::testdataPath("vectors/ansi378-2004-annexB2-example.fmr"));
}

std::vector<uint8_t> isoC2() {
  return templatetest::readFile(testsupport::testdataPath("vectors/iso19794-2-2005-annexC2-example.fmr"));
}

std::vector<uint8_t> templateBytes(const templatetest::Spec& spec) {
  return templatetest::saved(*templatetest::makeTemplate(spec));
}

std::vector<uint8_t> userRecord(std::vector<std::vector<uint8_t>> templates, uint8_t firstPosition) {
  std::vector<morvex_data> handles;
  std::vector<uint8_t> info;
  for (auto& t : templates) {
    handles.push_back(handle(t));
    // The handle is already added, so the size less one is this view's index: with first position
    // 1, the third template gets 1 + 3 - 1 = 3.
    info.push_back(static_cast<uint8_t>(firstPosition + handles.size() - 1));
    info.push_back(0);
  }
  const morvex_user_record_header header{181, 0, 0, 197, 197, 0, 0};
  uint32_t size = 0;
  // Only asks for the size; a refusal is caught by the checked call below.
  Morvex_MakeUserRecord(handles.data(), static_cast<int>(handles.size()), info.data(), header, 2, 0, nullptr, 0,
                        nullptr, &size);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(Morvex_MakeUserRecord(handles.data(), static_cast<int>(handles.size()), info.data(), header, 2, 0,
                                  nullptr, 0, out.data(), &size),
            0);
  return out;
}

}  // namespace morvextest
