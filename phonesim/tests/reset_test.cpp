// What a reset and an unplugged cable leave behind: the ports back in which mode, under which
// numbers, with which IMEI and model string, or not at all.
#include <gtest/gtest.h>

#include "klib.h"
#include "phone_rig.h"
#include "programmer_requests.h"

namespace {

using namespace phonesim_test;
using phonesim::Mode;
using phonesim::Port;
using phonesim::ResetBehaviour;
using phonesim::ResetKind;

// Resets of either kind, each with its own behaviour; the other kind's stays as it was.
TEST(PhonesimReset, ComesBackAsItsKindSays) {
    struct Case {
        const char* name;
        ResetKind kind;
        ResetBehaviour behaviour;
        Mode diagModeAfter;
    };
    // Away long enough that the waits see each phone gone even on a busy machine.
    const Case cases[] = {
        {"diag reset to download mode", ResetKind::Diag, {.downFor = Millis(300), .comeBackIn = Mode::Download}, Mode::Download},
        {"diag reset with another IMEI", ResetKind::Diag, {.downFor = Millis(300), .newImei = "490154203237518"}, Mode::Hdlc},
        {"streaming reset to download mode", ResetKind::Streaming, {.downFor = Millis(300), .comeBackIn = Mode::Download},
         Mode::Download},
        {"streaming reset, new numbers, new IMEI", ResetKind::Streaming,
         {.downFor = Millis(300), .newComNumbers = true, .newImei = "490154203237518"}, Mode::Hdlc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.phone.setImei("354678901234567", 0x3);
        const ResetKind other = c.kind == ResetKind::Diag ? ResetKind::Streaming : ResetKind::Diag;
        rig.phone.setResetBehaviour(c.behaviour);  // both kinds first ...
        rig.phone.setResetBehaviour(other, {.downFor = Millis(7)});  // ... then the other its own
        EXPECT_EQ(rig.phone.resetBehaviour(other).downFor, Millis(7));
        EXPECT_EQ(rig.phone.resetBehaviour(c.kind).comeBackIn, c.behaviour.comeBackIn);

        HostPort modem(rig.phone.linkPath(Port::Modem));
        modem.write("AT+CMEC=1\r");
        EXPECT_EQ(modem.readText("OK\r\n", Millis(3000)), "\r\nOK\r\n");
        ASSERT_TRUE(rig.phone.keypadControlledByHost());
        const int diagCom = rig.phone.comNumber(Port::Diag);

        const Bytes reset = c.kind == ResetKind::Diag ? Bytes{0x29, 2, 0} : Bytes{0x0B};
        if (c.kind == ResetKind::Streaming) rig.phone.setMode(Port::Diag, Mode::Streaming);
        auto frames = Exchange(*rig.host, reset);
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_TRUE(rig.phone.waitAbsent(Millis(3000)));
        ASSERT_TRUE(rig.phone.waitPresent(Millis(5000)));

        EXPECT_EQ(rig.phone.mode(Port::Diag), c.diagModeAfter);
        EXPECT_EQ(rig.phone.mode(Port::Modem), Mode::At);
        EXPECT_EQ(rig.phone.comNumber(Port::Diag) != diagCom, c.behaviour.newComNumbers);
        EXPECT_FALSE(rig.phone.keypadControlledByHost());  // a phone that starts again holds its keypad
        const std::string imei = c.behaviour.newImei.empty() ? "354678901234567" : c.behaviour.newImei;
        EXPECT_EQ(rig.phone.imei(), imei);
        EXPECT_EQ(rig.phone.nvItem(550)->data[1] & 0x0F, 0x3);  // the type stays

        // The port answers in the mode it came back in.
        HostPort again(rig.phone.linkPath(Port::Diag));
        const Bytes ask = c.diagModeAfter == Mode::Download ? Bytes{0x06} : Bytes{0x7B, 0x01};
        const Bytes answer = c.diagModeAfter == Mode::Download ? Bytes{0x02} : Bytes{0x7B, 0x01};
        frames = Exchange(again, ask);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, answer);
    }
    // An IMEI that is not one is refused when set, not when the phone comes back.
    PhoneRig rig;
    EXPECT_THROW(rig.phone.setResetBehaviour({.newImei = "12345"}), std::invalid_argument);
}

TEST(PhonesimReset, NeverBackUntilAskedAndThenInTheModeItWasToComeBackIn) {
    PhoneRig rig;
    rig.phone.setResetBehaviour(ResetKind::Streaming, {.downFor = phonesim::kForever, .comeBackIn = Mode::Download});
    rig.phone.setMode(Port::Diag, Mode::Streaming);
    ASSERT_EQ(Exchange(*rig.host, {0x0B}).size(), 1u);
    ASSERT_TRUE(rig.phone.waitAbsent(Millis(3000)));
    EXPECT_FALSE(rig.phone.waitPresent(Millis(300)));
    rig.phone.reappear();
    ASSERT_TRUE(rig.phone.present());
    EXPECT_EQ(rig.phone.mode(Port::Diag), Mode::Download);
    // A later plain vanish comes back in the start mode again.
    rig.phone.vanish(Millis(10));
    ASSERT_TRUE(rig.phone.waitPresent(Millis(5000)));
    EXPECT_EQ(rig.phone.mode(Port::Diag), Mode::Hdlc);
}

// The programmer stores an AMSS image and is reset: its version record becomes the model string.
TEST(PhonesimReset, NewSoftwareIsAdoptedAtTheProgrammersReset) {
    const std::string record = "O'zapft is!;x;SIM-2000;2.0.1.7;Spring;KEY9";
    const Bytes before = B("\x01\x02junk O'zapft");  // a marker cut short is no marker
    Bytes withRecord = before;
    withRecord.insert(withRecord.end(), record.begin(), record.end());
    withRecord.push_back(0);
    withRecord.insert(withRecord.end(), {0xAA, 0xBB});
    const Bytes unterminated = B("O'zapft is!;x;END");
    struct Piece {
        uint32_t offset;
        Bytes data;
    };
    struct Case {
        const char* name;
        uint8_t type;
        std::vector<Piece> pieces;
        bool adopt;
        std::string model;  // empty: the model string stays
    };
    const std::string kept;
    const Case cases[] = {
        {"record in two writes", KLIB_IMAGE_AMSS, {{0, Bytes(withRecord.begin(), withRecord.begin() + 20)},
                                                   {20, Bytes(withRecord.begin() + 20, withRecord.end())}}, true, record},
        {"no zero before the image's end", KLIB_IMAGE_AMSS, {{0, unterminated}}, true, S(unterminated)},
        {"no zero before a hole", KLIB_IMAGE_AMSS, {{0, unterminated}, {4096, {0x00, 0x00}}}, true, S(unterminated)},
        {"no marker", KLIB_IMAGE_AMSS, {{0, before}}, true, kept},
        {"another image type", KLIB_IMAGE_APPS, {{0, withRecord}}, true, kept},
        {"adoption turned off", KLIB_IMAGE_AMSS, {{0, withRecord}}, false, kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        // Away long enough that the wait below sees the phone gone even on a busy machine.
        rig.phone.setResetBehaviour(Millis(300));
        rig.phone.setAdoptNewSoftware(c.adopt);
        const std::string oldModel = rig.phone.buildId().modelText;
        rig.phone.setMode(Port::Diag, Mode::Streaming);
        ASSERT_EQ(Exchange(*rig.host, {0x1B, c.type}).at(0).payload, (Bytes{0x1C, 0x00}));
        for (const auto& piece : c.pieces) ASSERT_EQ(Exchange(*rig.host, Write(piece.offset, piece.data)).size(), 1u);
        ASSERT_EQ(Exchange(*rig.host, {0x15}).size(), 1u);
        EXPECT_EQ(rig.phone.buildId().modelText, oldModel);  // nothing before the reset
        ASSERT_EQ(Exchange(*rig.host, {0x0B}).size(), 1u);
        ASSERT_TRUE(rig.phone.waitAbsent(Millis(3000)));
        EXPECT_EQ(rig.phone.buildId().modelText, c.model.empty() ? oldModel : c.model);
        ASSERT_TRUE(rig.phone.waitPresent(Millis(5000)));
        if (c.model.empty()) continue;
        // The build id answers with it.
        HostPort again(rig.phone.linkPath(Port::Diag));
        auto frames = Exchange(again, {0x7C});
        ASSERT_EQ(frames.size(), 1u);
        const std::string answer = S(frames[0].payload);
        EXPECT_EQ(answer.substr(answer.size() - c.model.size() - 1), c.model + std::string(1, '\0'));
    }
}

// A CEFS image without the IMEI: NV 550 is gone after the programmer's reset, and only then; a
// programmer that took another image leaves it.
TEST(PhonesimReset, ACefsDownloadCanLoseTheImei) {
    struct Case {
        const char* name;
        bool erases;
        uint8_t type;
        bool lost;
    };
    const Case cases[] = {
        {"CEFS image, erasing", true, KLIB_IMAGE_CEFS, true},
        {"CEFS image, not erasing", false, KLIB_IMAGE_CEFS, false},
        {"AMSS image, erasing", true, KLIB_IMAGE_AMSS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.phone.setResetBehaviour(Millis(300));
        rig.phone.setImei("123456789012345");
        rig.phone.setCefsErasesImei(c.erases);
        rig.phone.setMode(Port::Diag, Mode::Streaming);
        ASSERT_EQ(Exchange(*rig.host, {0x1B, c.type}).at(0).payload, (Bytes{0x1C, 0x00}));
        ASSERT_EQ(Exchange(*rig.host, Write(0, B("image"))).size(), 1u);
        ASSERT_EQ(Exchange(*rig.host, {0x15}).size(), 1u);
        EXPECT_EQ(rig.phone.imei(), "123456789012345");  // nothing before the reset
        ASSERT_EQ(Exchange(*rig.host, {0x0B}).size(), 1u);
        ASSERT_TRUE(rig.phone.waitAbsent(Millis(3000)));
        ASSERT_TRUE(rig.phone.waitPresent(Millis(5000)));
        EXPECT_EQ(rig.phone.imei(), c.lost ? "" : "123456789012345");
        // The host reads it as an item never written.
        HostPort again(rig.phone.linkPath(Port::Diag));
        const auto frames = Exchange(again, {0x26, 0x26, 0x02});
        ASSERT_EQ(frames.size(), 1u);
        const Bytes& answer = frames[0].payload;
        EXPECT_EQ(answer[answer.size() - 2], c.lost ? phonesim::kNvInactive : phonesim::kNvActive);
    }
}

// A second reset of a programmer started again by Go takes no software it did not get.
TEST(PhonesimReset, OnlySoftwareTakenSinceTheProgrammerStartedCounts) {
    PhoneRig rig;
    // Away long enough that the waits below see the phone gone even on a busy machine.
    rig.phone.setResetBehaviour(Millis(300));
    rig.phone.setMode(Port::Diag, Mode::Streaming);
    ASSERT_EQ(Exchange(*rig.host, {0x1B, KLIB_IMAGE_AMSS}).size(), 1u);
    ASSERT_EQ(Exchange(*rig.host, Write(0, B(std::string("O'zapft is!;x;FIRST\0", 20)))).size(), 1u);
    ASSERT_EQ(Exchange(*rig.host, {0x0B}).size(), 1u);
    ASSERT_TRUE(rig.phone.waitAbsent(Millis(3000)));
    ASSERT_TRUE(rig.phone.waitPresent(Millis(5000)));
    ASSERT_EQ(rig.phone.buildId().modelText, "O'zapft is!;x;FIRST");
    rig.phone.setBuildId({});  // flashed back by other means
    // Download mode, Go, and a reset with nothing streamed.
    rig.phone.setMode(Port::Diag, Mode::Download);
    HostPort host(rig.phone.linkPath(Port::Diag));
    ASSERT_EQ(Exchange(host, {0x05, 0x00, 0x00, 0x00, 0x00}).at(0).payload, Bytes{0x02});
    ASSERT_EQ(rig.phone.mode(Port::Diag), Mode::Streaming);
    ASSERT_EQ(Exchange(host, {0x0B}).size(), 1u);
    ASSERT_TRUE(rig.phone.waitAbsent(Millis(3000)));
    EXPECT_EQ(rig.phone.buildId().modelText, phonesim::BuildId{}.modelText);
}

TEST(PhonesimReset, UnpluggedMidDownloadComesBackInItsBootLoader) {
    for (bool forever : {false, true}) {
        SCOPED_TRACE(forever ? "back on reappear()" : "back by itself");
        PhoneRig rig;
        HostPort modem(rig.phone.linkPath(Port::Modem));
        modem.write("AT+CMEC=1\r");
        EXPECT_EQ(modem.readText("OK\r\n", Millis(3000)), "\r\nOK\r\n");
        rig.phone.setMode(Port::Diag, Mode::Streaming);
        ASSERT_EQ(Exchange(*rig.host, {0x1B, KLIB_IMAGE_AMSS}).size(), 1u);
        ASSERT_EQ(Exchange(*rig.host, Write(0, Bytes(1000, 0x11))).size(), 1u);  // before the mark: counts not
        if (forever)
            rig.phone.unplugAfterStreamBytes(2500);
        else
            rig.phone.unplugAfterStreamBytes(2500, Millis(50));
        // Five writes in one go: the third passes the mark; its answer never comes.
        Bytes wire;
        for (uint32_t i = 0; i < 5; ++i) {
            const Bytes frame = hdlc::EncodeFrame(Write(1000 + i * 1000, Bytes(1000, static_cast<uint8_t>(i))), true);
            wire.insert(wire.end(), frame.begin(), frame.end());
        }
        rig.host->write(wire);
        const auto frames = Deframe(rig.host->readFor(Millis(300)));
        EXPECT_TRUE(rig.host->hungUp());
        EXPECT_LE(frames.size(), 2u);
        for (const auto& f : frames) EXPECT_NE(f.payload, (Bytes{0x08, 0xB8, 0x0B, 0x00, 0x00}));  // offset 3000
        ASSERT_FALSE(rig.phone.present());
        if (forever) {
            EXPECT_FALSE(rig.phone.waitPresent(Millis(200)));
            rig.phone.reappear();
        }
        ASSERT_TRUE(rig.phone.waitPresent(Millis(5000)));
        EXPECT_EQ(rig.phone.mode(Port::Diag), Mode::Download);
        EXPECT_FALSE(rig.phone.keypadControlledByHost());
        const auto record = rig.phone.programmerRecord();
        ASSERT_EQ(record.images.size(), 1u);
        EXPECT_EQ(record.images[0].writes, 4u);  // what came after the mark was never taken
        EXPECT_EQ(record.images[0].data.size(), 4000u);
        EXPECT_FALSE(record.images[0].closed);

        // Once: a programmer started again takes more without the cable going.
        HostPort again(rig.phone.linkPath(Port::Diag));
        ASSERT_EQ(Exchange(again, {0x05, 0x00, 0x00, 0x00, 0x00}).at(0).payload, Bytes{0x02});
        ASSERT_EQ(Exchange(again, {0x1B, KLIB_IMAGE_AMSS}).size(), 1u);
        for (uint32_t i = 0; i < 4; ++i)
            ASSERT_EQ(Exchange(again, Write(i * 1000, Bytes(1000, 0x22))).size(), 1u);
        EXPECT_TRUE(rig.phone.present());
    }
}

}  // namespace
