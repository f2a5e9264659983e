// The streaming download end to end: the download drivers, the streaming protocol and the
// windowed writer over the real diagnostic link, on a pseudo-terminal, to the simulated phone.
// Each test has its own folders and its own phone; fixed pauses go through a recording sleeper,
// and reply waits and stall times are short except where a test is about their length.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hex_records.h"
#include "hrx_target.h"
#include "image_table.h"
#include "klib.h"
#include "klib_fixture.h"
#include "klib_state.h"
#include "phonesim/phone.h"
#include "streamdl/klib_profile.h"
#include "streamdl/warning_sink.h"
#include "testsupport/test_env.h"

#if defined(__SANITIZE_ADDRESS__)
#define KLIB_E2E_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KLIB_E2E_ASAN 1
#endif
#endif

namespace phonesim {
// Readable failures: "open 2", "close -1".
void PrintTo(const ImageEvent& e, std::ostream* os) {
    *os << (e.kind == ImageEvent::Kind::Open ? "open " : "close ") << e.image;
}
}  // namespace phonesim

namespace klibtest {
namespace {

using phonesim::ImageEvent;
using phonesim::Mode;
using phonesim::Port;
using phonesim::ProgrammerParams;
using phonesim::ProgrammerRecord;
using phonesim::ReplyFault;
using Call = CallbackLog::Call;
using Calls = std::vector<Call>;
using Events = std::vector<ImageEvent>;
using Names = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr uint32_t kBase = 0x00020000;
constexpr int kProgrammerSize = 1901;  // uploaded as 950, 950 and 1 bytes
constexpr int kTableSize = 64;
constexpr uint8_t kOverride = 0x5A;
constexpr milliseconds kWait{300};    // the end-user build's reply wait, shortened
constexpr milliseconds kGrace{50};
constexpr milliseconds kStall{3000};  // a writer without progress this long fails
constexpr milliseconds kLong{5000};   // bounds the waits on the phone
constexpr size_t kHostInFlight = 79;  // window 80
#ifdef KLIB_E2E_ASAN
constexpr uint32_t kLargeImage = 1u << 20;
#else
constexpr uint32_t kLargeImage = 8u << 20;
#endif

// Threads of this process.
size_t ThreadCount() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                             std::filesystem::directory_iterator{}));
}

// One image slot of a table, with its header slot (-1: none) and the sizes the tests fill in.
struct ImageShape {
    uint8_t type;
    int slot, headerSlot;
    uint32_t size, headerSize;
};
// Every software image in the order the download writes it; the sizes are mostly no multiple of
// the 1024-byte block.
constexpr ImageShape kSoftware[] = {
    {7, KLIB_SLOT_OTP_BOOT_LOADER, -1, 1, 0},
    {1, KLIB_SLOT_PRIMARY_BOOT_LOADER, -1, 1023, 0},
    {2, KLIB_SLOT_CHIPSET_SBL_HEADER, -1, 80, 0},
    {3, KLIB_SLOT_CHIPSET_SBL, -1, 1024, 0},
    {4, KLIB_SLOT_OEM_SBL, KLIB_SLOT_OEM_SBL_HEADER, 1025, 40},
    {5, KLIB_SLOT_AMSS, KLIB_SLOT_AMSS_HEADER, 100000, 80},
    {10, KLIB_SLOT_APPS_BOOT_LOADER, KLIB_SLOT_APPS_BOOT_LOADER_HEADER, 4097, 40},
    {6, KLIB_SLOT_APPS, KLIB_SLOT_APPS_HEADER, 30001, 80},
};
constexpr ImageShape kCefs = {9, KLIB_SLOT_CEFS, -1, 50000, 0};

void Fill(OwnedImageTable& t, const ImageShape& shape, unsigned seed) {
    t.set(shape.slot, RandomBytes(shape.size, seed));
    if (shape.headerSlot >= 0) t.set(shape.headerSlot, RandomBytes(shape.headerSize, seed + 1000));
}

// What the callback hears of the programmer's upload: the parameter check, the HEX load, each
// block of up to 950 bytes, the start and the Hello.
Calls UploadCalls() {
    Calls c = {{5, 0, 0, 0}, {4, 0, 0, 0}, {6, 0, 0, 0}};
    for (int done = 0; done < kProgrammerSize;) {
        done = std::min(done + 950, kProgrammerSize);
        c.push_back({6, 0, done, done});
    }
    c.push_back({7, 0, 0, kProgrammerSize});
    c.push_back({8, 0, 0, kProgrammerSize});
    return c;
}

// What the callback hears of the stages before the programmer, by the phone's mode at the start.
Calls StartCalls(Mode mode) {
    Calls c;
    if (mode == Mode::Hdlc) {
        c = {{2, 0, 0, 0}, {3, 0, 0, 0}, {1, 0, 0, 0}};
    } else if (mode == Mode::Download) {
        c = {{2, 0, 0, 0}, {2, KLIB_DIAG_NO_REPLY, 0, 0}, {1, 0, 0, 0}};
    } else {
        return {{2, 0, 0, 0}, {2, KLIB_DIAG_NO_REPLY, 0, 0}, {1, 0, 0, 0}, {1, KLIB_DL_NO_REPLY, 0, 0}};
    }
    const Calls upload = UploadCalls();
    c.insert(c.end(), upload.begin(), upload.end());
    return c;
}

