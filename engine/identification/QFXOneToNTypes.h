// Set-up, diagnostics and table records of the own 1:N engine's enrolment.
#pragma once

#include <cstdint>

struct QFX1NInit {
  uint32_t maxAvailableMemory;
  uint32_t maxTemplates;  // kept as a 16-bit count
  uint16_t maxEnrollmentsPerUser;
  uint16_t maxFeaturesPerTemplate;
  uint16_t maxFeaturesPerUser;
  uint16_t maxRotationAngle;  // whole degrees; above 179 read as value - 360
  uint16_t minPairStrength;
  char debugFolder[255];
  uint32_t debugLevel;
};

// Templates enrolled, buckets in use, users, bytes used, bytes free, bytes lost.
struct QFX1NDiag {
  uint32_t templates;
  uint32_t buckets;
  uint32_t users;
  uint32_t bytesUsed;
  uint32_t bytesFree;
  uint32_t bytesLost;
};

struct EntryNode {
  uint16_t entryId;
  EntryNode* next;
};

struct UserEntry {
  uint32_t userId;
  uint32_t entries;
  EntryNode* first;
  UserEntry* next;
};

// One search result: the user, the position of its matching template (1 for the first), score.
struct MatchCandidate {
  uint32_t userId;
  uint8_t position;
  uint32_t score;
};

// One vote of an enrolled pair: rotation (enrolled minus probe direction) and shifts.
struct VoteEntry {
  int16_t rotation;
  int16_t x;
  int16_t y;
  VoteEntry* next;
};

struct MatchEntry {
  uint16_t entryId;
  uint32_t score;
  MatchEntry* next;
};
