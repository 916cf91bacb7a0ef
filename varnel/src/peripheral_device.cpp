/*
 * Keeps the state of one peripheral: poll flags, sequence number, error counts with their
 * back-off, and secure-channel keys. Changes are made under the record's mutex, so that fields
 * which belong together move together; the flags and counters are also atomic, which lets the
 * inline getters read them without the lock. A session runs from initSessionKey and
 * initialiseSessionMacs to computeMac and setReplyMac, which carry the MAC chain on from message
 * to message.
 */
#include "peripheral_device.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "libcorvelosdp/defines.h"

namespace {

PD::key_t standardKey() {
  PD::key_t k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = OSDP_DEFAULT_SCBK[i];
  return k;
}

}  // namespace

const PD::key_t PD::SCBK_D_KEY = standardKey();
Timer::NowFn PD::now = &TimeSource::now;

PD::PD(uint8_t address) : addr(address), baseKey(SCBK_D_KEY) {}

std::vector<FunctionType> PD::getFunctions() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return functions;
}

void PD::setDiscovered(bool on) {
  std::lock_guard<std::mutex> lock(_mutex);
  discovered = on;
}

void PD::setBlacklisted(bool on) {
  std::lock_guard<std::mutex> lock(_mutex);
  blacklisted = on;
}

// Only flips the flag; clearFlag(DEVICE_BLACKLISTED) also zeroes both counters.
void PD::setWhitelisted(bool on) { setBlacklisted(!on); }

void PD::setIsSecure(bool on) {
  std::lock_guard<std::mutex> lock(_mutex);
  secure = on;
}

void PD::setSecureChannelSupported(bool on) {
  std::lock_guard<std::mutex> lock(_mutex);
  scSupported = on;
}

void PD::setUseCRC() {
  std::lock_guard<std::mutex> lock(_mutex);
  crc = true;
}

void PD::setUseChecksum() {
  std::lock_guard<std::mutex> lock(_mutex);
  crc = false;
}

void PD::setBaud(uint32_t rate) {
  std::lock_guard<std::mutex> lock(_mutex);
  baud = rate;
}

void PD::clearFunctions() {
  std::lock_guard<std::mutex> lock(_mutex);
  functions.clear();
}

void PD::insertFunction(const FunctionType& function) {
  std::lock_guard<std::mutex> lock(_mutex);
  functions.push_back(function);
}

void PD::setBaseKey(const std::string& key) {
  // Checked before anything is written, so a refused key leaves the old one in place.
  if (key.size() != baseKey.size()) throw std::invalid_argument("Invalid key");
  std::lock_guard<std::mutex> lock(_mutex);
  for (size_t i = 0; i < baseKey.size(); ++i) baseKey[i] = static_cast<uint8_t>(key[i]);
  defaultKey = false;
}

void PD::setkey(const key_t& key) {
  std::lock_guard<std::mutex> lock(_mutex);
  baseKey = key;
  defaultKey = false;
}

// Does nothing once setBaseKey or setkey has given the record its own key, because both clear
// defaultKey.
void PD::setDefaultBaseKey(const key_t& key) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (defaultKey) baseKey = key;
}

void PD::incrementSequence() {
  std::lock_guard<std::mutex> lock(_mutex);
  const uint8_t next = static_cast<uint8_t>(sequenceNumber + 1);
  // After 3 comes 1, not 0: 0 is reached only through a reset or an error and marks a fresh start.
  sequenceNumber = next > 3 ? 1 : next;
}

void PD::incrementSequence(uint8_t from) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Computed as unsigned so that a from of 255 gives 256 and wraps to 1; in eight bits it would
  // become 0.
  const unsigned next = from + 1u;
  sequenceNumber = static_cast<uint8_t>(next > 3 ? 1 : next);
}

void PD::resetSequence() {
  std::lock_guard<std::mutex> lock(_mutex);
  sequenceNumber = 0;
  secure = false;
}

// Any error restarts the sequence and ends the secure session, even while error counting is off.
// With maxErrors at 10, the first nine errors in a row delay the next poll by 10 ms, 20 ms and so
// on up to 90 ms; the tenth blacklists the device and starts the count again at 0.
void PD::error(uint8_t code) {
  std::lock_guard<std::mutex> lock(_mutex);
  sequenceNumber = 0;
  secure = false;
  // Zero means counting is off, as in a new record or after clear; reset turns it on.
  if (maxErrors == 0) return;
  if (errorCount != 255) errorCount = static_cast<uint8_t>(errorCount + 1);
  if (errorCount >= maxErrors) {
    blacklisted = true;
    // Runs with _mutex held, and that mutex is not recursive: the callback must not call a method
    // of this record that locks. The inline getters of atomic fields are fine.
    if (callback_max_errors_reached) callback_max_errors_reached(addr, code);
    errorCount = 0;
  } else {
    nextReady = now() + std::chrono::milliseconds(10 * errorCount);
  }
}

void PD::resetErrorCount() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (discovered) errorCount = 0;
}

