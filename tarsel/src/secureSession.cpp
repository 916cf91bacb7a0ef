/*
 * Runs the encrypted channel to the reader module and keeps its keys. A two-step handshake proves
 * the key on both sides and derives session keys; after that, commands are encrypted and replies
 * decrypted in place. The state is in secureSession, where cMac and rMac form a chain: a command's
 * MAC starts from the last reply's MAC and a reply's from the last command's, so encrypting and
 * decrypting must alternate in message order. Support must be set before a start. A key roll runs
 * inside a session opened with the current key.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "key_settings.h"
#include "logs.h"
#include "reader_commands.h"
#include "secureSession.h"
#include "utils.h"

namespace tarsel {

SecureSession_t secureSession;

namespace {

bool (*g_randomFill)(uint8_t*, size_t) = nullptr;
// Tells a failed MAC or padding check apart from the other -1 results of decryption; a new
// handshake or decryption clears it.
bool g_replyCheckFailed = false;

bool hostRandom(uint8_t* out, size_t n) { return g_randomFill != nullptr ? g_randomFill(out, n) : AesGenerateKey(out, n); }

// Drops only the flag and the channel; session keys, MACs and a held master key stay until
// SecureSession_Init.
void endSession() {
  secureSession.isSecureSession = false;
  secureSession.channelNumber = 0;
}

// Bytes of the reply frame text held in cmdTarsel, from frame byte `at`; false when short.
bool replyBytes(size_t at, size_t n, uint8_t* out) {
  // Two hex digits stand for one byte: reading the channel at byte 7 needs at least 16 characters.
  if (cmdTarsel.size() < 2 * (at + n)) return false;
  HexStringToByteArray(out, cmdTarsel.c_str() + 2 * at, 2 * n);
  return true;
}

std::string hex(const uint8_t* b, size_t n) { return bytesToHex(b, n); }

// Frame byte of body byte i.
constexpr size_t body(size_t i) { return 8 + i; }

// Sends a host random, checks the module's cryptogram, answers with its own and checks the final
// MAC. Failures on the way end the session, so no half-built one looks active.
int setKeys(uint8_t keyReference, const uint8_t* masterkey) {
  g_replyCheckFailed = false;
  uint8_t host[RND_SIZE];
  if (!hostRandom(host, sizeof host)) {  // no entropy: no handshake
    endSession();
    return SS_INIT_ERROR;
  }
  char ref[4];
  std::snprintf(ref, sizeof ref, "%02X", keyReference);
  if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SAM_COMMAND_SECURE_CHANNEL_INIT_AUTH, ref + hex(host, RND_SIZE)) != CMD_OK) {
    endSession();
    return SS_INIT_ERROR;
  }
  uint8_t channel = 0, moduleRandom[RND_SIZE], moduleCryptogram[AES_BLOCK_SIZE];
  // The cryptogram ends at frame byte 8 + 20 + 16 = 44, so a reply under 88 characters fails here.
  if (!replyBytes(7, 1, &channel) || !replyBytes(body(4), UID_SIZE, secureSession.uid) ||
      !replyBytes(body(12), RND_SIZE, moduleRandom) || !replyBytes(body(20), AES_BLOCK_SIZE, moduleCryptogram)) {
    endSession();
    return SS_INIT_ERROR;
  }
  secureSession.channelNumber = channel;

  uint8_t baseKey[AES_KEY_SIZE];
  // With a master key, the base key is derived for this module's UID; with null, it is read from
  // the key file.
  const bool haveBase = masterkey != nullptr ? AesGenerateBaseKey(masterkey, secureSession.uid, baseKey) : getBaseKey(baseKey);
  if (!haveBase || !AesGenerateSessionKey(baseKey, moduleRandom, secureSession.sEnc) ||
      !AesGenerateSessionMac1(baseKey, moduleRandom, secureSession.sMac1) ||
      !AesGenerateSessionMac2(baseKey, moduleRandom, secureSession.sMac2)) {
    AesWipe(baseKey, sizeof baseKey);
    endSession();
    return SS_INIT_ERROR;
  }
  AesWipe(baseKey, sizeof baseKey);

  uint8_t expected[AES_BLOCK_SIZE];
  // The module's cryptogram covers host random, then module random. A mismatch means that its key
  // differs, hence SS_KEY_INVALID rather than SS_INIT_ERROR.
  if (!AesGenerateCryptogram(host, moduleRandom, secureSession.sEnc, expected) ||
      !AesEqual(expected, moduleCryptogram, AES_BLOCK_SIZE)) {
    endSession();
    return SS_KEY_INVALID;
  }
  uint8_t client[AES_BLOCK_SIZE];
  // The randoms swap places here, so the host's proof is not a repeat of the module's.
  if (!AesGenerateCryptogram(moduleRandom, host, secureSession.sEnc, client) ||
      !AesGenerateCMac(secureSession.sMac2, client, secureSession.cMac)) {
    endSession();
    return SS_INIT_ERROR;
  }
  char chan[4];
  std::snprintf(chan, sizeof chan, "%02X", channel);
  if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SAM_COMMAND_SECURE_CHANNEL_CONTINUE_AUTH,
                        chan + hex(client, AES_BLOCK_SIZE) + hex(secureSession.cMac, AES_BLOCK_SIZE)) != CMD_OK) {
    endSession();
    return SS_INIT_ERROR;
  }
  uint8_t theirs[AES_BLOCK_SIZE];
  // The MAC expected from the module is computed first and compared; it then seeds the chain for
  // the first encrypted command.
  if (!AesGenerateRMac(secureSession.sMac2, secureSession.cMac, secureSession.rMac) ||
      !replyBytes(body(4), AES_BLOCK_SIZE, theirs) || !AesEqual(theirs, secureSession.rMac, AES_BLOCK_SIZE)) {
    endSession();
    return SS_INIT_ERROR;
  }
  secureSession.isSecureSession = true;
  return SS_OK;
}

int loadKey(const uint8_t* key) {
  return sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, CARD_API_LOAD_KEY_SECURE_CH, "80" + hex(key, AES_KEY_SIZE));
}

// Accepts a regular file, not a link, that starts with 32 hex digits; what follows them is not
// read. On failure `key` is untouched.
bool readKeyFileOnce(const std::string& path, uint8_t* key) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  char text[33] = {};
  size_t got = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A read may return fewer bytes than asked or be interrupted; end of file before 32 leaves
    // `got` short and fails the check below.
    while (got < 32) {
      const ssize_t n = read(fd, text + got, 32 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(fd);
  const bool ok = got == 32 && IsHexString(text, 32);
  if (ok) HexStringToByteArray(key, text, 32);
  AesWipe(text, sizeof text);
  return ok;
}

// Writes a temporary file and renames it over the path, so a failed attempt leaves the earlier key
// file in place.
bool writeKeyFileOnce(const std::string& path, const uint8_t* key) {
  const size_t slash = path.find_last_of('/');
  // "/a/b/key" gives "/a/b", "/key" gives "/", and "key" gives ".".
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    // Creates the last directory level only; EEXIST means that it appeared since the lstat.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  } else if (!S_ISDIR(st.st_mode)) {
    return false;
  }
  uint8_t suffix[6];
  if (!AesGenerateKey(suffix, sizeof suffix)) return false;
  // Staying in the target directory keeps the rename within one file system; the random name with
  // O_EXCL ensures a newly created file.
  const std::string temp = dir + "/.scbk." + hex(suffix, sizeof suffix);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char text[33];
  ByteArrayToHexString(text, key, AES_KEY_SIZE);
  size_t done = 0;
  bool ok = true;
  while (done < 32) {
    const ssize_t n = write(fd, text + done, 32 - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  AesWipe(text, sizeof text);
  // fchmod sets the exact mode whatever the umask; fsync puts the digits on disk before the rename
  // makes them the key.
  ok = ok && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
  // close stands on the left so that it runs even when `ok` is already false.
  ok = close(fd) == 0 && ok;
  // The rename replaces a link at the path rather than writing through it.
  if (ok && rename(temp.c_str(), path.c_str()) == 0) return true;
  unlink(temp.c_str());
  return false;
}

}  // namespace

// Affects the handshake random only; fresh keys and temporary names still come from
// AesGenerateKey. Null restores the default.
void setSecureSessionRandomForTest(bool (*fill)(uint8_t*, size_t)) { g_randomFill = fill; }

// Keeps only the support flag; a held master key is wiped too and must be set again.
void SecureSession_Init() {
  const bool supported = secureSession.isSupported;
  AesWipe(&secureSession, sizeof secureSession);
  secureSession = SecureSession_t{};
  secureSession.isSupported = supported;
}

void SecureSession_SetIsSupported(bool flag) { secureSession.isSupported = flag; }
bool SecureSession_IsSupported() { return secureSession.isSupported; }
bool SecureSession_IsActive() { return secureSession.isSecureSession; }
void SecureSession_ClearActiveFlag() { endSession(); }

int SecureSession_Start(const uint8_t* masterkey) {
  if (!secureSession.isSupported) return SS_NOT_SUPPORTED;
  const int r = setKeys(SS_MASTERKEY_REFERENCE, masterkey);
  if (r < 0) PostLogError(true, "-------------- SECURE CHANNEL INITIALISE ERROR --------------\n");
  else PostLogInfo(true, "-------------- SECURE CHANNEL INITIALISE SUCCESS --------------\n");
  return r;
}

// On success the whole state is wiped, held master key included; on failure only the active flag
// and channel are cleared.
int SecureSession_Stop() {
  if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, CARD_API_SECURE_CH_TERMINATE, "") == CMD_OK) {
    SecureSession_Init();
    return 0;
  }
  endSession();
  return -1;
}

bool SecureSession_HasMasterkey() { return secureSession.hasMasterkey; }
// Points into secureSession, so a later set, remove or stop changes the bytes behind it.
const uint8_t* SecureSession_GetMasterkeyPtr() { return secureSession.masterkey; }

void SecureSession_SetMasterkey(const uint8_t* key) {
  std::memcpy(secureSession.masterkey, key, AES_KEY_SIZE);
  secureSession.hasMasterkey = true;
}

void SecureSession_RemoveMasterkey() {
  AesWipe(secureSession.masterkey, AES_KEY_SIZE);
  secureSession.hasMasterkey = false;
}

bool SecureSession_DoesScbkExist() { return FileExists(settings::baseKeyPath()); }

// Opens a session with the current key, loads the new one into the module, then stores the
// matching base key for later starts without a master key.
int SecureSessionChangeMasterkey(const uint8_t* current, const uint8_t* next) {
  if (current == nullptr || next == nullptr) return SS_KEY_INVALID;
  // Own copies: `current` may be the held key, which a stop wipes.
  uint8_t oldKey[AES_KEY_SIZE], newKey[AES_KEY_SIZE], newBase[AES_KEY_SIZE];
  std::memcpy(oldKey, current, AES_KEY_SIZE);
  std::memcpy(newKey, next, AES_KEY_SIZE);
  int result = SecureSession_Start(oldKey);
  if (result == SS_OK) {
    // Needs the UID that the start has just read, and runs before the module is changed, so a
    // failure here leaves its key alone.
    if (!AesGenerateBaseKey(newKey, secureSession.uid, newBase)) {
      result = SS_INIT_ERROR;
    } else if (sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, "") != CMD_OK) {
      result = SS_INIT_ERROR;
    } else if (loadKey(newKey) != CMD_OK) {
      result = SS_KEY_ROLL_ERROR;
    } else if (writeBaseKey(newBase)) {
      SecureSession_Stop();
      result = SS_KEY_ROLL_SUCCESS;
    } else {
      loadKey(oldKey);  // the module goes back to the key the service can still open
      result = SS_KEY_ROLL_ERROR;
    }
  }
  AesWipe(oldKey, sizeof oldKey);
  AesWipe(newKey, sizeof newKey);
  AesWipe(newBase, sizeof newBase);
  return result;
}

// The random master key is wiped and not handed out; after a successful roll, the stored base key
// is what opens the module.
int SecureSession_DoInFieldKeyRoll(const uint8_t* masterkey) {
  uint8_t fresh[AES_KEY_SIZE];
  if (!AesGenerateKey(fresh, sizeof fresh)) return SS_INIT_ERROR;
  const int r = SecureSessionChangeMasterkey(masterkey, fresh);
  AesWipe(fresh, sizeof fresh);
  return r;
}

// Works in place and returns the new length; the buffer must have room for padding and MAC beyond
// `length`.
int SecureSession_EncryptMessage(uint8_t* bytes, int length) {
  if (bytes == nullptr || length < 0 || static_cast<size_t>(length) > MAX_SECURE_CONTENT_LENGTH) return -1;
  const size_t n = static_cast<size_t>(length);
  // At least one byte is added for the terminator: 5 bytes become 16, and 16 become 32. With the
  // MAC, 5 bytes go out as 32.
  const size_t padded = (n / AES_BLOCK_SIZE + 1) * AES_BLOCK_SIZE;
  if (padded + AES_BLOCK_SIZE > MAX_ENCRYPTED_MESSAGE_LENGTH) return -1;  // ciphertext and MAC must fit the buffer
  bytes[n] = AES_DATA_TERMINATOR;
  std::memset(bytes + n + 1, 0, padded - n - 1);
  uint8_t iv[AES_BLOCK_SIZE];
  for (size_t i = 0; i < AES_BLOCK_SIZE; ++i) iv[i] = static_cast<uint8_t>(~secureSession.rMac[i]);
  uint8_t mac[AES_BLOCK_SIZE];
  // The MAC covers the ciphertext, so encryption has to come first.
  if (!AesEncryptDataInline(secureSession.sEnc, iv, bytes, padded) ||
      !CalculateMac(secureSession.rMac, secureSession.sMac1, secureSession.sMac2, bytes, padded, mac))
    return -1;
  // Stored only after both steps succeeded; the reply's IV and MAC depend on it.
  std::memcpy(secureSession.cMac, mac, AES_BLOCK_SIZE);
  std::memcpy(bytes + padded, mac, AES_BLOCK_SIZE);
  return static_cast<int>(padded + AES_BLOCK_SIZE);
}

// Works in place and returns the plaintext length, 0 for a reply holding only a MAC, or -1.
int SecureSession_DecryptMessage(uint8_t* bytes, int length) {
  g_replyCheckFailed = false;
  if (bytes == nullptr || length < static_cast<int>(AES_BLOCK_SIZE)) return -1;
  const size_t m = static_cast<size_t>(length);
  if (m % AES_BLOCK_SIZE != 0 || m > MAX_ENCRYPTED_MESSAGE_LENGTH) return -1;
  const size_t cipher = m - AES_BLOCK_SIZE;
  const bool check = settings::replyMacCheck();
  if (check) {
    // The mirror of the command MAC: chained from the command's MAC over the ciphertext.
    uint8_t mac[AES_BLOCK_SIZE];
    if (!CalculateMac(secureSession.cMac, secureSession.sMac1, secureSession.sMac2, bytes, cipher, mac) ||
        !AesEqual(mac, bytes + cipher, AES_BLOCK_SIZE)) {
      g_replyCheckFailed = true;
      return -1;
    }
  }
  // Done before the empty-reply return, because a reply with only a MAC moves the chain on too,
  // and the next command's IV comes from it.
  std::memcpy(secureSession.rMac, bytes + cipher, AES_BLOCK_SIZE);
  if (cipher == 0) return 0;
  uint8_t iv[AES_BLOCK_SIZE];
  for (size_t i = 0; i < AES_BLOCK_SIZE; ++i) iv[i] = static_cast<uint8_t>(~secureSession.cMac[i]);
  if (!AesDecryptDataInline(secureSession.sEnc, iv, bytes, cipher)) return -1;
  size_t plain = cipher;
  // Scans back over at most one block of zeros to the terminator: found at index 5 of 16, it gives
  // length 5. Another byte stops the scan and leaves the full length.
  for (size_t k = 0; k < AES_BLOCK_SIZE; ++k) {
    const size_t i = cipher - 1 - k;
    if (bytes[i] == 0x00) continue;
    if (bytes[i] == AES_DATA_TERMINATOR) {
      // Zeroing the terminator leaves a zero byte right after the plaintext.
      bytes[i] = 0x00;
      plain = i;
    }
    break;
  }
  if (check && plain == cipher) {  // checked replies are always padded
    g_replyCheckFailed = true;
    return -1;
  }
  return static_cast<int>(plain);
}

bool SecureSession_ReplyCheckFailed() { return g_replyCheckFailed; }

// The texts do not all match the enum names: "NOT_SUPPORTED" and "INIT_ERROR" lack the prefix.
std::string SecureSession_StatusEnumToString(int code) {
  switch (code) {
    case SS_KEY_ROLL_SUCCESS: return "SS_KEY_ROLL_SUCCESS";
    case SS_NOT_SUPPORTED: return "NOT_SUPPORTED";
    case SS_OK: return "SS_OK";
    case SS_INIT_ERROR: return "INIT_ERROR";
    case SS_KEY_ROLL_ERROR: return "SS_KEY_ROLL_ERROR";
    case SS_KEY_INVALID: return "SS_KEY_INVALID";
    case SS_MASTERKEY_REQUIRED: return "SS_MASTERKEY_REQUIRED";
    default: return "UNHANDLED_ERROR";
  }
}

// Tries three times without a pause; `key` is written only when the result is true.
bool getBaseKey(uint8_t* key) {
  const std::string path = settings::baseKeyPath();
  for (int attempt = 0; attempt < 3; ++attempt)
    if (readKeyFileOnce(path, key)) return true;
  return false;
}

// Each attempt uses a new temporary name, so a leftover file cannot block the next one.
bool writeBaseKey(const uint8_t* key) {
  const std::string path = settings::baseKeyPath();
  for (int attempt = 0; attempt < 3; ++attempt)
    if (writeKeyFileOnce(path, key)) return true;
  return false;
}

}  // namespace tarsel
