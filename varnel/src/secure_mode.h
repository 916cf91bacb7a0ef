// The control panel's secure-channel policy.
#pragma once

#include <string>
#include <vector>

class SecureMode {
 public:
  enum MODE { NONE = 0, TRY = 1, ENFORCE = 2, UNDEFINED = 3 };

  SecureMode() = default;
  explicit SecureMode(const std::string& text) { parse(text); }
  // Exact, case-sensitive: "NONE", "TRY", "ENFORCE"; anything else UNDEFINED.
  void parse(const std::string& text);

  static const std::vector<std::string> secureModeOpts;
  MODE mode = UNDEFINED;
};
