/*
 * Checks the hdlc check sequence, frame encoder, one-shot decoder and streaming deframer against
 * fixed vectors and slow reference code written here. A payload gets a 16-bit check sequence, low
 * byte first, then control bytes are escaped and a 0x7E flag closes the frame. Decoding must give
 * back the payload with its two check bytes still attached. The frame tests build on Crc16 and
 * HasGoodFcs, so a failure in the check sequence tests should be looked at first. Random input
 * uses fixed seeds, so a failure repeats.
 */
#include "hdlc_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

// The check value 0x906E is appended low byte first, as 0x6E then 0x90, the order HasGoodFcs
// needs. Crc16Bits takes its length in bits, hence size times 8.
TEST(HdlcCrc, PublicCheckValueAndResidue) {
    const std::string check = "123456789";
    EXPECT_EQ(hdlc::Crc16(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0x906E);
    EXPECT_EQ(hdlc::Crc16Bits(reinterpret_cast<const uint8_t*>(check.data()), check.size() * 8), 0x906E);
    Bytes framed(check.begin(), check.end());
    framed.push_back(0x6E);
    framed.push_back(0x90);
    EXPECT_TRUE(hdlc::HasGoodFcs(framed.data(), framed.size()));
    framed[3] ^= 0x01;
    EXPECT_FALSE(hdlc::HasGoodFcs(framed.data(), framed.size()));
}

// The table code reads eight bytes per step; a plain bit-at-a-time register must agree at every
// length, so a slip between steps or in the tail cannot hide behind the short check string.
TEST(HdlcCrc, MatchesBitwiseRegisterAtEveryLengthAndAlignment) {
    // Reference register: it starts at 0xFFFF, takes each byte low bit first, folds in 0x8408
    // whenever a one is shifted out, and returns the complement. For n = 0 the loop is skipped and
    // the result is ~0xFFFF, which is 0.
    auto bitwise = [](const uint8_t* d, size_t n) {
        uint16_t crc = 0xFFFF;
        for (size_t i = 0; i < n; ++i) {
            crc ^= d[i];
            for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
        }
        return static_cast<uint16_t>(~crc);
    };
    std::mt19937 rng(99);
    // Eight spare bytes keep the furthest read inside the buffer: offset 7 plus length 4095 ends
    // at 4102 of 4104.
    Bytes data(4096 + 8);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{16}, size_t{17}, size_t{63},
                         size_t{64}, size_t{65}, size_t{1000}, size_t{4093}, size_t{4095}}) {
            ASSERT_EQ(hdlc::Crc16(data.data() + offset, n), bitwise(data.data() + offset, n)) << n << " at " << offset;
            ASSERT_EQ(hdlc::Crc16Bits(data.data() + offset, n * 8), bitwise(data.data() + offset, n)) << n;
        }
    // A running register continued over pieces gives the value of the whole.
    uint16_t reg = hdlc::kCrcInit;
    // Crc16Update passes on the register without the final complement, so that is applied once
    // after the last piece. The last piece, at 988, has just 12 bytes.
    for (size_t at = 0; at < 1000; at += 13) reg = hdlc::Crc16Update(reg, data.data() + at, std::min<size_t>(13, 1000 - at));
    EXPECT_EQ(static_cast<uint16_t>(~reg), bitwise(data.data(), 1000));
}

// 28 bits are three whole bytes and half of 0xFF, so the result has to part from the four-byte
// one; equality would mean that the bit count was rounded to bytes.
TEST(HdlcCrc, BitwiseTailMatchesTableForWholeBytesAndDiffersForPartialOnes) {
    const Bytes data = {0x7B, 0x00, 0x01, 0xFF};
    EXPECT_EQ(hdlc::Crc16Bits(data.data(), 32), hdlc::Crc16(data.data(), 4));
    EXPECT_NE(hdlc::Crc16Bits(data.data(), 28), hdlc::Crc16(data.data(), 4));
}

// The check sequence is held as a number while the wire holds it low byte first, so 0x8C66 shows
// up as 0x66, 0x8C. An empty wire means that the encoded bytes are not compared for that case.
struct FrameCase {
    Bytes payload;
    uint16_t fcs;
    Bytes wire;  // without a leading flag
};

