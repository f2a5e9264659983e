/*
 * Checks how a COM number becomes a device path by running one table twice, first with the port
 * folder set in the environment and then with it unset, so the second loop depends on the unsetenv
 * before it.
 */
#include "platform/com_port.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>
#include <cstdlib>

namespace {

TEST(ComPort, NumberToPathWithAndWithoutPortFolder) {
    testsupport::TestEnv env;
    const struct { int n; std::optional<std::string> withDir, withoutDir; } cases[] = {
        {1, env.portDir() + "/COM1", "/dev/ttyUSB0"},
        {7, env.portDir() + "/COM7", "/dev/ttyUSB6"},
        {99, env.portDir() + "/COM99", "/dev/ttyUSB98"},
        {0, std::nullopt, std::nullopt},
        {100, std::nullopt, std::nullopt},
        {-3, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ComPortPath(c.n), c.withDir) << c.n;
    ::unsetenv("PHONE_PORT_DIR");
    for (const auto& c : cases) EXPECT_EQ(platform::ComPortPath(c.n), c.withoutDir) << c.n;
    ::setenv("PHONE_PORT_DIR", "", 1);
    // A folder variable that is set but empty counts as unset: 2 gives ttyUSB1, one less than the
    // number.
    EXPECT_EQ(platform::ComPortPath(2), "/dev/ttyUSB1");
}

}  // namespace
