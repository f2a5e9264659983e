/*
 * Runs CProtAHDLC::Data2DM against a simulated phone's modem port and checks both ends of the
 * line: the rates the port was given, and the mode, rate and requests the phone saw. The first
 * test walks a table of masks and phone answers with the sleeper replaced. The second fails a
 * switch in raw mode, then switches the same port and sends a loopback frame through it. In both,
 * the port has to be open and handed to the protocol object before the switch is tried.
 */
#include "prot_ahdlc.h"
#include "serial_port.h"
#include "viri_log.h"
#include "platform/clock.h"
#include "phonesim/phone.h"
#include "testsupport/test_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace diaglink;
using Bytes = std::vector<uint8_t>;

// A real port that also notes the rate each switch command went out at, and every rate set.
class RecordingPort : public CSerialPort {
public:
    // The rate is noted before the real port is asked, so one that the port refuses is in the list
    // too.
    bool SetBaudRate(uint32_t rate) override {
        ratesSet.push_back(rate);
        return CSerialPort::SetBaudRate(rate);
    }
    // Only a single write of the whole command with its carriage return counts. The rate is read
    // back from the port, not taken from ratesSet, which a test may have cleared.
    size_t Send(const uint8_t* bytes, size_t count) override {
        if (std::string(bytes, bytes + count) == "AT$QCDMG\r") {
            uint32_t rate = 0;
            GetBaudRate(&rate);
            switchRates.push_back(rate);
        }
        return CSerialPort::Send(bytes, count);
    }
    std::vector<uint32_t> ratesSet, switchRates;
};

// The phone's record holds the line without its carriage return, unlike the bytes compared in
// RecordingPort::Send.
size_t SwitchLinesSeen(const phonesim::Phone& phone) {
    size_t n = 0;
    for (const auto& r : phone.requests(phonesim::Port::Modem))
        if (r.kind == phonesim::RequestKind::At && std::string(r.bytes.begin(), r.bytes.end()) == "AT$QCDMG") ++n;
    return n;
}

struct SwitchCase {
    const char* name;
    // Going by the cases, 1 selects 19200 and 4 selects 115200, so 5 asks for both, the lower rate
    // first.
    uint32_t mask;
    phonesim::QcdmgAnswer answer;
    bool echo;
    bool switched;
    std::vector<uint32_t> switchRates;
};

