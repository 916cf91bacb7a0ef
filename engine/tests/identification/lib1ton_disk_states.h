// What the database's disk holds, as a fresh process reads it, for the tests that end an
// operation early (a power cut, a failing disk) and judge what it left against what it
// answered: a root of an own and a matcher group, two users in each, the enrolments and
// deletions run on it, and the root's state once set again.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/identification/lib1ToN/IDTypes.h"
#include "engine/runtime/FileServiceWin32.h"
#include "engine/tests/identification/failing_disk.h"

namespace diskstate {

using Bytes = std::vector<unsigned char>;

// The system's calls without their syncs: the checks read what an operation left and need no disk.
class NoSync : public enginetest::PassOnFileOps {
 public:
  int FSync(int) override { return 0; }
  int FDataSync(int) override { return 0; }
};

constexpr uint32_t kOwn = 1, kMatcher = 2, kFresh = 9;
constexpr uint32_t kOwnFlags = kIDFlag1ToN, kMatcherFlags = kIDFlagMatcherBackEnd | kIDFlag1ToN;

// The three instances enrolled for an own back end finger of that seed, and for a matcher
// back end user (0 to 3).
Bytes OwnInput(uint32_t seed);
Bytes MatcherInput(uint32_t user);
// The probe that finds them.
Bytes OwnProbe(uint32_t seed);
Bytes MatcherProbe(uint32_t user);
int32_t EnrolOwn(const char* user, uint32_t finger, uint32_t seed);
int32_t EnrolMatcher(const char* user, uint32_t finger, uint32_t which);

// The root every operation starts from: own group kOwn with alice (fingers 1 and 2, seeds 11
// and 12) and bob (finger 1, seed 13), matcher group kMatcher with carol (fingers 1 and 2,
// users 0 and 1) and dave (finger 1, user 2).
void Populate(const std::string& root);

// What a root holds, once set again: its listed groups, every record with a digest of all its
// table slots, anything that is not whole or that the root's opening left behind, and whether
// the root takes writes: a new group kFresh is made and enrolled into.
std::set<std::string> Observe(const std::string& root);

std::string Show(const std::set<std::string>& items);

// Every item is one of the two states', and every item both states hold is there.
bool Between(const std::set<std::string>& now, const std::set<std::string>& before,
             const std::set<std::string>& after, std::string& why);

// Loads the group into a new manager of its back end.
void LoadOwn(IFileService* fs);
void LoadMatcher(IFileService* fs);

}  // namespace diskstate
