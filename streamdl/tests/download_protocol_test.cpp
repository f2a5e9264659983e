// The download-mode steps against a fake boot loader (and a phone in diagnostic mode): the
// parameter check, the programmer upload in 950-byte blocks with the write request of the loader's
// version, retries and NAK reasons, Go, and what each step reports through the callback.
#include <cstring>
#include <map>
#include <memory>

#include "streamdl/hex_image.h"
#include "hex_records.h"
#include "klib_fixture.h"

namespace klibtest {
namespace {

using Call = CallbackLog::Call;

// The phone: answers diagnostic requests (when diagAnswers) and the boot loader's requests (when
// loaderAnswers), keeps what was written, and NAKs each write naksPerBlock times before its ACK.
struct FakeLoader {
    // Index 0 is the protocol version and index 5 the device size; the cases below change just
    // these two.
    std::array<uint8_t, 7> params{4, 1, 0x04, 0x00, 0x11, 0x00, 0x02};
    bool diagAnswers = false;
    bool loaderAnswers = true;
    int naksPerBlock = 0;
    std::map<uint32_t, int> naksAt;  // in place of naksPerBlock for the block at an address
    // Sent high byte first after the 0x03 code. The library's status is 0x0100 plus this value, so
    // 0x0005 shows up as 0x0105.
    uint16_t nakReason = 0x0005;
    std::map<uint32_t, uint8_t> ram;
    // Counted per address and never reset here, so a test that uploads to the same address again
    // must clear it, or the used-up NAKs are not repeated.
    std::map<uint32_t, int> attempts;
    std::vector<SentRequest> writes;  // acknowledged ones
    std::vector<Bytes> gos;