TEST(Data2DM, RatesTriesAndOutcomeFollowTheMaskAndThePhone) {
    using phonesim::QcdmgAnswer;
    // Each rate gets up to two tries: an OK ends the run, while silence or ERROR uses up both. At
    // 19200 the phone does not react even when set to Ok, so mask 5 gives 19200, 19200, 115200.
    const SwitchCase cases[] = {
        {"mask 4: one try at 115200", 4, QcdmgAnswer::Ok, false, true, {115200}},
        {"mask 4 with echo", 4, QcdmgAnswer::Ok, true, true, {115200}},
        {"mask 5: 19200 twice, then 115200", 5, QcdmgAnswer::Ok, false, true, {19200, 19200, 115200}},
        {"mask 1: 19200 only, never heard", 1, QcdmgAnswer::Ok, false, false, {19200, 19200}},
        {"silence", 4, QcdmgAnswer::Silent, false, false, {115200, 115200}},
        {"ERROR", 4, QcdmgAnswer::Error, true, false, {115200, 115200}},
        {"mask 0: nothing tried", 0, QcdmgAnswer::Ok, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TestEnv env;
        phonesim::Phone phone;
        phone.setQcdmgAnswer(c.answer);
        phone.setAtEcho(c.echo);
        phone.start();
        RecordingPort port;
        ASSERT_TRUE(port.Open(phone.comNumber(phonesim::Port::Modem)));
        ASSERT_TRUE(port.SetBaudRate(57600));  // a rate the switch must give back
        // Drops the 57600 just set. Otherwise the check of the last rate would pass without
        // Data2DM having restored anything; even mask 0, which tries nothing, has to set it.
        port.ratesSet.clear();
        CProtAHDLC prot;
        prot.SetPort(&port);

        platform::RecordingSleeper sleeper;
        platform::Sleeper* previous = platform::SetSleeper(&sleeper);
        const bool switched = prot.Data2DM(c.mask);
        // Put back before an ASSERT can leave the test, so that no pointer to the local sleeper
        // outlives it.
        platform::SetSleeper(previous);

        EXPECT_EQ(switched, c.switched);
        EXPECT_EQ(port.switchRates, c.switchRates);
        // The phone logs a line it stays silent to a moment after it arrived.
        for (int i = 0; i < 400 && SwitchLinesSeen(phone) < c.switchRates.size(); ++i)
            phone.waitForRequests(phonesim::Port::Modem, 1000, std::chrono::milliseconds(5));
        EXPECT_EQ(SwitchLinesSeen(phone), c.switchRates.size());
        ASSERT_FALSE(port.ratesSet.empty());
        EXPECT_EQ(port.ratesSet.back(), 57600u);
        EXPECT_EQ(phone.lineRate(phonesim::Port::Modem), 57600u);
        EXPECT_EQ(phone.mode(phonesim::Port::Modem), c.switched ? phonesim::Mode::Hdlc : phonesim::Mode::At);
        // A successful switch sleeps 50 ms in all, a failed one not at all, however many tries it
        // made.
        EXPECT_EQ(sleeper.total, std::chrono::milliseconds(c.switched ? 50 : 0));
    }
}

TEST(Data2DM, RawModeLeavesTheLastRateAndSwitchedPortAnswersFrames) {
    testsupport::TestEnv env;
    phonesim::Phone phone;
    phone.start();
    CViriLog log;
    log.SetFileName(env.dir() / "switch.log");
    log.SetMask(0xFFFF);
    RecordingPort port;
    ASSERT_TRUE(port.Open(phone.comNumber(phonesim::Port::Modem)));
    CProtAHDLC prot;
    prot.SetPort(&port);
    prot.SetLog(&log);

    // Raw mode: the rate is neither remembered nor restored.
    prot.SetRawMode(2);
    phone.setQcdmgAnswer(phonesim::QcdmgAnswer::Silent);
    EXPECT_FALSE(prot.Data2DM(5));
    // Silence drives the switch through both rates of mask 5. The list holds these two alone: no
    // earlier rate is put back at the end.
    EXPECT_EQ(port.ratesSet, (std::vector<uint32_t>{19200, 115200}));

    prot.SetRawMode(0);
    phone.setQcdmgAnswer(phonesim::QcdmgAnswer::Ok);
    ASSERT_TRUE(prot.Data2DM(4));

    // The port now speaks HDLC: a loopback frame comes back whole and checked.
    const Bytes loop = {0x7B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(prot.Send(loop.data(), loop.size(), 1000, false));
    hdlc::Deframer deframer;
    Bytes answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The answer may come in pieces, so the deframer lives outside the loop and keeps its state
    // from one read to the next.
    while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
        port.WaitReadable(50);
        uint8_t buf[256];
        // Goes in as the room in buf and comes back as the bytes read, so it is set anew in each
        // round.
        uint32_t n = sizeof buf;
        prot.Receive(buf, &n, 20000);
        // The last two bytes of a frame are its checksum; without them the 11 bytes sent remain.
        deframer.Feed(buf, n, [&](hdlc::Deframer::Event e, const uint8_t* b, size_t len) {
            if (e == hdlc::Deframer::Event::Frame && hdlc::HasGoodFcs(b, len)) answer.assign(b, b + len - 2);
        });
    }
    EXPECT_EQ(answer, loop);

    log.StopLog();
    const std::string text = testsupport::ReadFile(env.dir() / "switch.log");
    EXPECT_NE(text.find(",LOG_FN_AHDLC,  CProtAHDLC::Data2DM(baudrate_mask=5)\n"), std::string::npos);
    EXPECT_NE(text.find(",LOG_FN_AHDLC,  CProtAHDLC::Data2DM(baudrate_mask=4)\n"), std::string::npos);
}

}  // namespace
