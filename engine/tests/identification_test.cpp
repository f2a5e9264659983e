// The phone search and identification against simulated phones: what the engine says and waits in
// each case, that every port it gives up is free again, and the list of the phones' ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "diag_ftm.h"
#include "engine_rig.h"
#include "platform/serial_device.h"
#include "qlib.h"
#include "streamdl/klib_profile.h"
#include "testsupport/holding_child.h"

namespace {

using enginetest::PauseList;
using enginetest::Report;
using enginetest::Reports;
using phonesim::Port;
using Bytes = std::vector<uint8_t>;
using Message = std::pair<int, std::string>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Type nibble A, then the digits 312345678901234.
const Bytes kImeiItem = {0x08, 0x3A, 0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43};
// What ReadIMEI makes of kImeiItem: the first byte is skipped and each later byte gives its low
// nibble, then its high one, so 0x3A and 0x21 read "A3" and "12". Message 905 leaves out the
// leading type nibble.
constexpr const char* kImeiText = "A312345678901234";
// Read by position between the ";" signs: the second token is the model, the third the version
// reported as "SVN.7", the fifth the software key.
constexpr const char* kModelString = "SIM!x;MODEL-1;7;text;KEY1";

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

engine::EngineProfile TestProfile(engine::EngineProfile p = engine::EngineProfile::EndUser()) {
    // Shortens the wait for an AT answer, which the silent modem case runs out in full.
    p.atAnswerTimeout = 300ms;
    return p;
}

// The messages sent (code and text), without the package step's own announcements.
std::vector<Message> Messages() {
    std::vector<Message> out;
    for (const Report& r : Reports::Get().All()) {
        if (r.text.empty() || r.code == 901 || r.code == 908 || r.code == 933 || r.code == 934) continue;
        out.emplace_back(r.code, r.text);
    }
    return out;
}

// The COM number doubles as the message code, so the expected message has to be built from the
// port the phone got in this run.
Message Connected(int com) { return {com, "Phone connected on port: " + std::to_string(com)}; }

// A COM number is free for a new holder: nothing in this process or another keeps its lock.
bool PortIsFree(int com) {
    ResourceContext h = KLIB_OpenPort(static_cast<uint16_t>(com));
    if (h == nullptr) return false;
    KLIB_ClosePort(h);
    return true;
}

// The modem port behind a handle answers an AT command.
bool ModemAnswers(ResourceContext modem) {
    // sizeof counts the closing zero, so eight bytes go out: the six characters of the command,
    // the carriage return and the zero.
    static constexpr uint8_t kAt[] = {'A', 'T', '+', 'C', 'B', 'C', '\r', 0};
    uint8_t answer[256] = {};
    uint16_t size = sizeof answer;
    return QLIB_SetPacketMode(modem, 2) && QLIB_SendRAW(modem, sizeof kAt, kAt, &size, answer, 300) && size > 0;
}

// No one, in this process or another, holds the phone's modem port.
bool ModemPortIsFree(const phonesim::Phone& phone) {
    platform::SerialDevice device;
    // Opens the link path itself rather than a COM number through KLIB. Only Ok counts as free, so
    // a port that fails to open for another reason also reads as held.
    return device.Open(phone.linkPath(Port::Modem)) == platform::SerialDevice::OpenResult::Ok;
}

using AdjustPhone = std::function<void(phonesim::PhoneOptions&)>;

phonesim::PhoneOptions PhoneIn(const testsupport::TestEnv& env, const AdjustPhone& adjust = {}) {
    phonesim::PhoneOptions o;
    o.portDir = env.portDir();
    // Runs after the port folder is set, so it may change that too. An empty function is skipped
    // because calling one throws.
    if (adjust) adjust(o);
    return o;
}

// Gives the phone what a full identification reads: NV item 550 with the IMEI, item 3497 with the
// customisation, and the build id's model text. The other build id fields keep their defaults,
// which the happy path compares against.
void MakePhoneKnown(phonesim::Phone& phone) {
    phone.setNvItem(550, kImeiItem);
    phone.setNvItem(3497, Text("CUST_ORANGE_PL_12.3"));
    phonesim::BuildId id;
    id.modelText = kModelString;
    phone.setBuildId(id);
}

// An end-user engine with an extracted package (no parts) and one started phone.
struct SearchRig : enginetest::EngineRig {
    PauseList pauseList;
    phonesim::Phone phone;

