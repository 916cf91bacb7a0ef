/*
 * Builds the peripheral records, hands out weak pointers to them and picks the next device to
 * poll. init must run first, because the round robin throws on an empty table. Its position is one
 * static index, shared by both kinds of polling, so each search goes on where the last one
 * stopped.
 */
#include "pd_table.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "debug.h"
#include "utils.h"

PD_vec PDTable::table;
uint32_t PDTable::index = 0;

namespace {
std::mutex initMutex;

// Uses the plain setters, so unlike PD::setFlag and PD::clearFlag it leaves the error counts
// alone, and clearing DEVICE_DISCOVERED keeps the secure state.
void setFlag(PD& pd, DEVICE_FLAGS flag, bool on) {
  switch (flag) {
    case DEVICE_DISCOVERED: pd.setDiscovered(on); break;
    case DEVICE_BLACKLISTED: pd.setBlacklisted(on); break;
    case DEVICE_SECURE: pd.setIsSecure(on); break;
  }
}
}  // namespace

PD::key_t PDTable::defaultBaseKey() {
  const char* text = std::getenv("VARNEL_SCBK_D");
  if (text == nullptr) return PD::SCBK_D_KEY;
  try {
    std::vector<uint8_t> bytes = utils::fromHex(text);
    // Thrown into the catch below, so a wrong length and unreadable digits both end with the
    // standard key.
    if (bytes.size() != PD::SCBK_D_KEY.size()) throw std::invalid_argument("wrong length");
    PD::key_t key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = bytes[i];
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
  } catch (const std::exception&) {
    // The setting itself is never shown.
    debug::print("VARNEL_SCBK_D needs 32 hexadecimal digits: the standard key stays\n");
    return PD::SCBK_D_KEY;
  }
}

void PDTable::init(PD::Callback callback) {
  std::lock_guard<std::mutex> lock(initMutex);
  const PD::key_t first = defaultBaseKey();
  PD_vec fresh;
  fresh.reserve(DEVICE_COUNT);
  for (unsigned a = 0; a < DEVICE_COUNT; ++a) {
    auto pd = std::make_shared<PD>(static_cast<uint8_t>(a));
    pd->setDefaultBaseKey(first);
    pd->callback_max_errors_reached = callback;
    fresh.push_back(pd);
  }
  // Swapped in only when complete. The old records are released as fresh leaves scope, and weak
  // pointers to them expire once no shared pointer is left.
  table.swap(fresh);
  index = 0;
}

PD_ptr PDTable::getDevice(uint8_t address) {
  for (const auto& pd : table)
    if (pd->getAddress() == address) return pd;
  throw std::out_of_range("Invalid address");
}

// Examines each record at most once. With 128 records, an index of 128 wraps to 0. On false,
// device is left untouched.
bool PDTable::next(PD_ptr& device, bool needReady) {
  if (table.empty()) throw std::runtime_error("Table must be initialised first");
  for (size_t n = 0; n < table.size(); ++n) {
    if (index >= table.size()) index = 0;
    const auto& pd = table[index++];
    if (pd->isDiscovered() && (!needReady || pd->isReady())) {
      device = pd;
      return true;
    }
  }
  return false;
}

bool PDTable::getNextReady(PD_ptr& device) { return next(device, true); }
bool PDTable::getNext(PD_ptr& device) { return next(device, false); }

bool PDTable::isDiscovered(uint8_t address) {
  auto pd = getDevice(address).lock();
  return pd && pd->isDiscovered();
}

std::vector<PD_ptr> PDTable::allDiscovered() {
  if (table.empty()) throw std::runtime_error("Table must be initialised first");
  std::vector<PD_ptr> out;
  for (const auto& pd : table)
    if (pd->isDiscovered()) out.push_back(pd);
  return out;
}

void PDTable::setFlagForAll(DEVICE_FLAGS flag) {
  for (auto& pd : table) setFlag(*pd, flag, true);
}

void PDTable::clearFlagForAll(DEVICE_FLAGS flag) {
  for (auto& pd : table) setFlag(*pd, flag, false);
}