    std::vector<FakePeer::Reply> operator()(const SentRequest& r) {
        const Bytes& b = r.bytes;
        // The leading flag alone tells the two protocols apart. The fake has no mode, so
        // diagnostic and loader requests can both be answered at the same time.
        if (!r.leadingFlag) return diagAnswers ? reply({b[0], 0}) : none();
        if (!loaderAnswers) return none();
        switch (b[0]) {
        case 0x06: return reply({0x02});
        case 0x07: {
            Bytes p = {0x08};
            p.insert(p.end(), params.begin(), params.end());
            return reply(p);
        }
        case 0x05: gos.push_back(b); return reply({0x02});
        case 0x01:
        case 0x0F: {
            // Request 0x01 has a three-byte address and 0x0F a four-byte one, both big-endian and
            // followed by a two-byte length. The bytes 01 02 00 00 03 B6 thus mean address 0x20000
            // and 950 data bytes.
            const size_t addressBytes = b[0] == 0x01 ? 3 : 4;
            uint32_t address = 0;
            for (size_t i = 0; i < addressBytes; ++i) address = address << 8 | b[1 + i];
            const int naks = naksAt.count(address) ? naksAt[address] : naksPerBlock;
            // The count before this attempt is compared: with naks = 9, attempts 0 to 8 are
            // refused and the tenth request is stored. A refused write returns here and leaves no
            // trace in ram or writes.
            if (attempts[address]++ < naks)
                return reply({0x03, static_cast<uint8_t>(nakReason >> 8), static_cast<uint8_t>(nakReason)});
            const size_t length = size_t{b[1 + addressBytes]} << 8 | b[2 + addressBytes];
            EXPECT_EQ(b.size(), 3 + addressBytes + length);
            for (size_t i = 0; i < length; ++i) ram[address + static_cast<uint32_t>(i)] = b[3 + addressBytes + i];
            writes.push_back(r);
            return reply({0x02});
        }
        default: return none();
        }
    }
    static std::vector<FakePeer::Reply> reply(Bytes payload) { return {{Frame(std::move(payload))}}; }
    static std::vector<FakePeer::Reply> none() { return {}; }
};

class DownloadSteps : public KlibTest {
protected:
    void SetUp() override {
        KlibTest::SetUp();
        setProfile(milliseconds(200));
        // The lambda reads the member on each request, so a test may assign a fresh FakeLoader
        // between cases without setting the responder again.
        peer.setResponder([this](const SentRequest& r) { return loader(r); });
        h = open(2);
    }
    // The programmer's HEX text loaded into a 64 KiB image (step 4).
    std::unique_ptr<CHexImage> load(const std::string& text) {
        auto image = std::make_unique<CHexImage>(64);
        // Loading reports step 4 through the callback, so tests that compare later calls exactly
        // empty the log after this.
        EXPECT_EQ(KLIB_LoadNandprogHex(h, image.get(), text.data(), static_cast<uint32_t>(text.size())), 1);
        return image;
    }
    FakeLoader loader;
    ResourceContext h = nullptr;
};

TEST_F(DownloadSteps, ProgrammerGoesOutIn950ByteBlocksWithTheWriteOfTheLoadersVersion) {
    // Two full blocks and one byte (2 * 950 + 1), so the shortest possible last block is covered.
    const Bytes programmer = RandomBytes(1901, 7);
    const uint32_t base = 0x20000;
    const struct {
        uint8_t version;
        uint8_t writeCode;
    } cases[] = {{3, 0x01}, {4, 0x01}, {5, 0x0F}, {6, 0x0F}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(c.version));
        loader = FakeLoader{};
        loader.params[0] = c.version;
        // The handle is kept for all four versions, while the byte counts expected in the callback
        // start from zero each time.
        KLIB_ResetTotalBytes(h);
        ASSERT_EQ(KLIB_CheckDownloadParameters(h), 1);
        auto image = load(LinearHexImage(base, programmer));
        EXPECT_EQ(KLIB_SendNandprog(h, image->GetSegmentBase(0), image->GetSegmentLength(0), image.get()), 1);

        ASSERT_EQ(loader.writes.size(), 3u);
        const uint32_t sizes[] = {950, 950, 1};
        for (size_t i = 0; i < 3; ++i) {
            const Bytes& w = loader.writes[i].bytes;
            EXPECT_EQ(w[0], c.writeCode);
            EXPECT_TRUE(loader.writes[i].leadingFlag);
            // One code byte, three or four address bytes and two length bytes.
            const size_t header = c.writeCode == 0x01 ? 6 : 7;
            EXPECT_EQ(w.size(), header + sizes[i]);
        }
        // The first block's header, byte by byte: address and length big-endian.
        const Bytes& first = loader.writes[0].bytes;
        if (c.writeCode == 0x01)
            EXPECT_EQ(Bytes(first.begin(), first.begin() + 6), (Bytes{0x01, 0x02, 0x00, 0x00, 0x03, 0xB6}));
        else
            EXPECT_EQ(Bytes(first.begin(), first.begin() + 7), (Bytes{0x0F, 0x00, 0x02, 0x00, 0x00, 0x03, 0xB6}));
        // The equal size shows that no byte landed outside the programmer's range; the loop then
        // compares the contents.
        ASSERT_EQ(loader.ram.size(), programmer.size());
        for (size_t i = 0; i < programmer.size(); ++i) ASSERT_EQ(loader.ram[base + static_cast<uint32_t>(i)], programmer[i]);
        // Each call starts with the step and its status. The upload reports once before its first
        // block and once after each acknowledged one, with the bytes done so far.
        EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{5, 0, 0, 0},
                                                          {4, 0, 0, 0},
                                                          {6, 0, 0, 0},
                                                          {6, 0, 950, 950},
                                                          {6, 0, 1900, 1900},
                                                          {6, 0, 1901, 1901}}));
    }
}