    // With start false the phone is built but not yet present, which leaves room to silence it or
    // to spoil the port folder first. The phone needs env, a member of the base, which is complete
    // by then.
    explicit SearchRig(engine::EngineProfile profile = TestProfile(), bool start = true, const AdjustPhone& adjust = {})
        : EngineRig(std::move(profile)), phone(PhoneIn(env, adjust)) {
        // Replaces the base rig's recorder, so the pauses from here on form one ordered list that
        // a test can empty between steps.
        platform::SetSleeper(&pauseList);
        // Answers come at once; the generous ping time-out keeps a loaded machine green.
        diaglink::Diag_FTM::SetDefaultTimeOutTable({2000, 1000, 200, 1000, 6000, 2000, 10000});
        streamdl::KlibProfile klib = streamdl::EndUserProfile();
        // Short waits keep the cases with a silent phone quick. The profile and the time-out table
        // are shared by the whole process, so the destructor puts both back for the next test.
        klib.replyWait = 300ms;
        klib.lateReplyGrace = 50ms;
        streamdl::SetProfile(klib);
        MakePhoneKnown(phone);
        if (start) phone.start();
        engine->packageExtracted = true;
        engine->iUCC_exist = 1;
        engine->steps[0].code = 3;  // an EFS download: no software check, no CEFS step
        // Drops what the engine reported while it was set up, so that index 0 is the first report
        // of the call under test.
        Reports::Get().Clear();
    }
    // Closes what a test left open, modem port first as the engine does. The handles are then
    // cleared because the engine object lives on until the base destructor, after the phone member
    // has gone.
    ~SearchRig() {
        if (engine->modemHandle != nullptr) QLIB_DisconnectServer(engine->modemHandle);
        if (engine->diagHandle != nullptr) KLIB_ClosePort(engine->diagHandle);
        engine->modemHandle = engine->diagHandle = nullptr;
        streamdl::SetProfile(streamdl::EndUserProfile());
        diaglink::Diag_FTM::SetDefaultTimeOutTable(diaglink::Diag_FTM::kDefaultTimeOuts);
    }
    // Asks the phone each time, so after a renumbering it gives the new number. A test that needs
    // the old one must save it first.
    int diag() const { return phone.comNumber(Port::Diag); }
    int modem() const { return phone.comNumber(Port::Modem); }
    bool Logged(const std::string& line) const {
        const auto texts = LogTexts();
        return std::find(texts.begin(), texts.end(), line) != texts.end();
    }
    size_t LogCount(const std::string& line) const {
        const auto texts = LogTexts();
        return static_cast<size_t>(std::count(texts.begin(), texts.end(), line));
    }
    // A first identification, then a clean slate for what the test looks at.
    void Identify() {
        // A fatal assertion leaves only the function it stands in: after a failure here the
        // calling test still runs on.
        ASSERT_EQ(engine->_Initialization(0), 0);
        Reports::Get().Clear();
        pauseList.Take();
    }
};

// Fixes the full order of a normal identification: announcement, port, model, version,
// customisation, IMEI, with the progress going from 0 to 100. The phone's customisation item ends
// in ".3", which the message leaves out.
TEST(Identification, HappyPathReportsThePhoneInOrder) {
    SearchRig rig;
    ASSERT_EQ(rig.engine->_Initialization(0), 0);
    const std::vector<Message> expected = {
        {910, "Initialization ..."}, Connected(rig.diag()), {903, "MODEL-1"},           {900, "SVN.7"},
        {907, "CUST_ORANGE_PL_12"},  {905, "312345678901234"},
    };
    EXPECT_EQ(Messages(), expected);
    const auto all = Reports::Get().All();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[1].progress, 0);  // the search starts from an empty bar
    EXPECT_TRUE(all[1].text.empty());
    EXPECT_EQ(all.back().progress, 100);
    EXPECT_TRUE(all.back().text.empty());
    // Open, ping, one modem attempt: nothing else is waited for.
    EXPECT_EQ(rig.pauseList.Take(), (std::vector<long long>{100, 20, 1000}));

    const engine::CUpdateEngine& e = *rig.engine;
    EXPECT_EQ(e.comPort, rig.diag());
    EXPECT_NE(e.diagHandle, nullptr);
    EXPECT_NE(e.modemHandle, nullptr);
    EXPECT_TRUE(e.phoneConnected);
    EXPECT_EQ(e.emergencyDl, 0);
    EXPECT_EQ(e.imei, kImeiText);
    EXPECT_TRUE(e.phoneHasModelString);
    EXPECT_EQ(e.phoneModelString, "MODEL-1");
    EXPECT_EQ(e.phoneSwVersion, "7");
    // The version token of the model text wins over the build id's own revision. The BuildIdTexts
    // cases show the revision that is kept when that token is missing.
    EXPECT_EQ(e.phoneSwRevision, "SVN.7");
    EXPECT_EQ(e.phoneSwKey, "KEY1");
    EXPECT_EQ(e.chipHwVersion, phonesim::BuildId{}.chipVersion);
    EXPECT_EQ(e.mobileModel, phonesim::BuildId{}.mobileModel);
    EXPECT_TRUE(rig.Logged("Function: ReadIMEI(): DONE A312345678901234"));
    EXPECT_TRUE(rig.Logged("Function: _Initialization(): DONE, 1, normal"));
    // The battery was asked on the modem port, with its trailing zero byte.
    bool askedBattery = false;
    for (const phonesim::Request& r : rig.phone.requests(Port::Modem))
        askedBattery = askedBattery || (r.kind == phonesim::RequestKind::At && r.bytes == Text("AT+CBC"));
    EXPECT_TRUE(askedBattery);
    // Declared after the rig, the lock is released before the rig's destructor resets the state.
    std::lock_guard lock(engine::State().mutex);
    EXPECT_FALSE(engine::State().initialising);
}

// The held phone's IMEI is read again and found equal, so the engine keeps both handles, asks the
// modem nothing and reports only progress 100.
TEST(Identification, ASecondCallOnTheSamePortIsQuiet) {
    SearchRig rig;
    rig.Identify();
    ResourceContext modem = rig.engine->modemHandle;
    ResourceContext diag = rig.engine->diagHandle;
    const size_t modemRequests = rig.phone.requests(Port::Modem).size();

    EXPECT_EQ(rig.engine->_Initialization(rig.diag()), 0);
    EXPECT_TRUE(Messages().empty());
    const auto all = Reports::Get().All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].progress, 100);
    EXPECT_EQ(rig.engine->modemHandle, modem);
    EXPECT_EQ(rig.engine->diagHandle, diag);
    EXPECT_EQ(rig.phone.requests(Port::Modem).size(), modemRequests);
    EXPECT_TRUE(rig.pauseList.Take().empty());
    EXPECT_TRUE(rig.Logged("Function: _Initialization(): DONE, IMEI equal"));
}

// A held phone that no longer answers is not an error: the engine gives up both ports and starts a
// full search in the same call, so the messages are those of a first identification.
TEST(Identification, ARenumberedPhoneIsGivenUpAndFoundOnItsNewPort) {
    SearchRig rig;
    rig.Identify();
    const int oldDiag = rig.diag();
    ResourceContext oldHandle = rig.engine->diagHandle;
    rig.phone.vanish(phonesim::kForever, true);
    rig.phone.reappear(true);
    ASSERT_TRUE(rig.phone.waitPresent(5s));
    // With an unchanged number the rest would prove nothing about renumbering, so the test stops
    // here.
    ASSERT_NE(rig.diag(), oldDiag);

    EXPECT_EQ(rig.engine->_Initialization(0), 0);
    const std::vector<Message> expected = {
        {910, "Initialization ..."}, Connected(rig.diag()), {903, "MODEL-1"},           {900, "SVN.7"},
        {907, "CUST_ORANGE_PL_12"},  {905, "312345678901234"},
    };
    EXPECT_EQ(Messages(), expected);
    EXPECT_EQ(rig.engine->comPort, rig.diag());
    // The held ports went (modem port first), then the search opened the new ones.
    EXPECT_EQ(KLIB_FindPort(oldHandle), -1);
    EXPECT_TRUE(PortIsFree(oldDiag));
    // In order: 20 twice for the held phone that does not answer, 2000 for giving up the modem
    // port and 200 for the diagnostic port, then the 100, 20 and 1000 of a normal search.
    EXPECT_EQ(rig.pauseList.Take(), (std::vector<long long>{20, 20, 2000, 200, 100, 20, 1000}));
    EXPECT_TRUE(rig.Logged("Function: _Initialization(): disconnect 1 ..."));
    // The phone given up, the steps were weighed afresh: phases the package does not list keep
    // the weights of a search run again (5 for the NV template, 1 in a first search).
    std::lock_guard lock(engine::State().mutex);
    EXPECT_EQ(engine::State().windows[13].range, 5);
    EXPECT_EQ(engine::State().windows[14].range, 5);
    EXPECT_EQ(engine::State().windows[2].range, 30);
    EXPECT_TRUE(rig.Logged("Function: _Initialization(): Modem connected on port: " + std::to_string(rig.modem())));
}

