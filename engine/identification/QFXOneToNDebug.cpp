// Diagnostics files of the own 1:N engine, written only when a debug level is set. They hold
// pair features and user ids, so every one goes into the engine's debug folder (never the
// working directory), is created 0600 through a temporary and a rename, and no link is
// followed. A dump that fails is reported on standard output and changes no result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/identification/records/QFXOneToN.h"
#include "engine/identification/records/QFXOneToNLookups.h"
#include "engine/runtime/ByteReader.h"
#include "engine/runtime/SecureFiles.h"

// Counters shared by all engines in the process; they number the dump files. WriteFeatureData
// advances the enrolment counter, while the match counter is only read here.
extern std::atomic<uint32_t> g_nMatchNum;
extern std::atomic<uint32_t> g_nEnrollNum;

namespace {

// Little-endian fields appended to a dump.
void Put16(std::vector<unsigned char>& b, uint32_t v) {
  // The vector grows first and the address is taken afterwards, since resizing may move the
  // storage. Bits above the low 16 are dropped, and 0x0102 is stored as 02 01.
  b.resize(b.size() + 2);
  QN::ByteWriter(b.data() + b.size() - 2, 2).Le16(static_cast<uint16_t>(v));
}
void Put32(std::vector<unsigned char>& b, uint32_t v) {
  b.resize(b.size() + 4);
  QN::ByteWriter(b.data() + b.size() - 4, 4).Le32(v);
}

// The pattern must hold exactly one integer conversion. Names longer than 63 characters would be
// cut.
std::string Format(const char* pattern, uint32_t n) {
  char name[64];
  std::snprintf(name, sizeof name, pattern, n);
  return name;
}

// An empty or null folder gives "/name", a path in the root directory, so callers test
// UsableFolder before they write. Some build the path earlier because the error message prints it.
std::string InFolder(const char* folder, const std::string& name) {
  return std::string(folder == nullptr ? "" : folder) + "/" + name;
}

bool UsableFolder(const char* folder) { return folder != nullptr && folder[0] != '\0'; }

void Mb(std::string& text, const char* label, double bytes) {
  char line[96];
  // The factor is 1/1048576, so 1572864 bytes print as 1.5000 mb. Passing through float limits the
  // figure to about seven significant digits.
  std::snprintf(line, sizeof line, "%s %2.4f mb\n", label, double(float(bytes) * 9.536743e-7f));
  text += line;
}
void Line(std::string& text, const char* label, long long value) {
  char line[96];
  std::snprintf(line, sizeof line, "%s %lld\n", label, value);
  text += line;
}
// A structure-size line: the name padded with dashes to the labels' width.
void Size(std::string& text, const char* name, size_t size) {
  // For "HashIdx" the label is 8 characters with its space and gets 20 dashes, which lines its
  // value up with those printed by Line.
  std::string label = std::string(name) + " ";
  while (label.size() < 28) label += '-';
  char line[96];
  std::snprintf(line, sizeof line, "%s %zd\n", label.c_str(), static_cast<ssize_t>(size));
  text += line;
}

// A FeatIndex array as its 4 bytes a pair; a failure is reported and changes nothing else.
void WriteFeatIndices(const char* folder, const std::string& path, const FeatIndex* index, uint32_t count) {
  std::vector<unsigned char> b;
  // Writing the fields one at a time fixes their order in the file whatever the struct's layout. A
  // count of 0 still produces a file, an empty one.
  for (uint32_t i = 0; i < count; ++i) {
    b.push_back(index[i].dist);
    b.push_back(index[i].angle1);
    b.push_back(index[i].angle2);
    b.push_back(index[i].unused);
  }
  // Without a usable folder the write is never tried, yet the message is printed just the same.
  if (!UsableFolder(folder) || WriteBinFile(path.c_str(), b.data(), uint32_t(b.size())) != 0)
    std::printf("\nError writing %s", path.c_str());
}

}  // namespace

// Returns 0 on success and -1 on failure. A null buffer is accepted when size is 0, which matters
// because an empty vector's data() may be null.
int WriteBinFile(const char* path, const void* buffer, uint32_t size) {
  if (path == nullptr || (buffer == nullptr && size != 0)) return -1;
  if (securefile::WriteAtomically(path, static_cast<const uint8_t*>(buffer), size) != 0) {
    std::printf("\nERROR: Cannot open %s\n", path);
    return -1;
  }
  return 0;
}

