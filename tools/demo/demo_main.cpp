// Demo of the diagnostic link against the simulated phone: open its modem port, switch it to
// diagnostic mode, and exchange one loopback packet in HDLC frames, with the text log on.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "demo_steps.h"
#include "hdlc_codec.h"
#include "hex_dump.h"
#include "phonesim/phone.h"
#include "prot_ahdlc.h"
#include "serial_port.h"
#include "viri_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

using demo::Fail;
using demo::PrepareFolders;
using demo::Step;

// Reads until one frame with a good check sequence arrived or the time is up.
bool ReceiveFrame(diaglink::CSerialPort& port, diaglink::CProtAHDLC& prot, Bytes& payload, std::chrono::milliseconds limit) {
    // Kept outside the loop so that a frame split between two reads can be put together.
    hdlc::Deframer deframer;
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline && !port.Vanished()) {
        port.WaitReadable(20);
        uint8_t buf[4096];
        // Goes in as the room in buf and is then used as the count of bytes received.
        uint32_t n = sizeof buf;
        prot.Receive(buf, &n, 20000);
        deframer.Feed(buf, n, [&](hdlc::Deframer::Event event, const uint8_t* bytes, size_t length) {
            // One read may bring several frames; those after the first good one are dropped so
            // that they cannot overwrite the payload.
            if (done || event != hdlc::Deframer::Event::Frame) return;
            const bool good = hdlc::HasGoodFcs(bytes, length);
            std::printf("   frame of %zu bytes, check sequence %s\n", length, good ? "good" : "BAD");
            // A bad frame is printed and skipped, and the wait goes on until the deadline.
            if (good) {
                // The last two bytes are the check sequence: a 13-byte frame gives the 11 bytes of
                // the loopback packet.
                payload.assign(bytes, bytes + length - 2);
                done = true;
            }
        });
    }
    return done;
}

// Runs the transport stage first, then hands the same running phone to the QLIB session. The first
// step that fails ends the run with its status.
int Run() {
    std::printf("phoneupd demo: diagnostic link over a simulated phone\n");
    std::printf("   work folder: %s\n", fs::current_path().c_str());
    PrepareFolders();

    Step("starting the text log (trigger file " + std::string(diaglink::kLogTriggerFile) + ")");
    { std::FILE* trigger = std::fopen(diaglink::kLogTriggerFile, "w"); if (trigger) std::fclose(trigger); }
    diaglink::CViriLog log;
    // Depends on the trigger file created just above, so that step has to come first.
    if (!diaglink::AutoStartLogIfTriggered(log)) return Fail("the log did not start");
    log.SetMask(0xFFFF);  // port and framing lines too
    log.Log(diaglink::LOG_FN, "VIRI DLL Version: %s", diaglink::GetLibraryVersionText().c_str());
    const std::string logPath = (fs::current_path() / diaglink::kAutoLogFile).string();

    Step("starting the simulated phone");
    phonesim::Phone phone;
    phone.start();
    const int modem = phone.comNumber(phonesim::Port::Modem);
    std::printf("   modem port COM%d (%s), diagnostic port COM%d\n", modem, phone.linkPath(phonesim::Port::Modem).c_str(),
                phone.comNumber(phonesim::Port::Diag));

    Step("opening COM" + std::to_string(modem));
    diaglink::CSerialPort port;
    diaglink::CProtAHDLC prot;
    // prot is given pointers to port and log. Both are declared before it and so are destroyed
    // after it.
    prot.SetPort(&port);
    prot.SetLog(&log);
    if (!port.Open(modem)) return Fail("open, status " + std::to_string(port.Status()) + " (" + diaglink::QAsyncStatusText(port.Status()) + ")");
    uint32_t rate = 0;
    port.GetBaudRate(&rate);
    std::printf("   open at %u bit/s, 8N1\n", rate);

    Step("switching to diagnostic mode: AT$QCDMG at 115200 (Data2DM mask 4)");
    // Has to succeed before any frame is sent, since the modem port speaks HDLC from here on.
    if (!prot.Data2DM(4)) return Fail("the phone did not answer OK to AT$QCDMG");
    std::printf("   phone answered OK; modem port now speaks HDLC\n");

    Step("sending a loopback packet");
    const Bytes loopback = {0x7B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::printf("   payload: %s\n", diaglink::HexDump(loopback.data(), loopback.size()).c_str());
    // This encoding is for display. Send() below gets the plain payload, not this buffer.
    uint8_t wire[hdlc::kMaxFrame];
    const size_t wireLength = hdlc::EncodeFrame(loopback.data(), loopback.size(), false, wire, sizeof wire);
    std::printf("   on the wire: %s\n", diaglink::HexDump(wire, wireLength).c_str());
    log.LogHex(diaglink::LOG_IO, "SEND (" + std::to_string(loopback.size()) + " bytes):", loopback.data(), loopback.size());
    if (!prot.Send(loopback.data(), loopback.size(), 1000, false)) return Fail("send");

    Step("receiving the answer");
    Bytes answer;
    if (!ReceiveFrame(port, prot, answer, std::chrono::seconds(3))) return Fail("no good frame within 3 s");
    log.LogHex(diaglink::LOG_IO, "REC (" + std::to_string(answer.size()) + " bytes):", answer.data(), answer.size());
    std::printf("   answer:  %s\n", diaglink::HexDump(answer.data(), answer.size()).c_str());
    // Compares length and content, so a good check sequence alone is not enough.
    if (answer != loopback) return Fail("the answer differs from the loopback packet");
    std::printf("   loopback packet came back unchanged\n");

    // The port is closed and the log stopped before the next session starts, while the phone keeps
    // running for it.
    port.Close();
    log.StopLog();
    std::printf("   text log of the transport stage: %s\n", logPath.c_str());

    if (const int rc = demo::RunQlibSession(phone); rc != 0) return rc;
    phone.stop();
    std::printf("-> done\n");
    return 0;
}

}  // namespace

// The first argument and the argument count together pick the mode. A known option with the wrong
// count, such as --download-software without a folder (argc 2), matches no branch and ends in the
// usage text with status 2.
int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "--upload-programmer") {
            PrepareFolders();
            return demo::RunDownloadSession(argv[2], argv[3]);
        }
        if (argc == 3 && std::string(argv[1]) == "--download-software") {
            PrepareFolders();
            return demo::RunSoftwareDownload(argv[2]);
        }
        // Accepts any number of further arguments and passes the whole command line on, so the
        // options are left to RunWholeUpdate.
        if (argc >= 2 && std::string(argv[1]) == "--update") {
            PrepareFolders();
            return demo::RunWholeUpdate(argc, argv);
        }
        if (argc >= 2 && std::string(argv[1]) == "--phone") {
            PrepareFolders();
            return demo::RunPhoneHost(argc, argv);
        }
        if (argc == 2 && std::string(argv[1]) == "--nv-backup-restore") {
            PrepareFolders();
            return demo::RunNvBackupRestore();
        }
        if (argc != 1) {
            std::fprintf(stderr,
                         "usage: %s [--update [options] | --phone [options] | --upload-programmer HEX BINARY |"
                         " --download-software FOLDER | --nv-backup-restore]\n",
                         argv[0]);
            return 2;
        }
        // Reached with no arguments at all, which runs the basic demo.
        return Run();
    } catch (const std::exception& e) {
        // Exceptions from any mode end here as an ordinary failure message and status.
        return Fail(e.what());
    }
}