// Backs off one second more for each missed reply, up to 30 s between polls. Undiscovered devices
// are not slowed down.
void PD::noResponse() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!discovered) return;
  if (noResponseCount != MAX_NO_RESPONSE) noResponseCount = static_cast<uint8_t>(noResponseCount + 1);
  nextReady = now() + std::chrono::seconds(noResponseCount);
}

void PD::resetNoResponseCount() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (discovered) noResponseCount = 0;
}

// Arms error counting and makes the device due at once; isReady turns true as soon as the clock
// has moved past this moment.
void PD::reset() {
  std::lock_guard<std::mutex> lock(_mutex);
  errorCount = 0;
  noResponseCount = 0;
  maxErrors = MAX_ERRORS_BEFORE_BLACKLISTING;
  nextReady = now();
}

// Forgets what was learnt about the device, but keeps the blacklist flag, keys, sequence number,
// line speed and function list.
void PD::clear() {
  std::lock_guard<std::mutex> lock(_mutex);
  discovered = false;
  secure = false;
  crc = false;
  scSupported = false;
  noResponseCount = 0;
  errorCount = 0;
  maxErrors = 0;
}

// Takes over the whole state except the address and the callback, which stay with this record.
void PD::copy(const PD& other) {
  if (&other == this) return;
  // Both locks, in address order, so two moves in opposite directions cannot deadlock.
  std::unique_lock<std::mutex> first(addr < other.addr ? _mutex : other._mutex);
  // Copying 5 into 3 and 3 into 5 both lock record 3 first, then record 5.
  std::unique_lock<std::mutex> second(addr < other.addr ? other._mutex : _mutex);
  discovered = other.discovered.load();
  blacklisted = other.blacklisted.load();
  sequenceNumber = other.sequenceNumber.load();
  noResponseCount = other.noResponseCount.load();
  errorCount = other.errorCount.load();
  maxErrors = other.maxErrors.load();
  secure = other.secure.load();
  scSupported = other.scSupported.load();
  crc = other.crc.load();
  functions = other.functions;
  baseKey = other.baseKey;
  defaultKey = other.defaultKey.load();
  sEnc = other.sEnc;
  sessionMac1 = other.sessionMac1;
  sessionMac2 = other.sessionMac2;
  lastCommandMac = other.lastCommandMac;
  replyMac = other.replyMac;
  baud = other.baud.load();
  nextReady = other.nextReady.load();
}

void PD::setFlag(DEVICE_FLAGS flag) {
  std::lock_guard<std::mutex> lock(_mutex);
  switch (flag) {
    case DEVICE_DISCOVERED:
      discovered = true;
      break;
    case DEVICE_BLACKLISTED:
      blacklisted = true;
      break;
    case DEVICE_SECURE:
      secure = true;
      // A secure session that has been set up wipes out earlier errors, so they no longer count
      // towards blacklisting.
      errorCount = 0;
      break;
  }
}

void PD::clearFlag(DEVICE_FLAGS flag) {
  std::lock_guard<std::mutex> lock(_mutex);
  switch (flag) {
    case DEVICE_DISCOVERED:
      discovered = false;
      // A device that is no longer discovered cannot keep a session.
      secure = false;
      break;
    case DEVICE_BLACKLISTED:
      blacklisted = false;
      noResponseCount = 0;
      errorCount = 0;
      break;
    case DEVICE_SECURE:
      secure = false;
      break;
  }
}

// Derives from the base key held at this moment; a later key change does not touch the session
// key. initialiseSessionMacs needs the same rndA, or key and MACs would belong to different
// sessions.
PD::key_t PD::initSessionKey(const Aes::rnd_t& rndA) {
  std::lock_guard<std::mutex> lock(_mutex);
  sEnc = Aes::generateSessionKey(baseKey, rndA);
  return sEnc;
}

void PD::initialiseSessionMacs(const Aes::rnd_t& rndA) {
  std::lock_guard<std::mutex> lock(_mutex);
  sessionMac1 = Aes::generateSessionMac1(baseKey, rndA);
  sessionMac2 = Aes::generateSessionMac2(baseKey, rndA);
}

// The keys are arrays, not atomics, so they are copied out under the lock to keep a caller from
// seeing one half replaced.
PD::key_t PD::getSessionKey() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return sEnc;
}

PD::key_t PD::getSessionMac1() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return sessionMac1;
}

PD::key_t PD::getSessionMac2() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return sessionMac2;
}

PD::key_t PD::getCommandMac() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return lastCommandMac;
}

PD::key_t PD::getReplyMac() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return replyMac;
}

PD::key_t PD::getBaseKey() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return baseKey;
}

void PD::setReplyMac(const key_t& mac) {
  std::lock_guard<std::mutex> lock(_mutex);
  replyMac = mac;
}

// Reads the reply MAC last stored, so setReplyMac must have taken in the previous reply before the
// next command is computed. The result is kept for getCommandMac.
PD::key_t PD::computeMac(const std::vector<uint8_t>& clear) {
  std::lock_guard<std::mutex> lock(_mutex);
  lastCommandMac = Aes::calculateMac(replyMac, sessionMac1, sessionMac2, clear);
  return lastCommandMac;
}