struct BatteryCase {
    // Becomes the last part of the test's name, so it must be unique in its list and made of
    // letters, digits or underscores.
    const char* name;
    const char* answer;  // nullptr: the modem stays silent
    bool refused;
};

// googletest finds this by argument-dependent lookup and prints the case's name on a failure
// instead of the raw bytes of the struct. The other case types have their own overload for the
// same reason.
void PrintTo(const BatteryCase& c, std::ostream* os) { *os << c.name; }

class Battery : public testing::TestWithParam<BatteryCase> {};

// A refusal needs two readable numbers, the first 0 (no charger) and the second too low: "0,45"
// stops the identification, "0,50" and "1,10" do not. An answer that cannot be read, or none at
// all, lets it go on.
TEST_P(Battery, OnlyALowBatteryWithoutChargerStopsTheIdentification) {
    const BatteryCase& c = GetParam();
    SearchRig rig;
    if (c.answer != nullptr) rig.phone.setAtAnswer("AT+CBC", c.answer);
    else rig.phone.setSilent(Port::Modem, true);
    // The fixed pauses are recorded and not slept, so the clock measures real waits only.
    const auto start = std::chrono::steady_clock::now();
    const int result = rig.engine->_Initialization(0);
    if (c.answer == nullptr) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // its time-out ran
    }
    const std::vector<Message> messages = Messages();
    ASSERT_GE(messages.size(), 2u);
    if (!c.refused) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(messages.back().first, 905);
        return;
    }
    EXPECT_EQ(result, -1);
    // The battery is checked before the phone's data is reported: no model, version or IMEI
    // message comes in between.
    EXPECT_EQ(messages, (std::vector<Message>{{910, "Initialization ..."}, Connected(rig.diag()), {829, "To low battery"}}));
    EXPECT_EQ(Reports::Get().All().back().progress, 0);
    // Both ports given up: modem port first (2000 ms), then the diagnostic port (200 ms).
    EXPECT_EQ(rig.pauseList.Take(), (std::vector<long long>{100, 20, 1000, 2000, 200}));
    EXPECT_EQ(rig.engine->diagHandle, nullptr);
    EXPECT_EQ(rig.engine->modemHandle, nullptr);
    EXPECT_FALSE(rig.engine->phoneConnected);
    EXPECT_TRUE(PortIsFree(rig.diag()));
    EXPECT_TRUE(rig.Logged("Function: _Initialization(): ERROR, to low battery"));
}

// The numbers are looked for after the "+CBC:" tag wherever it stands in the answer, with or
// without a space behind the colon, and white space before a number is skipped. A charge too large
// for its type does not refuse the phone.
INSTANTIATE_TEST_SUITE_P(
    Identification, Battery,
    testing::Values(BatteryCase{"OnBattery45", "+CBC: 0,45\r\n\r\nOK\r\n", true},
                    BatteryCase{"OnBattery50", "+CBC: 0,50\r\n\r\nOK\r\n", false},
                    BatteryCase{"Charging10", "+CBC: 1,10\r\n\r\nOK\r\n", false},
                    BatteryCase{"NoCbc", "\r\nOK\r\n", false},
                    BatteryCase{"OneNumberOnly", "+CBC: 0\r\n\r\nOK\r\n", false},
                    BatteryCase{"NumberTooLarge", "+CBC: 0,99999999999999999999\r\n\r\nOK\r\n", false},
                    // "%d" takes one sign: "+-5" is no number.
                    BatteryCase{"TwoSigns", "+CBC: 0,+-5\r\n\r\nOK\r\n", false},
                    BatteryCase{"SpaceAndSignBeforeTheCharge", "+CBC: 0, \v+45\r\n\r\nOK\r\n", true},
                    BatteryCase{"TextBeforeTheTag", "\r\n+CSQ: 9\r\n+CBC:0,30\r\n\r\nOK\r\n", true},
                    BatteryCase{"Garbage", phonesim::kAtGarbage, false},
                    BatteryCase{"SilentModem", nullptr, false}),
    [](const testing::TestParamInfo<BatteryCase>& info) { return std::string(info.param.name); });

TEST(Identification, ImeiBytesAreWrittenLowNibbleFirst) {
    SearchRig rig;
    // ReadIMEI needs only an open diagnostic port, so the test opens one itself and leaves the
    // closing to the rig's destructor.
    rig.engine->diagHandle = KLIB_OpenPort(static_cast<uint16_t>(rig.diag()));
    ASSERT_NE(rig.engine->diagHandle, nullptr);
    EXPECT_EQ(rig.engine->ReadIMEI(), kImeiText);
    // The first byte is skipped, 0xF1 gives "1F" and 0x0E gives "E0"; the bytes not given read as
    // zero and fill the text up to 16 characters.
    rig.phone.setNvItem(550, {0x00, 0xF1, 0x0E});
    EXPECT_EQ(rig.engine->ReadIMEI(), "1FE0000000000000");
    rig.phone.setNvStatus(550, phonesim::kNvInactive);
    // A failed read returns this marker text, so a check for an empty string would not notice the
    // failure.
    EXPECT_EQ(rig.engine->ReadIMEI(), "IImeiNotFound");
    EXPECT_TRUE(rig.Logged("Function: _Initialization(): ERROR, cant read IMEI 2"));
}

