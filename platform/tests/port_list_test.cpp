/*
 * Checks the parsing of COM names and the listing of port numbers built on two sources: a folder
 * of COM entries, or a sysfs-like folder of ttyUSB entries when no port folder is given. Files and
 * folders with chosen names stand in for devices.
 */
#include "platform/port_list.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/test_env.h"

namespace {

TEST(PortList, ParsesComNamesWithinRange) {
    const struct { const char* name; std::optional<int> expected; } cases[] = {
        {"COM1", 1}, {"COM7", 7}, {"COM99", 99}, {"COM0", std::nullopt}, {"COM100", std::nullopt},
        {"COM300", std::nullopt}, {"COM", std::nullopt}, {"COM7.desc", std::nullopt}, {"com7", std::nullopt},
        {"COM-3", std::nullopt}, {"XCOM7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::ParseComName(c.name), c.expected) << c.name;
}

TEST(PortList, PortFolderLinksInAscendingOrderOtherwiseSysfs) {
    testsupport::TestEnv env;
    namespace fs = std::filesystem;
    // Created out of order and mixed with names that must be skipped, such as COM300 (out of
    // range) and COM3.desc (trailing text).
    for (const char* name : {"COM12", "COM3", "COM300", "COM0", "COM3.desc", "notes.txt", "COM7"})
        testsupport::WriteFile(env.portDir() + "/" + name, "");
    fs::create_symlink("/dev/null", env.portDir() + "/COM5");
    // The order is numeric: sorted as text, COM12 would come before COM3.
    EXPECT_EQ(platform::ListSerialPorts(), (std::vector<int>{3, 5, 7, 12}));

    const std::string sys = env.dir() / "sys";
    for (const char* name : {"ttyUSB0", "ttyUSB10", "ttyS0", "ttyACM0", "ttyUSB99", "ttyUSB2"})
        fs::create_directories(sys + "/" + name);
    // Numbers are one above the ttyUSB index: 0, 2 and 10 give 1, 3 and 11, while 99 would give
    // 100 and is left out.
    EXPECT_EQ(platform::ListSerialPortsIn("", sys), (std::vector<int>{1, 3, 11}));
    // A port folder that is named but cannot be listed gives no result; it does not fall back to
    // sysfs.
    EXPECT_EQ(platform::ListSerialPortsIn(env.dir() / "missing", sys), std::nullopt);
}

}  // namespace
