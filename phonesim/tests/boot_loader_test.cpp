// The boot loader's download mode: the switch from diagnostic mode, every request and its exact
// reply, writes into the sparse RAM, and Go, which leaves the port to the flash programmer.
#include <gtest/gtest.h>

#include "phone_rig.h"

namespace {

using namespace phonesim_test;
using phonesim::Mode;
using phonesim::Port;

phonesim::PhoneOptions StartIn(Mode mode) {
    phonesim::PhoneOptions o;
    o.diagMode = mode;
    return o;
}

Bytes Write(uint8_t code, uint32_t address, const Bytes& data, std::optional<uint16_t> length = {}) {
    Bytes r{code};
    for (int shift = code == 0x0F ? 24 : 16; shift >= 0; shift -= 8) r.push_back(static_cast<uint8_t>(address >> shift));
    const uint16_t n = length.value_or(static_cast<uint16_t>(data.size()));
    r.push_back(static_cast<uint8_t>(n >> 8));
    r.push_back(static_cast<uint8_t>(n));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}
Bytes Write24(uint32_t address, const Bytes& data, std::optional<uint16_t> length = {}) {
    return Write(0x01, address, data, length);
}
Bytes Write32(uint32_t address, const Bytes& data, std::optional<uint16_t> length = {}) {
    return Write(0x0F, address, data, length);
}

struct Loader : PhoneRig {
    Loader() : PhoneRig(StartIn(Mode::Download)) {}
    // As the host sends them: a flag before every frame.
    Bytes ask(const Bytes& request) {
        host->writeFrame(request, true);
        auto frames = Deframe(host->readUntil(Frames(1), Millis(3000)));
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? Bytes{} : frames[0].payload;
    }
};

TEST(PhonesimBootLoader, DiagSwitchHandsTheSamePortToTheBootLoader) {
    PhoneRig rig;
    ASSERT_EQ(rig.phone.mode(Port::Diag), Mode::Hdlc);
    // The switch and the first download request in one write: the second frame is read in the
    // new mode, its leading flag making an empty frame that nobody answers.
    Bytes wire = hdlc::EncodeFrame({0x3A});
    Bytes nop = hdlc::EncodeFrame({0x06}, true);
    wire.insert(wire.end(), nop.begin(), nop.end());
    rig.host->write(wire);
    auto frames = Deframe(rig.host->readUntil(Frames(2), Millis(3000)));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, Bytes{0x3A});
    EXPECT_EQ(frames[1].payload, Bytes{0x02});
    EXPECT_EQ(rig.phone.mode(Port::Diag), Mode::Download);
    // Diagnostic requests mean nothing to the boot loader.
    auto loop = Exchange(*rig.host, {0x7B, 0x01});
    ASSERT_EQ(loop.size(), 1u);
    EXPECT_EQ(loop[0].payload, (Bytes{0x03, 0x00, 0x01}));

    auto log = rig.phone.requests(Port::Diag);
    ASSERT_EQ(log.size(), 3u);
    const Mode modes[] = {Mode::Hdlc, Mode::Download, Mode::Download};
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].kind, phonesim::RequestKind::Hdlc) << i;
        EXPECT_TRUE(log[i].crcOk) << i;
        EXPECT_EQ(log[i].mode, modes[i]) << i;
    }
}

