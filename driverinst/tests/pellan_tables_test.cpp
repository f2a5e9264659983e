/*
 * Checks how USB ids from the settings become the table of hardware ids that the removal searches
 * for. LoadPellanUsbIds reads and validates the ids first, and BuildHardwareIdTable then expands
 * them into device id strings. The order matters as much as the content, because devices are
 * removed by walking the table backwards.
 */
#include <gtest/gtest.h>

#include "driverinst/pellan_tables.h"
#include "platform/settings.h"

namespace {

TEST(PellanTables, HardwareIdsInTableOrderAndForms) {
    // The first two products have 8 forms each: two without an interface number, then two for each
    // of MI_00 to MI_02. The last two products have the interface forms only, 6 each, which makes
    // 28.
    const std::vector<std::string> expected = {
        "USB\\Vid_05c6&Pid_6000&Rev_0000", "USB\\Vid_05c6&Pid_6000",
        "USB\\Vid_05c6&Pid_6000&MI_00", "USB\\Vid_05c6&Pid_6000&Rev_0000&MI_00",
        "USB\\Vid_05c6&Pid_6000&MI_01", "USB\\Vid_05c6&Pid_6000&Rev_0000&MI_01",
        "USB\\Vid_05c6&Pid_6000&MI_02", "USB\\Vid_05c6&Pid_6000&Rev_0000&MI_02",
        "USB\\Vid_abc1&Pid_0b0e&Rev_0000", "USB\\Vid_abc1&Pid_0b0e",
        "USB\\Vid_abc1&Pid_0b0e&MI_00", "USB\\Vid_abc1&Pid_0b0e&Rev_0000&MI_00",
        "USB\\Vid_abc1&Pid_0b0e&MI_01", "USB\\Vid_abc1&Pid_0b0e&Rev_0000&MI_01",
        "USB\\Vid_abc1&Pid_0b0e&MI_02", "USB\\Vid_abc1&Pid_0b0e&Rev_0000&MI_02",
        "USB\\Vid_FFF0&Pid_0A0D&MI_00", "USB\\Vid_FFF0&Pid_0A0D&Rev_0000&MI_00",
        "USB\\Vid_FFF0&Pid_0A0D&MI_01", "USB\\Vid_FFF0&Pid_0A0D&Rev_0000&MI_01",
        "USB\\Vid_FFF0&Pid_0A0D&MI_02", "USB\\Vid_FFF0&Pid_0A0D&Rev_0000&MI_02",
        "USB\\Vid_FFF0&Pid_0A02&MI_00", "USB\\Vid_FFF0&Pid_0A02&Rev_0000&MI_00",
        "USB\\Vid_FFF0&Pid_0A02&MI_01", "USB\\Vid_FFF0&Pid_0A02&Rev_0000&MI_01",
        "USB\\Vid_FFF0&Pid_0A02&MI_02", "USB\\Vid_FFF0&Pid_0A02&Rev_0000&MI_02",
    };
    // Values in either case come out in each range's own case.
    const auto settings = platform::Settings::FromText(
        "[usb]\npartner_vendor_id = ABC1\npartner_product_id = 0B0E\nmaker_product_id1 = 0a0d\n");
    // Three of the ids are overridden; the others keep their defaults.
    driverinst::PellanUsbIds ids;
    std::string error;
    ASSERT_TRUE(driverinst::LoadPellanUsbIds(settings, ids, error)) << error;
    EXPECT_EQ(driverinst::BuildHardwareIdTable(ids), expected);
}

TEST(PellanTables, UsbIdsMustBeFourHexDigits) {
    // Length and digits both count: "0x0a" has four characters but x is no hex digit. An empty
    // value is refused too, not replaced by the default.
    for (const char* bad : {"fff", "fffff", "0x0a", "ghij", "", "ff f"}) {
        SCOPED_TRACE(bad);
        const auto settings = platform::Settings::FromText(std::string("[usb]\nmaker_vendor_id = ") + bad + "\n");
        driverinst::PellanUsbIds ids;
        std::string error;
        EXPECT_FALSE(driverinst::LoadPellanUsbIds(settings, ids, error));
        // The message must name the section and the key, so that the user can find the bad entry.
        EXPECT_NE(error.find("[usb] maker_vendor_id"), std::string::npos) << error;
    }
}

}  // namespace