TEST(HdlcFrame, IndependentVectors) {
    const FrameCase cases[] = {
        {{0x01, 0x7E}, 0x8C66, {0x01, 0x7D, 0x5E, 0x66, 0x8C, 0x7E}},
        {{0x7E, 0x7D}, 0xCDF1, {0x7D, 0x5E, 0x7D, 0x5D, 0xF1, 0xCD, 0x7E}},
        {{0x2A}, 0x7E20, {0x2A, 0x20, 0x7D, 0x5E, 0x7E}},  // check byte that needs escaping
        {{0x60}, 0x937E, {0x60, 0x7D, 0x5E, 0x93, 0x7E}},
        {{0x7B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x5F9D, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hdlc::Crc16(c.payload.data(), c.payload.size()), c.fcs);
        const Bytes plain = hdlc::EncodeFrame(c.payload, false);
        if (!c.wire.empty()) { EXPECT_EQ(plain, c.wire); }
        Bytes lead = hdlc::EncodeFrame(c.payload, true);
        ASSERT_EQ(lead.size(), plain.size() + 1);
        EXPECT_EQ(lead[0], 0x7E);
        EXPECT_EQ(Bytes(lead.begin() + 1, lead.end()), plain);
    }
}

// The codec scans eight bytes at a time; a control byte at any offset of a word must be found.
TEST(HdlcFrame, ControlByteAtEveryOffsetMatchesPlainStuffing) {
    for (uint8_t control : {uint8_t{0x7D}, uint8_t{0x7E}}) {
        for (size_t at = 0; at < 24; ++at) {
            Bytes payload(24, 0x5A);
            payload[at] = control;
            // Nine bytes on, the other control byte lands at a different offset in a later word,
            // so the scan must also resume properly after a hit. From at = 15 upwards there is no
            // room for it.
            if (at + 9 < payload.size()) payload[at + 9] = static_cast<uint8_t>(control ^ 0x03);  // 0x7E <-> 0x7D
            const uint16_t fcs = hdlc::Crc16(payload.data(), payload.size());
            Bytes expected;
            Bytes withFcs = payload;
            withFcs.push_back(static_cast<uint8_t>(fcs));
            withFcs.push_back(static_cast<uint8_t>(fcs >> 8));
            for (uint8_t b : withFcs) {
                if (b == 0x7D || b == 0x7E) {
                    expected.push_back(0x7D);
                    expected.push_back(static_cast<uint8_t>(b ^ 0x20));
                } else {
                    expected.push_back(b);
                }
            }
            expected.push_back(0x7E);
            const Bytes wire = hdlc::EncodeFrame(payload, false);
            ASSERT_EQ(wire, expected) << "control at " << at;

            Bytes decoded(hdlc::kMaxStuffed);
            // 26 is the 24 payload bytes plus two check bytes: escapes are undone and the closing
            // flag is not counted.
            ASSERT_EQ(hdlc::DecodeFrame(wire.data(), wire.size(), decoded.data(), decoded.size()), 26);
            EXPECT_TRUE(hdlc::HasGoodFcs(decoded.data(), 26));
            EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + 24), payload);
            hdlc::Deframer d;
            size_t frames = 0;
            d.Feed(wire.data(), wire.size(), [&](auto e, const uint8_t* b, size_t n) {
                ++frames;
                EXPECT_EQ(e, hdlc::Deframer::Event::Frame);
                EXPECT_EQ(Bytes(b, b + n - 2), payload);
            });
            EXPECT_EQ(frames, 1u);
        }
    }
}

