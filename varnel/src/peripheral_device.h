// PD: the control panel's record of one OSDP address: discovery and poll state, sequence
// number, error counting and back-off, line speed and check mode, capabilities, and the
// secure-channel keys and MAC chain.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "aes.h"
#include "function_type.h"
#include "timer.h"

enum DEVICE_FLAGS { DEVICE_SECURE = 0, DEVICE_DISCOVERED = 1, DEVICE_BLACKLISTED = 2 };

class PD {
 public:
  using key_t = Aes::key_t;
  using Callback = std::function<void(uint8_t address, uint8_t code)>;

  // The OSDP standard's default secure channel base key SCBK-D.
  static const key_t SCBK_D_KEY;
  static constexpr uint8_t MAX_ERRORS_BEFORE_BLACKLISTING = 10;
  static constexpr uint8_t MAX_NO_RESPONSE = 30;
  // The steady clock of every record; tests step their own.
  static Timer::NowFn now;

  explicit PD(uint8_t address);
  PD(const PD&) = delete;
  PD& operator=(const PD&) = delete;

  uint8_t getAddress() const { return addr; }
  bool isDiscovered() const { return discovered; }
  bool isBlacklisted() const { return blacklisted; }
  bool isSecure() const { return secure; }
  bool useCRC() const { return crc; }
  uint32_t getBaud() const { return baud; }
  bool isReady() const { return now() > nextReady.load(); }
  Timer::Clock::time_point getNextReady() const { return nextReady.load(); }
  uint8_t getErrorCount() const { return errorCount; }
  uint8_t getNoResponseCount() const { return noResponseCount; }
  uint8_t getMaxErrors() const { return maxErrors; }
  std::vector<FunctionType> getFunctions() const;

  void setDiscovered(bool on);
  void setBlacklisted(bool on);
  void setWhitelisted(bool on);
  void setIsSecure(bool on);
  void setSecureChannelSupported(bool on);
  void setUseCRC();
  void setUseChecksum();
  void setBaud(uint32_t rate);
  void clearFunctions();
  void insertFunction(const FunctionType& function);
  // Exactly 16 bytes; any other length throws std::invalid_argument "Invalid key", key unchanged.
  void setBaseKey(const std::string& key);
  void setkey(const key_t& key);
  // The first key of a record that has no key of its own (the SCBK-D setting); the flag
  // `defaultKey` stays set.
  void setDefaultBaseKey(const key_t& key);

  void incrementSequence();             // 0, 1, 2, 3, 1, 2, 3, ...
  void incrementSequence(uint8_t from);  // from + 1, above 3 wraps to 1
  void resetSequence();                 // 0, and the session ends
  void error(uint8_t code);
  void resetErrorCount();
  void noResponse();
  void resetNoResponseCount();
  void reset();
  void clear();
  void copy(const PD& other);
  void setFlag(DEVICE_FLAGS flag);
  void clearFlag(DEVICE_FLAGS flag);

  // Secure channel.
  uint8_t getSequenceNumber() const { return sequenceNumber; }
  bool isSecureChannelSupported() const { return scSupported; }
  bool isUsingDefaultKey() const { return defaultKey; }
  key_t initSessionKey(const Aes::rnd_t& rndA);
  void initialiseSessionMacs(const Aes::rnd_t& rndA);
  key_t getSessionKey() const;
  key_t getSessionMac1() const;
  key_t getSessionMac2() const;
  key_t getCommandMac() const;
  key_t getReplyMac() const;
  key_t getBaseKey() const;
  void setReplyMac(const key_t& mac);
  // The MAC of `clear` chained on the last reply MAC; kept as the last command MAC.
  key_t computeMac(const std::vector<uint8_t>& clear);

  Callback callback_max_errors_reached;

 private:
  mutable std::mutex _mutex;
  const uint8_t addr;
  std::atomic<bool> discovered{false};
  std::atomic<bool> blacklisted{true};
  std::atomic<uint8_t> sequenceNumber{0};
  std::atomic<uint8_t> noResponseCount{0};
  std::atomic<uint8_t> errorCount{0};
  std::atomic<uint8_t> maxErrors{0};
  std::atomic<bool> secure{false};
  std::atomic<bool> scSupported{false};
  std::atomic<bool> crc{false};
  std::vector<FunctionType> functions;
  key_t baseKey;
  std::atomic<bool> defaultKey{true};
  key_t sEnc{};
  key_t sessionMac1{};
  key_t sessionMac2{};
  key_t replyMac{};
  key_t lastCommandMac{};
  std::atomic<uint32_t> baud{0};
  std::atomic<Timer::Clock::time_point> nextReady{Timer::Clock::time_point::min()};
};