TEST(Identification, ModemPortHeldByAnotherProgramGives823AndFreesTheDiagnosticPort) {
    SearchRig rig;
    const std::string modemPath = rig.phone.linkPath(Port::Modem);
    testsupport::HoldingChild holder([&modemPath] {
        // The descriptor stays open on purpose, since closing it would drop the lock. LOCK_NB
        // makes a port that is already taken fail at once instead of blocking the child.
        const int fd = ::open(modemPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    });
    ASSERT_TRUE(holder.holding());

    EXPECT_EQ(rig.engine->_Initialization(0), -1);
    EXPECT_EQ(Messages(), (std::vector<Message>{{910, "Initialization ..."},
                                                Connected(rig.diag()),
                                                {823, "Another application has open USB MODEM port"}}));
    // One open (100), one ping (20), ten modem attempts of 1000 each and 2000 at the end: 12,120
    // ms in all, which the test only records.
    std::vector<long long> pauses = {100, 20};
    pauses.insert(pauses.end(), 10, 1000);
    pauses.push_back(2000);
    EXPECT_EQ(rig.pauseList.Take(), pauses);
    // Logged for each of the ten failed attempts too, so this line alone does not prove that the
    // modem port was opened.
    EXPECT_EQ(rig.LogCount("Function: _Initialization(): Modem connected on port: " + std::to_string(rig.modem())), 10u);
    EXPECT_TRUE(rig.Logged("Function: _Initialization(): ERROR, modem port is used by another application"));
    EXPECT_EQ(rig.engine->diagHandle, nullptr);
    EXPECT_EQ(rig.engine->modemHandle, nullptr);
    EXPECT_TRUE(PortIsFree(rig.diag()));

    holder.End();
    // The same engine must find the phone once the other holder has gone, so the failed call may
    // leave nothing behind that blocks a new search.
    EXPECT_EQ(rig.engine->_Initialization(0), 0);
}

// The phone goes between its ping and the modem port: the modem port is tried ten times, then the
// search ends with 823 and the diagnostic port is given back.
TEST(Identification, APhoneThatGoesAfterItsPingLeavesNoPortHeld) {
    SearchRig rig;
    const int diag = rig.diag();
    // The loopback is answered; the version request that follows it takes the phone away.
    rig.phone.setHandler(0x00, [&rig](const Bytes&) -> std::optional<Bytes> {
        rig.phone.vanish(phonesim::kForever);
        return std::nullopt;
    });
    EXPECT_EQ(rig.engine->_Initialization(0), -1);
    EXPECT_EQ(Messages(), (std::vector<Message>{{910, "Initialization ..."},
                                                Connected(diag),
                                                {823, "Another application has open USB MODEM port"}}));
    EXPECT_EQ(rig.engine->diagHandle, nullptr);
    EXPECT_EQ(rig.engine->modemHandle, nullptr);
    EXPECT_FALSE(rig.engine->phoneConnected);
    EXPECT_TRUE(PortIsFree(diag));
}

struct DownloadModeCase {
    const char* name;
    phonesim::Mode mode;
    // 0 refuses the phone with message 204, even for a step that is accepted when the value is 1.
    int iUCC_exist;
    uint32_t step;
    int result;
    std::vector<Message> tail;  // after 910 and "Phone connected on port"
    const char* logLine;
};

void PrintTo(const DownloadModeCase& c, std::ostream* os) { *os << c.name; }

class DownloadMode : public testing::TestWithParam<DownloadModeCase> {};

TEST_P(DownloadMode, APhoneInDownloadModeIsTakenOnlyForAPackageWithoutCefs) {
    const DownloadModeCase& c = GetParam();
    SearchRig rig;
    // Only the diagnostic port changes its mode. The modem port stays as it was, so a phone that
    // is taken still gets a modem handle.
    rig.phone.setMode(Port::Diag, c.mode);
    rig.engine->iUCC_exist = c.iUCC_exist;
    rig.engine->steps[0].code = c.step;
    EXPECT_EQ(rig.engine->_Initialization(0), c.result);
    std::vector<Message> expected = {{910, "Initialization ..."}, Connected(rig.diag())};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Messages(), expected);
    EXPECT_TRUE(rig.Logged(c.logLine)) << c.logLine;
    EXPECT_EQ(Reports::Get().All().back().progress, c.result == 0 ? 100 : 0);
    if (c.result != 0) {
        EXPECT_EQ(rig.engine->diagHandle, nullptr);
        EXPECT_TRUE(PortIsFree(rig.diag()));
        return;
    }
    EXPECT_EQ(rig.engine->emergencyDl, 1);
    EXPECT_TRUE(rig.engine->phoneConnected);
    EXPECT_NE(rig.engine->modemHandle, nullptr);
    EXPECT_EQ(rig.engine->comPort, rig.diag());
    // Held in download mode, the phone passes the next call with one message.
    Reports::Get().Clear();
    EXPECT_EQ(rig.engine->_Initialization(0), 0);
    EXPECT_EQ(Messages(), (std::vector<Message>{{904, "Phone in DOWNLOAD mode (EMERGENCY DL)"}}));
}

// What follows the connection message for a phone that is taken: the model, version and IMEI
// messages are not sent in download mode.
const std::vector<Message> kDownloadModeMessage = {{904, "Phone in DOWNLOAD mode (EMERGENCY DL)"}};

// Download and streaming mode lead to the same messages and results; only the log line, with "DL
// mode" or "STR DL mode", tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Identification, DownloadMode,
    testing::Values(
        DownloadModeCase{"NoPackage", phonesim::Mode::Download, 0, 3, -1,
                         {{904, "Phone in DOWNLOAD mode (EMERGENCY DL)"}, {204, "Critical error, please contact distributor."}},
                         "Function: _Initialization(): KZR: iUCC_exist != 1"},
        DownloadModeCase{"CefsStep", phonesim::Mode::Download, 1, 6, -1,
                         {{904, "Phone in DOWNLOAD mode (EMERGENCY DL)"}, {801, "No phone connected"}},
                         "Function: _Initialization(): DONE, 2, DL mode, IU_ERROR"},
        DownloadModeCase{"CefsStepStreaming", phonesim::Mode::Streaming, 1, 6, -1,
                         {{904, "Phone in DOWNLOAD mode (EMERGENCY DL)"}, {801, "No phone connected"}},
                         "Function: _Initialization(): DONE, 2, STR DL mode, IU_ERROR"},
        DownloadModeCase{"Taken", phonesim::Mode::Download, 1, 3, 0, kDownloadModeMessage,
                         "Function: _Initialization(): DONE, 1, DL mode"},
        DownloadModeCase{"TakenStreaming", phonesim::Mode::Streaming, 1, 3, 0, kDownloadModeMessage,
                         "Function: _Initialization(): DONE, 1, STR DL mode"}),
    [](const testing::TestParamInfo<DownloadModeCase>& info) { return std::string(info.param.name); });

