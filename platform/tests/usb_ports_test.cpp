/*
 * Checks the steps that lead from port descriptors to phones. Descriptor files beside COM links
 * become UsbFunction records, settings supply the id pairs that count as phones, and grouping
 * turns matching records into one three-slot port table per parent. Each step is tested on its
 * own, with grouping fed hand-made records instead of the listing's result.
 */
#include "platform/usb_ports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>

#include "platform/settings.h"
#include "testsupport/test_env.h"

namespace platform {

// Readable failure messages for lists of functions.
void PrintTo(const UsbFunction& f, std::ostream* out) {
    *out << "{COM" << f.com << " " << f.devicePath << " " << std::hex << f.vendorId << ":" << f.productId << std::dec
         << " interface " << f.interfaceNumber << " parent " << f.parentKey << " " << f.deviceClass << "}";
}

}  // namespace platform

namespace {

namespace fs = std::filesystem;
using platform::UsbFunction;
using platform::UsbId;

// The COM<com> link (to /dev/null) of a port folder.
std::string PortLink(const testsupport::TestEnv& env, int com) {
    std::string link = env.portDir();
    link += "/COM";
    link += std::to_string(com);
    // Throws if the link already exists, so a test may use each COM number once per port folder.
    fs::create_symlink("/dev/null", link);
    return link;
}

TEST(UsbPortDescriptors, ListsWellFormedDescriptorsModemFirst) {
    testsupport::TestEnv env;
    const std::string full = "vendor_id=05c6\nproduct_id=6000\nparent=phone-1\n";
    // A bad or missing id, a missing parent or a malformed interface drops the whole port, while
    // an absent interface is kept as -1. Row 15 shows what is tolerated: blanks around names and
    // values, CRLF line ends and upper-case hex. Its class Serial, like an absent class, comes out
    // as Ports.
    const struct {
        int com;
        std::string descriptor;
        bool listed;
    } cases[] = {
        {3, full + "interface=1\nclass=Ports\ncom=3\ntty=/dev/pts/3\n", true},
        {5, full + "interface=0\nclass=Modem\n", true},
        {6, full + "interface=1\ncom=7\n", false},  // names another port
        {7, "product_id=6000\nparent=phone-1\ninterface=1\n", false},
        {8, "vendor_id=05c6\nparent=phone-1\ninterface=1\n", false},
        {9, "vendor_id=05c6\nproduct_id=6000\ninterface=1\n", false},
        {10, "vendor_id=zz\nproduct_id=6000\nparent=phone-1\n", false},
        {11, "vendor_id=05c6\nproduct_id=60000\nparent=phone-1\n", false},
        {12, full + "interface=x1\n", false},
        {13, full, true},                                // no interface number
        {14, full + "interface=-1\n", true},             // none, as the simulated phone writes it
        {15, " vendor_id = 05C6\r\nproduct_id=6000\r\nparent = phone-2 \r\ninterface= 2\r\nclass=Serial\r\n", true},
        {16, full + "interface=1\n" + std::string(5000, '#') + "\n", false},  // larger than any descriptor
    };
    for (const auto& c : cases) testsupport::WriteFile(PortLink(env, c.com) + ".desc", c.descriptor);
    // A FIFO and a folder in place of a descriptor, a link without one and a descriptor without a link.
    ASSERT_EQ(::mkfifo((PortLink(env, 20) + ".desc").c_str(), 0644), 0);
    fs::create_directories(PortLink(env, 21) + ".desc");
    PortLink(env, 22);
    testsupport::WriteFile(env.portDir() + "/COM23.desc", full);

    const std::string dir = env.portDir();
    // The modem leads although 5 is above 3. The others follow by number and not by name, since as
    // text COM13 would sort before COM3. The path is that of the link, not of its /dev/null
    // target.
    const std::vector<UsbFunction> expected = {
        {5, dir + "/COM5", 0x05c6, 0x6000, 0, "phone-1", "Modem"},
        {3, dir + "/COM3", 0x05c6, 0x6000, 1, "phone-1", "Ports"},
        {13, dir + "/COM13", 0x05c6, 0x6000, -1, "phone-1", "Ports"},
        {14, dir + "/COM14", 0x05c6, 0x6000, -1, "phone-1", "Ports"},
        {15, dir + "/COM15", 0x05c6, 0x6000, 2, "phone-2", "Ports"},
    };
    EXPECT_EQ(platform::ListUsbFunctionsInPortDir(dir), expected);
    // PHONE_PORT_DIR (set by TestEnv) selects the port folder over the kernel's tree.
    EXPECT_EQ(platform::ListUsbFunctions(), expected);
    // A folder that is not there gives nullopt, which callers can tell from an empty list.
    EXPECT_EQ(platform::ListUsbFunctionsInPortDir(env.dir() / "missing"), std::nullopt);
}

TEST(PhoneUsbIds, SettingsEntriesInFileOrderElseTheChipsetMakersPairs) {
    const std::vector<UsbId> chipset = {{0x05c6, 0x6000}, {0x05c6, 0x3197}};
    // Order follows the file, not the digit in the key, so device3 precedes device1. In the long
    // row only abc:def survives: up to four hex digits are accepted, but not five, a 0x prefix, an
    // empty half, a third part or a blank inside a number. The chipset pairs return only when no
    // entry is usable.
    const struct {
        const char* settings;
        std::vector<UsbId> expected;
    } cases[] = {
        {"", chipset},
        {"[usb]\n", chipset},
        {"[usb]\ndevice3 = 1234:5678\ndevice1 = 05C6 : 6001\n", {{0x1234, 0x5678}, {0x05c6, 0x6001}}},
        {"[usb]\ndevice1 = 12345:1\ndevice2 = 05c6\ndevice3 = 05c6:\ndevice4 = :6000\ndevice5 = 05c6:6000:1\n"
         "device6 = 0x5c6:1\ndevice7 = zz:1\ndevice8 = abc:def\ndevice9 = 1 2:3\n",
         {{0x0abc, 0x0def}}},
        {"[usb]\ndevice1 = nonsense\ndevice2 =\n", chipset},
        {"[usb]\nvendor = 1234:5678\n[modem]\ndevice1 = 1111:2222\n", chipset},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::PhoneUsbIds(platform::Settings::FromText(c.settings)), c.expected) << c.settings;
}

UsbFunction Function(int com, int interfaceNumber, const std::string& parent, UsbId id = {0x05c6, 0x6000}) {
    // The class is Ports throughout, so the slots expected below follow from interface numbers
    // alone.
    return {com, {}, id.vendorId, id.productId, interfaceNumber, parent, "Ports"};
}

TEST(GroupPhonePorts, GroupsTheTablesFunctionsByParentInFirstSeenOrder) {
    const std::vector<UsbId> table = {{0x05c6, 0x6000}, {0x1234, 0x0001}};
    // The interface number is the slot index: B receives COM4 in slot 1, then COM3 in slot 0 and
    // COM11 in slot 2, giving 3, 4, 11. A takes COM5 under a different id pair, because any pair
    // in the table qualifies and the parent alone decides the group.
    const std::vector<UsbFunction> functions = {
        Function(4, 1, "B"),
        Function(1, 0, "A"),
        Function(40, 1, "D", {0x05c6, 0x3197}),  // ids outside the table
        Function(2, 1, "A"),
        Function(41, -1, "E"),                   // no interface number
        Function(42, 0, ""),                     // no parent
        Function(3, 0, "B"),
        Function(5, 2, "A", {0x1234, 0x0001}),
        Function(6, 3, "A"),                     // interfaces above 2 fill no slot
        Function(7, 7, "C"),
        Function(11, 2, "B"),
    };
    const auto phones = platform::GroupPhonePorts(functions, table);
    ASSERT_EQ(phones.size(), 3u);
    EXPECT_EQ(phones[0].key, "B");
    EXPECT_EQ(phones[0].port, (std::array<int, 3>{3, 4, 11}));
    EXPECT_EQ(phones[1].key, "A");
    EXPECT_EQ(phones[1].port, (std::array<int, 3>{1, 2, 5}));
    EXPECT_EQ(phones[2].key, "C");
    // Interface 7 still creates a group for C, but fills no slot; 0 stands for no port.
    EXPECT_EQ(phones[2].port, (std::array<int, 3>{0, 0, 0}));
    EXPECT_TRUE(platform::GroupPhonePorts(functions, {}).empty());
}

TEST(GroupPhonePorts, KeepsTheFirst128PhonesAndStillFillsThem) {
    std::vector<UsbFunction> functions;
    // 130 distinct parents, two more than are kept; the modulo holds the COM numbers within 1 to
    // 99.
    for (int i = 0; i < 130; ++i) functions.push_back(Function(1 + i % 99, 1, std::to_string(i)));
    // Ports of a phone already grouped still land after the table is full.
    functions.push_back(Function(50, 0, "0"));
    // Parent 129 arrived after the table was full, so this port has no group to land in and must
    // not create one.
    functions.push_back(Function(60, 0, "129"));
    const auto phones = platform::GroupPhonePorts(functions, {{0x05c6, 0x6000}});
    ASSERT_EQ(phones.size(), platform::kMaxPhoneGroups);
    // COM1 came from the loop at interface 1, COM50 from the late record at interface 0.
    EXPECT_EQ(phones[0].port, (std::array<int, 3>{50, 1, 0}));
    EXPECT_EQ(phones.back().key, "127");
    // 127 % 99 is 28, so the last phone kept holds COM29 in slot 1.
    EXPECT_EQ(phones.back().port, (std::array<int, 3>{0, 1 + 127 % 99, 0}));
}

}  // namespace
