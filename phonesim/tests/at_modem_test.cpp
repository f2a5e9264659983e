// The modem port in AT mode: answers, the switch to diagnostic mode and its refusals.
#include <gtest/gtest.h>

#include <functional>

#include "host_port.h"
#include "phonesim/phone.h"
#include "testsupport/test_env.h"

namespace {

using namespace phonesim_test;
using phonesim::Mode;
using phonesim::Phone;
using phonesim::Port;
using phonesim::QcdmgAnswer;

// One table row: what the host sends at which line rate, and the answer, mode and request log
// expected afterwards.
struct AtCase {
    const char* name;
    std::string input;
    uint32_t rate;
    QcdmgAnswer qcdmg;
    std::string answer;  // empty: no answer at all
    Mode modeAfter;
    // The requests as the phone logs them, without line ends; their number also tells the test how
    // many to wait for.
    std::vector<std::string> logged;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failures instead
// of the struct's raw bytes.
void PrintTo(const AtCase& c, std::ostream* os) { *os << c.name; }

class PhonesimAt : public ::testing::TestWithParam<AtCase> {};

// Each row gets a fresh phone, so a mode switch in one cannot leak into the next.
TEST_P(PhonesimAt, AnswersAndSwitches) {
    const AtCase& c = GetParam();
    testsupport::TestEnv env;
    Phone phone;
    phone.setQcdmgAnswer(c.qcdmg);
    phone.start();
    HostPort host(phone.linkPath(Port::Modem), c.rate);
    ASSERT_TRUE(host.ok());
    ASSERT_EQ(phone.mode(Port::Modem), Mode::At);
    ASSERT_TRUE(host.write(c.input));
    // Waiting for the log first means that the silence checked below is measured after the phone
    // has taken the request, not before it has seen it.
    ASSERT_TRUE(phone.waitForRequests(Port::Modem, c.logged.size(), Millis(3000)));
    // Silence can only be shown by listening for a while, here 100 ms; an expected answer gets up
    // to three seconds.
    std::string got = c.answer.empty() ? S(host.readFor(Millis(100))) : host.readText(c.answer, Millis(3000));
    EXPECT_EQ(got, c.answer);
    EXPECT_EQ(phone.mode(Port::Modem), c.modeAfter);
    EXPECT_EQ(phone.lineRate(Port::Modem), c.rate);
    auto log = phone.requests(Port::Modem);
    ASSERT_EQ(log.size(), c.logged.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].kind, phonesim::RequestKind::At);
        EXPECT_EQ(S(log[i].bytes), c.logged[i]);
    }
}

// Inputs with a NUL after the carriage return are built with an explicit length, because a plain C
// string would end at the NUL: AT$QCDMG is 8 characters, so 10 with both. The 0x7E stands in a
// literal of its own, or the A after it would be read as another hex digit. The log must show
// neither the NUL nor the leading 0x7E.
INSTANTIATE_TEST_SUITE_P(
    Table, PhonesimAt,
    ::testing::Values(
        AtCase{"PlainAt", "AT\r", 115200, QcdmgAnswer::Ok, "\r\nOK\r\n", Mode::At, {"AT"}},
        AtCase{"Unknown", "ATXYZ\r", 115200, QcdmgAnswer::Ok, "\r\nERROR\r\n", Mode::At, {"ATXYZ"}},
        AtCase{"Switch", "\x7E" "AT$QCDMG\r", 115200, QcdmgAnswer::Ok, "\r\nOK\r\n", Mode::Hdlc, {"AT$QCDMG"}},
        AtCase{"SwitchWithNul", std::string("AT$QCDMG\r\0", 10), 115200, QcdmgAnswer::Ok, "\r\nOK\r\n", Mode::Hdlc,
               {"AT$QCDMG"}},
        AtCase{"SwitchRefusedAt19200", "AT$QCDMG\r", 19200, QcdmgAnswer::Ok, "", Mode::At, {"AT$QCDMG"}},
        AtCase{"SwitchAnsweredError", "AT$QCDMG\r", 115200, QcdmgAnswer::Error, "\r\nERROR\r\n", Mode::At,
               {"AT$QCDMG"}},
        AtCase{"SwitchSilent", "AT$QCDMG\r", 115200, QcdmgAnswer::Silent, "", Mode::At, {"AT$QCDMG"}},
        AtCase{"Battery", std::string("AT+CBC\r\0", 8), 115200, QcdmgAnswer::Ok, "+CBC: 0,80\r\n\r\nOK\r\n",
               Mode::At, {"AT+CBC"}},
        AtCase{"TwoLinesInOneWrite", "AT\rATI9\r", 115200, QcdmgAnswer::Ok, "\r\nOK\r\n\r\nERROR\r\n", Mode::At,
               {"AT", "ATI9"}}),
    [](const ::testing::TestParamInfo<AtCase>& info) { return std::string(info.param.name); });