// Writes the buffer at the start of an existing regular file, keeping what lies beyond it.
int ApendBinFile(const char* path, const void* buffer, uint32_t size) {
  if (path == nullptr || (buffer == nullptr && size != 0)) return -1;
  // There is no O_CREAT, so the file must already exist. O_NONBLOCK keeps the open from hanging on
  // a pipe without a reader, and O_NOFOLLOW refuses a link as the last path component.
  const int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  // The type is checked on the open descriptor and not on the path, so the file tested is the one
  // that gets written.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    std::printf("\nERROR: Cannot open %s\n", path);
    return -1;
  }
  const auto* p = static_cast<const unsigned char*>(buffer);
  uint32_t done = 0;
  // pwrite may store fewer bytes than asked, so the loop resumes at the offset reached. A result
  // of 0 or below ends it, and done then falls short of size and yields -1. Bytes already written
  // stay in the file, unlike a failed WriteBinFile, which goes through a temporary.
  while (done < size) {
    const ssize_t n = ::pwrite(fd, p + done, size - done, done);
    if (n <= 0) break;
    done += static_cast<uint32_t>(n);
  }
  // fsync runs only after a full write, and its failure counts as a failed write.
  const bool ok = done == size && ::fsync(fd) == 0;
  ::close(fd);
  return ok ? 0 : -1;
}

// Reports the other way round from WriteBinFile: 1 means written, and 0 means failed or no usable
// folder.
int WriteToFile(const char* folder, const char* name, const void* buffer, uint32_t size) {
  if (!UsableFolder(folder) || name == nullptr) return 0;
  return WriteBinFile(InFolder(folder, name).c_str(), buffer, size) == 0 ? 1 : 0;
}

// Writes 6 bytes a pair: direction in whole degrees, x, then y, each 16 bits. With 10 pairs the
// file is 60 bytes long.
int writeOneToNFeats(const MPairFeat* pairs, uint32_t count, const char* folder, const char* name) {
  if ((pairs == nullptr && count != 0) || !UsableFolder(folder) || name == nullptr) return -1;
  std::vector<unsigned char> b;
  // Widened before multiplying, so a large count cannot wrap in 32 bits.
  b.reserve(size_t(count) * 6);
  for (uint32_t i = 0; i < count; ++i) {
    Put16(b, uint16_t(truncatedDegrees(PairAngle{pairs[i].direction}).value));
    Put16(b, pairs[i].x);
    Put16(b, pairs[i].y);
  }
  return WriteBinFile(InFolder(folder, name).c_str(), b.data(), uint32_t(b.size()));
}

int QFXOneToN::SetDebugLevel(const char* folder, uint32_t level) {
  // Stored before the folder is checked, so a call that returns 4 has still changed the level
  // while the earlier folder remains.
  debugLevel_ = level;
  if (folder == nullptr) return 4;
  const size_t n = strnlen(folder, sizeof debugFolder_);
  // A length equal to the array size means no terminator was found within it. Refusing that case
  // leaves at least one zero byte after the copy below.
  if (n >= sizeof debugFolder_) return 4;
  std::memset(debugFolder_, 0, sizeof debugFolder_);
  std::memcpy(debugFolder_, folder, n);
  return 0;
}

