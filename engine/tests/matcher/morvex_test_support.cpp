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

}  // namespace morvextest
