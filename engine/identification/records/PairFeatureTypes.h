// The records of the own 1:N engine's minutia-pair features.
#pragma once

#include <cstdint>

// The extraction's eight parameters, in order.
struct MPairFeatParam {
  uint16_t distStep = 10;         // pixels per distance bin
  uint16_t angleScale = 4369;     // a relative angle r becomes r * 2^20 / angleScale, in 1/1024 bin
  uint16_t minLength = 10;        // shortest pair kept, pixels
  uint16_t maxLength = 300;       // longest pair kept, pixels
  uint16_t maxCandidates = 4000;  // most pairs kept from the neighbour expansion
  uint16_t angleBins = 60;
  uint16_t distBins = 30;
  uint16_t maxPairs = 0;          // most pairs turned into features; 0 leaves no room
};

// The hash key bins of one pair; the fourth byte is not read.
struct FeatIndex {
  uint8_t dist;
  uint8_t angle1;
  uint8_t angle2;
  uint8_t unused;
};

// Direction of the pair (from its first minutia to its second) and its midpoint.
struct MPairFeat {
  int8_t direction;
  uint8_t pad;
  uint16_t x;
  uint16_t y;
  uint16_t pad2;
};

// Length in Q10 pixels, the relative angles of the first and second minutia, strength.
struct PriFeat {
  uint32_t length;
  int8_t angle1;
  int8_t angle2;
  uint8_t strength;
  uint8_t pad;
};

// One enrolled pair in the engine's tables: key (midpoint and entry id), next of its bucket,
// direction.
struct SecFeat {
  uint32_t key;
  SecFeat* next;
  int8_t direction;
};

static_assert(sizeof(FeatIndex) == 4, "FeatIndex pool element");
static_assert(sizeof(MPairFeat) == 8, "MPairFeat pool element");
static_assert(sizeof(PriFeat) == 8, "PriFeat pool element");