TEST(Identification, APhoneWithoutAModemPortIsTakenWithoutOne) {
    for (const phonesim::Mode mode : {phonesim::Mode::Hdlc, phonesim::Mode::Download}) {
        SCOPED_TRACE(static_cast<int>(mode));
        SearchRig rig(TestProfile(), true, [mode](phonesim::PhoneOptions& o) {
            o.withModemPort = false;
            o.diagMode = mode;
        });
        EXPECT_EQ(rig.engine->_Initialization(0), 0);
        EXPECT_EQ(rig.engine->modemHandle, nullptr);
        EXPECT_TRUE(rig.engine->phoneConnected);
        // No modem attempt was waited for, nor a battery asked.
        const std::vector<long long> pauses = rig.pauseList.Take();
        // 1000 is the pause of a modem attempt, so its absence shows that a port the phone does
        // not have is not retried, unlike one that another program holds.
        EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 1000), 0);
        EXPECT_EQ(Messages().back().first, mode == phonesim::Mode::Hdlc ? 905 : 904);
    }
}

struct CustomisationCase {
    const char* name;
    const char* phoneItem;  // NV item 3497; nullptr: never written
    const char* package;    // newCustomization
    int efsNeededKB;
    int result;
    const char* phoneCustomisation;
    Message last;  // the last message sent
};

void PrintTo(const CustomisationCase& c, std::ostream* os) { *os << c.name; }

class Customisation : public testing::TestWithParam<CustomisationCase> {};

TEST_P(Customisation, ThePackagesCustomisationMustFitThePhone) {
    const CustomisationCase& c = GetParam();
    SearchRig rig;
    // An item that was never written and an empty one differ: the first is refused with 832, the
    // second passes as a phone without customisation.
    if (c.phoneItem != nullptr) rig.phone.setNvItem(3497, Text(c.phoneItem));
    else rig.phone.setNvStatus(3497, phonesim::kNvInactive);
    rig.engine->newCustomization = c.package;
    rig.engine->efsNeededKB = c.efsNeededKB;
    EXPECT_EQ(rig.engine->_Initialization(0), c.result);
    EXPECT_EQ(rig.engine->phoneCustomization, c.phoneCustomisation);
    ASSERT_FALSE(Messages().empty());
    EXPECT_EQ(Messages().back(), c.last);
    if (c.result != 0) {
        EXPECT_EQ(rig.engine->diagHandle, nullptr);
        EXPECT_EQ(rig.engine->modemHandle, nullptr);
        EXPECT_TRUE(PortIsFree(rig.diag()));
    }
}

const Message kImeiMessage{905, "312345678901234"};

// Names are compared by the parts between their underscores. "CUST_ORANGE_PL_12.3" loses the text
// from its last dot, which leaves revision 12; "CEFS_ORANGE_DE_13" then fits, as the operator is
// equal, 13 is not below 12 and the third part may differ. "CEFS_TMOBILE_PL_12" fails on the
// operator, "CEFS_ORANGE_PL_11" on the revision. NoSpace expects an empty stored customisation
// although the phone has one, so the space is checked before that is stored.
INSTANTIATE_TEST_SUITE_P(
    Identification, Customisation,
    testing::Values(
        CustomisationCase{"TwoDotsKeepTheFirst", "CUST_ORANGE_PL_12.3.4", "", 0, 0, "CUST_ORANGE_PL_12.3", kImeiMessage},
        CustomisationCase{"SameRevision", "CUST_ORANGE_PL_12.3", "CEFS_ORANGE_PL_12", 0, 0, "CUST_ORANGE_PL_12", kImeiMessage},
        CustomisationCase{"LaterRevision", "CUST_ORANGE_PL_12.3", "CEFS_ORANGE_DE_13", 0, 0, "CUST_ORANGE_PL_12", kImeiMessage},
        CustomisationCase{"PhoneHasNone", "", "CEFS_ORANGE_PL_12", 0, 0, "", kImeiMessage},
        CustomisationCase{"OtherOperator", "CUST_ORANGE_PL_12.3", "CEFS_TMOBILE_PL_12", 0, -1, "CUST_ORANGE_PL_12",
                          {836, "Your new software customization does not match to your phone"}},
        CustomisationCase{"Downgrade", "CUST_ORANGE_PL_12.3", "CEFS_ORANGE_PL_11", 0, -1, "CUST_ORANGE_PL_12",
                          {837, "You try to downgrade software customization"}},
        // The revisions are read as leading numbers: no digits count as 0, a huge one as the largest.
        CustomisationCase{"RevisionWithoutDigits", "CUST_ORANGE_PL_12.3", "CEFS_ORANGE_PL_x12", 0, -1, "CUST_ORANGE_PL_12",
                          {837, "You try to downgrade software customization"}},
        CustomisationCase{"HugeRevision", "CUST_ORANGE_PL_12.3", "CEFS_ORANGE_PL_99999999999999999999", 0, 0,
                          "CUST_ORANGE_PL_12", kImeiMessage},
        CustomisationCase{"Unreadable", nullptr, "", 0, -1, "", {832, "Can not read customization version"}},
        CustomisationCase{"NoSpace", "CUST_ORANGE_PL_12.3", "", 1000000, -1, "",
                          {838, "Not enough space on the mobile phone to perform customization update"}}),
    [](const testing::TestParamInfo<CustomisationCase>& info) { return std::string(info.param.name); });

