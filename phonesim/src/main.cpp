// The simulated phone as a program, for the demo and for trying the host side by hand.
#include <sys/prctl.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "phonesim/phone.h"

namespace {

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
                 "  --dump-dir DIR      write the phone's state there on SIGUSR1 and at exit\n"
                 "Runs until SIGINT or SIGTERM, then removes its links.\n");
}

bool ParseInt(const char* text, int base, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, base);
    if (errno || !end || *end || end == text || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A fixed NV layout for backups of a whole id range: one id in 20 indexed, three plain, the rest
// never written. The bytes follow from the id, so a backup can be checked against it.
void FillNv(phonesim::Phone& phone, long lastId) {
    for (long n = 0; n <= lastId; ++n) {
        const auto id = static_cast<uint16_t>(n);
        const long kind = n % 20;
        if (kind == 0) {
            for (uint8_t index = 0; index < 3; ++index) {
                phonesim::Bytes element(127);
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

int main(int argc, char** argv) {
    phonesim::PhoneOptions options;
    phonesim::BootLoaderParams bootLoader;
    phonesim::ProgrammerParams programmer;
    long linkRate = 0;
    long answerLatencyMs = 0;
    long nvFillLastId = -1;
    std::string dumpDir;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "phonesim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        long v = 0;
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
    if (nvFillLastId >= 0) FillNv(phone, nvFillLastId);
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
        if (sigwait(&signals, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            dumpTo(dumpDir);
            continue;
        }
        break;
    }
    dumpTo(dumpDir);
    phone.stop();
    std::printf("stopped\n");
    return 0;
}