// The last report of an image step: the writer's progress after the image's last block.
Call LastReport(const Calls& calls, int step) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
        if ((*it)[0] == step) return *it;
    return {};
}

// The programmer's requests by name; stream writes in a row count as one "write".
Names RequestNames(const std::vector<phonesim::Request>& requests) {
    Names names;
    for (const auto& r : requests) {
        if (r.kind != phonesim::RequestKind::Hdlc || r.mode != Mode::Streaming || r.bytes.empty()) continue;
        std::string name;
        switch (r.bytes[0]) {
        case 0x01: name = "hello"; break;
        case 0x07: name = "write"; break;
        case 0x09: name = "nop"; break;
        case 0x0B: name = "reset"; break;
        case 0x15: name = "close"; break;
        case 0x17: name = "security"; break;
        case 0x19: name = "table"; break;
        case 0x1B:
            name = "open ";
            name += std::to_string(r.bytes.size() > 1 ? r.bytes[1] : 0);
            break;
        default: name = "other"; break;
        }
        if (name == "write" && !names.empty() && names.back() == name) continue;
        names.push_back(name);
    }
    return names;
}

// The names after the last partition table.
Names AfterTable(const Names& names) {
    const auto table = std::find(names.rbegin(), names.rend(), "table");
    return Names(table.base(), names.end());
}

// The images of one type in the programmer's record, in order.
std::vector<phonesim::ProgrammerImage> ImagesOfType(const ProgrammerRecord& record, uint8_t type) {
    std::vector<phonesim::ProgrammerImage> out;
    for (const auto& image : record.images)
        if (image.type == type) out.push_back(image);
    return out;
}

class StreamingE2E : public ::testing::Test {
protected:
    void SetUp() override {
        useProfile(streamdl::EndUserProfile());
        platform::SetSleeper(&pauses);
        streamdl::SetWarningSink([this](const std::string& line) {
            std::lock_guard lock(warningsMutex);
            warnings.push_back(line);
        });
        // What an earlier Hello in this process left.
        streamdl::State().maxBlockSize = streamdl::kDefaultMaxBlockSize;
        streamdl::State().windowSize = streamdl::kDefaultWindowSize;
        CallbackLog::Take();
    }
    void TearDown() override {
        closePort();
        phone.reset();
        streamdl::SetProfile({});
        streamdl::SetWarningSink({});
        platform::SetSleeper(nullptr);
    }

    // base with the short waits of these tests.
    void useProfile(streamdl::KlibProfile base, milliseconds replyWait = kWait) {
        base.replyWait = replyWait;
        base.lateReplyGrace = kGrace;
        base.stallTimeout = kStall;
        streamdl::SetProfile(base);
    }

    // A new phone whose diagnostic port starts in mode (after a reset it comes back in diagnostic
    // mode, once reappear() is called), and a port on it.
    bool newPhone(Mode mode, ProgrammerParams params = {}) {
        closePort();
        phone.reset();
        phone = std::make_unique<phonesim::Phone>();
        phone->start();
        phone->setResetBehaviour(phonesim::kForever);
        phone->setProgrammer(params);
        if (mode != Mode::Hdlc) phone->setMode(Port::Diag, mode);
        CallbackLog::Take();
        return openPort();
    }
    bool openPort() {
        handle = KLIB_OpenPort(static_cast<uint16_t>(phone->comNumber(Port::Diag)));
        if (handle != nullptr) KLIB_SetCallback(handle, CallbackLog::Record);
        return handle != nullptr;
    }
    void closePort() {
        if (handle != nullptr) KLIB_ClosePort(handle);
        handle = nullptr;
    }

    // The flash programmer's HEX text and the partition table.
    void addBasics(OwnedImageTable& t) const {
        t.set(KLIB_SLOT_PROGRAMMER_HEX, Bytes(programmerHex.begin(), programmerHex.end()));
        t.set(KLIB_SLOT_PARTITION_TABLE, partitionTable);
    }

