// The decoder of received frames, one table: in each mode and with each awaited code, a frame
// (check bytes included) gives an event, a status and changes to the stored fields, and nothing
// else changes.
#include <cstring>
#include <functional>
#include <ostream>

#include "klib_fixture.h"

namespace klibtest {
namespace {

using streamdl::PortFields;

// What a frame may change, in one comparable value.
struct Snapshot {
    bool ack = false, nak = false;
    KLIB_Status status = 0;
    std::array<uint8_t, 7> parameters{};
    Bytes reply;
    uint8_t protocolVersion = 0, compatibleVersion = 0;
    // Block size and window come from the process-wide streaming state, not from the port's
    // fields.
    uint32_t blockSize = 0;
    uint16_t window = 0;
    bool imageOpen = false;
    uint32_t lastWritten = 0;
    // Compares all members, so a field that changes without its row saying so fails the test.
    bool operator==(const Snapshot&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints both snapshots when they differ.
// The hex setting made for the status still holds for the parameters.
void PrintTo(const Snapshot& s, std::ostream* os) {
    *os << "{ack " << s.ack << " nak " << s.nak << " status 0x" << std::hex << s.status << " params";
    for (uint8_t b : s.parameters) *os << ' ' << int(b);
    *os << " reply " << std::dec << s.reply.size() << " bytes, versions " << int(s.protocolVersion) << '/'
        << int(s.compatibleVersion) << ", block " << s.blockSize << ", window " << s.window << ", open "
        << s.imageOpen << ", last 0x" << std::hex << s.lastWritten << "}";
}

Snapshot snapshotOf(const PortFields& f) {
    Snapshot s;
    s.ack = f.ack, s.nak = f.nak, s.status = f.Status(), s.parameters = f.parameters;
    // Copies just the valid part of the reply buffer; bytes beyond replyLength do not count.
    s.reply.assign(f.reply.begin(), f.reply.begin() + f.replyLength);
    s.protocolVersion = f.programmerProtocolVersion, s.compatibleVersion = f.programmerCompatibleVersion;
    s.blockSize = streamdl::State().maxBlockSize, s.window = streamdl::State().windowSize;
    s.imageOpen = f.imageOpen, s.lastWritten = f.lastWrittenAddress;
    return s;
}

// A Hello reply of payloadSize bytes (at least 47 + n unless cut short on purpose): versions,
// block size, the length n at byte 43 and the window at 45 + n.
Bytes hello(uint8_t protocol, uint8_t compatible, uint32_t block, uint8_t n, uint16_t window, size_t payloadSize) {
    // Sized for the full layout first, so the writes below stay inside even when a shorter payload
    // is asked for. With n = 3 and payloadSize 49 the buffer has 50 bytes.
    Bytes p(std::max<size_t>(payloadSize, 47 + size_t{n}), 0x55);
    p[0] = 0x02;
    // The text is exactly 32 characters and fills bytes 1 to 32; its terminating zero is not
    // copied, and the versions follow at 33.
    std::memcpy(&p[1], "Zelq fast download protocol host", 32);
    p[33] = protocol, p[34] = compatible;
    // Low byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[35 + i] = static_cast<uint8_t>(block >> (8 * i));
    p[43] = n;
    // High byte first, unlike the block size: 0x0102 is stored as 01 02. With n = 3 the two bytes
    // are at 48 and 49.
    p[45 + n] = static_cast<uint8_t>(window >> 8), p[46 + n] = static_cast<uint8_t>(window);
    // Cuts the payload to the size asked for. At 49 bytes with n = 3 the window loses its low
    // byte, which is the row one byte short.
    p.resize(payloadSize);
    return Frame(p);
}

// What the waiting side is told. None means that the frame raised neither flag, whether or not it
// changed stored fields.
enum class Ev { None, Ack, Nak };

struct Row {
    const char* name;
    uint8_t mode;
    uint8_t expected;
    Bytes frame;
    Ev event;
    // A NAK may come with status 0: a block reported at address 0x400 while 0 is expected is
    // refused without an error code.
    KLIB_Status status;
    // Applied to the snapshot taken before the frame; the default leaves it alone. Events and
    // stored fields are separate: an open reply that nobody awaits raises no event, yet still sets
    // imageOpen, and a block reply not awaited still stores its address.
    std::function<void(Snapshot&)> changes = [](Snapshot&) {};
};

// The seven bytes that follow the reply code 0x08 in paramReply.
const uint8_t kParams[7] = {4, 1, 0x04, 0x00, 0x11, 0x00, 0x02};

std::vector<Row> rows() {
    const Bytes paramReply = Frame({0x08, 4, 1, 0x04, 0x00, 0x11, 0x00, 0x02});
    const Bytes goodHello = hello(3, 2, 0x00000800, 0, 40, 47);
    const Bytes helloN3 = hello(2, 2, 0x01020304, 3, 0x0102, 50);
    // Its row expects the versions, block size and window to be taken over while the stored reply
    // stays the old one.
    const Bytes bigHello = hello(3, 3, 512, 0, 16, 4095);  // 4097 bytes with its check bytes
    // Columns are name, mode, awaited code, frame, event, status and further changes. A download
    // NAK gives 0x100 plus its reason, so 14 becomes 0x10E. A streaming error frame gives 0x200
    // plus its code, so 21 becomes 0x215. Partition table statuses 1 and 3 give 0x21A plus the
    // status, open statuses 1 and 4 give 0x21D plus the status. Replies cut short, where they
    // raise a NAK, and status values outside the known ones give 0x21A.
    return {
        // diagnostic mode: matching replies of the three requests
        {"diag version", 3, 0x00, Frame({0x00, 1, 2}), Ev::Ack, 0},
        {"diag loopback", 3, 0x7B, Frame({0x7B, 'Z'}), Ev::Ack, 0},
        {"diag switch", 3, 0x3A, Frame({0x3A}), Ev::Ack, 0},
        {"diag other code", 3, 0x00, Frame({0x7B, 'Z'}), Ev::None, 0},
        {"diag unknown code even when awaited", 3, 0x13, Frame({0x13, 0}), Ev::None, 0},
        // download mode
        {"parameter reply", 1, 0x08, paramReply, Ev::Ack, 0,
         [=](Snapshot& s) {
             // The parameters leave out the reply code and the check bytes, while the stored reply
             // is the whole frame.
             std::copy(kParams, kParams + 7, s.parameters.begin());
             s.reply = paramReply;
         }},
        {"parameter reply of another size", 1, 0x08, Frame({0x08, 4, 1, 0x04, 0x00, 0x11, 0x00, 0x02, 9}), Ev::None, 0},
        {"parameter reply not awaited", 1, 0x02, paramReply, Ev::None, 0},
        {"download ACK", 1, 0x02, Frame({0x02}), Ev::Ack, 0},
        {"download ACK of another size", 1, 0x02, Frame({0x02, 0}), Ev::None, 0},
        {"download NAK reason 5", 1, 0x02, Frame({0x03, 0x00, 0x05}), Ev::Nak, 0x0105},
        {"download NAK reason 14 while awaiting parameters", 1, 0x08, Frame({0x03, 0x00, 0x0E}), Ev::Nak, 0x010E},
        {"download NAK too short", 1, 0x02, Frame({0x03, 0x00}), Ev::None, 0},
        {"error frame is not decoded in download mode", 1, 0x02, Frame({0x0D, 0, 0, 0, 7}), Ev::None, 0},
        {"no payload", 1, 0x02, Bytes{0x02, 0x00}, Ev::None, 0},
        {"no payload NAK", 1, 0x02, Bytes{0x03, 0x00}, Ev::None, 0},
        // streaming download mode
        {"partition table accepted", 2, 0x1A, Frame({0x1A, 0}), Ev::Ack, 0},
        {"partition table status 1", 2, 0x1A, Frame({0x1A, 1}), Ev::Nak, 0x21B},
        {"partition table status 3", 2, 0x1A, Frame({0x1A, 3}), Ev::Nak, 0x21D},
        {"partition table status 4", 2, 0x1A, Frame({0x1A, 4}), Ev::Nak, 0x21A},
        {"partition table reply not awaited", 2, 0x1C, Frame({0x1A, 1}), Ev::None, 0},
        {"Hello", 2, 0x02, goodHello, Ev::Ack, 0,
         [=](Snapshot& s) {
             // The lambda holds its own copy of the frame, since the local one is gone when the
             // test runs the row.
             s.reply = goodHello;
             s.protocolVersion = 3, s.compatibleVersion = 2, s.blockSize = 0x800, s.window = 40;
         }},
        {"Hello with a 3-byte field before the window", 2, 0x02, helloN3, Ev::Ack, 0,
         [=](Snapshot& s) {
             s.reply = helloN3;
             // Differing byte values here would expose a swapped byte order in either field.
             s.protocolVersion = 2, s.compatibleVersion = 2, s.blockSize = 0x01020304, s.window = 0x0102;
         }},
        {"Hello one byte short of its window", 2, 0x02, hello(3, 2, 0x800, 3, 40, 49), Ev::Nak, 0x21A},
        {"Hello cut before its length byte", 2, 0x02, Frame({0x02, 1, 2, 3}), Ev::Nak, 0x21A},
        {"Hello while another reply is awaited", 2, 0x1C, goodHello, Ev::None, 0},
        {"Hello too long to store", 2, 0x02, bigHello, Ev::Ack, 0,
         [](Snapshot& s) { s.protocolVersion = 3, s.compatibleVersion = 3, s.blockSize = 512, s.window = 16; }},
        {"image opened", 2, 0x1C, Frame({0x1C, 0}), Ev::Ack, 0, [](Snapshot& s) { s.imageOpen = true; }},
        {"image opened, not awaited", 2, 0x1A, Frame({0x1C, 0}), Ev::None, 0, [](Snapshot& s) { s.imageOpen = true; }},
        {"open status 1", 2, 0x1C, Frame({0x1C, 1}), Ev::Nak, 0x21E},
        {"open status 4", 2, 0x1C, Frame({0x1C, 4}), Ev::Nak, 0x221},
        {"open status 5", 2, 0x1C, Frame({0x1C, 5}), Ev::Nak, 0x21A},
        {"open status 2, not awaited", 2, 0x0A, Frame({0x1C, 2}), Ev::None, 0},
        {"open reply of another size", 2, 0x1C, Frame({0x1C, 0, 0}), Ev::None, 0},
        {"block written at the expected address", 2, 0x08, Frame({0x08, 0, 0, 0, 0}), Ev::Ack, 0,
         [](Snapshot& s) { s.lastWritten = 0; }},
        {"block written elsewhere", 2, 0x08, Frame({0x08, 0x00, 0x04, 0, 0}), Ev::Nak, 0},
        {"block written, not awaited", 2, 0x0A, Frame({0x08, 0, 0, 0, 0}), Ev::None, 0,
         [](Snapshot& s) { s.lastWritten = 0; }},
        {"block written of another size", 2, 0x08, Frame({0x08, 0, 0, 0}), Ev::None, 0},
        {"close", 2, 0x16, Frame({0x16}), Ev::Ack, 0},
        {"security mode", 2, 0x18, Frame({0x18}), Ev::Ack, 0},
        {"security mode of another size", 2, 0x18, Frame({0x18, 0}), Ev::None, 0},
        {"reset", 2, 0x0C, Frame({0x0C}), Ev::Ack, 0},
        {"no operation", 2, 0x0A, Frame({0x0A, 'Z', 'e', 'l', 'q'}), Ev::Ack, 0},
        {"no operation of another size", 2, 0x0A, Frame({0x0A}), Ev::None, 0},
        {"error frame with nobody waiting for it", 2, 0x1A, Frame({0x0D, 0, 0, 0, 7}), Ev::Nak, 0x207},
        {"error frame with text", 2, 0x0A, Frame({0x0D, 1, 2, 3, 21, 'b', 'a', 'd'}), Ev::Nak, 0x215},
        {"error frame too short for its code", 2, 0x0A, Frame({0x0D, 0, 0, 0}), Ev::Nak, 0x21A},
        {"log frame", 2, 0x0A, Frame({0x0E, 'h', 'i', '\n', 'x'}), Ev::None, 0},
        {"unknown code", 2, 0x0A, Frame({0x42, 0, 0, 0, 0}), Ev::None, 0},
        {"Hello reply without payload", 2, 0x02, Bytes{0x02, 0x00}, Ev::None, 0},
    };
}

class ReplyDecoder : public KlibTest {};

TEST_F(ReplyDecoder, EveryRowChangesExactlyWhatItShould) {
    ResourceContext h = open(7);
    auto port = streamdl::FindSlot(h);
    ASSERT_TRUE(port);
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // A Hello row overwrites these process-wide values, so each row starts from the defaults
        // again.
        streamdl::State().maxBlockSize = streamdl::kDefaultMaxBlockSize;
        streamdl::State().windowSize = streamdl::kDefaultWindowSize;
        // A recognisable old reply: a row that does not store a new one must find these bytes
        // still in place.
        const Bytes oldReply = Frame({0x77, 0x66});
        port->Update([&](PortFields& f) {
            // The reset below would also wipe the callback that open() set, so it is carried over.
            const KLIB_Callback callback = f.callback;
            f = PortFields{};
            f.callback = callback;
            f.mode = row.mode;
            f.expectedReply = row.expected;
            std::copy(oldReply.begin(), oldReply.end(), f.reply.begin());
            f.replyLength = static_cast<uint16_t>(oldReply.size());
        });
        // Taken after the reset and before the frame, so whatever the row does not mention is
        // expected to stay as it is.
        Snapshot expected = snapshotOf(fields(h));
        row.changes(expected);
        // Set after the row's own changes, so event and status come from the table columns alone.
        expected.ack = row.event == Ev::Ack;
        expected.nak = row.event == Ev::Nak;
        expected.status = row.status;

        // Called directly on this thread, so the decoding is done when it returns. The result is 0
        // for each row, NAK frames and ignored ones included.
        EXPECT_EQ(asyncCallbackFunction(static_cast<uint32_t>(row.frame.size()), row.frame.data(), h), 0);
        EXPECT_EQ(snapshotOf(fields(h)), expected);
    }
}

TEST_F(ReplyDecoder, FramesOfUnknownHandlesAndNullFramesAreIgnored) {
    ResourceContext h = open(7);
    // In this state the error frame below would raise a NAK with status 0x207 if it were wrongly
    // credited to this port.
    streamdl::FindSlot(h)->Update([](PortFields& f) { f.mode = 2, f.expectedReply = 0x1A; });
    const Bytes error = Frame({0x0D, 0, 0, 0, 7});
    const auto stranger = reinterpret_cast<ResourceContext>(0x7777);
    asyncCallbackFunction(static_cast<uint32_t>(error.size()), error.data(), stranger);
    asyncCallbackFunction(static_cast<uint32_t>(error.size()), error.data(), nullptr);
    // The size claims 100 bytes, so the null pointer itself has to be checked before the frame is
    // read.
    asyncCallbackFunction(100, nullptr, h);
    const PortFields f = fields(h);
    EXPECT_FALSE(f.nak);
    EXPECT_EQ(f.Status(), 0);
}

}  // namespace
}  // namespace klibtest

namespace klibtest {
namespace {

// A windowed transfer stand-in: takes the block-written answers of one handle.
class BlockAnswerTaker : public streamdl::FrameTaker {
public:
    explicit BlockAnswerTaker(ResourceContext handle) : handle_(handle) {}
    // True claims the frame and keeps it from the decoder; false lets it go on there.
    bool Take(uint32_t size, const uint8_t* frame, ResourceContext handle, bool) override {
        if (handle != handle_ || frame[0] != 0x08) return false;
        // Copies the bytes, as the frame buffer belongs to the caller.
        taken.emplace_back(frame, frame + size);
        return true;
    }
    std::vector<Bytes> taken;

private:
    ResourceContext handle_;
};

TEST_F(ReplyDecoder, ARunningTransferTakesItsFramesBeforeTheDecoder) {
    ResourceContext h = open(7), other = open(8);
    // Both ports await 0x08, so the block reply would raise an ACK on either one if it reached the
    // decoder.
    for (ResourceContext port : {h, other})
        streamdl::FindSlot(port)->Update([](PortFields& f) { f.mode = 2, f.expectedReply = 0x08; });
    // The test keeps its own reference, so the frames taken can still be read after the taker has
    // been removed.
    auto taker = std::make_shared<BlockAnswerTaker>(h);
    streamdl::SetFrameTaker(taker);
    const Bytes written = Frame({0x08, 0, 0, 0, 0}), error = Frame({0x0D, 0, 0, 0, 3});
    for (ResourceContext port : {h, other})
        asyncCallbackFunction(static_cast<uint32_t>(written.size()), written.data(), port);
    asyncCallbackFunction(static_cast<uint32_t>(error.size()), error.data(), h);
    // The taker is set for the whole process; left in place, it could swallow the block replies of
    // a later test.
    streamdl::SetFrameTaker(nullptr);
    // One frame in all: the first port's block reply, but neither the other port's copy nor the
    // error frame.
    EXPECT_EQ(taker->taken, std::vector<Bytes>{written});
    EXPECT_FALSE(fields(h).ack);
    EXPECT_EQ(fields(h).Status(), 0x203);  // what the transfer leaves goes on to the decoder
    EXPECT_TRUE(fields(other).ack);         // another port's frames are not the transfer's
}

}  // namespace
}  // namespace klibtest
