/*
 * Checks that environment variables redirect fixed paths and ports, and that the built-in value
 * stands when no usable override is set. The environment belongs to the whole process, so each
 * test guards the variable it works with.
 */
#include "platform/fixed_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace READER_UNITY_ID {

namespace {

// Unsets the variable at both ends, so neither the calling shell nor an earlier test affects the
// result. A value set beforehand is not restored.
struct EnvGuard {
  explicit EnvGuard(const char* n) : name(n) { unsetenv(name); }
  ~EnvGuard() { unsetenv(name); }
  const char* name;
};

TEST(FixedPaths, DefaultsStandWithoutOverride) {
  EnvGuard g("READER_ROOT");
  EXPECT_EQ(platform::fixedPath("/var/run/brevane.pid"), "/var/run/brevane.pid");
}

TEST(FixedPaths, RootPrefixesAbsolutePathsOnly) {
  EnvGuard g("READER_ROOT");
  setenv("READER_ROOT", "/tmp/x/", 1);
  // The root's trailing slash and the path's leading one are joined into a single slash.
  EXPECT_EQ(platform::fixedPath("/dev/ttyS2"), "/tmp/x/dev/ttyS2");
  EXPECT_EQ(platform::fixedPath("relative.txt"), "relative.txt");
}

TEST(FixedPaths, PortOverrideAcceptsOnlyValidPorts) {
  EnvGuard g("READER_PORT_1883");
  EXPECT_EQ(platform::fixedPort(1883), 1883);
  setenv("READER_PORT_1883", "18830", 1);
  EXPECT_EQ(platform::fixedPort(1883), 18830);
  EXPECT_EQ(platform::fixedPort(10002), 10002);
  // Above 65535, the highest port, so the built-in number is expected back.
  setenv("READER_PORT_1883", "70000", 1);
  EXPECT_EQ(platform::fixedPort(1883), 1883);
  setenv("READER_PORT_1883", "12ab", 1);
  EXPECT_EQ(platform::fixedPort(1883), 1883);
}

}  // namespace

}  // namespace READER_UNITY_ID