// A phone that fails the identification once both its ports are open: each failure gives its
// message and progress 0, and frees both ports, so that a later search or program can have them.
struct RefusalCase {
    const char* name;
    bool held;  // the phone was identified before, and the next call finds it changed
    // Runs on the phone just before the call under test, so a held phone is still whole while it
    // is identified the first time.
    std::function<void(phonesim::Phone&)> spoil;
    Message last;
    const char* logLine;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, AFailureAfterThePortsOpenedFreesBoth) {
    const RefusalCase& c = GetParam();
    SearchRig rig;
    if (c.held) rig.Identify();
    c.spoil(rig.phone);
    EXPECT_EQ(rig.engine->_Initialization(c.held ? rig.diag() : 0), -1);
    std::vector<Message> expected;
    if (!c.held) expected = {{910, "Initialization ..."}, Connected(rig.diag())};
    expected.push_back(c.last);
    EXPECT_EQ(Messages(), expected);
    EXPECT_TRUE(rig.Logged(c.logLine)) << c.logLine;
    EXPECT_EQ(Reports::Get().All().back().progress, 0);
    EXPECT_EQ(rig.engine->diagHandle, nullptr);
    EXPECT_EQ(rig.engine->modemHandle, nullptr);
    EXPECT_FALSE(rig.engine->phoneConnected);
    EXPECT_TRUE(PortIsFree(rig.diag()));
    // The modem port needs its own check: a handle set to null does not show that the lock behind
    // it was released.
    EXPECT_TRUE(ModemPortIsFree(rig.phone));
}

// Shared by two cases that send the same message from different paths; only their log lines show
// whether the phone was new or already held.
const Message kImeiUnread{827, "Can not read IMEI"};

// The extended build id answer cut after its fixed fields' first bytes.
std::optional<Bytes> ShortBuildId(const Bytes&) { return Bytes{0x7C, 0, 0, 0, 0xE1, 0xA0, 0, 0}; }

