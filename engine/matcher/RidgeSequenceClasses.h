// The sequence classes of form-2 ridge records: row k's entry j, taken to 1024 steps as
// ((entry + 128) >> 8) & 0x3FF, is subtracted from the direction at the start of the
// group to give the direction of its (j + 1)-th step. Generated and versioned; frozen
// once released, since a template decodes correctly only with the table that encoded it.
#pragma once

#include <cstdint>

constexpr int kRidgeSequenceClassCount = 192;
extern const int32_t kRidgeSequenceClassesVersion;
extern const int32_t kRidgeSequenceClasses[kRidgeSequenceClassCount][3];