    // After the reset the ports go; once back, the diagnostic port is in diagnostic mode and a
    // port opened there again reaches the phone.
    bool backInDiagnosticMode() {
        const auto deadline = Clock::now() + kLong;
        while (phone->present() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
        if (phone->present()) return false;
        closePort();
        phone->reappear();
        return phone->mode(Port::Diag) == Mode::Hdlc && openPort() && KLIB_PingDiag(handle, 1) == 1;
    }

    // The images of shapes were each opened once with their type and header, written whole and
    // byte for byte, and closed, in that order, after the preamble's close of no image.
    void expectWritten(const ProgrammerRecord& record, const OwnedImageTable& t, const std::vector<ImageShape>& shapes) {
        Events events = {{ImageEvent::Kind::Close, -1}};
        ASSERT_EQ(record.images.size(), shapes.size());
        for (size_t i = 0; i < shapes.size(); ++i) {
            const ImageShape& s = shapes[i];
            const auto& image = record.images[i];
            SCOPED_TRACE(int(s.type));
            EXPECT_EQ(image.type, s.type);
            EXPECT_EQ(image.header, s.headerSlot >= 0 ? t.bytes(s.headerSlot) : Bytes{});
            EXPECT_EQ(image.status, 0);
            EXPECT_TRUE(image.closed);
            EXPECT_TRUE(image.whole);
            // Not EXPECT_EQ: a failure would print megabytes.
            EXPECT_TRUE(image.data == t.bytes(s.slot)) << image.data.size() << " bytes written of " << s.size;
            events.push_back({ImageEvent::Kind::Open, static_cast<int>(i)});
            events.push_back({ImageEvent::Kind::Close, static_cast<int>(i)});
        }
        EXPECT_EQ(record.events, events);
    }

    testsupport::TestEnv env;
    PauseList pauses;
    std::mutex warningsMutex;
    std::vector<std::string> warnings;
    std::unique_ptr<phonesim::Phone> phone;
    ResourceContext handle = nullptr;
    const Bytes programmer = RandomBytes(kProgrammerSize, 1);
    const std::string programmerHex = LinearHexImage(kBase, programmer, kBase);
    const Bytes partitionTable = RandomBytes(kTableSize, 2);
};

TEST_F(StreamingE2E, EveryImageArrivesExactAndInOrderFromEachPhoneMode) {
    const std::vector<ImageShape> software(std::begin(kSoftware), std::end(kSoftware));
    const struct {
        const char* name;
        Mode mode;
    } cases[] = {{"diagnostic mode", Mode::Hdlc}, {"boot loader", Mode::Download}, {"programmer running", Mode::Streaming}};
    unsigned seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flash writes each block a little later than it arrives, so the window fills.
        ASSERT_TRUE(newPhone(c.mode, {.blockLatency = microseconds(200)}));
        OwnedImageTable t;
        addBasics(t);
        for (const ImageShape& s : software) Fill(t, s, seed++);

        ASSERT_EQ(KLIB_DownloadSoftware(handle, t.get(), kOverride, 0, 1), 1);

        const Calls calls = CallbackLog::Take();
        const int uploaded = c.mode == Mode::Streaming ? 0 : kProgrammerSize;
        Calls expected = StartCalls(c.mode);
        for (int step : {9, 10, 11}) expected.push_back({step, 0, 0, uploaded});
        int total = uploaded + kTableSize;
        for (const ImageShape& s : software) {
            expected.push_back({s.type + KLIB_STEP_IMAGE_BASE, 0, 0, total});
            total += static_cast<int>(s.size);
            const Call last = LastReport(calls, s.type + KLIB_STEP_IMAGE_BASE);
            EXPECT_EQ(last[1], 0) << int(s.type);
            EXPECT_EQ(last[3], total) << int(s.type);
        }
        expected.push_back({KLIB_STEP_RESET_STREAMING, 0, 0, total});
        EXPECT_EQ(WithoutWriterProgress(calls), expected);

        if (c.mode == Mode::Streaming) {
            EXPECT_TRUE(phone->ramWrites().empty());
        } else {
            EXPECT_EQ(phone->ramRead(kBase, programmer.size()), std::optional<Bytes>(programmer));
            EXPECT_EQ(phone->goAddress(), std::optional<uint32_t>(kBase));
        }
        const ProgrammerRecord record = phone->programmerRecord();
        expectWritten(record, t, software);
        EXPECT_EQ(record.securityMode, std::optional<uint8_t>(1));
        EXPECT_EQ(record.overrideByte, std::optional<uint8_t>(kOverride));
        EXPECT_EQ(record.partitionTable, t.bytes(KLIB_SLOT_PARTITION_TABLE));
        EXPECT_EQ(record.resets, 1);
        EXPECT_EQ(phone->windowOverruns(), 0);
        EXPECT_LE(phone->maxOutstanding(), kHostInFlight);
        EXPECT_GT(phone->maxOutstanding(), 1u);  // the blocks did go out back to back
        EXPECT_TRUE(warnings.empty());
        EXPECT_TRUE(backInDiagnosticMode());
    }
}