// Builds the whole report in memory and writes it in one go. The table sizes are worked out from
// the configured limits, not measured from what is allocated.
int QFXOneToN::WriteConfiguration() const {
  const uint32_t T = maxTemplates_, E = maxEnrollmentsPerUser_;
  // Each user is charged 24 bytes plus 16 for every enrolment allowed, so a limit of 4 gives 88
  // bytes a user. The 16.0 moves the arithmetic to double and avoids integer overflow.
  const double usersTable = double(maxUsers_) * (24 + 16.0 * E);
  // Entry ids start at 1, so both tables have one slot more than the template limit: with 1000
  // templates that is 4004 and 8008 bytes.
  const double descriptors = double(T + 1) * 4, features = double(T + 1) * 8;
  std::string t = "\n--- Configuration ---\n\n";
  Mb(t, "Max Available Memory -------", maxAvailableMemory_);
  Line(t, "Max Templates Enrolled -----", T);
  Line(t, "Max Enrollments/User -------", E);
  Line(t, "Max Features/Templet -------", maxFeaturesPerTemplate_);
  Line(t, "Max Features/User ----------", maxFeaturesPerUser_);
  Line(t, "Max Rotation Angle ---------", maxRotationDegrees_);
  Line(t, "Min Pair Strength ----------", minPairStrength_);
  Line(t, "Debug Level ----------------", debugLevel_);
  t += std::string("Debug Output File Path ----- ") + debugFolder_ + "\n\n";
  // The same 250 is the multiplier in the Max FT Size line below; keep the two in step.
  Line(t, "\n--- MEDIAN PAIRS ---------", 250);
  t += "\n";
  Line(t, "\n--- MAX VOTES ------------", kMaxVotes);
  t += "\n";
  t += "\n--- Calculations ---\n\n";
  Line(t, "Max ET Size ----------------", kETSize);
  Line(t, "Max Users ------------------", maxUsers_);
  Line(t, "Max FT Size ----------------", int64_t(T) * 250);
  t += "\nEstimated Static Memory\n";
  char line[96];
  // A fixed figure that does not follow the configuration, unlike the three table lines after it.
  std::snprintf(line, sizeof line, "Enrollment Table ----------- %2.4f mb\n", 0.9672622680664063);
  t += line;
  Mb(t, "Descriptors Table ----------", descriptors);
  Mb(t, "Features Table -------------", features);
  Mb(t, "Users Table ----------------", usersTable);
  t += "Memory Pools\n";
  Mb(t, "General (Generic) ----------", generalBudget_);
  Mb(t, "Secondary Features ---------", secondaryBudget_);
  t += "\n";
  t += "\nEstimated Working Memory\n";
  Mb(t, "ANSI2Pairs Memory ----------", pairsBudget_);
  Mb(t, "Matching Memory Pool -------", matchingPoolSize_);
  t += "\n\n";
  t += "Total Memory Calculations\n";
  Mb(t, "Peak Static Memory ---------", peakStatic_);
  Mb(t, "Peak Working Memory --------", double(pairsBudget_) + matchingPoolSize_);
  t += "\n";
  // The first operand is converted to double, so the sum is not formed in integers that could
  // wrap.
  Mb(t, "Total Peak Memory ----------", double(peakStatic_) + pairsBudget_ + matchingPoolSize_);
  t += "\n";
  t += "\n--- Structure Sizes (bytes) ---\n\n";
  // The first five sizes are literals and must be edited by hand if those types change; the rest
  // follow sizeof.
  Size(t, "HashIdx", 4);
  Size(t, "SFHash", 4);
  Size(t, "EntryID", 2);
  Size(t, "UserID", 4);
  Size(t, "Score", 4);
  Size(t, "L1NTplHdr", sizeof(L1NTplHdr));
  Size(t, "L1NTplData", sizeof(L1NTplData));
  Size(t, "FeatIndex", sizeof(FeatIndex));
  Size(t, "MPairFeat", sizeof(MPairFeat));
  Size(t, "SecFeat", sizeof(SecFeat));
  Size(t, "VoteEntry", sizeof(VoteEntry));
  Size(t, "EntryNode", sizeof(EntryNode));
  Size(t, "UserEntry", sizeof(UserEntry));
  Size(t, "MatchEntry", sizeof(MatchEntry));
  Size(t, "MatchCandidate", sizeof(MatchCandidate));
  const std::string name = Format("QFXOneToN_Configuration_%d.txt", T);
  // Turns WriteToFile's 1 or 0 into the 0 or -1 that the other writers return.
  return WriteToFile(debugFolder_, name.c_str(), t.data(), uint32_t(t.size())) == 1 ? 0 : -1;
}

// For each bucket in use, writes its index and record count as 32-bit values, followed by 10 bytes
// a record: user id, whole degrees, x and y. A bucket of 3 records takes 8 + 30 = 38 bytes.
int QFXOneToN::WriteEnrollmentTable(const char* folder, uint32_t number) const {
  if (!initialised_ || !UsableFolder(folder)) return -1;
  std::vector<unsigned char> b;
  uint32_t total = 0;
  for (uint32_t h = 0; h < etSize_; ++h) {
    uint32_t n = 0;
    // The chain is walked once to count and again to write, because the count comes before the
    // records.
    for (const SecFeat* s = enrolmentTable_[h]; s != nullptr; s = s->next) ++n;
    // Empty buckets are left out, which is why the index h is stored with those that remain.
    if (n == 0) continue;
    Put32(b, h);
    Put32(b, n);
    for (const SecFeat* s = enrolmentTable_[h]; s != nullptr; s = s->next) {
      uint16_t x = 0, y = 0, entry = 0;
      // The key carries the position and the entry id together; the user id has to be looked up
      // from the entry.
      UnpackSecFeatHash(s->key, &x, &y, &entry);
      uint32_t user = 0;
      uint8_t position = 0;
      // An entry that belongs to no user is kept in the dump under user 0, so the record count
      // stays true.
      if (FindUser(entry, &user, &position) != 0) user = 0;
      Put32(b, user);
      Put16(b, uint16_t(truncatedDegrees(PairAngle{s->direction}).value));
      Put16(b, x);
      Put16(b, y);
    }
    total += n;
  }
  const std::string name = number == 0 ? std::string("QFXEnrollmentTable.bin")
                                        : Format("QFXEnrollmentTable_%d.bin", number);
  if (WriteBinFile(InFolder(folder, name).c_str(), b.data(), uint32_t(b.size())) != 0) return -1;
  std::printf("\nTotal entries in the enrollment table = %d\n", int(total));
  return 0;
}