INSTANTIATE_TEST_SUITE_P(
    Identification, Refusal,
    testing::Values(
        RefusalCase{"ImeiUnread", false, [](phonesim::Phone& p) { p.setNvStatus(550, phonesim::kNvInactive); },
                    kImeiUnread, "Function: _Initialization(): ERROR, cant read IMEI 2"},
        RefusalCase{"HeldPhonesImeiUnread", true, [](phonesim::Phone& p) { p.setNvStatus(550, phonesim::kNvInactive); },
                    kImeiUnread, "Function: _Initialization(): ERROR, can not read IMEI"},
        RefusalCase{"BuildIdUnanswered", false,
                    [](phonesim::Phone& p) {
                        // Drops the answers to request 0x7C only, so the port still opens and
                        // answers its ping, and the failure falls on the build id.
                        p.addReplyFault(Port::Diag, {phonesim::ReplyFault::Action::Drop, {}, {0x7C}, 0, -1});
                        // Not waited out in full: the contexts opened from now on wait 300 ms.
                        diaglink::Diag_FTM::SetDefaultTimeOutTable({300, 1000, 200, 1000, 6000, 2000, 10000});
                    },
                    {810, "Error during initialization"}, "Function: _Initialization(): ERROR, cant get mobile version"},
        RefusalCase{"BuildIdShort", false, [](phonesim::Phone& p) { p.setHandler(0x7C, ShortBuildId); },
                    {810, "Error during initialization"}, "Function: _Initialization(): ERROR, cant get mobile version"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Build id texts a phone may get wrong: each is read only as far as it goes.
struct BuildIdCase {
    const char* name;
    phonesim::BuildId id;
    std::string revision;  // phoneSwRevision
    std::string model;     // phoneModelString
    std::vector<Message> versions;  // between "Phone connected on port" and the customisation
};

void PrintTo(const BuildIdCase& c, std::ostream* os) { *os << c.name; }

class BuildIdTexts : public testing::TestWithParam<BuildIdCase> {};

TEST_P(BuildIdTexts, AreReadWithinTheirBounds) {
    const BuildIdCase& c = GetParam();
    SearchRig rig;
    rig.phone.setBuildId(c.id);
    // A damaged text must not stop the identification; what cannot be read is left out.
    EXPECT_EQ(rig.engine->_Initialization(0), 0);
    std::vector<Message> expected = {{910, "Initialization ..."}, Connected(rig.diag())};
    expected.insert(expected.end(), c.versions.begin(), c.versions.end());
    expected.push_back({907, "CUST_ORANGE_PL_12"});
    expected.push_back({905, "312345678901234"});
    EXPECT_EQ(Messages(), expected);
    EXPECT_EQ(rig.engine->phoneSwRevision, c.revision);
    EXPECT_EQ(rig.engine->phoneModelString, c.model);
}

// The two flags decide whether a text gets its closing zero. Without the one after the revision
// the model is not read either, which is why RevisionUnterminated expects an empty model.
phonesim::BuildId WithTexts(std::string revision, std::string model, bool terminateRevision = true,
                            bool terminateModel = true) {
    phonesim::BuildId id;
    id.swRevision = std::move(revision);
    id.modelText = std::move(model);
    id.terminateSwRevision = terminateRevision;
    id.terminateModel = terminateModel;
    return id;
}

// A model text longer than its 512-byte field: the field keeps 511 characters, the model token
// what of it lies after "SIM!x;".
const std::string kLongModel = "SIM!x;" + std::string(600, 'M') + ";7;text;KEY1";

// A model with a version token sends 903 and then 900 with "SVN." and the token. Without a model,
// 900 carries the build id's revision; a model without a version sends 903 alone, though the
// revision is still stored. The long model keeps 511 - 6 = 505 letters, and as ";7" is cut away
// with the rest, its revision stays "REV.1".
INSTANTIATE_TEST_SUITE_P(
    Identification, BuildIdTexts,
    testing::Values(
        BuildIdCase{"RevisionUnterminated", WithTexts("REV.1", kModelString, false), "REV.1", "", {{900, "REV.1"}}},
        BuildIdCase{"ModelUnterminated", WithTexts("REV.1", kModelString, true, false), "SVN.7", "MODEL-1",
                    {{903, "MODEL-1"}, {900, "SVN.7"}}},
        BuildIdCase{"NoModel", WithTexts("REV.1", ""), "REV.1", "", {{900, "REV.1"}}},
        BuildIdCase{"ModelWithoutVersion", WithTexts("REV.1", "SIM!x;MODEL-2"), "REV.1", "MODEL-2", {{903, "MODEL-2"}}},
        BuildIdCase{"ModelLongerThanItsField", WithTexts("REV.1", kLongModel), "REV.1", std::string(505, 'M'),
                    {{903, std::string(505, 'M')}}}),
    [](const testing::TestParamInfo<BuildIdCase>& info) { return std::string(info.param.name); });

TEST(PortSearch, AGivenPortMustBeAListedPhonesDiagnosticPort) {
    SearchRig rig;
    // The modem port's number and a number no phone has: nothing is opened, no phone.
    for (const int port : {rig.modem(), 77}) {
        SCOPED_TRACE(port);
        Reports::Get().Clear();
        EXPECT_EQ(rig.engine->_Initialization(port), -1);
        EXPECT_EQ(Messages(), (std::vector<Message>{{910, "Initialization ..."}, {801, "No phone connected"}}));
    }
    // Neither number led to a request, so a wrong port is turned down from the list alone, without
    // touching the phone.
    EXPECT_TRUE(rig.phone.requests().empty());
    EXPECT_FALSE(rig.Logged("Function: _Initialization(): ping in DIAG 2 ..."));
    EXPECT_TRUE(rig.Logged("Function: _Initialization(): ERROR, no phone connected"));

    // Of two phones, the given port's is taken even when it is listed second.
    phonesim::Phone second(PhoneIn(rig.env));
    MakePhoneKnown(second);
    second.start();
    Reports::Get().Clear();
    EXPECT_EQ(rig.engine->_Initialization(second.comNumber(Port::Diag)), 0);
    EXPECT_EQ(rig.engine->comPort, second.comNumber(Port::Diag));
    EXPECT_TRUE(rig.phone.requests().empty());
}

TEST(PortSearch, APortThatDoesNotAnswerIsClosedAndTheNextPhoneTaken) {
    SearchRig rig(TestProfile(), false);
    rig.phone.setSilent(Port::Diag, true);
    rig.phone.start();
    phonesim::Phone second(PhoneIn(rig.env));
    MakePhoneKnown(second);
    second.start();
    EXPECT_EQ(rig.engine->_Initialization(0), 0);
    EXPECT_EQ(rig.engine->comPort, second.comNumber(Port::Diag));
    EXPECT_TRUE(rig.Logged("Function: _Initialization(): No phone on port: " + std::to_string(rig.diag())));
    EXPECT_TRUE(PortIsFree(rig.diag()));
    const std::vector<long long> pauses = rig.pauseList.Take();
    // The silent phone costs 100 for the open, three times 20 for its pings and 200 for the close;
    // the second phone then takes the normal 100, 20 and 1000.
    EXPECT_EQ(pauses, (std::vector<long long>{100, 20, 20, 20, 200, 100, 20, 1000}));
}

TEST(PortSearch, NoPortListGives801) {
    SearchRig rig(TestProfile(), false);
    // Removing the folder makes the listing itself fail. The log records that as an error of its
    // own, while the user gets the plain message 801.
    fs::remove_all(rig.env.portDir());
    EXPECT_EQ(rig.engine->_Initialization(0), -1);
    EXPECT_EQ(Messages(), (std::vector<Message>{{910, "Initialization ..."}, {801, "No phone connected"}}));
    EXPECT_TRUE(rig.Logged("Function: _Initialization(): ERROR, cant get port list"));
    EXPECT_TRUE(rig.Logged("Function: EnumCOM_USBPorts(): ERROR 5"));
    char ports[4] = {};
    int count = 4;
    // The failed listing counts as zero ports here and not as an error. count goes in as the room
    // in the array and comes back as 0.
    EXPECT_EQ(rig.engine->_GetAvailablePorts(ports, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(rig.Logged("Function: _GetAvailablePorts(): DONE, no ports"));
}

TEST(PortSearch, ARenumberedPhoneIsTakenBackOnlyWithTheSameImei) {
    SearchRig rig;
    rig.Identify();
    ResourceContext oldDiag = rig.engine->diagHandle;
    const int oldCom = rig.diag();

    // Another phone in its place: refused, the engine keeps what it held, the new port is free.
    rig.phone.vanish(phonesim::kForever, true);
    // Reads as "A3" and fourteen nines, so it differs from the stored IMEI while the phone answers
    // normally.
    rig.phone.setNvItem(550, {0x08, 0x3A, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99});
    rig.phone.reappear(true);
    ASSERT_TRUE(rig.phone.waitPresent(5s));
    EXPECT_EQ(rig.engine->ChangePortAfterEnumeration(), -1);
    EXPECT_EQ(Messages(), (std::vector<Message>{{828, "Not the same phone"}}));
    // For a wrong phone the engine changes nothing it holds: the old handle and number stay,
    // although their port has gone, so that the right phone can still be taken back later.
    EXPECT_EQ(rig.engine->diagHandle, oldDiag);
    EXPECT_EQ(rig.engine->comPort, oldCom);
    EXPECT_TRUE(PortIsFree(rig.diag()));

    // The same phone: taken back on its new ports.
    Reports::Get().Clear();
    rig.pauseList.Take();
    rig.phone.setNvItem(550, kImeiItem);
    EXPECT_EQ(rig.engine->ChangePortAfterEnumeration(), 0);
    EXPECT_EQ(Messages(), (std::vector<Message>{{rig.diag(), "Phone reconnected on port: " + std::to_string(rig.diag())}}));
    EXPECT_EQ(rig.engine->comPort, rig.diag());
    EXPECT_EQ(KLIB_FindPort(oldDiag), -1);
    EXPECT_TRUE(ModemAnswers(rig.engine->modemHandle));
    EXPECT_TRUE(QLIB_PingPhone(rig.engine->diagHandle));
    // The new port is opened and pinged (100, 20) before the old one is closed (200), so a wrong
    // phone can be turned away without losing the old handle. The modem port follows (1000).
    EXPECT_EQ(rig.pauseList.Take(), (std::vector<long long>{100, 20, 200, 1000}));
    EXPECT_TRUE(rig.Logged("Function: ChangePortAfterEnumeration(): DONE"));
}

TEST(PortSearch, APortThatKeptItsNumberIsOpenedAgainAndMustAnswer) {
    SearchRig rig;
    rig.Identify();
    ResourceContext stale = rig.engine->diagHandle;
    rig.phone.vanish(phonesim::kForever, false);
    // Coming back under the same number leaves the engine with handles whose COM number still fits
    // but which are stale.
    rig.phone.reappear(false);
    ASSERT_TRUE(rig.phone.waitPresent(5s));

    EXPECT_EQ(rig.engine->ChangePortAfterEnumeration(), 0);
    EXPECT_TRUE(rig.Logged("Function: ChangePortAfterEnumeration(): DONE, port was not changed"));
    EXPECT_NE(rig.engine->diagHandle, stale);
    EXPECT_EQ(KLIB_FindPort(stale), -1);
    EXPECT_TRUE(QLIB_PingPhone(rig.engine->diagHandle));
    // After an unchanged number nothing is sent, whereas a renumbered phone is announced as
    // reconnected.
    EXPECT_TRUE(Messages().empty());
    // The modem port was stale too: it is opened again and answers.
    EXPECT_TRUE(ModemAnswers(rig.engine->modemHandle));
    // Here the stale handle is closed first (200) and the port opened after it (100), the reverse
    // of the order for a renumbered phone: both handles are for one COM number, and the old one
    // would still hold it.
    EXPECT_EQ(rig.pauseList.Take(), (std::vector<long long>{200, 100, 20, 1000}));

    // Back, but not answering: no handle is kept, and both ports are free.
    rig.phone.setSilent(Port::Diag, true);
    EXPECT_EQ(rig.engine->ChangePortAfterEnumeration(), -1);
    // Unlike a wrong phone on a new port, a phone that does not answer costs the engine its old
    // handles, since the port had to be closed before it could be tried again.
    EXPECT_EQ(rig.engine->diagHandle, nullptr);
    EXPECT_EQ(rig.engine->modemHandle, nullptr);
    EXPECT_TRUE(rig.Logged("Function: ChangePortAfterEnumeration(): ERROR, not phone connected"));
    EXPECT_TRUE(PortIsFree(rig.diag()));
    EXPECT_TRUE(ModemPortIsFree(rig.phone));
}

// A USB function that only its descriptor file shows (its COM link leads nowhere).
void DescribedPort(const testsupport::TestEnv& env, int com, const std::string& ids, const char* interfaceLine,
                   const std::string& parent) {
    const std::string link = env.portDir() + "/COM" + std::to_string(com);
    // An empty file stands in place of the link, as enumeration needs only the description beside
    // it.
    testsupport::WriteFile(link, "");
    // Splits "05c6:6000" around its colon: four characters of vendor id, then the product id from
    // index 5.
    std::string text = "vendor_id=" + ids.substr(0, 4) + "\nproduct_id=" + ids.substr(5) + "\n";
    text += interfaceLine;
    text += "parent=" + parent + "\nclass=Ports\ncom=" + std::to_string(com) + "\n";
    testsupport::WriteFile(link + ".desc", text);
}

TEST(PortSearch, EnumerationGroupsEachPhonesInterfacesAndFiltersItsIds) {
    enginetest::EngineRig rig(TestProfile());
    // A phone of the second product id.
    phonesim::PhoneOptions o = PhoneIn(rig.env);
    o.productId = 0x3197;
    phonesim::Phone first(o);
    first.start();
    const int m1 = first.comNumber(Port::Modem);
    const int d1 = first.comNumber(Port::Diag);
    // Interfaces 0, 2 and 5 of one device; an unknown product; a function without interface number.
    DescribedPort(rig.env, 60, "05c6:6000", "interface=2\n", "dev-b");
    DescribedPort(rig.env, 61, "05c6:6000", "interface=0\n", "dev-b");
    DescribedPort(rig.env, 62, "05c6:6000", "interface=5\n", "dev-b");
    DescribedPort(rig.env, 70, "05c6:9999", "interface=1\n", "dev-c");
    DescribedPort(rig.env, 80, "05c6:6000", "", "dev-d");

    char bytes[90] = {};
    int count = -1;
    // Goes in as the room in bytes and comes back as the bytes used, three for each device: modem,
    // diagnostic and a third port.
    int size = sizeof bytes;
    ASSERT_TRUE(rig.engine->EnumCOM_USBPorts(bytes, &count, &size));
    ASSERT_EQ(count, 2);
    ASSERT_EQ(size, 6);
    // The interface number picks the place within an entry: dev-b has 61 at interface 0, nothing
    // at 1 and 60 at 2, which gives 61, 0, 60. Its interface 5 has no place, and the unknown
    // product and the function without a number add no entry.
    EXPECT_EQ((std::vector<int>(bytes, bytes + 6)), (std::vector<int>{m1, d1, 0, 61, 0, 60}));

    // The capacity counts whole entries only.
    size = 5;
    ASSERT_TRUE(rig.engine->EnumCOM_USBPorts(bytes, &count, &size));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(size, 3);

    int other = -1;
    EXPECT_EQ(rig.engine->FindModemForDiag(d1, &other), m1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(rig.engine->FindModemForDiag(99, &other), 0);
    char ports[30] = {};
    int phones = 30;
    EXPECT_EQ(rig.engine->_GetAvailablePorts(ports, &phones), 2);
    EXPECT_EQ(phones, 2);
    EXPECT_EQ(ports[0], d1);
    // The second device has no diagnostic port, yet it keeps its place in the list as 0, so a
    // caller must expect zeros among the numbers.
    EXPECT_EQ(ports[1], 0);

    // The product the settings add is a phone too; only the table's first rows count for the
    // service program's engine.
    rig.env.writeSettings("[usb]\ndevice1 = 1111:0001\ndevice2 = 1111:0002\ndevice3 = 1111:0003\n"
                          "device4 = 05c6:3197\ndevice5 = 05c6:9999\n");
    // An earlier call left 3 here; without the reset there would be room for one entry only.
    size = sizeof bytes;
    ASSERT_TRUE(rig.engine->EnumCOM_USBPorts(bytes, &count, &size));
    EXPECT_EQ(count, 2);
    // dev-b is gone because none of the five settings rows names 05c6:6000, while port 70 now
    // counts through the fifth row.
    EXPECT_EQ((std::vector<int>(bytes, bytes + 6)), (std::vector<int>{m1, d1, 0, 0, 70, 0}));
    engine::CUpdateEngine service(engine::EngineProfile::Service());
    size = sizeof bytes;
    ASSERT_TRUE(service.EnumCOM_USBPorts(bytes, &count, &size));
    // The fourth row still counts for the service engine and the fifth does not, which leaves only
    // the first phone.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(bytes[1], d1);
}

}  // namespace