TEST_F(DownloadSteps, ParameterMatrix) {
    setProfile(milliseconds(30));
    const Bytes programmer = RandomBytes(100, 3);
    // A nonzero device size passes the check at version 3 but still stops the upload; at version 4
    // it stops both. The unanswered row follows one that passed, so its refused upload shows that
    // a failed check leaves no earlier parameters usable.
    const struct {
        uint8_t version, deviceSize;
        bool answered;
        int checkResult, uploadResult;
        KLIB_Status checkStatus, uploadStatus;
    } cases[] = {
        {3, 0, true, 1, 1, 0, 0},          {3, 2, true, 1, 0, 0, 0x114},
        {4, 0, true, 1, 1, 0, 0},          {4, 2, true, 0, 0, 0x114, 0x114},
        {9, 0, true, 1, 1, 0, 0},          {0, 0, false, 0, 0, 0x114, 0x114},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << int(c.version) << " device size " << int(c.deviceSize)
                                        << (c.answered ? "" : " unanswered"));
        loader = FakeLoader{};
        loader.params[0] = c.version;
        loader.params[5] = c.deviceSize;
        auto image = load(LinearHexImage(0x10000, programmer));
        KLIB_ResetTotalBytes(h);
        CallbackLog::Take();
        // Silence covers the check alone. The loader answers again before the upload, so a failing
        // upload there comes from the missing parameters and not from a time-out.
        loader.loaderAnswers = c.answered;
        const size_t sentBefore = peer.sent().size();
        EXPECT_EQ(KLIB_CheckDownloadParameters(h), c.checkResult);
        // An answer ends the check even when its parameters are refused, as for version 4 with
        // device size 2; only silence leads to three tries.
        EXPECT_EQ(peer.sent().size() - sentBefore, c.answered ? 1u : 3u);
        loader.loaderAnswers = true;
        EXPECT_EQ(KLIB_SendNandprog(h, 0x10000, 100, image.get()), c.uploadResult);
        EXPECT_EQ(loader.writes.size(), c.uploadResult ? 1u : 0u);
        auto calls = CallbackLog::Take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), (Call{5, 0, 0, 0}));
        // The second call belongs to the check only when the check failed; otherwise it is already
        // the start of the upload.
        if (c.checkStatus) {
            EXPECT_EQ(calls[1], (Call{5, c.checkStatus, 0, 0}));
        }
        if (c.uploadStatus) {
            EXPECT_EQ(calls.back(), (Call{6, c.uploadStatus, 0, 0}));
        }
    }
}

TEST_F(DownloadSteps, ABlockIsTriedTenTimesAndTheNakReasonBecomesTheStatus) {
    const Bytes programmer = RandomBytes(1000, 5);  // blocks of 950 and 50
    auto image = load(LinearHexImage(0x30000, programmer));
    loader.params[0] = 5;
    // Called for the parameters it leaves in the handle, which the upload relies on; with both
    // pointers null no copy is asked for.
    KLIB_RequestDownloadParameters(h, nullptr, nullptr);
    for (int naks : {9, 10}) {
        SCOPED_TRACE(testing::Message() << naks << " NAKs per block");
        // Without this the second pass would find ten attempts already counted for each address
        // and get its ACK at once.
        loader.attempts.clear();
        loader.writes.clear();
        loader.naksPerBlock = naks;
        KLIB_ResetTotalBytes(h);
        CallbackLog::Take();
        const size_t sentBefore = peer.sent().size();
        const int result = KLIB_SendNandprog(h, 0x30000, 1000, image.get());
        if (naks == 9) {
            EXPECT_EQ(result, 1);
            // Two blocks, each with nine NAKs and one ACK; the upload itself asks for no
            // parameters.
            EXPECT_EQ(peer.sent().size() - sentBefore, 20u);
            EXPECT_EQ(CallbackLog::Take().back(), (Call{6, 0, 1000, 1000}));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(peer.sent().size() - sentBefore, 10u);  // the first block only
            EXPECT_EQ(fields(h).Status(), 0x0105);
            EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{6, 0, 0, 0}, {6, 0x0105, 0, 0}}));
        }
    }
    // A failing later block reports the bytes done so far.
    loader.attempts.clear();
    loader.naksPerBlock = 0;
    // Only the second block is refused, as naksPerBlock is zero for the first. The final call
    // therefore repeats 950 bytes, with status 0x0103 from reason 3.
    loader.naksAt[0x30000 + 950] = 10;
    loader.nakReason = 0x0003;
    KLIB_ResetTotalBytes(h);
    CallbackLog::Take();
    EXPECT_EQ(KLIB_SendNandprog(h, 0x30000, 1000, image.get()), 0);
    EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{6, 0, 0, 0}, {6, 0, 950, 950}, {6, 0x0103, 950, 950}}));
}

