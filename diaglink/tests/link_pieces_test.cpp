// The pieces under the communication manager, without a port: read assembly, queues, the request
// buffer and the dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "diag_packet_buffer.h"
#include "hdlc_codec.h"
#include "listener_dispatcher.h"
#include "read_assembler.h"
#include "response_queue.h"

namespace {

using namespace diaglink;

using Bytes = std::vector<uint8_t>;
using Kind = ReadAssembler::Kind;

struct Seen {
    Kind kind;
    Bytes bytes;
    bool operator==(const Seen&) const = default;
};

// Gives the bytes a frame holds once unstuffed: for {0x01, 0x7E} the check sequence 0x8C66 makes
// 01 7E 66 8C. No escapes and no flag are added, so tests put the flag on themselves.
Bytes withFcs(Bytes payload) {
    const uint16_t fcs = hdlc::Crc16(payload.data(), payload.size());
    payload.push_back(static_cast<uint8_t>(fcs));
    payload.push_back(static_cast<uint8_t>(fcs >> 8));
    return payload;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Makes one Feed call for each read and keeps the reports in order. Partial input stays in the
// assembler, so a later call on the same object carries on from there. The defaults select framed
// mode; raw set to true is the case in which a text reply is awaited.
std::vector<Seen> feedAll(ReadAssembler& a, const std::vector<Bytes>& reads, int mode = 0, bool raw = false) {
    std::vector<Seen> seen;
    for (const auto& r : reads)
        a.Feed(r.data(), r.size(), mode, raw, [&](Kind k, const uint8_t* b, size_t n) { seen.push_back({k, Bytes(b, b + n)}); });
    return seen;
}

// Sorting goes by the first payload byte: 0x79, 0x10, 0x1F and 0x60 come out as AsyncFrame even
// with wrong check bytes, while 0x26 with a wrong check sequence becomes BadFrame. Reported frames
// still include their two check bytes.
TEST(ReadAssembler, FramedModeTable) {
    const Bytes good = withFcs({0x01, 0x7E});
    const Bytes goodWire = hdlc::EncodeFrame({0x01, 0x7E});
    Bytes badFcs = withFcs({0x26, 0x01, 0x00});
    badFcs.back() ^= 0xFF;
    Bytes badDebug = withFcs({0x79, 0x01, 0x02});
    badDebug.back() ^= 0xFF;
    // Log packets, extended messages and event reports are not checked either.
    Bytes badLog = withFcs({0x10, 0x00, 0x12}), badExtMsg = withFcs({0x1F, 0x01}), badEvent = withFcs({0x60, 0x00, 0x00});
    for (Bytes* b : {&badLog, &badExtMsg, &badEvent}) b->back() ^= 0xFF;
    const Bytes flagless(5000, 0x11);
    // A frame of exactly 4096 bytes (4094 payload bytes and the check bytes), stuffed by hand.
    Bytes longest(4094);
    // The remainder stays within 0x00 to 0x7B, so no payload byte is a control byte and only the
    // check bytes might need an escape.
    for (size_t i = 0; i < longest.size(); ++i) longest[i] = static_cast<uint8_t>(i % 0x7C);
    longest = withFcs(longest);
    Bytes longestWire;
    for (uint8_t b : longest) {
        if (b == 0x7D || b == 0x7E) longestWire.insert(longestWire.end(), {0x7D, static_cast<uint8_t>(b ^ 0x20)});
        else longestWire.push_back(b);
    }
    longestWire.push_back(0x7E);
    // pendingAfter is what stays buffered without a report: of the 5000 flagless bytes 4096 are
    // reported, one is dropped and 903 remain. After a closing flag nothing may remain.
    const struct {
        const char* name;
        Bytes wire;
        std::vector<Seen> expected;
        size_t pendingAfter;
    } cases[] = {
        {"stuffed byte and check bytes", goodWire, {{Kind::GoodFrame, good}}, 0},
        {"leading and doubled flags are ignored", cat({{0x7E, 0x7E}, goodWire, {0x7E}}), {{Kind::GoodFrame, good}}, 0},
        {"two frames in one read", cat({goodWire, goodWire}), {{Kind::GoodFrame, good}, {Kind::GoodFrame, good}}, 0},
        {"bad check sequence is reported, not posted", cat({badFcs, {0x7E}}), {{Kind::BadFrame, badFcs}}, 0},
        {"debug message is passed unchecked", cat({badDebug, {0x7E}}), {{Kind::AsyncFrame, badDebug}}, 0},
        {"log, extended message and event passed unchecked", cat({badLog, {0x7E}, badExtMsg, {0x7E}, badEvent, {0x7E}}),
         {{Kind::AsyncFrame, badLog}, {Kind::AsyncFrame, badExtMsg}, {Kind::AsyncFrame, badEvent}}, 0},
        {"a flag clears an escape left by an aborted run", cat({{0x7D, 0x7E}, goodWire}),
         {{Kind::AbortedFrame, {}}, {Kind::GoodFrame, good}}, 0},
        {"escape then flag aborts, next frame intact", cat({{0x26, 0x7D, 0x7E}, goodWire}),
         {{Kind::AbortedFrame, {0x26}}, {Kind::GoodFrame, good}}, 0},
        {"5000 bytes without a flag", flagless, {{Kind::Overflow, Bytes(4096, 0x11)}}, 5000 - 4097},
        {"4097 bytes and a flag: the run is cut, the last byte lost", cat({Bytes(4097, 0x11), {0x7E}}),
         {{Kind::Overflow, Bytes(4096, 0x11)}}, 0},
        {"exactly 4096 bytes and a flag are a frame like any other", cat({longestWire, goodWire}),
         {{Kind::GoodFrame, longest}, {Kind::GoodFrame, good}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadAssembler whole;
        EXPECT_EQ(feedAll(whole, {c.wire}), c.expected);
        EXPECT_EQ(whole.PendingFrameBytes(), c.pendingAfter);
        // The split test feeds the whole stream again for each cut, so its cost grows with the
        // square of the length; the streams of thousands of bytes are left out.
        if (c.wire.size() > 64) continue;
        // The same bytes split into two reads at every position give the same packets.
        for (size_t cut = 1; cut < c.wire.size(); ++cut) {
            ReadAssembler split;
            EXPECT_EQ(feedAll(split, {Bytes(c.wire.begin(), c.wire.begin() + cut), Bytes(c.wire.begin() + cut, c.wire.end())}),
                      c.expected) << "cut at " << cut;
        }
    }
}

// The read ends with one buffered byte and an open escape. Both would still be waiting when the
// next frame arrives, so ResetFrame has to clear the two together.
TEST(ReadAssembler, ResetFrameDropsPartialFrameAndEscape) {
    ReadAssembler a;
    const Bytes good = withFcs({0x7C});
    // "OK" text taken by an AT switch would otherwise prefix the phone's next frame.
    auto seen = feedAll(a, {{'O', 0x7D}});
    EXPECT_TRUE(seen.empty());
    a.ResetFrame();
    EXPECT_EQ(feedAll(a, {hdlc::EncodeFrame({0x7C})}), (std::vector<Seen>{{Kind::GoodFrame, good}}));
}

TEST(ReadAssembler, RawModes) {
    const std::string echoOk = "AT+CBC\r\r\n+CBC: 0,80\r\n\r\nOK\r\n";
    const auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    {
        SCOPED_TRACE("unawaited raw bytes go out in pieces of at most 4096");
        ReadAssembler a;
        // With no reply awaited, 5000 bytes come out whole as 4096 + 904, unlike the awaited text
        // below, where the byte after a full buffer is lost.
        Bytes big(5000, 'x');
        EXPECT_EQ(feedAll(a, {big}, 2, false),
                  (std::vector<Seen>{{Kind::RawData, Bytes(4096, 'x')}, {Kind::RawData, Bytes(904, 'x')}}));
    }
    // Completion is found on the accumulated text, not within one read, so O and K may come apart.
    // The reply stops at the last letter of OK or ERROR, and the line end behind it causes no
    // further report.
    const struct {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<Seen> expected;
    } cases[] = {
        {"echo then OK completes at the K", {text(echoOk)}, {{Kind::RawReply, text("AT+CBC\r\r\n+CBC: 0,80\r\n\r\nOK")}}},
        {"ERROR completes at its R", {text("AT+X\r\r\nERROR\r\n")}, {{Kind::RawReply, text("AT+X\r\r\nERROR")}}},
        {"O and K in two reads", {text("\r\nO"), text("K\r\n")}, {{Kind::RawReply, text("\r\nOK")}}},
        {"no end word yet", {text("+CBC: 0,80\r\n")}, {}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadAssembler a;
        EXPECT_EQ(feedAll(a, c.reads, 1, true), c.expected);
    }
    {
        SCOPED_TRACE("overlong text is posted and restarted, the next byte dropped");
        ReadAssembler a;
        // Of 4098 bytes, 4096 are posted as Overflow, the next one is dropped and the last starts
        // the new text, hence one byte pending.
        auto seen = feedAll(a, {Bytes(4098, 'z')}, 2, true);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], (Seen{Kind::Overflow, Bytes(4096, 'z')}));
        EXPECT_EQ(a.PendingRawText(), 1u);
        a.ResetRawText();
        EXPECT_EQ(a.PendingRawText(), 0u);
    }
}

// Pushes are numbered 0 to 4096, one more than fits, so number 0 is discarded and reading starts
// at 1. The number is stored low byte first, as the test rebuilds it.
TEST(ResponseQueue, KeepsOrderAndDropsOldestBeyondCapacity) {
    CResponseQueue q(4096);
    for (uint32_t i = 0; i < 4097; ++i) {
        const uint8_t b[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0, 0};
        q.Push(b, sizeof b);
    }
    EXPECT_EQ(q.GetCount(), 4096u);
    EXPECT_EQ(q.Dropped(), 1u);
    DiagPacketRecord r;
    for (uint32_t i = 1; i < 4097; ++i) {
        ASSERT_TRUE(q.Pop(r));
        ASSERT_EQ(r.bytes[0] | (r.bytes[1] << 8), static_cast<int>(i & 0xFFFF));
    }
    // r still holds the last record at this point; a Pop that fails must leave its length at 0 so
    // that stale bytes are not taken for an answer.
    EXPECT_FALSE(q.Pop(r));
    EXPECT_EQ(r.length(), 0);
    EXPECT_TRUE(q.IsEmpty());

    const Bytes huge(5000, 0x33);
    q.Push(huge.data(), huge.size());
    ASSERT_TRUE(q.Pop(r));
    EXPECT_EQ(r.length(), DiagPacketRecord::kMaxBytes);

    // A waiter wakes on a push from another thread and gives up at its deadline.
    std::thread pusher([&] {
        // The pause makes it likely that WaitPop is already blocked when the push comes; if it is
        // not, it finds the packet waiting, so the result does not hang on timing.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const uint8_t b[2] = {0x7B, 0};
        q.Push(b, 2);
    });
    EXPECT_TRUE(q.WaitPop(r, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(r.bytes[0], 0x7B);
    pusher.join();
    EXPECT_FALSE(q.WaitPop(r, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
    q.Push(huge.data(), 3);
    q.Clear();
    EXPECT_EQ(q.GetCount(), 0u);
}

TEST(DiagPacketBuffer, PutsLittleEndianRefusesOverflowAndPopsFromTheEnd) {
    CDiagPacketBuffer buf;
    buf.PutByte(0x26);
    buf.PutWord(0x1234);
    buf.PutDword(0xA1B2C3D4);
    const uint8_t tail[2] = {9, 8};
    buf.PutBytes(tail, 2);
    EXPECT_EQ(Bytes(buf.Request(), buf.Request() + buf.RequestLength()),
              (Bytes{0x26, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 9, 8}));
    EXPECT_TRUE(buf.RequestComplete());
    EXPECT_EQ(buf.Request()[buf.RequestLength()], 0xAA);
    EXPECT_EQ(buf.ResponseLength(), 4096);

    // Limits: up to 4095 bytes fit; a value that would end beyond that is not appended and the
    // request is marked incomplete.
    const Bytes fill(4095 - 9, 0x55);
    buf.PutBytes(fill.data(), fill.size());
    EXPECT_EQ(buf.RequestLength(), 4095);
    EXPECT_TRUE(buf.RequestComplete());
    buf.PutByte(1);
    EXPECT_EQ(buf.RequestLength(), 4095);
    EXPECT_FALSE(buf.RequestComplete());
    buf.Reset();
    EXPECT_TRUE(buf.RequestComplete());
    const Bytes fill4092(4092, 0x55);
    buf.PutBytes(fill4092.data(), fill4092.size());
    // Three bytes are left and a dword needs four. None of it is written, the length stays 4092,
    // and RequestComplete reports the missing value.
    buf.PutDword(1);
    EXPECT_FALSE(buf.RequestComplete());
    EXPECT_EQ(buf.RequestLength(), 4092);

    buf.Reset();
    const Bytes answer = {0x26, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00};
    std::copy(answer.begin(), answer.end(), buf.Response());
    buf.ResponseLength() = static_cast<uint16_t>(answer.size());
    uint16_t w = 0;
    uint8_t b = 0;
    uint32_t d = 0;
    // Pops take the tail but keep little-endian order within each value: 05 00 gives 0x0005, then
    // 04, then 26 01 02 03 gives 0x03020126.
    EXPECT_TRUE(buf.PopWord(w));
    EXPECT_EQ(w, 0x0005);
    EXPECT_TRUE(buf.PopByte(b));
    EXPECT_EQ(b, 0x04);
    EXPECT_TRUE(buf.PopDword(d));
    EXPECT_EQ(d, 0x03020126u);
    EXPECT_FALSE(buf.PopByte(b));  // the whole answer is read: nothing starts over from its end
    // Moves the read end to just after the third byte, so 01 02 is next and gives 0x0201. One byte
    // is then left, too little for a word, and the pop fails.
    buf.SetReadLength(3);
    EXPECT_TRUE(buf.PopWord(w));
    EXPECT_EQ(w, 0x0201);
    EXPECT_FALSE(buf.PopWord(w));
}

// OnPacket runs on the dispatcher's thread while the test polls count, so both take the lock. The
// return value matters when the object serves as a filter: 0 keeps the packet from the listener
// behind it.
class Recorder : public CPacketListener {
public:
    int OnPacket(uint32_t size, const uint8_t* bytes, uint32_t, uint32_t, uint32_t, uint32_t) override {
        std::lock_guard lock(m);
        got.emplace_back(bytes, bytes + size);
        return accept;
    }
    std::mutex m;
    std::vector<Bytes> got;
    int accept = 1;
    size_t count() { std::lock_guard lock(m); return got.size(); }
};

TEST(ListenerDispatcher, DeliversInOrderThroughFiltersAndStopsCleanly) {
    Recorder first, second, filter;
    filter.accept = 0;
    {
        CListenerDispatcher d;
        d.AddListener(&first);
        d.AddListener(&second, &filter);
        for (uint32_t i = 0; i < 2000; ++i) {
            const uint8_t b[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
            d.Post(2, b);
        }
        // Delivery happens behind Post, so the test has to wait; the deadline turns a lost packet
        // into a failure rather than a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (first.count() < 2000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        d.RemoveListener(&first);
        const uint8_t b[2] = {1, 1};
        d.Post(2, b);
        // Once the filter has seen packet 2001, the one posted after the removal, a count of 2000
        // in first shows that RemoveListener took effect.
        while (filter.count() < 2001 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        d.Stop();
        d.Stop();
    }
    ASSERT_EQ(first.got.size(), 2000u);
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(first.got[i], (Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
    EXPECT_EQ(filter.got.size(), 2001u);
    EXPECT_TRUE(second.got.empty());
}

TEST(ListenerDispatcher, WaitingMessagesStayWithinTheBoundOldestDroppedFirst) {
    // A waiting message is charged its two bytes plus kMessageOverhead, and the bound has room for
    // exactly three. Five posts therefore push out numbers 0 and 1 and leave 2, 3 and 4.
    constexpr size_t kCost = 2 + CListenerDispatcher::kMessageOverhead;
    CListenerDispatcher d(3 * kCost);
    // No listener yet, so nothing is taken out while the messages pile up.
    for (uint8_t i = 0; i < 5; ++i) {
        const uint8_t b[2] = {0x10, i};
        d.Post(2, b);
    }
    EXPECT_EQ(d.Dropped(), 2u);
    EXPECT_EQ(d.QueuedBytes(), 3 * kCost);
    EXPECT_EQ(d.PeakQueuedBytes(), 3 * kCost);
    Recorder r;
    d.AddListener(&r);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (r.count() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stop has to come before got is read without its lock.
    d.Stop();
    EXPECT_EQ(r.got, (std::vector<Bytes>{{0x10, 2}, {0x10, 3}, {0x10, 4}}));
    EXPECT_EQ(d.QueuedBytes(), 0u);
}

}  // namespace