// Shows that the new mode applies from the very next byte after the switch line, and that
// setMode() brings AT answers back on the same open port.
TEST(PhonesimAtMode, FramesAfterTheSwitchAreDiagnosticAndModeCanBeSetBack) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    HostPort host(phone.linkPath(Port::Modem));
    ASSERT_TRUE(host.ok());
    // The switch and the first frame in one write: the frame is read in the new mode.
    Bytes wire = B("AT$QCDMG\r");
    Bytes frame = hdlc::EncodeFrame({0x7B, 0x42}, true);
    wire.insert(wire.end(), frame.begin(), frame.end());
    host.write(wire);
    // The text answer and the framed reply may arrive in separate reads, so reading goes on until
    // both are there.
    Bytes got = host.readUntil([](const Bytes& b) { return S(b).find("OK\r\n") != std::string::npos && Deframe(b).size() >= 1; },
                               Millis(3000));
    // The text answer is exactly six bytes long; what follows it is deframed separately, and must
    // be one frame that echoes the request.
    ASSERT_EQ(S(Bytes(got.begin(), got.begin() + 6)), "\r\nOK\r\n");
    auto frames = Deframe(Bytes(got.begin() + 6, got.end()));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, (Bytes{0x7B, 0x42}));

    phone.setMode(Port::Modem, Mode::At);
    // Changing the mode from the phone's side must send nothing to the host by itself.
    EXPECT_EQ(host.readText("OK", Millis(100)), "");
    host.write("AT\r");
    EXPECT_EQ(host.readText("\r\nOK\r\n", Millis(3000)), "\r\nOK\r\n");
}

// Sends a valid AT line to one port and a valid frame to the other, to show that these personas
// act on neither.
TEST(PhonesimAtMode, PortsThatAreNotAPhone) {
    for (auto persona : {phonesim::Persona::Silent, phonesim::Persona::ErrorToAll}) {
        testsupport::TestEnv env;
        phonesim::PhoneOptions o;
        o.persona = persona;
        Phone phone(o);
        phone.start();
        HostPort modem(phone.linkPath(Port::Modem));
        HostPort diag(phone.linkPath(Port::Diag));
        modem.write("AT$QCDMG\r");
        diag.writeFrame({0x00});
        // Without a port argument the wait covers the requests of both ports, one from each.
        ASSERT_TRUE(phone.waitForRequests(2, Millis(3000)));
        std::string expect = persona == phonesim::Persona::Silent ? "" : "\r\nERROR\r\n";
        EXPECT_EQ(expect.empty() ? S(modem.readFor(Millis(100))) : modem.readText(expect, Millis(3000)), expect);
        EXPECT_EQ(expect.empty() ? S(diag.readFor(Millis(50))) : diag.readText(expect, Millis(3000)), expect);
        // Even with an OK-less ERROR or no reply, the switch command must leave the mode alone,
        // and the log must hold raw bytes rather than parsed lines or frames.
        EXPECT_EQ(phone.mode(Port::Modem), Mode::At);
        for (const auto& r : phone.requests()) EXPECT_EQ(r.kind, phonesim::RequestKind::Raw);
    }
}

}  // namespace

