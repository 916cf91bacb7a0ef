/*
 * Converts biometric type and format codes to names and back. Each BioType fills its two lookup
 * maps from kBioTypes in the code constructor, to which the other constructors delegate, so the
 * maps are ready before parse runs. BioFormat searches a short list instead and falls back to
 * DEFAULT, where BioType throws on an unknown name.
 */
#include "osdp_bio_params.h"

namespace {

// The position is the code, from 0 for DEFAULT to 17 for LEFT_HAND_GEOMETRY, so a name inserted in
// the middle would renumber those after it.
const char* const kBioTypes[] = {"DEFAULT",
                                 "RIGHT_THUMB",
                                 "RIGHT_INDEX_FINGER",
                                 "RIGHT_MIDDLE_FINGER",
                                 "RIGHT_RING_FINGER",
                                 "RIGHT_LITTLE_FINGER",
                                 "LEFT_THUMB",
                                 "LEFT_INDEX_FINGER",
                                 "LEFT_MIDDLE_FINGER",
                                 "LEFT_RING_FINGER",
                                 "LEFT_LITTLE_FINGER",
                                 "RIGHT_IRIS",
                                 "RIGHT_RETINA",
                                 "LEFT_IRIS",
                                 "LEFT_RETINA",
                                 "FULL_FACE_SCAN",
                                 "RIGHT_HAND_GEOMETRY",
                                 "LEFT_HAND_GEOMETRY"};

}  // namespace

BioType::BioType() : BioType(0) {}

BioType::BioType(int code) : value(code) {
  for (int i = 0; i < static_cast<int>(sizeof kBioTypes / sizeof kBioTypes[0]); ++i) {
    bioTypesStringToVal[kBioTypes[i]] = i;
    bioTypesValToString[i] = kBioTypes[i];
  }
}

std::string BioType::toString() const {
  const auto it = bioTypesValToString.find(value);
  return it == bioTypesValToString.end() ? "UNKNOWN" : it->second;
}

BioFormat::BioFormat() : bioFormat{"DEFAULT", "RAW", "ANSI"} {}

std::string BioFormat::toString() const { return value <= BIO_FORMAT_ANSI ? bioFormat[value] : bioFormat[0]; }

std::string BioFormat::toString(uint8_t code) {
  value = code;
  return toString();
}

BioType::BioType(const std::string& name) : BioType(0) { parse(name); }

// at() throws before the assignment, so a failed parse leaves the previous value in place.
void BioType::parse(const std::string& name) { value = bioTypesStringToVal.at(name); }

BioFormat::BioFormat(const std::string& name) : BioFormat() { parse(name); }

void BioFormat::parse(const std::string& name) {
  // Reset first, so that an unknown name does not keep the format of an earlier parse.
  value = BIO_FORMAT_DEFAULT;
  for (size_t i = 0; i < bioFormat.size(); ++i)
    if (bioFormat[i] == name) value = static_cast<uint8_t>(i);
}