TEST(HdlcFrame, Limits) {
    uint8_t out[hdlc::kMaxFrame];
    const Bytes plain4093(4093, 0x11), flags4093(4093, 0x7E), plain4094(4094, 0x11);
    EXPECT_EQ(hdlc::EncodeFrame(plain4093.data(), 4093, true, out, sizeof out), 4093u + 2 + 2);
    // Each 0x7E takes two bytes, so the payload alone grows to 8186; EncodeFrame answers 0 for a
    // frame that does not fit.
    EXPECT_EQ(hdlc::EncodeFrame(flags4093.data(), 4093, false, out, sizeof out), 0u);
    EXPECT_EQ(hdlc::EncodeFrame(plain4094.data(), 4094, false, out, sizeof out), 0u);

    // 4093-byte payloads whose check sequence needs escaping: the last two payload bytes are chosen
    // so that one or both check bytes are control bytes.
    Bytes p(4093, 0x11);
    const uint16_t state = hdlc::Crc16Update(hdlc::kCrcInit, p.data(), 4091);
    auto isControl = [](uint8_t b) { return b == 0x7E || b == 0x7D; };
    bool foundOne = false, foundBoth = false;
    for (unsigned v = 0; v < 0x10000 && !(foundOne && foundBoth); ++v) {
        const uint8_t tail[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        // A control byte in the tail would be escaped itself and spoil the count, which must come
        // from the check bytes alone.
        if (isControl(tail[0]) || isControl(tail[1])) continue;
        const uint16_t fcs = static_cast<uint16_t>(~hdlc::Crc16Update(state, tail, 2));
        const int escaped = isControl(fcs & 0xFF) + isControl(fcs >> 8);
        if (escaped == 0 || (escaped == 1 && foundOne) || (escaped == 2 && foundBoth)) continue;
        p[4091] = tail[0];
        p[4092] = tail[1];
        const size_t n = hdlc::EncodeFrame(p.data(), p.size(), false, out, sizeof out);
        // 4093 payload bytes, two check bytes and one escape make 4096, which still fits. A second
        // escape makes 4097 and the encoder returns 0.
        if (escaped == 1) {
            EXPECT_EQ(n, 4097u);  // exactly 4096 stuffed bytes and the flag
            foundOne = true;
        } else {
            EXPECT_EQ(n, 0u);
            foundBoth = true;
        }
    }
    EXPECT_TRUE(foundOne && foundBoth);
}

TEST(HdlcDeframer, RandomPayloadsRoundTripInRandomPieces) {
    std::mt19937 rng(42);
    for (int round = 0; round < 300; ++round) {
        Bytes payload(1 + rng() % 600);
        for (auto& b : payload) b = (rng() % 4 == 0) ? static_cast<uint8_t>(0x7D + rng() % 2) : static_cast<uint8_t>(rng());
        const Bytes wire = hdlc::EncodeFrame(payload, round % 2 == 0);
        hdlc::Deframer d;
        std::vector<Bytes> frames;
        size_t pos = 0;
        while (pos < wire.size()) {
            const size_t piece = std::min<size_t>(1 + rng() % 7, wire.size() - pos);
            d.Feed(wire.data() + pos, piece, [&](hdlc::Deframer::Event e, const uint8_t* b, size_t n) {
                // A failed ASSERT here leaves only the lambda, not the test; the frame is then not
                // stored, and the size check after the loop ends the test.
                ASSERT_EQ(e, hdlc::Deframer::Event::Frame);
                frames.emplace_back(b, b + n);
            });
            pos += piece;
        }
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_TRUE(hdlc::HasGoodFcs(frames[0].data(), frames[0].size()));
        EXPECT_EQ(Bytes(frames[0].begin(), frames[0].end() - 2), payload);

        Bytes decoded(hdlc::kMaxStuffed);
        // Even rounds were encoded with a leading flag, so the pointer moves up one and the length
        // drops by one to start DecodeFrame at the first stuffed byte.
        const long n = hdlc::DecodeFrame(wire.data() + (round % 2 == 0), wire.size() - (round % 2 == 0), decoded.data(), decoded.size());
        ASSERT_EQ(n, static_cast<long>(payload.size() + 2));
    }
}

// An escape must be followed by a changed byte, so 0x7D straight before the flag marks the run as
// abandoned. The pending escape must not carry over into the good frame behind it.
TEST(HdlcDeframer, EscapeBeforeFlagAbortsOnlyThatFrame) {
    Bytes wire = {0x01, 0x02, 0x7D, 0x7E};
    const Bytes good = hdlc::EncodeFrame(Bytes{0x7B, 0x7D, 0x01});
    wire.insert(wire.end(), good.begin(), good.end());
    hdlc::Deframer d;
    std::vector<std::pair<hdlc::Deframer::Event, Bytes>> seen;
    d.Feed(wire.data(), wire.size(), [&](auto e, const uint8_t* b, size_t n) { seen.push_back({e, Bytes(b, b + n)}); });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, hdlc::Deframer::Event::Aborted);
    EXPECT_EQ(seen[1].first, hdlc::Deframer::Event::Frame);
    EXPECT_TRUE(hdlc::HasGoodFcs(seen[1].second.data(), seen[1].second.size()));
}

// Of 5000 bytes, 4096 come out as Overflow, one is lost and 903 wait for the flag. Those arrive as
// Frame although no check sequence was added: the event says only that a flag closed the run, so a
// caller has to use HasGoodFcs as well.
TEST(HdlcDeframer, FlaglessRunIsHandedOverAtCapacityAndNextByteDropped) {
    Bytes wire(5000, 0x41);
    wire.push_back(0x7E);
    hdlc::Deframer d(4096);
    std::vector<std::pair<hdlc::Deframer::Event, size_t>> seen;
    d.Feed(wire.data(), wire.size(), [&](auto e, const uint8_t*, size_t n) { seen.push_back({e, n}); });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(hdlc::Deframer::Event::Overflow, size_t{4096}));
    EXPECT_EQ(seen[1], std::make_pair(hdlc::Deframer::Event::Frame, size_t{5000 - 4096 - 1}));
}

}  // namespace