int QFXOneToN::WriteDescriptorsTable(const char* folder) const {
  if (!initialised_ || !UsableFolder(folder)) return -1;
  std::vector<unsigned char> b;
  // Slot 0 is skipped because entry ids start at 1. The value at byte offset 4 * (e - 1) therefore
  // belongs to entry e.
  for (uint32_t e = 1; e <= maxTemplates_; ++e) Put32(b, descriptors_[e]);
  const std::string name = Format("QFXDescriptorsTable_%d.bin", maxTemplates_);
  return WriteBinFile(InFolder(folder, name).c_str(), b.data(), uint32_t(b.size()));
}

// Writes a block for each entry that has votes: user id, vote count, then all rotations, all x and
// all y. With 3 votes the block is 8 + 18 = 26 bytes.
int QFXOneToN::WriteVoteTable(const char* path) const {
  if (path == nullptr || voteLists_ == nullptr) return -1;
  std::vector<unsigned char> b;
  // The list links whole votes while the file groups them by field, so they are gathered here
  // first. The vectors are cleared and reused from entry to entry.
  std::vector<int16_t> r, x, y;
  for (uint32_t id = 1; id <= maxTemplates_; ++id) {
    if (voteLists_[id] == nullptr) continue;
    r.clear();
    x.clear();
    y.clear();
    for (const VoteEntry* v = voteLists_[id]; v != nullptr; v = v->next) {
      r.push_back(v->rotation);
      x.push_back(v->x);
      y.push_back(v->y);
    }
    uint32_t user = 0;
    uint8_t position = 0;
    if (FindUser(static_cast<uint16_t>(id), &user, &position) != 0) user = 0;
    Put32(b, user);
    Put32(b, uint32_t(r.size()));
    // The cast keeps the sign bits, so -90 is stored as A6 FF and reads back correctly as a signed
    // 16-bit value.
    for (int16_t v : r) Put16(b, uint16_t(v));
    for (int16_t v : x) Put16(b, uint16_t(v));
    for (int16_t v : y) Put16(b, uint16_t(v));
  }
  return WriteBinFile(path, b.data(), uint32_t(b.size()));
}

// Writes the number of matches, all the user ids and then all the scores, each as 32 bits. An
// empty list gives a 4-byte file holding 0.
int QFXOneToN::WriteMatchTable(const char* path) const {
  if (path == nullptr) return -1;
  std::vector<uint32_t> users, scores;
  for (const MatchEntry* m = matchList_; m != nullptr; m = m->next) {
    uint32_t user = 0;
    uint8_t position = 0;
    if (FindUser(m->entryId, &user, &position) != 0) user = 0;
    users.push_back(user);
    scores.push_back(m->score);
  }
  std::vector<unsigned char> b;
  Put32(b, uint32_t(users.size()));
  for (uint32_t u : users) Put32(b, u);
  for (uint32_t s : scores) Put32(b, s);
  return WriteBinFile(path, b.data(), uint32_t(b.size()));
}

// Same layout as the overload above, but the candidates already carry user ids, so no lookup is
// needed.
int QFXOneToN::WriteMatchTable(const char* path, const MatchCandidate* candidates, uint32_t count) {
  if (path == nullptr || (candidates == nullptr && count != 0)) return -1;
  std::vector<unsigned char> b;
  Put32(b, count);
  for (uint32_t i = 0; i < count; ++i) Put32(b, candidates[i].userId);
  for (uint32_t i = 0; i < count; ++i) Put32(b, candidates[i].score);
  return WriteBinFile(path, b.data(), uint32_t(b.size()));
}