// One modem session: each line's answer (or silence) and who holds the keypad after it.
TEST(PhonesimAtMode, BatteryKeypadAndFaultsOnOneCommand) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    HostPort modem(phone.linkPath(Port::Modem));
    ASSERT_TRUE(modem.ok());
    // setUp runs just before the line is sent, and keypadHost is the state expected once the line
    // has been handled.
    struct Step {
        const char* name;
        std::function<void()> setUp;
        std::string line;    // as the host sends it
        std::string answer;  // empty: none at all
        bool keypadHost;
    };
    // The length 8 covers the six characters, the carriage return and the NUL, which a plain C
    // string would lose.
    const std::string cbc("AT+CBC\r\0", 8);
    const std::string garbage = phonesim::kAtGarbage;
    // The steps share one phone, so their order matters. The battery set to 1,10 in the second
    // step comes back in later answers, and a refused or unknown keypad setting must leave the
    // holder as it was. Garbage is set for one reply and then wears off by itself, while the
    // silent fault has no count and lasts until the faults are cleared.
    const std::vector<Step> steps = {
        {"default battery", [] {}, cbc, "+CBC: 0,80\r\n\r\nOK\r\n", false},
        {"on the charger, low", [&] { phone.setBattery(1, 10); }, cbc, "+CBC: 1,10\r\n\r\nOK\r\n", false},
        {"keypad to the host", [] {}, std::string("AT+CMEC=1\r\0", 11), "\r\nOK\r\n", true},
        {"unknown keypad setting", [] {}, "AT+CMEC=2\r", "\r\nERROR\r\n", true},
        {"keypad back", [] {}, "at+cmec=0\r", "\r\nOK\r\n", false},
        {"all three settings", [] {}, "AT+CMEC=1,0,0\r", "\r\nOK\r\n", true},
        {"refused", [&] { phone.setKeypadControlRefused(true); }, "AT+CMEC=0\r", "\r\nERROR\r\n", true},
        {"garbage once", [&] { phone.setAtFault("AT+CBC", phonesim::AtFault::Garbage, 1); }, cbc, garbage, true},
        {"then the battery again", [] {}, cbc, "+CBC: 1,10\r\n\r\nOK\r\n", true},
        {"silent battery", [&] { phone.setAtFault("AT+CBC", phonesim::AtFault::Silent); }, cbc, "", true},
        {"the rest still answers", [] {}, "AT\r", "\r\nOK\r\n", true},
        {"still silent", [] {}, cbc, "", true},
        {"faults cleared", [&] { phone.clearReplyFaults(Port::Modem); }, cbc, "+CBC: 1,10\r\n\r\nOK\r\n", true},
        {"a fixed answer wins", [&] { phone.setAtAnswer("AT+CBC", "+CBC: 0,45\r\n\r\nOK\r\n"); }, cbc,
         "+CBC: 0,45\r\n\r\nOK\r\n", true},
    };
    size_t lines = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        s.setUp();
        ASSERT_TRUE(modem.write(s.line));
        // The request log is never cleared here, so the count to wait for grows by one with each
        // step; the third step waits for three requests.
        ASSERT_TRUE(phone.waitForRequests(Port::Modem, ++lines, Millis(3000)));
        EXPECT_EQ(s.answer.empty() ? S(modem.readFor(Millis(100))) : modem.readText(s.answer, Millis(3000)), s.answer);
        // Checked after the answer has been read, and also on steps about the battery, which must
        // not change who holds the keypad.
        EXPECT_EQ(phone.keypadControlledByHost(), s.keypadHost);
    }
    // Garbage carries nothing a "+CBC:%d,%d" reader finds.
    EXPECT_EQ(garbage.find("+CBC:"), std::string::npos);
}