TEST_F(StreamingE2E, CefsOnlyAndSkipReset) {
    const struct {
        const char* name;
        bool software, cefs;
        int skipReset;
        Names requests;
    } cases[] = {
        {"CEFS slot empty", false, false, 0, {"reset"}},
        {"CEFS", false, true, 0, {"open 9", "nop", "write", "close", "reset"}},
        {"software, skip reset", true, false, 1, {"open 3", "nop", "write", "close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(newPhone(Mode::Hdlc));
        OwnedImageTable t;
        addBasics(t);
        const ImageShape sbl = kSoftware[3];
        Fill(t, sbl, 1);  // not the CEFS driver's
        if (c.cefs) Fill(t, kCefs, 2);
        const size_t pausesBefore = pauses.pauses().size();

        ASSERT_EQ(c.software ? KLIB_DownloadSoftware(handle, t.get(), kOverride, c.skipReset, 0)
                             : KLIB_DownloadCEFS(handle, t.get(), kOverride, c.skipReset),
                  1);

        EXPECT_EQ(AfterTable(RequestNames(phone->requests(Port::Diag))), c.requests);
        const ProgrammerRecord record = phone->programmerRecord();
        EXPECT_EQ(record.securityMode, std::optional<uint8_t>(c.software ? 0 : 1));
        EXPECT_EQ(record.partitionTable, t.bytes(KLIB_SLOT_PARTITION_TABLE));
        std::vector<ImageShape> written;
        if (c.software) written.push_back(sbl);
        if (c.cefs) written.push_back(kCefs);
        expectWritten(record, t, written);
        // The end-user build pauses after the CEFS open, through the sleeper.
        const auto all = pauses.pauses();
        EXPECT_EQ(std::count(all.begin() + static_cast<std::ptrdiff_t>(pausesBefore), all.end(), 5000), c.cefs ? 1 : 0);
        if (c.skipReset) {
            EXPECT_EQ(record.resets, 0);
            EXPECT_EQ(phone->mode(Port::Diag), Mode::Streaming);
            EXPECT_EQ(KLIB_PingStreaming(handle, 0, 1), 1);
        } else {
            EXPECT_EQ(record.resets, 1);
            EXPECT_TRUE(backInDiagnosticMode());
        }
    }
}

TEST_F(StreamingE2E, MissingOrRefusedPiecesStopTheDownloadWithTheirStatus) {
    const struct {
        const char* name;
        ProgrammerParams programmer;
        int clearSlot;   // -1: none
        int tableSize;   // 0: the usual one
        Call failure;
        bool securitySent;
    } cases[] = {
        {"no programmer", {}, KLIB_SLOT_PROGRAMMER_HEX, 0, {4, KLIB_DL_PROGRAMMER_MISSING, 0, 0}, false},
        {"programmer version 4", {.version = 4}, -1, 0, {8, KLIB_STR_PROTOCOL_NOT_SUPPORTED, 0, kProgrammerSize}, false},
        {"compatible version 1", {.compatVersion = 1}, -1, 0, {8, KLIB_STR_PROTOCOL_NOT_SUPPORTED, 0, kProgrammerSize},
         false},
        {"table of 1025 bytes", {}, -1, 1025, {11, KLIB_STR_TABLE_TOO_LONG, 0, kProgrammerSize}, true},
        {"no table", {}, KLIB_SLOT_PARTITION_TABLE, 0, {11, KLIB_STR_TABLE_MISSING, 0, kProgrammerSize}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(newPhone(Mode::Hdlc, c.programmer));
        OwnedImageTable t;
        addBasics(t);
        if (c.tableSize) t.set(KLIB_SLOT_PARTITION_TABLE, RandomBytes(static_cast<size_t>(c.tableSize), 3));
        Fill(t, kSoftware[1], 4);
        if (c.clearSlot >= 0) t.clear(c.clearSlot);

        EXPECT_EQ(KLIB_DownloadSoftware(handle, t.get(), kOverride, 0, 1), 0);

        const Calls calls = CallbackLog::Take();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), c.failure);
        const ProgrammerRecord record = phone->programmerRecord();
        EXPECT_EQ(record.securityMode.has_value(), c.securitySent);
        EXPECT_FALSE(record.overrideByte.has_value());  // no table reached the programmer
        EXPECT_TRUE(record.images.empty());
        EXPECT_EQ(record.resets, 0);
        if (c.clearSlot == KLIB_SLOT_PROGRAMMER_HEX) {
            EXPECT_TRUE(phone->ramWrites().empty());
            EXPECT_EQ(phone->programmerStarts(), 0);
        }
    }
}

TEST_F(StreamingE2E, TheDownloadGoesOnPastARefusedOtpImageAndAnImageWithoutItsHeader) {
    ASSERT_TRUE(newPhone(Mode::Hdlc));
    OwnedImageTable t;
    addBasics(t);
    const ImageShape otp = kSoftware[0], oem = kSoftware[4], amss = kSoftware[5];
    Fill(t, otp, 1);
    Fill(t, oem, 2);
    t.clear(oem.headerSlot);
    Fill(t, amss, 3);
    // Every open of the OTP boot loader is refused (the phone keeps a record of them regardless).
    phone->addReplyFault(Port::Diag, ReplyFault{.action = ReplyFault::Action::Replace,
                                                .inMode = Mode::Streaming,
                                                .requestPrefix = {0x1B, otp.type},
                                                .times = -1,
                                                .packet = {0x1C, 0x01}});

    ASSERT_EQ(KLIB_DownloadSoftware(handle, t.get(), kOverride, 0, 1), 1);

    const int afterTable = kProgrammerSize + kTableSize;
    const Calls calls = WithoutWriterProgress(CallbackLog::Take());
    ASSERT_GE(calls.size(), 4u);
    const Calls tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (Calls{{19, 0, 0, afterTable},
                           {19, KLIB_STR_OPEN_STATUS_1, 0, afterTable},
                           {17, 0, 0, afterTable},
                           {30, 0, 0, afterTable + static_cast<int>(amss.size)}}));
    EXPECT_EQ(AfterTable(RequestNames(phone->requests(Port::Diag))),
              (Names{"open 7", "open 7", "open 7", "open 5", "nop", "write", "close", "reset"}));
    EXPECT_EQ(warnings, (std::vector<std::string>{"Image type 4 skipped: its header slot is empty"}));
    const ProgrammerRecord record = phone->programmerRecord();
    for (const auto& image : ImagesOfType(record, otp.type)) EXPECT_EQ(image.writes, 0u);
    EXPECT_TRUE(ImagesOfType(record, oem.type).empty());
    const auto written = ImagesOfType(record, amss.type);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].header, t.bytes(amss.headerSlot));
    EXPECT_TRUE(written[0].data == t.bytes(amss.slot));
}