// Works at level 3 only. Writes one file of feature indices and one of the entry's stored pairs,
// both under the same number.
void QFXOneToN::WriteFeatureData(const FeatIndex* index, uint32_t count, uint16_t entryId) {
  if (debugLevel_ != 3 || (index == nullptr && count != 0)) return;
  // The atomic increment gives each enrolment its own number, even when several engines enrol at
  // once.
  const uint32_t number = ++g_nEnrollNum;
  const std::string indices = InFolder(debugFolder_, Format("QFXEnrollFeatIndices_%d.bin", number));
  WriteFeatIndices(debugFolder_, indices, index, count);
  const std::string pairs = InFolder(debugFolder_, Format("QFXEnrollMPairFeats_%d.bin", number));
  std::vector<unsigned char> b;
  // An entry id out of range, or a missing table, leaves s null, and the pairs file is then
  // written empty. Otherwise the entry's records are read as an array and must number at least
  // count.
  const SecFeat* s = entryId <= maxTemplates_ && featuresTable_ != nullptr ? featuresTable_[entryId] : nullptr;
  for (uint32_t i = 0; s != nullptr && i < count; ++i) {
    uint16_t x = 0, y = 0;
    UnpackSecFeatHash(s[i].key, &x, &y, nullptr);
    // Each record takes 8 bytes: the direction, a zero byte, x, y and two more zero bytes. The
    // direction is the stored value here, not degrees as in writeOneToNFeats.
    b.push_back(static_cast<unsigned char>(s[i].direction));
    b.push_back(0);
    Put16(b, x);
    Put16(b, y);
    Put16(b, 0);
  }
  if (!UsableFolder(debugFolder_) || WriteBinFile(pairs.c_str(), b.data(), uint32_t(b.size())) != 0)
    std::printf("\nError writing %s", pairs.c_str());
}

// Level 3 saves what the search was given, its indices and pairs, and returns. Level 2 saves what
// it produced, the vote and match tables, so the vote lists and match list must still be in place
// when this is called.
void QFXOneToN::WriteSearchDumps(const FeatIndex* index, const MPairFeat* features, uint32_t count) const {
  if (debugLevel_ != 2 && debugLevel_ != 3) return;
  const uint32_t number = g_nMatchNum.load();
  if (debugLevel_ == 3) {
    const std::string indices = InFolder(debugFolder_, Format("QFXMatchFeatIndices_%d.bin", number));
    WriteFeatIndices(debugFolder_, indices, index, count);
    const std::string name = Format("QFXMatchMPairFeats_%d.bin", number);
    if (writeOneToNFeats(features, count, debugFolder_, name.c_str()) != 0)
      std::printf("\nError writing %s", InFolder(debugFolder_, name).c_str());
    return;
  }
  if (!UsableFolder(debugFolder_) ||
      WriteVoteTable(InFolder(debugFolder_, Format("QFXVoteTable_%d.bin", number)).c_str()) != 0)
    std::printf("\nError writing Vote Table");
  if (!UsableFolder(debugFolder_) ||
      WriteMatchTable(InFolder(debugFolder_, Format("QFXMatchTable_%d.bin", number)).c_str()) != 0)
    std::printf("\nError writing Match Table");
}

// Works at level 4 only, writing five arrays of n 16-bit values for each pass, plus the medians.
// Write failures are only printed and never reach the caller.
void QFXOneToN::WritePassDumps(uint32_t pass, const int16_t* x, const int16_t* y, const int16_t* a,
                               const int16_t* c, const int16_t* s, uint32_t n, const int32_t medians[5]) const {
  if (debugLevel_ != 4 || !UsableFolder(debugFolder_)) return;
  // One above the counter, where WriteSearchDumps uses the counter as it stands. Files from one
  // search share a number only if the counter rises by one between the two calls.
  const uint32_t number = g_nMatchNum.load() + 1;
  const struct {
    const char* pattern;
    const int16_t* values;
  } arrays[] = {{"QFXAllX_%d_%d.bin", x}, {"QFXAllY_%d_%d.bin", y}, {"QFXAllA_%d_%d.bin", a},
                {"QFXAllCosA_%d_%d.bin", c}, {"QFXAllSinA_%d_%d.bin", s}};
  for (const auto& f : arrays) {
    char name[64];
    // For match 3 and pass 2 the first name is QFXAllX_3_2.bin.
    std::snprintf(name, sizeof name, f.pattern, number, pass);
    std::vector<unsigned char> b;
    for (uint32_t i = 0; i < n; ++i) Put16(b, uint16_t(f.values[i]));
    WriteBinFile(InFolder(debugFolder_, name).c_str(), b.data(), uint32_t(b.size()));
  }
  std::vector<unsigned char> m;
  for (int i = 0; i < 5; ++i) Put32(m, uint32_t(medians[i]));
  const std::string path = InFolder(debugFolder_, Format("QFXMedianVals_%d.bin", number));
  // The medians file has no pass in its name. Pass 1 has to come first because it creates the
  // file, and ApendBinFile opens only an existing one. Later passes write their 20 bytes at the
  // start, over those of the pass before.
  if (pass == 1)
    WriteBinFile(path.c_str(), m.data(), uint32_t(m.size()));
  else
    ApendBinFile(path.c_str(), m.data(), uint32_t(m.size()));
}
