// The phone's identity as the host reads it: the IMEI in NV 550, the customisation text in NV
// 3497, and the model string of the extended build id.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "phone_rig.h"

namespace {

using namespace phonesim_test;

// NV 550 read over the diagnostic port and turned into text as the host does: bytes 1..8, two
// upper-case hex digits each, low nibble first.
std::string HostImei(HostPort& host) {
    auto frames = Exchange(host, {0x26, 0x26, 0x02});
    if (frames.size() != 1 || frames[0].payload.size() != 133) return "no answer";
    const Bytes& a = frames[0].payload;
    if ((a[131] | a[132] << 8) != 0) return "status " + std::to_string(a[131] | a[132] << 8);
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 4; i <= 11; ++i) {  // data starts at 3: item byte 1 is answer byte 4
        text.push_back(hex[a[i] & 15]);
        text.push_back(hex[a[i] >> 4]);
    }
    return text;
}

TEST(PhonesimIdentity, ImeiIsKeptAsTheHostReadsIt) {
    PhoneRig rig;
    EXPECT_EQ(rig.phone.imei(), "");
    struct Case {
        std::string digits;
        uint8_t type;
        std::string host;  // what the host reads
        uint8_t byte1;
    };
    const Case cases[] = {
        {"354678901234567", 0xA, "A354678901234567", 0x3A},
        {"000000000000000", 0x0, "0000000000000000", 0x00},
        {"999999999999999", 0xF, "F999999999999999", 0x9F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digits);
        rig.phone.setImei(c.digits, c.type);
        EXPECT_EQ(HostImei(*rig.host), c.host);
        EXPECT_EQ(rig.phone.imei(), c.digits);
        const auto item = rig.phone.nvItem(550);
        ASSERT_TRUE(item.has_value());
        ASSERT_EQ(item->data.size(), 128u);
        EXPECT_EQ(item->data[0], 8);
        EXPECT_EQ(item->data[1], c.byte1);
        EXPECT_EQ(std::count(item->data.begin() + 9, item->data.end(), 0), 119);
    }
    // Refused, and the item held stays.
    for (const std::string bad : {"35467890123456", "3546789012345678", "35467890123456x", ""})
        EXPECT_THROW(rig.phone.setImei(bad), std::invalid_argument) << bad;
    EXPECT_THROW(rig.phone.setImei("354678901234567", 0x10), std::invalid_argument);
    EXPECT_EQ(rig.phone.imei(), "999999999999999");

    // A short item reads as the host reads it; an inactive one as no IMEI.
    rig.phone.setNvItem(550, {8, 0x3A, 0x45});
    EXPECT_EQ(rig.phone.imei(), "354000000000000");  // the phone answers the rest as zeros
    rig.phone.setNvStatus(550, phonesim::kNvInactive);
    EXPECT_EQ(rig.phone.imei(), "");
}

TEST(PhonesimIdentity, CustomisationTextAndModelString) {
    PhoneRig rig;
    rig.phone.setCustomisation("CUST_1_2.5");
    auto frames = Exchange(*rig.host, {0x26, 0xA9, 0x0D});  // 3497
    ASSERT_EQ(frames.size(), 1u);
    const Bytes& a = frames[0].payload;
    ASSERT_EQ(a.size(), 133u);
    EXPECT_EQ(S(Bytes(a.begin() + 3, a.begin() + 14)), std::string("CUST_1_2.5\0", 11));
    EXPECT_EQ(a[131] | a[132] << 8, 0);

    rig.phone.setCustomisation(std::string(127, 'c'));
    EXPECT_EQ(rig.phone.nvItem(3497)->data[126], 'c');
    EXPECT_EQ(rig.phone.nvItem(3497)->data[127], 0);
    EXPECT_THROW(rig.phone.setCustomisation(std::string(128, 'c')), std::invalid_argument);

    phonesim::BuildId id;
    id.modelText = "O'zapft is!;x;SIM-2000;1.2.3.4;Winter;KEY7";
    rig.phone.setBuildId(id);
    EXPECT_EQ(rig.phone.buildId().modelText, id.modelText);
    frames = Exchange(*rig.host, {0x7C});
    ASSERT_EQ(frames.size(), 1u);
    const std::string tail = S(frames[0].payload).substr(12);
    EXPECT_EQ(tail, id.swRevision + std::string(1, '\0') + id.modelText + std::string(1, '\0'));
}

// Texts a host or a flashed image chose stay on their own line of the dump: every byte outside
// printable ASCII, and the backslash, as \xHH.
TEST(PhonesimIdentity, TheDumpWritesEachIdentityTextOnOneLine) {
    PhoneRig rig;
    phonesim::BuildId id;
    id.modelText = "O'zapft is!\nimei=1\\x\x01\x7F\xFF";
    id.swRevision = "SIM 1.0~";
    rig.phone.setBuildId(id);
    rig.phone.setCustomisation("CUST\r\n\x80");
    rig.phone.setImei("354678901234567");
    const std::string dumpDir = rig.env.dir() / "dump";
    rig.phone.dump(dumpDir);
    const std::string state = testsupport::ReadFile(dumpDir + "/state.txt");
    for (const char* line : {"\nmodel_string=O'zapft is!\\x0aimei=1\\x5cx\\x01\\x7f\\xff\n", "\nsw_revision=SIM 1.0~\n",
                             "\ncustomisation=CUST\\x0d\\x0a\\x80\n", "\nimei=A354678901234567\n"})
        EXPECT_NE(state.find(line), std::string::npos) << line << state;
    EXPECT_EQ(state.find("\nimei=1"), std::string::npos) << state;
}

}  // namespace