// An earlier attempt's open was acknowledged and the image never closed: the download closes it
// first, or the CEFS image would be taken as open already and written into the old image.
TEST_F(StreamingE2E, AnImageLeftOpenByAnEarlierAttemptIsClosedFirst) {
    ASSERT_TRUE(newPhone(Mode::Streaming));
    ASSERT_EQ(KLIB_OpenImage(handle, nullptr, 0, KLIB_IMAGE_PRIMARY_BOOT_LOADER), 1);
    OwnedImageTable t;
    t.set(KLIB_SLOT_PARTITION_TABLE, partitionTable);
    Fill(t, kCefs, 1);

    ASSERT_EQ(KLIB_DownloadCEFS(handle, t.get(), kOverride, 0), 1);

    const ProgrammerRecord record = phone->programmerRecord();
    EXPECT_EQ(record.events, (Events{{ImageEvent::Kind::Open, 0},
                                     {ImageEvent::Kind::Close, 0},
                                     {ImageEvent::Kind::Open, 1},
                                     {ImageEvent::Kind::Close, 1}}));
    ASSERT_EQ(record.images.size(), 2u);
    EXPECT_EQ(record.images[0].writes, 0u);
    EXPECT_EQ(record.images[1].type, kCefs.type);
    EXPECT_TRUE(record.images[1].data == t.bytes(kCefs.slot));
}

// The service build waits 1000 ms for the open's acknowledgement; after a time-out it opens again
// (three opens at most) once the programmer answers a ping.
TEST_F(StreamingE2E, ServiceBuildOpensAgainAfterAnUnansweredOpen) {
    const milliseconds serviceWait = streamdl::ServiceProfile().replyWait;
    // Written one block a millisecond, the image is still on its way when the late answer comes.
    const ImageShape cefs = {9, KLIB_SLOT_CEFS, -1, 600 * 1024 + 5, 0};
    const struct {
        const char* name;
        milliseconds replyWait;
        ReplyFault fault;
        int result;
        Names requests;
    } cases[] = {
        {"acknowledged after the wait", serviceWait,
         {.action = ReplyFault::Action::Delay, .requestPrefix = {0x1B, 0x09}, .delay = serviceWait * 13 / 10}, 1,
         {"open 9", "nop", "open 9", "write", "close", "reset"}},
        // Every open unanswered: the short wait keeps the test quick.
        {"never acknowledged", milliseconds(300), {.action = ReplyFault::Action::Drop, .requestPrefix = {0x1B}, .times = -1},
         0, {"open 9", "nop", "open 9", "nop", "open 9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useProfile(streamdl::ServiceProfile(), c.replyWait);
        ASSERT_TRUE(newPhone(Mode::Hdlc, {.blockLatency = microseconds(1000)}));
        OwnedImageTable t;
        addBasics(t);
        Fill(t, cefs, 1);
        phone->addReplyFault(Port::Diag, c.fault);

        EXPECT_EQ(KLIB_DownloadCEFS(handle, t.get(), kOverride, 0), c.result);

        const auto requests = phone->requests(Port::Diag);
        EXPECT_EQ(AfterTable(RequestNames(requests)), c.requests);
        const Calls calls = WithoutWriterProgress(CallbackLog::Take());
        ASSERT_FALSE(calls.empty());
        const int afterTable = kProgrammerSize + kTableSize;
        const ProgrammerRecord record = phone->programmerRecord();
        if (c.result) {
            // The ping went out when the wait was over, before the late answer came.
            const auto open = std::find_if(requests.begin(), requests.end(), [](const phonesim::Request& r) {
                return r.mode == Mode::Streaming && !r.bytes.empty() && r.bytes[0] == 0x1B;
            });
            ASSERT_TRUE(open != requests.end() && open + 1 != requests.end());
            const auto waited = std::chrono::duration_cast<milliseconds>((open + 1)->when - open->when);
            EXPECT_GT(waited, serviceWait * 9 / 10);  // as the phone saw the two arrive
            EXPECT_LT(waited, serviceWait * 13 / 10);
            EXPECT_EQ(calls.back(), (Call{30, 0, 0, afterTable + static_cast<int>(cefs.size)}));
            const auto written = ImagesOfType(record, cefs.type);
            ASSERT_EQ(written.size(), 2u);
            EXPECT_TRUE(written.back().data == t.bytes(cefs.slot));
            EXPECT_EQ(phone->windowOverruns(), 0);
        } else {
            EXPECT_EQ(calls.back(), (Call{21, KLIB_STR_NO_REPLY, 0, afterTable}));
            EXPECT_EQ(record.resets, 0);
        }
        // No pause after the CEFS open in this build.
        const auto all = pauses.pauses();
        EXPECT_EQ(std::count(all.begin(), all.end(), 5000), 0);
    }
}

// The service build pings after a refused open; a programmer that no longer answers ends the
// image after those ten pings, without a second open.
TEST_F(StreamingE2E, ServiceBuildGivesUpWhenTheProgrammerFallsSilentAfterARefusedOpen) {
    useProfile(streamdl::ServiceProfile(), milliseconds(100));
    ASSERT_TRUE(newPhone(Mode::Hdlc));
    OwnedImageTable t;
    addBasics(t);
    Fill(t, kCefs, 1);
    phone->addReplyFault(Port::Diag, ReplyFault{.action = ReplyFault::Action::Replace,
                                                .requestPrefix = {0x1B},
                                                .packet = {0x1C, 0x01}});
    // The preamble's ping is answered, none after it.
    phone->addReplyFault(Port::Diag, ReplyFault{.action = ReplyFault::Action::Drop,
                                                .inMode = Mode::Streaming,
                                                .requestPrefix = {0x09},
                                                .skip = 1,
                                                .times = -1});

    EXPECT_EQ(KLIB_DownloadCEFS(handle, t.get(), kOverride, 0), 0);

    Names expected = {"open 9"};
    expected.insert(expected.end(), 10, "nop");
    EXPECT_EQ(AfterTable(RequestNames(phone->requests(Port::Diag))), expected);
    const Calls calls = CallbackLog::Take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), (Call{21, KLIB_STR_OPEN_STATUS_1, 0, kProgrammerSize + kTableSize}));
}