TEST_F(DownloadSteps, GoCarriesSegmentAndOffsetOfTheStartAddress) {
    // The type 3 record holds a segment and an offset, 0x1234 and 0x5678. The image keeps them
    // side by side as 0x12345678 and does not add them up to the linear address 0x179B8.
    auto image = load(HexBaseRecord(4, 0x0001) + HexRecord(0, 0x0000, {1, 2, 3}) + HexStartRecord(3, 0x12345678) +
                      HexEndRecord());
    EXPECT_EQ(image->GetStartAddress(), 0x12345678u);
    CallbackLog::Take();
    EXPECT_EQ(KLIB_StartNandprog(h, image->GetStartAddress()), 1);
    ASSERT_EQ(loader.gos.size(), 1u);
    // Segment, then offset, each with its high byte first.
    EXPECT_EQ(loader.gos[0], (Bytes{0x05, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{7, 0, 0, 0}}));
    // A loader that never answers: three tries, then the time-out is reported.
    setProfile(milliseconds(20));
    loader.loaderAnswers = false;
    const size_t sentBefore = peer.sent().size();
    EXPECT_EQ(KLIB_SendGo(h, 0x0001, 0x0000), 0);
    EXPECT_EQ(peer.sent().size() - sentBefore, 3u);
    EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{7, 0, 0, 0}, {7, 0x10F, 0, 0}}));
}

TEST_F(DownloadSteps, DiagnosticStepsAndTheDownloadPing) {
    setProfile(milliseconds(20));
    // A phone that does not answer in diagnostic mode: 0x30F for both steps.
    EXPECT_EQ(KLIB_PingDiag(h, 3), 0);
    EXPECT_EQ(KLIB_SwitchDiagToDownload(h, 2), 0);
    EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{2, 0, 0, 0}, {2, 0x30F, 0, 0}, {3, 0, 0, 0}, {3, 0x30F, 0, 0}}));
    auto sent = peer.sent();
    // Each of the three pings sends a loopback and a version request even when the first gets no
    // answer, which makes six; the two switch tries make eight.
    ASSERT_EQ(sent.size(), 3u * 2 + 2);
    Bytes loopback = {0x7B};
    // Going through a string leaves out the literal's terminating zero, which the request does not
    // carry either.
    for (char ch : std::string("Zelq fast download protocol host")) loopback.push_back(static_cast<uint8_t>(ch));
    EXPECT_EQ(sent[0].bytes, loopback);
    EXPECT_EQ(sent[1].bytes, Bytes{0x00});
    EXPECT_EQ(sent.back().bytes, Bytes{0x3A});
    for (const auto& s : sent) EXPECT_FALSE(s.leadingFlag);

    loader.diagAnswers = true;
    EXPECT_EQ(KLIB_PingDiag(h, 3), 1);
    EXPECT_EQ(KLIB_SwitchDiagToDownload(h, 3), 1);
    EXPECT_EQ(KLIB_PingDownload(h, 1), 1);
    EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{2, 0, 0, 0}, {3, 0, 0, 0}, {1, 0, 0, 0}}));
    loader.loaderAnswers = false;
    EXPECT_EQ(KLIB_PingDownload(h, 2), 0);
    EXPECT_EQ(CallbackLog::Take(), (std::vector<Call>{{1, 0, 0, 0}, {1, 0x10F, 0, 0}}));
}

