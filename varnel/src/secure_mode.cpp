/*
 * Finds a policy name's position in the list and casts it to MODE, so the list must keep the
 * enum's order.
 */
#include "secure_mode.h"

const std::vector<std::string> SecureMode::secureModeOpts{"NONE", "TRY", "ENFORCE"};

void SecureMode::parse(const std::string& text) {
  mode = UNDEFINED;
  for (size_t i = 0; i < secureModeOpts.size(); ++i) {
    if (secureModeOpts[i] == text) {
      mode = static_cast<MODE>(i);
      return;
    }
  }
}