// Block size 4096 announced: the host clamps it so that a block of nothing but flag and escape
// bytes still fits one frame.
TEST_F(StreamingE2E, ALargeRandomImageAndAnImageOfFlagAndEscapeBytesArriveExact) {
    ASSERT_TRUE(newPhone(Mode::Hdlc, {.maxBlockSize = 4096}));
    OwnedImageTable t;
    addBasics(t);
    const ImageShape amss = {5, KLIB_SLOT_AMSS, KLIB_SLOT_AMSS_HEADER, kLargeImage, 80};
    Fill(t, amss, 1);
    const ImageShape apps = {6, KLIB_SLOT_APPS, KLIB_SLOT_APPS_HEADER, 300001, 80};
    Bytes escapes(apps.size);
    for (size_t i = 0; i < escapes.size(); ++i) escapes[i] = i % 3 ? 0x7E : 0x7D;
    t.set(apps.slot, escapes);
    t.set(apps.headerSlot, Bytes(apps.headerSize, 0x7E));

    ASSERT_EQ(KLIB_DownloadSoftware(handle, t.get(), kOverride, 0, 1), 1);

    const ProgrammerRecord record = phone->programmerRecord();
    expectWritten(record, t, {amss, apps});
    EXPECT_EQ(record.largestWrite, streamdl::UsableBlockSize(4096));
    EXPECT_LT(record.largestWrite, 4096u);
    EXPECT_EQ(phone->windowOverruns(), 0);
}