TEST_F(DownloadSteps, WriteRequestsThatCannotBeBuilt) {
    const uint8_t data[4] = {1, 2, 3, 4};
    // This address needs a fourth byte, which the 0x01 request does not have, so it fails before
    // sending.
    EXPECT_EQ(KLIB_SendDownloadWrite(h, 0x01000000, 4, data), 0);
    EXPECT_EQ(fields(h).Status(), 0x110);
    EXPECT_TRUE(peer.sent().empty());
    // Only the start address has to fit in three bytes: this block runs on to 0x01000002 and is
    // still sent.
    EXPECT_EQ(KLIB_SendDownloadWrite(h, 0x00FFFFFF, 4, data), 1);
    EXPECT_EQ(KLIB_SendDownloadWrite32(h, 0x01000000, 4, data), 1);
    EXPECT_EQ(peer.sent().back().bytes, (Bytes{0x0F, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04, 1, 2, 3, 4}));
    std::vector<uint8_t> big(0xFFFF);
    EXPECT_EQ(KLIB_SendDownloadWrite32(h, 0, 0xFFF9, big.data()), 0);  // 0xFFF9 + 7 > 0xFFFF
    EXPECT_EQ(KLIB_SendDownloadWrite(h, 0, 4, nullptr), 0);
    EXPECT_EQ(peer.sent().size(), 2u);
    // An upload range that starts below the image's segment fails before anything is sent.
    auto image = load(LinearHexImage(0x10000, {1, 2, 3}));
    // The range begins 16 bytes below the segment at 0x10000.
    EXPECT_EQ(KLIB_WriteNandprogBlocks(h, 0xFFF0, 3, image.get()), 0);
    EXPECT_EQ(fields(h).Status(), 0x110);
    EXPECT_EQ(peer.sent().size(), 2u);
}

TEST_F(DownloadSteps, HexFailureMissingProgrammerAndTheParameterCopy) {
    CHexImage image(64);
    // The record itself is valid, since 01 + 00 + 00 + 00 + 01 + FE is 0x100 and its low byte is
    // zero. The load fails only for the missing end.
    const std::string broken = ":0100000001FE\n";  // no end record
    EXPECT_EQ(KLIB_LoadNandprogHex(h, &image, broken.data(), static_cast<uint32_t>(broken.size())), 0);
    EXPECT_EQ(KLIB_LoadNandprogHex(h, nullptr, broken.data(), 1), 0);
    // Reports 0x115 in a single call, without the zero-status call that starts a load.
    KLIB_ReportNandprogMissing(h);
    EXPECT_EQ(CallbackLog::Take(),
              (std::vector<Call>{{4, 0, 0, 0}, {4, 0x113, 0, 0}, {4, 0, 0, 0}, {4, 0x113, 0, 0}, {4, 0x115, 0, 0}}));

    uint8_t out[16] = {};
    // Holds the buffer's capacity going in and the frame's size coming out: eight payload bytes
    // and the two that Frame adds.
    uint16_t length = sizeof out;
    ASSERT_EQ(KLIB_RequestDownloadParameters(h, out, &length), 1);
    EXPECT_EQ(length, 10);
    EXPECT_EQ(Bytes(out, out + 10), Frame({0x08, 4, 1, 0x04, 0x00, 0x11, 0x00, 0x02}));
    // One byte too small for the frame, which makes the request fail rather than cut the copy
    // short.
    length = 9;
    EXPECT_EQ(KLIB_RequestDownloadParameters(h, out, &length), 0);
    EXPECT_EQ(KLIB_RequestDownloadParameters(h, out, nullptr), 0);
}

}  // namespace
}  // namespace klibtest
