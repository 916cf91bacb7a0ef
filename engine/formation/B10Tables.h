// Generated constants of generation 10 and the B9 interface (tools/gen/quintor_gen.py
// composite-tables): the gain curve tables and the CalculateMahal projection.
#pragma once

// Index 1..74 of the quadratic rise (g_Values1) and the Gaussian flank (g_Values2) of the
// generation-10 gain curve; index 75 is the value past the last step.
extern const float g_Values1[76];
extern const float g_Values2[76];

namespace Mahal {
extern const double M[9][48];  // projection, row-major
extern const double B[9];      // component means
extern const double S[9];      // component variances
}  // namespace Mahal