// The phone goes mid-image: the transfer fails within the writer's time-outs, leaves nothing
// running, and once the phone is back a port opened again carries a whole new download.
TEST_F(StreamingE2E, APhoneVanishingMidImageEndsTheTransferAndTheNextOneWorks) {
    streamdl::KlibProfile profile = streamdl::CurrentProfile();
    profile.packetSendTimeout = milliseconds(300);
    profile.stallTimeout = milliseconds(400);
    streamdl::SetProfile(profile);
    // One block a millisecond: the image takes a second or so.
    ASSERT_TRUE(newPhone(Mode::Hdlc, {.blockLatency = microseconds(1000)}));
    OwnedImageTable t;
    addBasics(t);
    const ImageShape cefs = {9, KLIB_SLOT_CEFS, -1, 1u << 20, 0};
    Fill(t, cefs, 1);

    const size_t threads = ThreadCount();
    auto download = std::async(std::launch::async, [&] { return KLIB_DownloadCEFS(handle, t.get(), kOverride, 0); });
    ASSERT_TRUE(phone->waitForRequests(Port::Diag, 200, kLong));  // some hundred blocks written
    const auto vanished = Clock::now();
    phone->vanish(phonesim::kForever);
    ASSERT_EQ(download.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(download.get(), 0);
    EXPECT_LT(Clock::now() - vanished, profile.stallTimeout + 11 * profile.packetSendTimeout);

    const Calls calls = CallbackLog::Take();
    Calls failures;
    for (const Call& call : calls)
        if (call[1] != 0) failures.push_back(call);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0][0], 21);
    EXPECT_TRUE(failures[0][1] == KLIB_STRDL_ERR_PACKET_SEND || failures[0][1] == KLIB_STRDL_ERR_RX_TIMEOUT)
        << failures[0][1];
    EXPECT_LT(failures[0][2], static_cast<int>(cefs.size));
    EXPECT_EQ(streamdl::SendCtrl_GetHandle(streamdl::State().writer.ctrl), nullptr);
    // The writer's response thread is gone with the transfer; the thread that ran the download
    // ends just after it handed its result over, so it is given a moment to go.
    for (const auto until = Clock::now() + std::chrono::seconds(2); ThreadCount() > threads && Clock::now() < until;)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_LE(ThreadCount(), threads);

    closePort();
    phone->reappear();
    phone->setProgrammer({});
    phone->clearProgrammerRecord();
    ASSERT_TRUE(openPort());
    OwnedImageTable again;
    addBasics(again);
    Fill(again, kCefs, 2);
    ASSERT_EQ(KLIB_DownloadCEFS(handle, again.get(), kOverride, 0), 1);
    expectWritten(phone->programmerRecord(), again, {kCefs});
}

// A lost answer makes the writer send again from the last acknowledged block; a log frame from
// the programmer shows as 644 in the progress until the next acknowledgement. Neither spoils the
// image nor lets more blocks into flight than the window allows.
TEST_F(StreamingE2E, ALostAnswerOrALogFrameMidTransferStillGivesTheExactImage) {
    constexpr uint32_t k = 20;  // the block concerned
    const Bytes blockK = {0x07, 0x00, static_cast<uint8_t>((k * 1024) >> 8), 0x00, 0x00};
    const ImageShape cefs = {9, KLIB_SLOT_CEFS, -1, 200 * 1024 + 77, 0};
    const struct {
        const char* name;
        bool lost;
        KLIB_Status progressStatus;  // besides 0
    } cases[] = {{"answer lost", true, 0}, {"log frame", false, KLIB_STRDL_ERR_LOG_MSG}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(newPhone(Mode::Hdlc, {.blockLatency = microseconds(200)}));
        OwnedImageTable t;
        addBasics(t);
        Fill(t, cefs, 1);
        if (c.lost) {
            phone->addReplyFault(Port::Diag, ReplyFault{.action = ReplyFault::Action::Drop, .requestPrefix = blockK});
        } else {
            phone->injectBeforeNextReply(Port::Diag, phonesim::Phone::ProgrammerLogPacket("flash busy"), {}, blockK);
        }

        ASSERT_EQ(KLIB_DownloadCEFS(handle, t.get(), kOverride, 0), 1);

        const ProgrammerRecord record = phone->programmerRecord();
        expectWritten(record, t, {cefs});
        ASSERT_EQ(record.images.size(), 1u);
        if (c.lost) {
            EXPECT_GT(record.images[0].writes, (cefs.size + 1023) / 1024);  // sent again
        }
        EXPECT_EQ(phone->windowOverruns(), 0);
        EXPECT_LE(phone->maxOutstanding(), kHostInFlight);
        // Progress of the image: its status, and 0 again once a block is acknowledged after it.
        Calls progress;
        for (const Call& call : CallbackLog::Take())
            if (call[0] == 21 && call[2] > 0) progress.push_back(call);
        ASSERT_FALSE(progress.empty());
        const auto odd = std::find_if(progress.begin(), progress.end(), [](const Call& p) { return p[1] != 0; });
        if (c.progressStatus == 0) {
            EXPECT_EQ(odd, progress.end());
        } else {
            ASSERT_NE(odd, progress.end());
            EXPECT_EQ((*odd)[1], c.progressStatus);
            EXPECT_TRUE(std::any_of(odd, progress.end(), [](const Call& p) { return p[1] == 0; }));
        }
        EXPECT_EQ(progress.back()[1], 0);
    }
}