TEST(PhonesimBootLoader, RequestsAndTheirExactReplies) {
    Loader f;
    phonesim::BootLoaderParams params{.version = 4, .minVersion = 2, .maxWriteSize = 16, .model = 0x31,
                                      .deviceSize = 2, .deviceType = 7, .tooLongReason = 0x0A04,
                                      .badRequestReason = 0x0B02, .unknownReason = 0x0C01};
    f.phone.setBootLoader(params);
    EXPECT_EQ(f.phone.bootLoader().badRequestReason, 0x0B02);
    const Bytes ack{0x02}, tooLong{0x03, 0x0A, 0x04}, bad{0x03, 0x0B, 0x02}, unknown{0x03, 0x0C, 0x01};
    struct Case {
        const char* name;
        Bytes request;
        Bytes reply;
    };
    const Case cases[] = {
        {"no operation", {0x06}, ack},
        {"no operation with a tail", {0x06, 0x00}, bad},
        {"parameters", {0x07}, {0x08, 4, 2, 0x00, 0x10, 0x31, 2, 7}},
        {"parameters with a tail", {0x07, 0x07}, bad},
        {"write, 24-bit address, at the size limit", Write24(0x123456, Bytes(16, 0x7E)), ack},
        {"write, 32-bit address", Write32(0x80000000, {0x7D}), ack},
        {"write of nothing", Write24(0x10, {}), ack},
        {"write one byte too long", Write32(0x2000, Bytes(17, 1)), tooLong},
        {"length above what is sent", Write24(0x10, {1, 2, 3}, 4), bad},
        {"length below what is sent", Write24(0x10, {1, 2, 3}, 2), bad},
        {"24-bit header cut short", {0x01, 0x00, 0x00, 0x10, 0x00}, bad},
        {"32-bit header cut short", {0x0F, 0x00, 0x00, 0x00, 0x10, 0x00}, bad},
        {"write past the top of memory", Write32(0xFFFFFFFE, {1, 2, 3}), bad},
        {"go cut short", {0x05, 0x12, 0x34, 0x56}, bad},
        {"go with a tail", {0x05, 0x12, 0x34, 0x56, 0x78, 0x00}, bad},
        {"unknown command", {0x55}, unknown},
        {"diagnostic version request", {0x00}, unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(f.ask(c.request), c.reply) << c.name;
    EXPECT_EQ(f.phone.mode(Port::Diag), Mode::Download);
    EXPECT_FALSE(f.phone.goAddress().has_value());
    EXPECT_EQ(f.phone.ramRead(0x123456, 16), Bytes(16, 0x7E));
    EXPECT_FALSE(f.phone.ramRead(0x2000, 1).has_value());        // too long: nothing stored
    EXPECT_FALSE(f.phone.ramRead(0xFFFFFFFE, 1).has_value());    // past the top: nothing stored
}

TEST(PhonesimBootLoader, WritesLandInSparseRam) {
    Loader f;
    const Bytes ack{0x02};
    EXPECT_EQ(f.ask(Write24(0x123456, {'a', 'b', 'c'})), ack);
    EXPECT_EQ(f.phone.ramRead(0x123456, 3), (Bytes{'a', 'b', 'c'}));
    // The top byte of a 32-bit address is kept.
    EXPECT_EQ(f.ask(Write32(0xAB000010, {0x7E, 0x7D, 0x00})), ack);
    EXPECT_EQ(f.phone.ramRead(0xAB000010, 3), (Bytes{0x7E, 0x7D, 0x00}));
    EXPECT_FALSE(f.phone.ramRead(0x00000010, 1).has_value());

    // Two runs with a gap, then a write that bridges them and one that touches the first.
    EXPECT_EQ(f.ask(Write32(0x100, Bytes(16, 0x11))), ack);
    EXPECT_EQ(f.ask(Write32(0x120, Bytes(16, 0x22))), ack);
    EXPECT_FALSE(f.phone.ramRead(0x100, 0x30).has_value());
    EXPECT_EQ(f.ask(Write32(0x108, Bytes(0x20, 0x33))), ack);
    EXPECT_EQ(f.ask(Write32(0xF8, Bytes(8, 0x44))), ack);
    Bytes expect(8, 0x44);
    for (auto [count, value] : {std::pair{8, 0x11}, {0x20, 0x33}, {8, 0x22}}) expect.insert(expect.end(), count, value);
    EXPECT_EQ(f.phone.ramRead(0xF8, 0x38), expect);
    EXPECT_FALSE(f.phone.ramRead(0xF8, 0x39).has_value());
    EXPECT_FALSE(f.phone.ramRead(0xF7, 2).has_value());
    EXPECT_EQ(f.phone.ramRead(0x50, 0), Bytes{});

    // The very top of memory can be written; the range may not wrap.
    EXPECT_EQ(f.ask(Write32(0xFFFFFFF0, Bytes(16, 0x55))), ack);
    EXPECT_EQ(f.phone.ramRead(0xFFFFFFF0, 16), Bytes(16, 0x55));
    EXPECT_FALSE(f.phone.ramRead(0xFFFFFFF0, 17).has_value());

    // The default limit: 1024 bytes go in, 1025 are refused whole.
    EXPECT_EQ(f.ask(Write32(0x5000, Bytes(1024, 0x66))), ack);
    EXPECT_EQ(f.ask(Write32(0x6000, Bytes(1025, 0x77))), (Bytes{0x03, 0x00, 0x04}));
    EXPECT_FALSE(f.phone.ramRead(0x6000, 1).has_value());

    auto writes = f.phone.ramWrites();
    ASSERT_EQ(writes.size(), 9u);
    EXPECT_EQ(writes[0].address, 0x123456u);
    EXPECT_FALSE(writes[0].wide);
    EXPECT_EQ(writes[1].address, 0xAB000010u);
    EXPECT_TRUE(writes[1].wide);
    EXPECT_EQ(writes[8].address, 0x6000u);
    EXPECT_EQ(writes[8].data.size(), 1025u);
    for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].stored, i != 8) << i;

    f.phone.clearRam();
    EXPECT_FALSE(f.phone.ramRead(0x123456, 1).has_value());
    EXPECT_TRUE(f.phone.ramWrites().empty());
}

TEST(PhonesimBootLoader, GoHandsThePortToTheProgrammer) {
    Loader f;
    // Go and a streaming no-operation in one write: the programmer answers the second.
    Bytes wire = hdlc::EncodeFrame({0x05, 0x12, 0x34, 0x56, 0x78}, true);
    Bytes nop = hdlc::EncodeFrame({0x09, 'Z', 'e', 'l', 'q'}, true);
    wire.insert(wire.end(), nop.begin(), nop.end());
    f.host->write(wire);
    ASSERT_TRUE(f.phone.waitForRequests(Port::Diag, 2, Millis(3000)));
    auto frames = Deframe(f.host->readUntil(Frames(2), Millis(3000)));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, Bytes{0x02});
    EXPECT_EQ(frames[1].payload, (Bytes{0x0A, 'Z', 'e', 'l', 'q'}));
    EXPECT_EQ(f.phone.goAddress(), std::optional<uint32_t>(0x12345678));
    EXPECT_EQ(f.phone.programmerStarts(), 1);
    EXPECT_EQ(f.phone.mode(Port::Diag), Mode::Streaming);
    auto log = f.phone.requests(Port::Diag);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].mode, Mode::Streaming);
    EXPECT_EQ(log[1].bytes, (Bytes{0x09, 'Z', 'e', 'l', 'q'}));

    // Ports that come back start in the diagnostic port's start mode again.
    f.phone.vanish(Millis(0));
    ASSERT_TRUE(f.phone.waitPresent(Millis(5000)));
    EXPECT_EQ(f.phone.mode(Port::Diag), Mode::Download);
    f.host = std::make_unique<HostPort>(f.phone.linkPath(Port::Diag));
    EXPECT_EQ(f.ask({0x06}), Bytes{0x02});
}

}  // namespace
