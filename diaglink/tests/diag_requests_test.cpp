// Contexts, the phone search, the ping and every diagnostic request against the simulated phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "diag_link_fixture.h"
#include "resource_manager.h"
#include "testsupport/test_env.h"

namespace {

using namespace linktest;
using diaglink::Diag_FTM;
using diaglink::QLib_ResourceManager;
using phonesim::Port;

// A context is counted per port: two creates for port 5 give one handle, which then takes two
// releases to destroy. After that, 50 different ports fill the table, and freeing one makes room
// for one more.
TEST(Contexts, SharedPerPortLimitedToFiftyAndStaleHandlesFail) {
    testsupport::TestEnv env;
    Diag_FTM::SetDefaultTimeOutTable(kTestTimeOuts);
    auto a = QLib_ResourceManager::CreateContext(5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(QLib_ResourceManager::CreateContext(5), a);
    auto phone = QLib_ResourceManager::GetPhone(a);
    ASSERT_NE(phone, nullptr);
    EXPECT_EQ(QLib_ResourceManager::GetPhone(a), phone);
    QLib_ResourceManager::ReleaseContext(a);  // the first release keeps it
    uint16_t port = 0;
    EXPECT_TRUE(QLib_ResourceManager::GetPortNumber(a, &port));
    EXPECT_EQ(port, 5);
    QLib_ResourceManager::ReleaseContext(a);  // the second destroys it
    EXPECT_FALSE(QLib_ResourceManager::FindSlot(a));
    EXPECT_FALSE(QLib_ResourceManager::GetPortNumber(a, &port));
    EXPECT_EQ(QLib_ResourceManager::GetPhone(a), nullptr);
    // A caller still holding the phone object is safe after the release.
    EXPECT_EQ(phone->ComPort(), 5);
    phone.reset();

    std::vector<diaglink::ResourceContext> handles;
    for (uint16_t p = 1; p <= 50; ++p) handles.push_back(QLib_ResourceManager::CreateContext(p));
    EXPECT_TRUE(std::none_of(handles.begin(), handles.end(), [](auto h) { return h == nullptr; }));
    EXPECT_EQ(QLib_ResourceManager::CreateContext(51), nullptr);
    // Ports start at 1, so handles[6] belongs to port 7. The table is full at this point, which
    // means a port that already has a context must be found before the limit is applied.
    EXPECT_EQ(QLib_ResourceManager::CreateContext(7), handles[6]);  // an existing port still shares
    // Port 1 was created once, so a single release frees its slot.
    QLib_ResourceManager::ReleaseContext(handles[0]);
    auto again = QLib_ResourceManager::CreateContext(1);
    EXPECT_NE(again, nullptr);
    EXPECT_NE(again, handles[0]);  // handles are never reused
    EXPECT_EQ(QLib_ResourceManager::GetPhone(nullptr), nullptr);
    // Drops contexts whatever their count: port 7 was created twice and never released, yet none
    // is left. The manager is static, so contexts left here would still be there for later tests.
    QLib_ResourceManager::ReleaseAllContexts();
    EXPECT_EQ(QLib_ResourceManager::ContextCount(), 0);
}

// When a version answer arrives, it decides: three bytes pass even after a bad echo, and one byte
// fails even after a good one. Without a version answer the echo decides. When the phone is in AT
// mode and answers neither, the result follows its reply to the AT switch.
TEST(Ping, Table) {
    Rig rig;
    // Several cases wait for answers that never come, so the ping time-out is cut to keep the
    // table quick.
    rig.ftm->ConfigureTimeOut(diaglink::kTimeOutPing, 300);
    // Spoils one byte of the echo. This needs a ping request of at least six bytes whose byte 5 is
    // not already 0x55.
    const auto badEcho = [](const Bytes& r) -> std::optional<Bytes> {
        Bytes out = r;
        out[5] = 0x55;
        return out;
    };
    const struct {
        const char* name;
        bool badEcho;
        std::optional<Bytes> version;  // nullopt: the version request goes unanswered
        bool silent;
        phonesim::QcdmgAnswer qcdmg;
        bool expected;
    } cases[] = {
        {"good echo and version", false, Bytes{0x00, 0x01, 0x02}, false, phonesim::QcdmgAnswer::Ok, true},
        {"bad echo, version of 3 bytes", true, Bytes{0x00, 0x01, 0x02}, false, phonesim::QcdmgAnswer::Ok, true},
        {"good echo, 1-byte version", false, Bytes{0x00}, false, phonesim::QcdmgAnswer::Ok, false},
        {"good echo, no version", false, std::nullopt, false, phonesim::QcdmgAnswer::Ok, true},
        {"bad echo, no version", true, std::nullopt, false, phonesim::QcdmgAnswer::Ok, false},
        {"silent, AT switch answered", false, std::nullopt, true, phonesim::QcdmgAnswer::Ok, true},
        {"silent, AT switch refused", false, std::nullopt, true, phonesim::QcdmgAnswer::Silent, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null handler gives the command back to the phone's own answer. All cases share one
        // rig, so each sets or clears both handlers instead of relying on what the case before
        // left.
        rig.phone.setHandler(0x7B, c.badEcho ? phonesim::RequestHandler(badEcho) : nullptr);
        if (c.version) {
            rig.phone.setHandler(0x00, nullptr);
            rig.phone.setVersionAnswer(*c.version);
        } else {
            // An empty optional makes the phone send nothing at all, so the version request runs
            // into the time-out.
            rig.phone.setHandler(0x00, [](const Bytes&) { return std::optional<Bytes>(); });
        }
        // Silent here means a phone in AT mode, which does not answer frames. Setting the mode in
        // each case also undoes the switch to HDLC made in the sixth case, so that the seventh
        // starts in AT mode again.
        rig.phone.setMode(Port::Diag, c.silent ? phonesim::Mode::At : phonesim::Mode::Hdlc);
        rig.phone.setQcdmgAnswer(c.qcdmg);
        EXPECT_EQ(rig.ftm->PingPhone(), c.expected);
    }
}

TEST(PhoneSearch, SkipsExcludedPortsAndReleasesEarlierContexts) {
    testsupport::TestEnv env;
    // Differs from kTestTimeOuts in the second entry, 300 instead of 1000, since the search has to
    // wait out a phone that never answers.
    Diag_FTM::SetDefaultTimeOutTable({2000, 300, 200, 1000, 6000, 2000, 10000});
    phonesim::PhoneOptions first = optionsIn(env), second = optionsIn(env), stranger = optionsIn(env);
    // Without modem ports each phone offers only its diagnostic port, so a phone cannot turn up in
    // the search twice.
    first.withModemPort = second.withModemPort = stranger.withModemPort = false;
    first.diagCom = 3;
    stranger.diagCom = 4;
    stranger.persona = phonesim::Persona::Silent;
    second.diagCom = 6;
    phonesim::Phone a(first), s(stranger), b(second);
    a.start();
    s.start();
    b.start();
    s.setQcdmgAnswer(phonesim::QcdmgAnswer::Silent);

    auto earlier = QLib_ResourceManager::CreateContext(40);
    ASSERT_NE(earlier, nullptr);
    // count goes in as the room in the array, 4, and comes back as the number of ports found, 1.
    uint16_t count = 4, ports[4] = {};
    const uint16_t exclude[] = {3};
    ASSERT_TRUE(QLib_ResourceManager::FindPhonePorts(&count, ports, 1, exclude));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(ports[0], 6);
    // The excluded port was not even written to, while the silent phone on port 4 was asked and
    // then left out of the result.
    EXPECT_TRUE(a.requests().empty());
    EXPECT_FALSE(s.requests().empty());
    // The search released a context on port 40, which has nothing to do with the phones found: a
    // handle taken before a search is stale after it.
    EXPECT_FALSE(QLib_ResourceManager::FindSlot(earlier));
    EXPECT_EQ(QLib_ResourceManager::ContextCount(), 0);

    // The first phone found stands for port 0xFFFF.
    auto any = QLib_ResourceManager::CreateContext(QLib_ResourceManager::kAnyPhonePort);
    uint16_t port = 0;
    ASSERT_TRUE(QLib_ResourceManager::GetPortNumber(any, &port));
    // No port is excluded this time, so the phone on 3 is found ahead of the one on 6.
    EXPECT_EQ(port, 3);
    QLib_ResourceManager::ReleaseAllContexts();
}

// The item data is 128 bytes on the wire, whatever length the caller gives. A read copies the
// smaller of the two lengths; a write pads with zeros or cuts.
TEST(NvItems, ReadWriteAndArrayFormsAgainstThePhone) {
    Rig rig;
    Bytes item(128);
    // The values run from 1 to 128 (0x80), so no item byte can be mistaken for the 0xCC that marks
    // untouched buffer.
    for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i + 1);
    rig.phone.setNvItem(550, item);
    rig.phone.setNvItem(551, {1, 2, 3}, phonesim::kNvInactive);
    rig.phone.setNvElement(552, 4, {0xA4, 0xB4});

    uint8_t data[200];
    uint16_t status = 0xFFFF;
    // A negative length copies nothing but still succeeds with the phone's status. So does an
    // inactive item: the call returns true, and only the status tells that there is no data,
    // although bytes were set for it.
    const struct { uint16_t id; int length; bool ok; uint16_t status; size_t copied; } reads[] = {
        {550, 128, true, 0, 128}, {550, 200, true, 0, 128}, {550, 5, true, 0, 5}, {550, -4, true, 0, 0},
        {551, 128, true, phonesim::kNvInactive, 0},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.length);
        std::memset(data, 0xCC, sizeof data);
        ASSERT_EQ(rig.ftm->DIAG_NV_READ_F(r.id, data, r.length, &status), r.ok);
        EXPECT_EQ(status, r.status);
        EXPECT_TRUE(std::equal(data, data + r.copied, item.begin()));
        // Looks at the whole rest of the buffer: with a length of 200, the 72 bytes after the item
        // must still hold the filler.
        EXPECT_TRUE(std::all_of(data + r.copied, data + sizeof data, [](uint8_t b) { return b == 0xCC; }));
    }
    std::memset(data, 0xCC, sizeof data);
    // The element index takes one byte of the 128, leaving 127 for data, so data[127] below has to
    // keep its filler.
    ASSERT_TRUE(rig.ftm->DIAG_NV_READ_ARRAY_F(552, 4, data, 127, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(data[0], 0xA4);
    EXPECT_EQ(data[1], 0xB4);
    EXPECT_EQ(data[127], 0xCC);

    Bytes big(200);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(0x80 + i);
    // Length 5 gives five bytes and 123 zeros, and 200 gives the first 128 bytes. Length 0 still
    // sends a request, with the item all zeros.
    const struct { int length; size_t sent; } writes[] = {{0, 0}, {5, 5}, {128, 128}, {200, 128}};
    for (const auto& w : writes) {
        rig.phone.clearNvWrites();
        ASSERT_TRUE(rig.ftm->DIAG_NV_WRITE_F(600, big.data(), w.length, &status));
        EXPECT_EQ(status, 0);
        const auto log = rig.phone.nvWrites();
        ASSERT_EQ(log.size(), 1u);
        Bytes expected(128, 0);
        std::copy(big.begin(), big.begin() + static_cast<long>(w.sent), expected.begin());
        EXPECT_EQ(log[0].data, expected) << w.length;
    }
    rig.phone.setNvWriteStatus(601, 7);
    // A nonzero status from the phone is no failure of the call: it returns true and hands the 7
    // on, so callers have to look at both.
    ASSERT_TRUE(rig.ftm->DIAG_NV_WRITE_F(601, big.data(), 4, &status));
    EXPECT_EQ(status, 7);

    rig.phone.clearNvWrites();
    rig.phone.setNvElement(602, 0, {0});
    const std::string logPath = rig.env.dir() / "nv.log";
    rig.ftm->SetLogFlags(0xFFFF);
    rig.ftm->StartLogging(logPath);
    ASSERT_TRUE(rig.ftm->DIAG_NV_WRITE_ARRAY_F(602, 9, big.data(), 127, &status));
    rig.ftm->StopLogging();
    EXPECT_NE(testsupport::ReadFile(logPath).find("QLIB_DIAG_NV_WRITE_ARRAY_F () = PASS"), std::string::npos);
    ASSERT_EQ(rig.phone.nvWrites().size(), 1u);
    const auto w = rig.phone.nvWrites()[0];
    EXPECT_EQ(w.index, std::optional<uint8_t>(9));
    EXPECT_EQ(w.data, Bytes(big.begin(), big.begin() + 127));
    const auto& requests = rig.phone.requests(Port::Diag);
    const Bytes& sent = requests.back().bytes;
    // One command byte, two for the item id, the index at offset 3 and 127 data bytes from offset
    // 4 make 131.
    ASSERT_EQ(sent.size(), 131u);
    EXPECT_EQ(sent[3], 9);
    EXPECT_TRUE(std::equal(sent.begin() + 4, sent.end(), big.begin()));
}

TEST(Requests, ShortAnswersErrorPacketsAndTimeOutsFail) {
    Rig rig;
    rig.ftm->ConfigureTimeOut(diaglink::kTimeOutDefault, 150);
    uint8_t data[128];
    uint16_t status = 0;
    uint32_t hw = 0, model = 0;
    char sw[64], name[64];
    uint8_t verdict = 0;
    // The handler keeps its own copy of the answer, because the phone calls it after this lambda
    // has returned and its parameter is gone.
    const auto answerWith = [&](uint8_t cmd, Bytes answer) {
        rig.phone.setHandler(cmd, [answer](const Bytes&) { return std::optional<Bytes>(answer); });
    };
    // Answers shorter than their layout: no success, whatever they seem to say.
    Bytes writeWithoutStatus = {0x27, 0x01, 0x00};
    // Command, item id and 128 data bytes come to 131. A full write answer is two bytes longer,
    // for the status, as nvAnswer below builds it.
    writeWithoutStatus.resize(131, 0);
    // Zeros in these answers can look like status 0. In the read with "id and a status" they stand
    // where the item data begins, so taking them for a status would turn a cut-off answer into a
    // success.
    const struct {
        const char* name;
        uint8_t cmd;
        Bytes answer;
        std::function<bool()> call;
    } shortAnswers[] = {
        {"NV read, 2 bytes", 0x26, {0x26, 0x01}, [&] { return rig.ftm->DIAG_NV_READ_F(1, data, 128, &status); }},
        {"NV read, the item id alone", 0x26, {0x26, 0x01, 0x00}, [&] { return rig.ftm->DIAG_NV_READ_F(1, data, 128, &status); }},
        {"NV read, id and a status", 0x26, {0x26, 0x01, 0x00, 0x00, 0x00},
         [&] { return rig.ftm->DIAG_NV_READ_F(1, data, 128, &status); }},
        {"NV array read, id, index and a status", 0x26, {0x26, 0x01, 0x00, 0x00, 0x00, 0x00},
         [&] { return rig.ftm->DIAG_NV_READ_ARRAY_F(1, 0, data, 127, &status); }},
        {"NV write, the data but no status", 0x27, writeWithoutStatus,
         [&] { return rig.ftm->DIAG_NV_WRITE_F(1, data, 1, &status); }},
        {"build id without its texts", 0x7C, {0x7C, 0, 0, 0, 1, 0, 0, 0, 2, 0},
         [&] { return rig.ftm->DIAG_EXT_BUILD_ID_F(&hw, &model, sw, sizeof sw, name, sizeof name); }},
        {"service code without a verdict", 0x41, {0x41},
         [&] { return rig.ftm->SPC(reinterpret_cast<const uint8_t*>("000000"), &verdict); }},
        {"mode control without the mode", 0x29, {0x29}, [&] { return rig.ftm->DIAG_CONTROL_F(1); }},
    };
    for (const auto& c : shortAnswers) {
        SCOPED_TRACE(c.name);
        answerWith(c.cmd, c.answer);
        // Neither marker value occurs in the answers, so a failing call that stores a status or a
        // first data byte is noticed.
        status = 0xBEEF;
        std::memset(data, 0xCC, sizeof data);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(status, 0xBEEF);
        EXPECT_EQ(data[0], 0xCC);
    }
    // Error packets in place of answers (a different first byte): false after the time-out.
    for (uint8_t cmd : {0x26, 0x27, 0x7C, 0x41, 0x29}) {
        rig.phone.setHandler(cmd, [](const Bytes& r) {
            // The packet is 0x13 followed by the whole request. The expected command byte is
            // therefore in it, but at offset 1 instead of 0.
            Bytes e = {0x13};
            e.insert(e.end(), r.begin(), r.end());
            return std::optional<Bytes>(e);
        });
    }
    EXPECT_FALSE(rig.ftm->DIAG_NV_READ_F(1, data, 128, &status));
    EXPECT_FALSE(rig.ftm->DIAG_NV_WRITE_F(1, data, 1, &status));
    EXPECT_FALSE(rig.ftm->DIAG_EXT_BUILD_ID_F(&hw, &model, sw, sizeof sw, name, sizeof name));
    EXPECT_FALSE(rig.ftm->SPC(reinterpret_cast<const uint8_t*>("000000"), &verdict));
    EXPECT_FALSE(rig.ftm->DIAG_CONTROL_F(1));
}

// A run of 4096 bytes without a flag is cut and handed on unchecked: it must never pass for an
// answer, framed or raw.
TEST(Requests, RunsCutForWantOfAFlagNeverAnswer) {
    {
        SCOPED_TRACE("garbage that starts like a build id answer");
        Rig rig;
        rig.ftm->ConfigureTimeOut(diaglink::kTimeOutDefault, 150);
        phonesim::Phone& phone = rig.phone;
        rig.phone.setHandler(0x7C, [&phone](const Bytes&) {
            // One byte more than the limit, so the run is cut before its flag arrives. The piece
            // cut off begins with 0x7C like a real answer, and the 0x7E only ends what is left
            // over.
            Bytes run(4097, 0x33);
            run[0] = 0x7C;
            run.push_back(0x7E);
            phone.sendRaw(Port::Diag, run);
            return std::optional<Bytes>();
        });
        uint32_t hw = 0, model = 0;
        char sw[64], name[64];
        EXPECT_FALSE(rig.ftm->DIAG_EXT_BUILD_ID_F(&hw, &model, sw, sizeof sw, name, sizeof name));
        // Four filler bytes read as one number would give this value, so finding it would mean the
        // run had been parsed.
        EXPECT_NE(hw, 0x33333333u);
    }
    {
        SCOPED_TRACE("AT text that never ends in OK");
        testsupport::TestEnv env;
        Diag_FTM::SetDefaultTimeOutTable(kTestTimeOuts);
        phonesim::Phone phone(optionsIn(env));
        phone.start();
        phone.setAtAnswer("AT+LONG", std::string(5000, 'x'));
        Diag_FTM ftm(phone.comNumber(Port::Modem));
        // Mode 2 is the raw mode: the text goes out without framing, which SendRAW to a phone
        // speaking AT needs here.
        ASSERT_TRUE(ftm.SetPacketMode(2));
        // Has room for a whole cut run of 4096 bytes, so a small buffer cannot be the reason the
        // call fails.
        char reply[4096];
        uint16_t size = sizeof reply;
        EXPECT_FALSE(ftm.SendRAW(8, reinterpret_cast<const uint8_t*>("AT+LONG\r"), &size, reinterpret_cast<uint8_t*>(reply), 150));
    }
}

// A full NV answer (status 0) for an item, or for one element of it, filled with one byte.
Bytes nvAnswer(uint8_t command, uint16_t id, std::optional<uint8_t> index, uint8_t fill) {
    // The id goes low byte first: 550 is 0x0226 and becomes 26 02.
    Bytes a = {command, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
    if (index) a.push_back(*index);
    // Fills up to 131 bytes with or without an index, so an element carries 127 fill bytes and a
    // whole item 128. The two zeros added next are the status and bring the answer to 133.
    a.resize(1 + 2 + 128, fill);
    a.insert(a.end(), {0, 0});
    return a;
}

// An answer is matched to its request by what it echoes: the item id and the element index.
TEST(NvItems, LateOrStrayAnswersForOtherItemsAreSkipped) {
    Rig rig;
    rig.phone.setNvItem(1000, Bytes(128, 0x10));
    rig.phone.setNvItem(2000, Bytes(128, 0x20));
    rig.phone.setNvElement(3000, 4, {0x44});
    rig.phone.setNvElement(3000, 5, {0x55});
    rig.phone.setNvWriteStatus(600, 7);
    uint8_t data[128];
    uint16_t status = 0;
    // Each stray answer has the right command byte and status 0, so only the echoed id or index
    // tells it from the real one. The bytes in before are the start of the request, with the id
    // low byte first: 1000 is 0x03E8, hence E8 03.
    const struct {
        const char* name;
        Bytes stray;
        Bytes before;  // the request whose reply the stray answer comes ahead of
        std::function<bool()> call;
        uint8_t firstByte;
        uint16_t status;
    } cases[] = {
        {"an answer for item 550", nvAnswer(0x26, 550, std::nullopt, 0x55), {0x26, 0xE8, 0x03},
         [&] { return rig.ftm->DIAG_NV_READ_F(1000, data, 128, &status); }, 0x10, 0},
        {"another element of the same item", nvAnswer(0x26, 3000, 5, 0x55), {0x26, 0xB8, 0x0B},
         [&] { return rig.ftm->DIAG_NV_READ_ARRAY_F(3000, 4, data, 127, &status); }, 0x44, 0},
        {"a write answer for another item", nvAnswer(0x27, 601, std::nullopt, 0), {0x27, 0x58, 0x02},
         [&] { return rig.ftm->DIAG_NV_WRITE_F(600, data, 1, &status); }, 0xCC, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.phone.injectBeforeNextReply(Port::Diag, c.stray, {}, c.before);
        std::memset(data, 0xCC, sizeof data);
        status = 0xBEEF;
        ASSERT_TRUE(c.call());
        // A write brings back no data, so its buffer keeps the 0xCC. There the status shows which
        // answer was taken: 7 was set for item 600, while the stray one says 0.
        EXPECT_EQ(data[0], c.firstByte);
        EXPECT_EQ(status, c.status);
    }

    // The answer to a read that timed out comes while the next read waits: it is not that read's.
    rig.ftm->ConfigureTimeOut(diaglink::kTimeOutDefault, 30);
    // The reply leaves after 300 ms but the read gives up after 30, so the answer for item 1000 is
    // still under way when item 2000 is asked for.
    rig.phone.delayReplies(Port::Diag, 300ms);
    EXPECT_FALSE(rig.ftm->DIAG_NV_READ_F(1000, data, 128, &status));
    rig.phone.delayReplies(Port::Diag, 0ms);
    // Raised again before the second read, which has to outlast the late answer and still get its
    // own.
    rig.ftm->ConfigureTimeOut(diaglink::kTimeOutDefault, 2000);
    std::memset(data, 0xCC, sizeof data);
    ASSERT_TRUE(rig.ftm->DIAG_NV_READ_F(2000, data, 128, &status));
    EXPECT_EQ(status, 0);
    // 0x10 here would mean that the late answer for item 1000 had been taken.
    EXPECT_EQ(data[0], 0x20);
}

TEST(Requests, ServiceCodeModeControlAndBuildId) {
    Rig rig;
    rig.phone.setServiceCode("246810");
    // Neither of the two verdicts, so a call that succeeds without storing one is caught.
    uint8_t verdict = 0xFF;
    ASSERT_TRUE(rig.ftm->SPC(reinterpret_cast<const uint8_t*>("246810"), &verdict));
    EXPECT_EQ(verdict, 1);
    // The return value says that the phone answered, the verdict whether the code matched. A wrong
    // code therefore returns true with verdict 0.
    ASSERT_TRUE(rig.ftm->SPC(reinterpret_cast<const uint8_t*>("000000"), &verdict));
    EXPECT_EQ(verdict, 0);

    ASSERT_TRUE(rig.ftm->DIAG_CONTROL_F(1));
    EXPECT_EQ(rig.phone.controlMode(), 1);
    ASSERT_TRUE(rig.ftm->DIAG_CONTROL_F(4));
    EXPECT_EQ(rig.phone.controlMode(), 4);

    const std::string longText(300, 'R');
    // A text without a terminator ends with the packet; a revision that does so leaves the model
    // empty. The 300-character revision keeps 63 characters and a terminator in its 64-byte
    // buffer, and the model behind it must still be found, so the cut may affect only the copy and
    // not the place where the next text starts.
    const struct {
        const char* name;
        phonesim::BuildId id;
        std::string sw, model;
    } cases[] = {
        {"terminated", {0xA0E1, 0x7D2, "SW.01", "MODEL-1", true, true}, "SW.01", "MODEL-1"},
        {"model without terminator", {1, 2, "SW.02", "MODEL-2", true, false}, "SW.02", "MODEL-2"},
        {"revision runs to the end", {1, 2, "SW.03", "", false, false}, "SW.03", ""},
        {"over-long revision is cut", {1, 2, longText, "M", true, true}, longText.substr(0, 63), "M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.phone.setBuildId(c.id);
        uint32_t hw = 0, model = 0;
        char sw[64], name[64];
        // The buffers start without a terminator, so the comparisons below hold only if the call
        // ends both texts itself, the empty model included.
        std::memset(sw, 'x', sizeof sw);
        std::memset(name, 'x', sizeof name);
        ASSERT_TRUE(rig.ftm->DIAG_EXT_BUILD_ID_F(&hw, &model, sw, sizeof sw, name, sizeof name));
        EXPECT_EQ(hw, c.id.chipVersion);
        EXPECT_EQ(model, c.id.mobileModel);
        EXPECT_EQ(std::string(sw), c.sw);
        EXPECT_EQ(std::string(name), c.model);
    }
}

TEST(Requests, ServiceCodeNeverReachesTheLog) {
    Rig rig;
    const std::string logPath = rig.env.dir() / "link.log";
    rig.ftm->SetLogFlags(0xFFFF);
    rig.ftm->StartLogging(logPath);
    uint8_t verdict = 0;
    ASSERT_TRUE(rig.ftm->SPC(reinterpret_cast<const uint8_t*>("135792"), &verdict));
    // With its top bit set, 0x80000001 prints as -2147483647 when signed and as 2147483649 when
    // unsigned, so the log line checked below shows which one was used.
    rig.phone.setBuildId({0x80000001, 7, "SW", "M", true, true});
    uint32_t hw = 0, model = 0;
    char sw[8], name[8];
    ASSERT_TRUE(rig.ftm->DIAG_EXT_BUILD_ID_F(&hw, &model, sw, sizeof sw, name, sizeof name));
    // The port is closed before the file is read, so that no more traffic adds to the log while it
    // is checked.
    rig.ftm->ClosePort();
    const std::string text = testsupport::ReadFile(logPath);
    // The command byte 41 stays readable and each of the six digits is masked, so the line still
    // shows the true length.
    EXPECT_NE(text.find(",SEND (7 bytes):41 ** ** ** ** ** ** \n"), std::string::npos);
    EXPECT_EQ(text.find("135792"), std::string::npos);
    EXPECT_EQ(text.find("31 33 35 37 39 32"), std::string::npos);
    // The middle digits 3, 5 and 7 are looked for on their own, to catch a mask that covers only
    // the ends of the code.
    EXPECT_EQ(text.find("33 35 37"), std::string::npos);
    // Numbers print as the signed values the log has always shown.
    EXPECT_NE(text.find("QLIB_DIAG_EXT_BUILD_ID_F( iChip_HW_Version = -2147483647, iMobModel = 7, sMobSwRev = SW, sModelStr  = M)"),
              std::string::npos);
}

// A phone that does not take the request answers with an error packet that repeats it: the code
// inside is masked in every line the answer leaves, however it is logged.
TEST(Requests, ServiceCodeEchoedInAnErrorPacketNeverReachesTheLog) {
    Rig rig;
    rig.ftm->ConfigureTimeOut(diaglink::kTimeOutDefault, 150);
    const std::string logPath = rig.env.dir() / "link.log";
    rig.ftm->SetLogFlags(0xFFFF);
    rig.ftm->StartLogging(logPath);
    // In these packets the code starts at offset 2, one byte later than in the request, so masking
    // only what begins with 0x41 would let it through.
    for (uint8_t error : {0x13, 0x14, 0x15}) {
        rig.phone.setHandler(0x41, [error](const Bytes& r) {
            Bytes e = {error};
            e.insert(e.end(), r.begin(), r.end());
            return std::optional<Bytes>(e);
        });
        uint8_t verdict = 0;
        EXPECT_FALSE(rig.ftm->SPC(reinterpret_cast<const uint8_t*>("135792"), &verdict));
    }
    // A code byte that travels escaped: both wire bytes of it are masked, and the rest after them.
    uint8_t verdict = 0;
    // 0x7D is the HDLC escape byte and travels as 7D 5D, so this six-byte code takes seven bytes
    // on the wire. The literal is split because a hex escape takes in all hex digits that follow,
    // and the 5 would become part of it.
    EXPECT_FALSE(rig.ftm->SPC(reinterpret_cast<const uint8_t*>("35\x7D" "579"), &verdict));
    rig.ftm->ClosePort();
    const std::string text = testsupport::ReadFile(logPath);
    EXPECT_NE(text.find("13 41 ** ** ** ** ** ** "), std::string::npos);
    // The 12 bytes are the error code 15, left set by the last round of the loop, the command 41,
    // seven masked bytes, two of checksum and the closing flag.
    EXPECT_NE(text.find("THREAD READ (12 bytes): 15 41 ** ** ** ** ** ** ** "), std::string::npos) << text;
    EXPECT_EQ(text.find("33 35 37"), std::string::npos) << text;
    // These are the digits after the escaped byte, which would stay in clear if masking stopped at
    // the escape.
    EXPECT_EQ(text.find("35 37 39"), std::string::npos) << text;
}

// Raw AT text is no service programming code, even when it starts with "A" (0x41).
TEST(Requests, RawAtTextIsLoggedInClear) {
    testsupport::TestEnv env;
    Diag_FTM::SetDefaultTimeOutTable(kTestTimeOuts);
    phonesim::Phone phone(optionsIn(env));
    phone.start();
    // With echo on, the text starting with 0x41 also comes back from the phone, so the lines for
    // received bytes are tested along with those for sent ones.
    phone.setAtEcho(true);
    Diag_FTM ftm(phone.comNumber(Port::Modem));
    const std::string logPath = env.dir() / "modem.log";
    ftm.StartLogging(logPath);
    ASSERT_TRUE(ftm.SetPacketMode(2));
    char reply[256];
    uint16_t size = sizeof reply;
    ASSERT_TRUE(ftm.SendRAW(7, reinterpret_cast<const uint8_t*>("AT+CBC\r"), &size, reinterpret_cast<uint8_t*>(reply), 2000));
    // Here 0x41 stands second, as it does in an error packet that repeats a code request; sent
    // raw, the bytes must still be logged as they are.
    const Bytes sent = {0x7B, 0x41, 0x54};
    EXPECT_TRUE(ftm.SendASync(3, sent.data(), 100, false));
    ftm.ClosePort();
    const std::string text = testsupport::ReadFile(logPath);
    EXPECT_NE(text.find(",SEND RAW (7 bytes):41 54 2B 43 42 43 0D \n"), std::string::npos);
    EXPECT_NE(text.find(",SEND_ASYNC (3 bytes):7B 41 54 \n"), std::string::npos);
    // size went in as the room in reply and came back as the length of the answer, which the log
    // line has to give as well.
    EXPECT_NE(text.find(",RAW REC (" + std::to_string(size) + " bytes): 41 54 2B 43 42 43 0D "), std::string::npos);
    EXPECT_NE(text.find(",THREAD READ (25 bytes): 41 54 2B 43 42 43 0D 2B "), std::string::npos);  // the read as it came
    EXPECT_EQ(text.find("41 **"), std::string::npos);
}

TEST(Requests, CompressedNvBackupWaitsForItsOwnDelayedAnswer) {
    Rig rig;
    rig.ftm->ConfigureTimeOut(diaglink::kTimeOutDelayedAnswer, 300);
    // Going by the case names, the behaviour fields are the immediate status, the delayed id, the
    // response count, whether a delayed answer is sent, whether a failed record comes before it,
    // and the delay. The 20 ms delay is far below the 300 ms time-out, so only a missing answer
    // has to be waited out.
    const struct {
        const char* name;
        phonesim::NvBackupBehaviour behaviour;
        bool expected;
    } cases[] = {
        {"immediate and delayed", {}, true},
        {"a failed record first", {0, 1, 0, true, true, 20ms}, true},
        {"immediate status not 0", {5, 1, 0, true, false, 20ms}, false},
        {"response count 1", {0, 1, 1, true, false, 20ms}, false},
        {"delayed id 0", {0, 0, 0, true, false, 20ms}, false},
        {"no delayed answer", {0, 1, 0, false, false, 20ms}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.phone.setNvBackupBehaviour(c.behaviour);
        EXPECT_EQ(rig.ftm->DIAG_NV_CNV_DIAG_BACKUP_F(), c.expected);
        // The rig is shared, so a count of 1 after the second success also shows that the entry
        // from the first is gone. A failed backup leaves the queue empty.
        EXPECT_EQ(rig.ftm->DelayedQueue().GetCount(), c.expected ? 1u : 0u);
    }
}

TEST(Requests, CompressedNvBackupIgnoresOtherPacketsWithAZeroStatus) {
    Rig rig;
    rig.ftm->ConfigureTimeOut(diaglink::kTimeOutDelayedAnswer, 300);
    rig.phone.setNvBackupBehaviour({0, 1, 0, false, false, 20ms});
    // Both packets go out about 30 ms into the call and carry a zero status. The first has the
    // right command, 0x80, but id 9 where 1 was announced; the second has id 1 but begins with
    // 0x13. A check of only one of the two would accept a stray.
    std::thread stray([&] {
        std::this_thread::sleep_for(30ms);
        rig.phone.sendFrame(Port::Diag, {0x80, 0x37, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0});  // wrong id
        rig.phone.sendFrame(Port::Diag, {0x13, 0x37, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});  // not this command
    });
    EXPECT_FALSE(rig.ftm->DIAG_NV_CNV_DIAG_BACKUP_F());
    // The thread uses rig by reference, so it has to end before rig is destroyed. An ASSERT above
    // would skip this line, and destroying a thread not yet joined ends the program.
    stray.join();
}

// The kind is compared as well as the text, so framed requests on the same port are not counted.
size_t switchCommandsSeen(const phonesim::Phone& phone) {
    size_t n = 0;
    for (const auto& r : phone.requests(Port::Diag))
        if (r.kind == phonesim::RequestKind::At && std::string(r.bytes.begin(), r.bytes.end()) == "AT$QCDMG") ++n;
    return n;
}

// One rig goes through the modes in turn, and each step starts from the mode and the phone state
// the one before left behind, so the steps cannot be reordered freely.
TEST(PacketMode, SwitchesAndTheirEffectOnThePing) {
    Rig rig;
    rig.ftm->ConfigureTimeOut(diaglink::kTimeOutPing, 150);
    EXPECT_FALSE(rig.ftm->SetPacketMode(3));
    // 0 -> 1 unanswered: stays in 0.
    rig.phone.setSilent(Port::Diag, true);
    EXPECT_FALSE(rig.ftm->SetPacketMode(1));
    EXPECT_EQ(rig.ftm->GetPacketMode(), 0);
    rig.phone.setSilent(Port::Diag, false);
    // 0 -> 1 answered: the phone now talks AT; the ping may no longer try the switch.
    ASSERT_TRUE(rig.ftm->SetPacketMode(1));
    EXPECT_EQ(rig.ftm->GetPacketMode(), 1);
    EXPECT_FALSE(rig.ftm->ModemSwitchAllowed());
    // Cleared so that the count below covers this ping alone. The phone speaks AT now and the ping
    // may not switch it back, so it fails without sending the command.
    rig.phone.clearRequests();
    EXPECT_FALSE(rig.ftm->PingPhone());
    EXPECT_EQ(switchCommandsSeen(rig.phone), 0u);
    // 1 -> 0 needs the phone's OK to the AT switch.
    rig.phone.setQcdmgAnswer(phonesim::QcdmgAnswer::Silent);
    EXPECT_FALSE(rig.ftm->SetPacketMode(0));
    EXPECT_EQ(rig.ftm->GetPacketMode(), 1);
    rig.phone.setQcdmgAnswer(phonesim::QcdmgAnswer::Ok);
    ASSERT_TRUE(rig.ftm->SetPacketMode(0));
    EXPECT_TRUE(rig.ftm->ModemSwitchAllowed());
    // After the switch the next frame arrives whole, and the ping answers.
    uint32_t hw = 0, model = 0;
    char sw[64], name[64];
    EXPECT_TRUE(rig.ftm->DIAG_EXT_BUILD_ID_F(&hw, &model, sw, sizeof sw, name, sizeof name));
    EXPECT_TRUE(rig.ftm->PingPhone());
    // In mode 0 a phone gone back to AT is switched by the ping itself.
    rig.phone.setMode(Port::Diag, phonesim::Mode::At);
    rig.phone.clearRequests();
    EXPECT_TRUE(rig.ftm->PingPhone());
    EXPECT_EQ(switchCommandsSeen(rig.phone), 1u);
    // 2 -> 0 needs no exchange.
    ASSERT_TRUE(rig.ftm->SetPacketMode(2));
    rig.phone.clearRequests();
    ASSERT_TRUE(rig.ftm->SetPacketMode(0));
    // The list was cleared after mode 2 was entered, so it being empty speaks for the way back to
    // 0 alone.
    EXPECT_TRUE(rig.phone.requests().empty());
}

}  // namespace