// Peers that answer what was never asked, or answer twice: a programmer acknowledging blocks
// before they were sent (the link is so slow that they cannot have been), a boot loader repeating each
// answer a moment later (so a NAK can pass for the next write's ACK). The download fails before
// the phone's bytes are claimed as written: no Go over a programmer that may be wrong in RAM, no
// image taken as whole. Honest peers, one that refuses some writes included, still give the exact
// programmer and image.
TEST_F(StreamingE2E, AnswersThatNoRequestAskedForNeverPassAsWritten) {
    const ImageShape amss = kSoftware[5];
    const uint32_t blocks = (amss.size + 1023) / 1024;
    // The programmer's answers for count blocks from block first on.
    const auto answers = [](uint32_t first, uint32_t count) {
        std::vector<Bytes> frames;
        for (uint32_t k = first; k < first + count; ++k)
            frames.push_back(phonesim::Phone::ProgrammerWrittenPacket(k * 1024));
        return frames;
    };
    const Bytes firstWrite = {0x07, 0x00, 0x00, 0x00, 0x00};
    // Blocks the pty cannot hold take a second or more to go out at this rate, far longer than the
    // programmer's early answers take to arrive.
    constexpr uint64_t kCrawl = 32 * 1024;
    const ReplyFault answerTwice{.action = ReplyFault::Action::Duplicate,
                                 .inMode = Mode::Download,
                                 .times = -1,
                                 .delay = milliseconds(3)};
    const struct {
        const char* name;
        int refuseEvery;    // the boot loader's, 0: none
        uint64_t linkRate;  // bytes per second each way, 0: as fast as the pty goes
        std::vector<ReplyFault> faults;
        int failedStep;  // of the one failure reported; 0: the download succeeds
        std::vector<int> statuses;  // the failure's status is one of these
    } cases[] = {
        {"honest peers", 0, 0, {}, 0, {}},
        {"boot loader refusing every 7th write", 7, 0, {}, 0, {}},
        {"honest peers, slow link", 0, 256 * 1024, {}, 0, {}},
        {"programmer acknowledging every block at the first write, then silent", 0, kCrawl,
         {{.action = ReplyFault::Action::Follow, .inMode = Mode::Streaming, .requestPrefix = firstWrite,
           .follow = answers(1, blocks - 1)},
          {.action = ReplyFault::Action::Drop, .inMode = Mode::Streaming, .requestPrefix = {0x07}, .skip = 1,
           .times = -1}},
         amss.type + KLIB_STEP_IMAGE_BASE, {KLIB_STRDL_ERR_MSG_ADR_MISMATCH}},
        {"programmer answering 150 blocks ahead", 0, kCrawl,
         {{.action = ReplyFault::Action::Follow, .inMode = Mode::Streaming, .requestPrefix = firstWrite,
           .follow = answers(1, 150)}},
         amss.type + KLIB_STEP_IMAGE_BASE, {KLIB_STRDL_ERR_MSG_ADR_MISMATCH}},
        {"boot loader answering twice", 0, 0, {answerTwice}, KLIB_STEP_SEND_PROGRAMMER, {KLIB_DL_UNRECOGNISED_PACKET}},
        // Shifted answers may also refuse one block ten times.
        {"boot loader answering twice and refusing every 7th write", 7, 0, {answerTwice}, KLIB_STEP_SEND_PROGRAMMER,
         {KLIB_DL_UNRECOGNISED_PACKET, KLIB_CLASS_DOWNLOAD << 8 | phonesim::BootLoaderParams{}.refusedReason}},
    };
    // Twenty blocks of 950 bytes, so that every 7th write is refused more than once.
    const Bytes program = RandomBytes(950 * 20 + 1, 3);
    // Answers are never late here, even on a busy machine: a late one would be taken for the next
    // write's, which is a hazard of its own.
    useProfile(streamdl::EndUserProfile(), milliseconds(2000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(newPhone(Mode::Hdlc, {.blockLatency = microseconds(200)}));
        phone->setBootLoader({.refuseEvery = c.refuseEvery});
        if (c.linkRate != 0) phone->setLinkRate(Port::Diag, c.linkRate);
        for (const ReplyFault& fault : c.faults) phone->addReplyFault(Port::Diag, fault);
        OwnedImageTable t;
        const std::string hex = LinearHexImage(kBase, program, kBase);
        t.set(KLIB_SLOT_PROGRAMMER_HEX, Bytes(hex.begin(), hex.end()));
        t.set(KLIB_SLOT_PARTITION_TABLE, partitionTable);
        Fill(t, amss, 5);

        const int result = KLIB_DownloadSoftware(handle, t.get(), kOverride, 0, 1);

        const Calls calls = CallbackLog::Take();
        ASSERT_FALSE(calls.empty());
        const ProgrammerRecord record = phone->programmerRecord();
        if (c.failedStep == 0) {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(phone->ramRead(kBase, program.size()), std::optional<Bytes>(program));
            expectWritten(record, t, {amss});
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(record.resets, 0);
        Calls failures;
        for (const Call& call : calls)
            if (call[1] != 0) failures.push_back(call);
        EXPECT_EQ(failures.size(), 1u);
        if (failures.size() != 1u) continue;
        EXPECT_EQ(failures[0][0], c.failedStep);
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), failures[0][1]), c.statuses.end()) << failures[0][1];
        if (c.failedStep == KLIB_STEP_SEND_PROGRAMMER) {
            EXPECT_EQ(phone->programmerStarts(), 0);  // no Go
            EXPECT_TRUE(record.images.empty());
        } else {
            // The first answer for a block not yet sent ended the image; its report names no byte
            // past what was sent and acknowledged.
            EXPECT_LT(failures[0][2], static_cast<int>(amss.size));
        }
    }
}

}  // namespace
}  // namespace klibtest
