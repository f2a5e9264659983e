// The simulated phone as a program, for the demo and for trying the host side by hand.
#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "phonesim/phone.h"
#include "platform/file_io.h"

namespace {

// Goes to stderr, even for --help, so stdout carries only the port lines and the ready and stopped
// marks. The text is itself the printf format, so a literal percent sign must be doubled, as in
// the --nv-fill line. The defaults quoted here are plain text and do not follow a change in main.
void Usage() {
    std::fprintf(stderr,
                 "usage: phonesim [options]\n"
                 "  --port-dir DIR      folder for the COM<n> links (default $PHONE_PORT_DIR)\n"
                 "  --modem-com N       COM number of the modem port (default: first free)\n"
                 "  --diag-com N        COM number of the diagnostic port (default: first free)\n"
                 "  --no-modem          no modem port\n"
                 "  --no-diag           no diagnostic port\n"
                 "  --vid HEX --pid HEX USB vendor and product id (default 05c6 6000)\n"
                 "  --modem-mode MODE   mode of the modem port at start (default at)\n"
                 "  --diag-mode MODE    mode of the diagnostic port at start and after a reset (default diag)\n"
                 "                      MODE: at, diag (or hdlc), download (boot loader), streaming (programmer)\n"
                 "  --boot-version N    the boot loader's protocol version (default 5)\n"
                 "  --device-size N     the device size the boot loader reports (default 0)\n"
                 "  --window N          the window the flash programmer announces (default 80)\n"
                 "  --block-size N      the maximum block size it announces (default 1024)\n"
                 "  --block-latency-us N  time the flash takes per stream write (default 0)\n"
                 "  --link-rate N       bytes per second each way on the diagnostic port (default 0: unthrottled)\n"
                 "  --answer-latency-ms N  every diagnostic-mode answer waits N ms after its request (default 0)\n"
                 "  --nv-fill LAST_ID   NV ids 0..LAST_ID: id %% 20 = 0 indexed (elements 0-2), 1-3 plain, else never written\n"
                 "  --persona phone|silent|error  what the ports answer (default phone)\n"
                 "Identity and state:\n"
                 "  --imei DIGITS       the 15-digit IMEI in NV 550 (type nibble A)\n"
                 "  --model-string TEXT the model string of the extended build id, e.g. \"O'zapft is!;x;MODEL;1.2.3.4;text;key\"\n"
                 "  --sw-revision TEXT  the software revision of the extended build id\n"
                 "  --mobile-model N    the model number of the extended build id (e.g. 247, 226, 209)\n"
                 "  --customisation TEXT  the customisation text in NV 3497 (at most 127 bytes)\n"
                 "  --battery STATUS,CHARGE  what AT+CBC answers (default 0,80; status 0: on battery)\n"
                 "  --keypad-refused    AT+CMEC answers ERROR\n"
                 "  --nv-write-fails ID[,TIMES]  writes of NV item ID answer status 5 and store nothing, the\n"
                 "                      first TIMES writes (default: all; repeatable)\n"
                 "  --cefs-erases-imei  a CEFS download leaves the phone without NV 550 (IMEI lost)\n"
                 "  --efs-file PHONEPATH=LOCALFILE  put a copy of a local file into the phone's file system (repeatable)\n"
                 "  --no-adopt-software keep the model string when new software is flashed (default: take the\n"
                 "                      version record of the AMSS image at the programmer's reset)\n"
                 "Resets (29 mode 2 and the programmer's 0B):\n"
                 "  --reset-down-ms N   the ports are away this long (default 200; -1: for ever)\n"
                 "  --reset-new-numbers the ports come back under other COM numbers\n"
                 "  --reset-mode MODE   the diagnostic port's mode when back (default: its start mode)\n"
                 "  --reset-imei DIGITS the phone comes back with this IMEI\n"
                 "  --unplug-after-bytes N  the ports vanish once the programmer has stored more than N bytes\n"
                 "                      and come back after --reset-down-ms in download mode (once)\n"
                 "  --dump-dir DIR      write the phone's state there on SIGUSR1 and at exit: state.txt (ports,\n"
                 "                      identity, battery, keypad owner, images with size and sha256), nv.txt, efs/\n"
                 "Runs until SIGINT or SIGTERM, then removes its links.\n");
}

// Accepts text only when strtol consumed all of it and the value lies in lo..hi. "80x" stops at
// the x and an empty text consumes nothing, so both are refused and out keeps its old value.
// Leading blanks and a sign pass, as strtol allows them, and base 16 also takes a 0x prefix.
bool ParseInt(const char* text, int base, long lo, long hi, long& out) {
    char* end = nullptr;
    // strtol reports overflow through errno and leaves it alone on success, so an old value has to
    // be cleared first or a good number would be refused.
    errno = 0;
    long v = std::strtol(text, &end, base);
    if (errno || !end || *end || end == text || v < lo || v > hi) return false;
    out = v;
    return true;
}

// "ID" or "ID,TIMES": an NV id and how many of its writes fail (-1 when not given: all).
bool ParseNvWriteFault(const char* text, std::pair<uint16_t, int>& out) {
    std::string s(text);
    const size_t comma = s.find(',');
    long id = 0, times = -1;
    // Without a comma, comma is npos and substr takes the whole text, so "550" gives {550, -1} and
    // "550,2" gives {550, 2}. A typed TIMES starts at 1, so "550,0" and "550,-1" are refused.
    if (!ParseInt(s.substr(0, comma).c_str(), 10, 0, 0xFFFF, id)) return false;
    if (comma != std::string::npos && !ParseInt(s.substr(comma + 1).c_str(), 10, 1, 0x7FFFFFFF, times)) return false;
    out = {static_cast<uint16_t>(id), static_cast<int>(times)};
    return true;
}

// A fixed NV layout for backups of a whole id range: one id in 20 indexed, three plain, the rest
// never written. The bytes follow from the id, so a backup can be checked against it.
void FillNv(phonesim::Phone& phone, long lastId) {
    // n is a long so that the loop can end at 65535; a 16-bit counter would wrap to 0 and never
    // pass that limit. With lastId 25, ids 0 and 20 become indexed, 1 to 3 and 21 to 23 plain, and
    // the others stay unwritten.
    for (long n = 0; n <= lastId; ++n) {
        const auto id = static_cast<uint16_t>(n);
        const long kind = n % 20;
        if (kind == 0) {
            for (uint8_t index = 0; index < 3; ++index) {
                // An element has 127 bytes, one less than a plain item, because the index takes
                // the first byte of the 128-byte data field.
                phonesim::Bytes element(127);
                // Each byte is id + index + position modulo 256: for id 300, index 2, byte 10 the
                // sum 312 is stored as 56. Neighbouring elements are thus shifted by one, and a
                // mixed-up index shows.
                for (size_t i = 0; i < element.size(); ++i) element[i] = static_cast<uint8_t>(n + index + i);
                phone.setNvElement(id, index, std::move(element));
            }
        } else if (kind <= 3) {
            phonesim::Bytes data(128);
            for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(n + i);
            phone.setNvItem(id, std::move(data));
        }
    }
}

// "STATUS,CHARGE", each a whole number.
bool ParseBattery(const std::string& text, int& status, int& charge) {
    const size_t comma = text.find(',');
    long s = 0, c = 0;
    // The split is at the first comma, so in "0,80,1" the second part is "80,1", which ParseInt
    // refuses. Both numbers go into locals first, so a refused text leaves the caller's status and
    // charge as they were.
    if (comma == std::string::npos || !ParseInt(text.substr(0, comma).c_str(), 10, 0, 255, s) ||
        !ParseInt(text.substr(comma + 1).c_str(), 10, 0, 100, c))
        return false;
    status = static_cast<int>(s);
    charge = static_cast<int>(c);
    return true;
}

// PHONEPATH=LOCALFILE: the local file's bytes for the phone's path. Only a regular file of a
// size a phone's file system could hold, read no further than that (a device, a pipe or a file
// that reads on past its size could feed it without end); a file that cannot be read is refused.
bool ReadEfsFile(const std::string& entry, std::pair<std::string, phonesim::Bytes>& out) {
    constexpr uint64_t kMaxFile = 64u << 20;
    // The first equals sign splits the entry, so a local name may contain one but a phone path may
    // not. An empty side is refused: "=x" has eq 0, and "a=" has eq + 1 equal to its size 2.
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) return false;
    if (platform::ReadRegularFile(entry.substr(eq + 1), kMaxFile, out.second) != platform::OpenReadResult::Ok) return false;
    out.first = entry.substr(0, eq);
    return true;
}

