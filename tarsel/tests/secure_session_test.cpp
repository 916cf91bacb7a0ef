// The secure session: key functions against the unit vector, protection of commands and
// replies, the base-key file, and the handshake, key change and key roll against the
// simulated module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "encryption/aes.h"
#include "secure_link_fixture.h"

namespace tarsel {
namespace READER_UNITY_ID {
namespace {

// The unit vector: master key 00..0F, uid 0011223344556677, module random
// 1122334455667788, host random A0..A7.
const auto kMaster = fromHex("000102030405060708090A0B0C0D0E0F");
const auto kUid = fromHex("0011223344556677");
const auto kModuleRandom = fromHex("1122334455667788");
const auto kHostRandom = fromHex("A0A1A2A3A4A5A6A7");

std::string hexOf(const uint8_t* b, size_t n) { return bytesToHex(b, n); }

// Replaces the session's random source so that a handshake is repeatable. It fills at most 8
// bytes, leaves anything beyond them as it was, and reports success.
bool vectorHostRandom(uint8_t* out, size_t n) {
  std::memcpy(out, kHostRandom.data(), n < 8 ? n : 8);
  return true;
}

// Follows the whole derivation in order: master key and uid give the base key, the base key and
// module random give three session keys, the randoms give two cryptograms, and the second
// cryptogram starts the MAC chain. Each step takes the output of an earlier one, so the first
// failing line shows where a derivation went wrong.
TEST(SessionKeys, DeriveTheUnitVector) {
  uint8_t base[16], sEnc[16], sMac1[16], sMac2[16], mc[16], cc[16], cMac[16], rMac[16];
  ASSERT_TRUE(AesGenerateBaseKey(kMaster.data(), kUid.data(), base));
  EXPECT_EQ(hexOf(base, 16), "CD425CA8695B5B8C7A0D6D1DB9F75C0D");
  ASSERT_TRUE(AesGenerateSessionKey(base, kModuleRandom.data(), sEnc));
  ASSERT_TRUE(AesGenerateSessionMac1(base, kModuleRandom.data(), sMac1));
  ASSERT_TRUE(AesGenerateSessionMac2(base, kModuleRandom.data(), sMac2));
  EXPECT_EQ(hexOf(sEnc, 16), "8B98B6F1BAADF23AE0DF05716A98599F");
  EXPECT_EQ(hexOf(sMac1, 16), "5A8078D8F401A0BD31AF27D31A196785");
  EXPECT_EQ(hexOf(sMac2, 16), "AE7C912DFFD27CFBC1C27CC8AD9C2CF8");
  // Both cryptograms use sEnc and the same two randoms; only the order of the randoms tells them
  // apart, so swapping the arguments would exchange mc and cc.
  ASSERT_TRUE(AesGenerateCryptogram(kHostRandom.data(), kModuleRandom.data(), sEnc, mc));
  ASSERT_TRUE(AesGenerateCryptogram(kModuleRandom.data(), kHostRandom.data(), sEnc, cc));
  EXPECT_EQ(hexOf(mc, 16), "5B4B44269E2256F640CCB5A8B406E884");
  EXPECT_EQ(hexOf(cc, 16), "7AC98594F95669747E685855530F2859");
  ASSERT_TRUE(AesGenerateCMac(sMac2, cc, cMac));
  // The first rMac is computed from cMac, so cMac has to be ready before this call.
  ASSERT_TRUE(AesGenerateRMac(sMac2, cMac, rMac));
  EXPECT_EQ(hexOf(cMac, 16), "64EF9B8A4FDF5C74C678D5EAFF1C2456");
  EXPECT_EQ(hexOf(rMac, 16), "95642EBFC50859EC6B363774BA6582EF");
}

TEST(SessionKeys, AesBlockMatchesFips197) {
  // FIPS 197 appendix C.1 (AES-128).
  const auto key = fromHex("000102030405060708090A0B0C0D0E0F");
  const auto plain = fromHex("00112233445566778899AABBCCDDEEFF");
  uint8_t out[16], back[16];
  ASSERT_TRUE(Aes128ECBEncrypt(key.data(), plain.data(), out));
  EXPECT_EQ(hexOf(out, 16), "69C4E0D86A7B0430D8CDB78070B4C55A");
  ASSERT_TRUE(Aes128ECBDecrypt(key.data(), out, back));
  EXPECT_EQ(hexOf(back, 16), "00112233445566778899AABBCCDDEEFF");
}

// Adds to the link a way to reach a known session state with no handshake, so message protection
// can be tested apart from the exchange that normally sets it up.
class SessionFixture : public SecureLink {
 protected:
  // A session at the vector's state without the module: keys and MACs of the handshake.
  void vectorState() {
    uint8_t base[16], cc[16];
    AesGenerateBaseKey(kMaster.data(), kUid.data(), base);
    AesGenerateSessionKey(base, kModuleRandom.data(), secureSession.sEnc);
    AesGenerateSessionMac1(base, kModuleRandom.data(), secureSession.sMac1);
    AesGenerateSessionMac2(base, kModuleRandom.data(), secureSession.sMac2);
    // Only this one of the two cryptograms is needed, because it is the input of the first cMac.
    AesGenerateCryptogram(kModuleRandom.data(), kHostRandom.data(), secureSession.sEnc, cc);
    AesGenerateCMac(secureSession.sMac2, cc, secureSession.cMac);
    AesGenerateRMac(secureSession.sMac2, secureSession.cMac, secureSession.rMac);
  }
};

TEST_F(SessionFixture, ContentIsPaddedEncryptedAndMacedAsTheVector) {
  vectorState();
  uint8_t buf[MAX_ENCRYPTED_MESSAGE_LENGTH] = {1, 2, 3, 4, 5};
  // Five bytes are padded to one 16-byte block and the 16-byte MAC follows, which gives 32.
  ASSERT_EQ(SecureSession_EncryptMessage(buf, 5), 32);
  EXPECT_EQ(hexOf(buf, 32), "232A2171AEC8466CB2C6D80F2E26CD7E4897A9D07033A8F68EB623D70E21C1B7");
  // The stored cMac is now the MAC just appended, the last 16 bytes of the output. The next
  // command's MAC chains from it, so the same content sent again would not give the same MAC.
  EXPECT_EQ(hexOf(secureSession.cMac, 16), "4897A9D07033A8F68EB623D70E21C1B7");

  uint8_t sixteen[MAX_ENCRYPTED_MESSAGE_LENGTH] = {};
  EXPECT_EQ(SecureSession_EncryptMessage(sixteen, 16), 48);  // a whole padding block
}

TEST_F(SessionFixture, OversizeContentIsRefusedUntouched) {
  vectorState();
  // The 0xAB fill makes a stray write visible: the last of the 4096 bytes is checked after both
  // refusals.
  std::vector<uint8_t> buf(MAX_ENCRYPTED_MESSAGE_LENGTH, 0xAB);
  const std::string cMacBefore = hexOf(secureSession.cMac, 16);
  EXPECT_EQ(SecureSession_EncryptMessage(buf.data(), 4096), -1);
  // 4080 is already a multiple of 16, so padding adds a whole block to reach 4096, and the MAC
  // would bring it to 4112.
  EXPECT_EQ(SecureSession_EncryptMessage(buf.data(), 4080), -1);  // ciphertext and MAC would not fit
  EXPECT_EQ(buf[4095], 0xAB);
  // A refused message must not move the MAC chain, or the next command would no longer match what
  // the module expects.
  EXPECT_EQ(hexOf(secureSession.cMac, 16), cMacBefore);
}

// A reply as the module protects it: CBC under sEnc with IV ~cMac, MAC chained from cMac.
std::vector<uint8_t> protectReply(const std::vector<uint8_t>& plain, bool pad) {
  std::vector<uint8_t> p = plain;
  if (pad) {
    // The marker comes first and zeros fill the block: three bytes become four, then sixteen.
    // Without padding the caller must pass a multiple of 16 itself.
    p.push_back(0x80);
    while (p.size() % 16 != 0) p.push_back(0);
  }
  uint8_t iv[16];
  // The complement is computed as an int, so the cast brings it back to one byte.
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(~secureSession.cMac[i]);
  // Encryption is done in place, so the MAC below is taken over the ciphertext and not over the
  // plain text.
  AesEncryptDataInline(secureSession.sEnc, iv, p.data(), p.size());
  uint8_t mac[16];
  CalculateMac(secureSession.cMac, secureSession.sMac1, secureSession.sMac2, p.data(), p.size(), mac);
  p.insert(p.end(), mac, mac + 16);
  return p;
}

TEST_F(SessionFixture, RepliesAreCheckedDecryptedAndUnpadded) {
  vectorState();
  struct Case {
    std::vector<uint8_t> plain;
    bool pad;
    int expected;
  } const cases[] = {
      {{0x11, 0x22, 0x33}, true, 3},                                                         // padding removed
      {std::vector<uint8_t>(16, 0x44), true, 16},                                            // a whole padding block
      {{0xAA, 0x80, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 1},              // cut before the 0x80
  };
  // Each reply is built from the cMac current at that moment, so one starting state serves all
  // three cases.
  for (const auto& c : cases) {
    std::vector<uint8_t> reply = protectReply(c.plain, c.pad);
    // The MAC is copied before decryption because the call works in the reply's own buffer.
    const std::vector<uint8_t> mac(reply.end() - 16, reply.end());
    // The length passed includes the MAC: the three replies are 32, 48 and 32 bytes long, and the
    // results are 3, 16 and 1.
    ASSERT_EQ(SecureSession_DecryptMessage(reply.data(), static_cast<int>(reply.size())), c.expected);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + c.expected),
              std::vector<uint8_t>(c.plain.begin(), c.plain.begin() + c.expected));
    // An accepted reply leaves its own MAC in rMac.
    EXPECT_EQ(hexOf(secureSession.rMac, 16), hexOf(mac.data(), 16));
  }
}

TEST_F(SessionFixture, EmptyReplyOnlyUpdatesTheReplyMac) {
  vectorState();
  // AES(sMac2, cMac XOR 80 00..): the MAC of an empty reply.
  uint8_t mac[16];
  AesGenerateRMac(secureSession.sMac2, secureSession.cMac, mac);
  std::vector<uint8_t> reply(mac, mac + 16);
  // Sixteen bytes are the MAC alone, with no ciphertext before it, so the result is a length of 0
  // and not an error.
  EXPECT_EQ(SecureSession_DecryptMessage(reply.data(), 16), 0);
  EXPECT_EQ(hexOf(secureSession.rMac, 16), hexOf(mac, 16));
}

TEST_F(SessionFixture, BadRepliesFailTheCheck) {
  vectorState();
  std::vector<uint8_t> reply = protectReply({1, 2, 3}, true);
  // The ciphertext stays intact, so only the MAC comparison can refuse this reply.
  reply[reply.size() - 1] ^= 0x01;  // one MAC bit
  EXPECT_EQ(SecureSession_DecryptMessage(reply.data(), static_cast<int>(reply.size())), -1);
  EXPECT_TRUE(SecureSession_ReplyCheckFailed());
  // Fifteen bytes cannot even hold the MAC.
  uint8_t shortReply[15] = {};
  EXPECT_EQ(SecureSession_DecryptMessage(shortReply, 15), -1);
  // Without its MAC this leaves 17 bytes, which is not a whole number of blocks.
  std::vector<uint8_t> ragged(33, 0);
  EXPECT_EQ(SecureSession_DecryptMessage(ragged.data(), 33), -1);
  // Unpadded content is refused while the check is on, kept whole when it is off.
  std::vector<uint8_t> unpadded = protectReply(std::vector<uint8_t>(16, 0x01), false);
  // Decryption works in place, so the second attempt needs bytes the first has not touched.
  std::vector<uint8_t> copy = unpadded;
  EXPECT_EQ(SecureSession_DecryptMessage(unpadded.data(), static_cast<int>(unpadded.size())), -1);
  setenv("TARSEL_REPLY_MAC_CHECK", "0", 1);
  // Sixteen bytes of 0x01 hold no 0x80 marker, so there is nothing to cut and the full block comes
  // back.
  EXPECT_EQ(SecureSession_DecryptMessage(copy.data(), static_cast<int>(copy.size())), 16);
  unsetenv("TARSEL_REPLY_MAC_CHECK");
}

// Three files are tried: 31 digits are refused, 32 digits with a line end are accepted, and 32
// characters ending in "ZZ" are refused although the length is right.
TEST_F(SessionFixture, BaseKeyFileMustHoldExactly32Digits) {
  uint8_t key[16];
  mkdir((dir_.path() + "/tarsel").c_str(), 0700);
  std::ofstream(keyPath_, std::ios::trunc) << std::string(31, 'A');
  EXPECT_FALSE(getBaseKey(key));
  std::ofstream(keyPath_, std::ios::trunc) << "CD425CA8695B5B8C7A0D6D1DB9F75C0D\n";
  ASSERT_TRUE(getBaseKey(key));
  EXPECT_EQ(hexOf(key, 16), "CD425CA8695B5B8C7A0D6D1DB9F75C0D");
  std::ofstream(keyPath_, std::ios::trunc) << "CD425CA8695B5B8C7A0D6D1DB9F75CZZ";
  EXPECT_FALSE(getBaseKey(key));
}

TEST_F(SessionFixture, BaseKeyIsWrittenWholeOwnerOnlyAndNeverThroughALink) {
  const auto key = fromHex("CD425CA8695B5B8C7A0D6D1DB9F75C0D");
  ASSERT_TRUE(writeBaseKey(key.data()));
  struct stat st{};
  ASSERT_EQ(stat((dir_.path() + "/tarsel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // lstat looks at the path itself; stat would follow a link and report on its target.
  ASSERT_EQ(lstat(keyPath_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(keyPath_);
  // The whole file is read, so the comparison also shows that no line end is written after the
  // digits.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "CD425CA8695B5B8C7A0D6D1DB9F75C0D");

  // A link at the path is replaced, its target left alone; a link is never read.
  const std::string target = dir_.path() + "/elsewhere";
  std::ofstream(target) << "untouched";
  // symlink fails if the name exists, so the key file written above has to go first.
  unlink(keyPath_.c_str());
  ASSERT_EQ(symlink(target.c_str(), keyPath_.c_str()), 0);
  uint8_t read[16];
  // The target now holds a well-formed key, so the refusal below can come only from the link and
  // not from the content.
  std::ofstream(target, std::ios::trunc) << "CD425CA8695B5B8C7A0D6D1DB9F75C0D";
  EXPECT_FALSE(getBaseKey(read));
  ASSERT_TRUE(writeBaseKey(key.data()));
  ASSERT_EQ(lstat(keyPath_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream t(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>()),
            "CD425CA8695B5B8C7A0D6D1DB9F75C0D");
}

TEST_F(SessionFixture, HandshakeWithTheModuleGivesTheVectorState) {
  // The host random has to be fixed before the start, since it goes into the challenge and from
  // there into the cryptograms and both MACs. TearDown restores the normal source.
  setSecureSessionRandomForTest(vectorHostRandom);
  writeBaseKeyFile(module_->session().baseKey());
  SecureSession_SetIsSupported(true);
  ASSERT_EQ(SecureSession_Start(nullptr), SS_OK);
  EXPECT_TRUE(SecureSession_IsActive());
  EXPECT_EQ(hexOf(secureSession.uid, 8), "0011223344556677");
  EXPECT_EQ(hexOf(secureSession.sEnc, 16), "8B98B6F1BAADF23AE0DF05716A98599F");
  // These are the cMac and rMac that the key functions alone give for the unit vector, so both
  // routes reach the same state.
  EXPECT_EQ(hexOf(secureSession.cMac, 16), "64EF9B8A4FDF5C74C678D5EAFF1C2456");
  EXPECT_EQ(hexOf(secureSession.rMac, 16), "95642EBFC50859EC6B363774BA6582EF");
  EXPECT_EQ(secureSession.channelNumber, module_->session().channel());
  const auto frames = module_->frames();
  ASSERT_EQ(frames.size(), 2u);
  // 1000 with key reference 80 and the host challenge.
  EXPECT_NE(frames[0].find("A015AF138001008101808208A0A1A2A3A4A5A6A7830100"), std::string::npos) << frames[0];
}

TEST_F(SessionFixture, ProtectedCommandsReachTheModuleEncryptedAndTheirRepliesOpen) {
  startSession();
  // Drops the handshake's frames and bodies, so the counts and indexes below start with the first
  // protected command.
  module_->clearFrames();
  ASSERT_EQ(sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_OK);
  ASSERT_EQ(sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, RESUME_AUTONOMOUS_MODE, ""), CMD_OK);
  const auto frames = module_->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].find("A0028300"), std::string::npos);  // not in the clear
  // frames() shows what crossed the line, while plainBodies() shows the commands after the module
  // opened them; together they prove that the commands were encrypted and still understood.
  EXPECT_EQ(module_->protectedFrames(), 2u);
  EXPECT_EQ(module_->plainBodies()[0], "A0028300");
  EXPECT_EQ(module_->plainBodies()[1], "A0028400");
  // Commands that are not "A0" stay in the clear.
  ASSERT_EQ(sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SET_LED_COLOUR, "02"), CMD_OK);
  EXPECT_NE(module_->frames().back().find("A605A003860102"), std::string::npos);
}

TEST_F(SessionFixture, WrongBaseKeyIsInvalidAndSendsNoContinue) {
  // The key is wrong but well formed, so the file is read without error and the failure comes from
  // the handshake itself.
  writeBaseKeyFile(std::vector<uint8_t>(16, 0x5A));
  SecureSession_SetIsSupported(true);
  EXPECT_EQ(SecureSession_Start(nullptr), SS_KEY_INVALID);
  EXPECT_FALSE(SecureSession_IsActive());
  EXPECT_EQ(secureSession.channelNumber, 0);
  // The first handshake command went out, as the module's answer is needed to notice the wrong
  // key; the next one must not follow.
  EXPECT_EQ(countBodies("A015AF13"), 1u);
  EXPECT_EQ(countBodies("A026B024"), 0u);
}

// With support on, no file written and a null master key, there is nothing to derive session keys
// from.
TEST_F(SessionFixture, NoFileAndNoMasterKeyCannotStart) {
  SecureSession_SetIsSupported(true);
  EXPECT_EQ(SecureSession_Start(nullptr), SS_INIT_ERROR);
  EXPECT_EQ(countBodies("A026B024"), 0u);
}

TEST_F(SessionFixture, UnsupportedModuleSendsNothing) {
  // SetUp left support off, so both calls return before anything is sent; the frame count below
  // covers the two together.
  EXPECT_EQ(SecureSession_Start(nullptr), SS_NOT_SUPPORTED);
  EXPECT_EQ(SecureSessionChangeMasterkey(kMaster.data(), kMaster.data()), SS_NOT_SUPPORTED);
  EXPECT_EQ(module_->frameCount(), 0u);
  // A protected command is refused unsent while no session runs on a supporting module.
  SecureSession_SetIsSupported(true);
  EXPECT_EQ(sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_FAIL_SECURITY);
  EXPECT_EQ(module_->frameCount(), 0u);
}

TEST_F(SessionFixture, SpoiltReplyMacFailsTheExchangeAndRestartsTheSession) {
  startSession();
  module_->clearFrames();
  // Only one reply is spoilt, so the handshake that follows and the last command get good ones.
  module_->spoilNextReplyMac();
  // The caller sees a failure even though the session recovers: the command is not repeated for
  // it, and sending it again is the caller's decision.
  EXPECT_EQ(sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_FAIL_RESP);
  EXPECT_EQ(countBodies("A015AF13"), 1u);  // a new session at once
  EXPECT_TRUE(SecureSession_IsActive());
  EXPECT_EQ(sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_OK);
}

TEST_F(SessionFixture, SecureChannelErrorRepliesRestartTheSession) {
  // Each round starts its own session and clears the frames afterwards, so the one handshake
  // counted below is the restart caused by that round's error.
  for (const char* sw : {"64F0", "64F1", "64F4"}) {
    startSession();
    module_->clearFrames();
    module_->failNextSecureCommand(sw);
    EXPECT_EQ(sendMessageReader(cmdTarsel, CMD_TARSEL_LEN, SWITCH_AUTONOMOUS_MODE_OFF, ""), CMD_FAIL_RESP) << sw;
    EXPECT_EQ(countBodies("A015AF13"), 1u) << sw;
    EXPECT_TRUE(SecureSession_IsActive()) << sw;
  }
}

TEST_F(SessionFixture, KeyRollLoadsANewMasterKeyAndStoresItsBaseKey) {
  SecureSession_SetIsSupported(true);
  // Kept as a copy, because the module's own master key changes during the roll.
  const std::vector<uint8_t> oldMaster = module_->session().masterKey();
  ASSERT_EQ(SecureSession_DoInFieldKeyRoll(oldMaster.data()), SS_KEY_ROLL_SUCCESS);
  const std::vector<uint8_t> newMaster = module_->session().masterKey();
  EXPECT_NE(newMaster, oldMaster);
  EXPECT_FALSE(SecureSession_IsActive());  // ended after the change
  uint8_t base[16];
  ASSERT_TRUE(getBaseKey(base));
  // The stored base key must belong to the module's new master key; if the two differed, later
  // sessions could not be opened from the file.
  EXPECT_EQ(std::vector<uint8_t>(base, base + 16), module_->session().baseKey());
  EXPECT_EQ(SecureSession_Start(nullptr), SS_OK);  // the file opens sessions now
}

TEST_F(SessionFixture, KeyRollWhoseFileWriteFailsPutsTheOldKeyBack) {
  SecureSession_SetIsSupported(true);
  // The directory's place is taken by a file: the base key cannot be written.
  std::ofstream(dir_.path() + "/tarsel") << "not a directory";
  const std::vector<uint8_t> oldMaster = module_->session().masterKey();
  // Without the way back the module would hold a new key that was stored nowhere.
  EXPECT_EQ(SecureSession_DoInFieldKeyRoll(oldMaster.data()), SS_KEY_ROLL_ERROR);
  EXPECT_EQ(module_->session().masterKey(), oldMaster);
  EXPECT_EQ(countBodies("A022A520A51E"), 2u);  // new key, then the old one again
}

TEST_F(SessionFixture, ChangeWithAWrongCurrentKeyFails) {
  SecureSession_SetIsSupported(true);
  const auto wrong = std::vector<uint8_t>(16, 0x77);
  // A wrong current key and a null one give the same status, and the count below shows that no key
  // was loaded in either case.
  EXPECT_EQ(SecureSessionChangeMasterkey(wrong.data(), kMaster.data()), SS_KEY_INVALID);
  EXPECT_EQ(SecureSessionChangeMasterkey(nullptr, kMaster.data()), SS_KEY_INVALID);
  EXPECT_EQ(countBodies("A022A520A51E"), 0u);
}

TEST_F(SessionFixture, StopEndsTheSessionAndDropsTheMasterKey) {
  startSession();
  // A master key is set first, so that its absence after the stop proves it was dropped.
  SecureSession_SetMasterkey(kMaster.data());
  EXPECT_EQ(SecureSession_Stop(), 0);
  EXPECT_FALSE(SecureSession_IsActive());
  EXPECT_FALSE(SecureSession_HasMasterkey());
  // Support describes the module and not the session, so it outlasts the stop and a new session
  // can be started.
  EXPECT_TRUE(SecureSession_IsSupported());
  // The module's side has ended too, so the two ends agree that no session is running.
  EXPECT_FALSE(module_->session().active());
}

// The texts are compared exactly, with or without the "SS_" prefix. -9 shows the text given for a
// code that has none of its own.
TEST(SessionTexts, StatusCodesHaveTheirTexts) {
  EXPECT_EQ(SecureSession_StatusEnumToString(2), "SS_KEY_ROLL_SUCCESS");
  EXPECT_EQ(SecureSession_StatusEnumToString(1), "NOT_SUPPORTED");
  EXPECT_EQ(SecureSession_StatusEnumToString(0), "SS_OK");
  EXPECT_EQ(SecureSession_StatusEnumToString(-1), "INIT_ERROR");
  EXPECT_EQ(SecureSession_StatusEnumToString(-4), "SS_MASTERKEY_REQUIRED");
  EXPECT_EQ(SecureSession_StatusEnumToString(-9), "UNHANDLED_ERROR");
}

}  // namespace
}  // namespace READER_UNITY_ID
}  // namespace tarsel
