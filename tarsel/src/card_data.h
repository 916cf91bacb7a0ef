// Card data objects: the walker over the module's BER-TLV replies, template on card (the
// card's biometric application, or data objects C0..C3 of its application), the card
// write of WRITE_CARD_DATA with application creation, and the hex bit shift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mqtt_link.h"

namespace tarsel {

constexpr size_t MAX_BYTES_PER_ADF = 2048;
constexpr size_t MAX_BYTES_PER_DATA_OBJECT = 512;
constexpr int MAX_CREATE_ADF_ATTEMPTS = 3;
constexpr int PASS_CREATE_ADF = 1;
constexpr int FAIL_CREATE_ADF = 0;
constexpr int FOUND_DIVERSIFIER = 1;
constexpr int FAIL_FIND_DIVERSIFIER = 0;
constexpr size_t MAX_DIVERSIFIER_BYTES = 16;
constexpr size_t MAX_BIO_DIVERSIFIER_BYTES = 7;
constexpr size_t MAX_BIO_CONTENT_BYTES = 999;
constexpr size_t MAX_BIO_TEMPLATE_BYTES = 999;

struct CardTemplates {
  int bioDataLen = 0;  // INCOMPLETE_READ -1, NO_DATA 0, else template bytes in bioData
  std::string template1;
  std::string template2;
};

// The body bytes of a reply frame text (after the 8 bytes of length and header, before
// the CRC); empty when the text holds no body.
std::vector<uint8_t> replyBodyBytes(const std::string& replyText);

// One step of the walk over BER-TLV bytes: from the element at `pos`, the next element in
// document order (entering an element whose next byte looks like a tag, else stepping
// over its value by the length the previous step returned, kept in `keptLength`).
// False when the element or its value would run past the end.
bool getNextTag(const std::vector<uint8_t>& b, size_t pos, size_t& next, size_t& valueLength, size_t& valuePos,
                size_t& keptLength);
// The value of the n-th element (from 1) walked from the outer element at 0; false when
// the walk ends first.
bool walkToElement(const std::vector<uint8_t>& b, int n, size_t& valuePos, size_t& valueLength);

// Reads data object `tag` (two hex digits) into bioData from character `at`; the number
// of data bytes read, 0 on failure (refused, malformed or not fitting its slot).
size_t readDataObject(const std::string& tag, size_t at, bool& done);
// The template read of a Dravo card in the field.
CardTemplates readDravoBio();
int readBioADF(std::string& template1, std::string& template2);
int getDiversifier(std::string& diversifier);
int createNewAdf(uint8_t cipherAlgorithm, uint8_t hashAlgorithm);
// WRITE_CARD_DATA.
void writeCardData(const Json& params, Json& ret);
// Shifts hex text, read as a big-endian bit string, right by n (0..7) bits in place.
bool shiftArrayRight(std::string& text, int n);

// Test hook: forget that the plain general-data authentication has worked.
void resetCardDataForTest();

}  // namespace tarsel