// diag and hdlc are two words for the same mode. Matching is case-sensitive, and an unknown word
// returns false without touching out.
bool ParseMode(const std::string& text, phonesim::Mode& out) {
    using phonesim::Mode;
    if (text == "at") out = Mode::At;
    else if (text == "diag" || text == "hdlc") out = Mode::Hdlc;
    else if (text == "download") out = Mode::Download;
    else if (text == "streaming") out = Mode::Streaming;
    else return false;
    return true;
}

}  // namespace

// Works in a fixed order: collect the options in locals, block the signals, build and configure
// the phone, start it, then wait for signals. Nothing reaches the phone while parsing, so options
// that depend on each other may stand in either order. The exit status is 0 after a normal stop or
// --help, 1 when the phone cannot start and 2 for a bad option or a refused text.
int main(int argc, char** argv) {
    phonesim::PhoneOptions options;
    phonesim::BootLoaderParams bootLoader;
    phonesim::ProgrammerParams programmer;
    long linkRate = 0;
    long answerLatencyMs = 0;
    // -1 means not asked for, because 0 is a valid last id and fills just that one item;
    // unplugAfter below uses -1 the same way.
    long nvFillLastId = -1;
    std::string dumpDir;
    std::string imei, customisation;
    // Optional, so that an empty text given on the command line still replaces the build id's
    // field; an empty imei or customisation above counts as not given.
    std::optional<std::string> modelString, swRevision;
    int batteryStatus = 0, batteryCharge = 80;
    bool keypadRefused = false, adoptSoftware = true, cefsErasesImei = false;
    std::optional<uint32_t> mobileModel;
    std::vector<std::pair<uint16_t, int>> nvWriteFaults;
    std::vector<std::pair<std::string, phonesim::Bytes>> efsFiles;
    phonesim::ResetBehaviour reset;
    long unplugAfter = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument as the value and advances i, which it holds by reference,
        // so the loop does not read the value as an option. It takes the argument whatever it
        // looks like, which lets --reset-down-ms accept -1. With none left the program ends with
        // status 2.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "phonesim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        long v = 0;
        // In the branches with ParseInt in their condition, a malformed or out-of-range value
        // makes the condition false. The chain then runs on, no later name matches, and the last
        // else reports the option as bad, without a second call of next(). "--modem-com 100" thus
        // ends in "bad option --modem-com".
        if (a == "--port-dir") {
            options.portDir = next();
        } else if (a == "--modem-com" && ParseInt(next(), 10, 1, 99, v)) {
            options.modemCom = static_cast<int>(v);
        } else if (a == "--diag-com" && ParseInt(next(), 10, 1, 99, v)) {
            options.diagCom = static_cast<int>(v);
        } else if (a == "--no-modem") {
            options.withModemPort = false;
        } else if (a == "--no-diag") {
            options.withDiagPort = false;
        } else if (a == "--vid" && ParseInt(next(), 16, 0, 0xFFFF, v)) {
            options.vendorId = static_cast<uint16_t>(v);
        } else if (a == "--pid" && ParseInt(next(), 16, 0, 0xFFFF, v)) {
            options.productId = static_cast<uint16_t>(v);
        } else if (a == "--modem-mode") {
            if (!ParseMode(next(), options.modemMode)) return Usage(), 2;
        } else if (a == "--diag-mode") {
            if (!ParseMode(next(), options.diagMode)) return Usage(), 2;
        } else if (a == "--boot-version" && ParseInt(next(), 10, 0, 255, v)) {
            bootLoader.version = static_cast<uint8_t>(v);
        } else if (a == "--device-size" && ParseInt(next(), 10, 0, 255, v)) {
            bootLoader.deviceSize = static_cast<uint8_t>(v);
        } else if (a == "--window" && ParseInt(next(), 10, 0, 0xFFFF, v)) {
            programmer.window = static_cast<uint16_t>(v);
        } else if (a == "--block-size" && ParseInt(next(), 10, 0, 0xFFFFFFFFL, v)) {
            programmer.maxBlockSize = static_cast<uint32_t>(v);
        } else if (a == "--block-latency-us" && ParseInt(next(), 10, 0, 60'000'000, v)) {
            programmer.blockLatency = std::chrono::microseconds(v);
        } else if (a == "--link-rate" && ParseInt(next(), 10, 0, 0x7FFFFFFF, v)) {
            linkRate = v;
        } else if (a == "--answer-latency-ms" && ParseInt(next(), 10, 0, 60'000, v)) {
            answerLatencyMs = v;
        } else if (a == "--nv-fill" && ParseInt(next(), 10, 0, 0xFFFF, v)) {
            nvFillLastId = v;
        } else if (a == "--persona") {
            std::string m = next();
            if (m == "phone") options.persona = phonesim::Persona::Phone;
            else if (m == "silent") options.persona = phonesim::Persona::Silent;
            else if (m == "error") options.persona = phonesim::Persona::ErrorToAll;
            else return Usage(), 2;
        } else if (a == "--dump-dir") {
            dumpDir = next();
        } else if (a == "--imei") {
            imei = next();
        } else if (a == "--model-string") {
            modelString = next();
        } else if (a == "--sw-revision") {
            swRevision = next();
        } else if (a == "--mobile-model" && ParseInt(next(), 10, 0, 0x7FFFFFFF, v)) {
            mobileModel = static_cast<uint32_t>(v);
        } else if (a == "--nv-write-fails") {
            std::pair<uint16_t, int> fault;
            if (!ParseNvWriteFault(next(), fault)) return Usage(), 2;
            nvWriteFaults.push_back(fault);
        } else if (a == "--cefs-erases-imei") {
            cefsErasesImei = true;
        } else if (a == "--customisation") {
            customisation = next();
        } else if (a == "--battery") {
            if (!ParseBattery(next(), batteryStatus, batteryCharge)) return Usage(), 2;
        } else if (a == "--keypad-refused") {
            keypadRefused = true;
        } else if (a == "--efs-file") {
            std::pair<std::string, phonesim::Bytes> file;
            const char* entry = next();
            // The file is read while parsing, so its bytes are fixed before the phone exists. Each
            // use of the option adds one entry, which goes into the phone's file system further
            // down.
            if (!ReadEfsFile(entry, file)) {
                std::fprintf(stderr, "phonesim: cannot read --efs-file %s\n", entry);
                return 2;
            }
            efsFiles.push_back(std::move(file));
        } else if (a == "--no-adopt-software") {
            adoptSoftware = false;
        } else if (a == "--reset-down-ms" && ParseInt(next(), 10, -1, 3'600'000, v)) {
            // The range admits -1 as the only negative, for ports that stay away. The same time is
            // later given to the unplug fault, wherever on the command line it stood.
            reset.downFor = v < 0 ? phonesim::kForever : phonesim::Millis(v);
        } else if (a == "--reset-new-numbers") {
            reset.newComNumbers = true;
        } else if (a == "--reset-mode") {
            phonesim::Mode mode;
            if (!ParseMode(next(), mode)) return Usage(), 2;
            reset.comeBackIn = mode;
        } else if (a == "--reset-imei") {
            reset.newImei = next();
        } else if (a == "--unplug-after-bytes" && ParseInt(next(), 10, 0, 0x7FFFFFFF, v)) {
            unplugAfter = v;
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else {
            std::fprintf(stderr, "phonesim: bad option %s\n", a.c_str());
            Usage();
            return 2;
        }
    }

    // The signals are taken by sigwait here; the phone's thread inherits the blocked mask.
    sigset_t signals;
    // sigwait needs these signals blocked in every thread; otherwise the default action of SIGUSR1
    // would end the process. One that arrives during setup stays pending and is taken by the loop
    // at the end.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The phone's thread inherits this: its timed answers (answer latency, flash time, link pace)
    // then leave when due, not up to the kernel's default 50 us later on every wait.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    phonesim::Phone phone(options);
    phone.setBootLoader(bootLoader);
    phone.setProgrammer(programmer);
    phone.setLinkRate(phonesim::Port::Diag, static_cast<uint64_t>(linkRate));
    if (answerLatencyMs > 0) {
        // Each answer waits on its own: a host with several requests out sees each one late, not the sum.
        phonesim::ReplyFault latency;
        latency.action = phonesim::ReplyFault::Action::Delay;
        latency.inMode = phonesim::Mode::Hdlc;
        latency.times = -1;
        latency.delay = phonesim::Millis(answerLatencyMs);
        phone.addReplyFault(phonesim::Port::Diag, latency);
    }
    // The fill does not touch the identity items: 550 % 20 is 10 and 3497 % 20 is 17, and both
    // fall among the ids it leaves unwritten.
    if (nvFillLastId >= 0) FillNv(phone, nvFillLastId);
    phone.setBattery(batteryStatus, batteryCharge);
    phone.setKeypadControlRefused(keypadRefused);
    phone.setAdoptNewSoftware(adoptSoftware);
    phone.setCefsErasesImei(cefsErasesImei);
    for (const auto& [id, times] : nvWriteFaults) phone.setNvWriteStatus(id, phonesim::kNvInactive, times);
    if (modelString || swRevision || mobileModel) {
        // Starts from the phone's present build id and replaces only the fields given, so
        // --mobile-model 226 alone keeps both texts.
        phonesim::BuildId id = phone.buildId();
        if (modelString) id.modelText = *modelString;
        if (swRevision) id.swRevision = *swRevision;
        if (mobileModel) id.mobileModel = *mobileModel;
        phone.setBuildId(id);
    }
    // Refused texts (an IMEI that is not 15 digits, a long customisation, a bad phone path) end
    // the program before any port appears.
    try {
        if (!imei.empty()) phone.setImei(imei);
        if (!customisation.empty()) phone.setCustomisation(customisation);
        phone.setResetBehaviour(reset);
        for (auto& [path, data] : efsFiles) phone.efsPutFile(path, std::move(data));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "phonesim: %s\n", e.what());
        return 2;
    }
    // 0 is a real limit here: the ports then vanish with the first byte stored, as the count has
    // to exceed N.
    if (unplugAfter >= 0) phone.unplugAfterStreamBytes(static_cast<size_t>(unplugAfter), reset.downFor);
    try {
        phone.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "phonesim: %s\n", e.what());
        return 1;
    }
    std::printf("port folder %s\n", phone.portDir().c_str());
    for (auto port : {phonesim::Port::Modem, phonesim::Port::Diag}) {
        if (!phone.comNumber(port)) continue;
        std::printf("%s COM%d %s -> %s\n", port == phonesim::Port::Modem ? "modem" : "diag",
                    phone.comNumber(port), phone.linkPath(port).c_str(), phone.ttyPath(port).c_str());
    }
    std::printf("ready\n");
    // stdout is fully buffered when it goes to a pipe or a file, so without the flush a script
    // waiting for "ready" would hang: the program now sits in sigwait and prints nothing more
    // there until it ends.
    std::fflush(stdout);

    // A failed dump is reported, never the end of the phone.
    auto dumpTo = [&phone](const std::string& dir) {
        if (dir.empty()) return;
        try {
            phone.dump(dir);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "phonesim: %s\n", e.what());
        }
    };
    for (;;) {
        int sig = 0;
        // sigwait returns an error number rather than setting errno; after a failure sig names no
        // signal, so the loop waits again.
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            dumpTo(dumpDir);
            continue;
        }
        break;
    }
    // The last dump comes before stop(), so the state is written before the phone is taken down.
    dumpTo(dumpDir);
    phone.stop();
    std::printf("stopped\n");
    return 0;
}
