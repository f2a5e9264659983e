// The flash programmer's way into the phone's RAM: its HEX text read into a CHexImage, segment 0
// written block by block with the boot loader's write requests, progress reported per block.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "streamdl/hex_image.h"
#include "klib.h"
#include "klib_log.h"
#include "klib_state.h"
#include "step_support.h"

using namespace streamdl;

namespace {
constexpr uint32_t kBlockSize = 950;
constexpr int kBlockTries = 10;
constexpr uint8_t kWrite24 = 0x01, kWrite32 = 0x0F, kAck = 0x02;
// Protocol version (parameter byte 1) from which the boot loader takes 32-bit write addresses.
constexpr uint8_t kFirstVersionWith32BitWrites = 5;

// 0x01/0x0F, address (addressBytes, big-endian), length (16-bit, big-endian), data.
int sendWrite(ResourceContext handle, uint8_t code, int addressBytes, uint32_t address, uint16_t length,
              const uint8_t* data) {
    auto port = FindSlot(handle);
    if (!port) return 0;
    const size_t header = 1 + static_cast<size_t>(addressBytes) + 2;
    const bool fits = addressBytes == 4 || address < (1u << 24);
    if (!fits || header + length > 0xFFFF || (data == nullptr && length > 0)) {
        SetPortStatus(*port, KLIB_DL_NOT_BUILT);
        return 0;
    }
    std::vector<uint8_t> request(header + length);
    request[0] = code;
    PutBigEndian(&request[1], address, addressBytes);
    PutBigEndian(&request[1 + addressBytes], length, 2);
    std::copy_n(data, length, request.begin() + static_cast<std::ptrdiff_t>(header));
    return KLIB_SendCommand(handle, static_cast<uint16_t>(request.size()), request.data(), KLIB_MODE_DOWNLOAD, kAck);
}

// An ACK or NAK names no write, so a repeated or stray one is taken for the next write's answer
// and a refused block can pass as written. Once per upload, late answers are awaited: more answers
// than requests means the programmer in RAM may be wrong, and it must not be started.
bool answersMatchRequests(CDownloadPort& port, uint32_t answersBefore, uint32_t requests) {
    const auto tooMany = [&](const PortFields& f) { return f.downloadAnswers - answersBefore > requests; };
    port.WaitUntil(CurrentProfile().lateReplyGrace, tooMany);
    const auto [answers, logging] = port.Update([&](PortFields& f) {
        return std::pair{f.downloadAnswers - answersBefore, f.logging};
    });
    if (answers <= requests) return true;
    SetPortStatus(port, KLIB_DL_UNRECOGNISED_PACKET);
    char line[96];
    std::snprintf(line, sizeof line, "Programmer upload: %u answers to %u write requests\n", answers, requests);
    KlibLogWrite(logging, LogFile::Tx, line);
    return false;
}
}  // namespace

extern "C" {

int KLIB_SendDownloadWrite(ResourceContext handle, uint32_t address, uint16_t length, const uint8_t* data) {
    return sendWrite(handle, kWrite24, 3, address, length, data);
}

int KLIB_SendDownloadWrite32(ResourceContext handle, uint32_t address, uint16_t length, const uint8_t* data) {
    return sendWrite(handle, kWrite32, 4, address, length, data);
}

int KLIB_LoadNandprogHex(ResourceContext handle, CHexImage* image, const char* text, uint32_t length) {
    auto port = BeginStep(handle, KLIB_STEP_LOAD_PROGRAMMER_HEX);
    if (!port) return 0;
    if (image != nullptr && image->LoadIntelHex(text, length)) return 1;
    FailWith(*port, KLIB_STEP_LOAD_PROGRAMMER_HEX, KLIB_DL_HEX_NOT_LOADED);
    return 0;
}

int KLIB_WriteNandprogBlocks(ResourceContext handle, uint32_t startAddress, uint32_t length, CHexImage* image) {
    auto port = FindSlot(handle);
    if (!port) return 0;
    const uint8_t version = port->Update([](PortFields& f) {
        f.itemBytes = 0;
        return f.parameters[0];
    });
    auto send = version < kFirstVersionWith32BitWrites ? KLIB_SendDownloadWrite : KLIB_SendDownloadWrite32;
    const uint32_t answersBefore = port->Update([](PortFields& f) { return f.downloadAnswers; });
    uint32_t requests = 0;
    uint8_t block[kBlockSize];
    for (uint32_t done = 0; done < length;) {
        const uint32_t count = std::min(kBlockSize, length - done);
        const uint64_t address = uint64_t{startAddress} + done;
        if (image == nullptr || address > 0xFFFFFFFFu || !image->ReadAt(static_cast<uint32_t>(address), block, count, 0)) {
            SetPortStatus(*port, KLIB_DL_NOT_BUILT);
            return 0;
        }
        int tries = 0;
        while (tries < kBlockTries) {
            ++requests;
            if (send(handle, static_cast<uint32_t>(address), static_cast<uint16_t>(count), block)) break;
            ++tries;
        }
        if (tries == kBlockTries) return 0;
        done += count;
        port->Update([&](PortFields& f) {
            f.itemBytes = done;
            f.AddToTotal(count);
        });
        Notify(*port, KLIB_STEP_SEND_PROGRAMMER, 0, done);
    }
    return answersMatchRequests(*port, answersBefore, requests) ? 1 : 0;
}

int KLIB_SendNandprog(ResourceContext handle, uint32_t startAddress, uint32_t length, CHexImage* image) {
    auto port = BeginStep(handle, KLIB_STEP_SEND_PROGRAMMER);
    if (!port) return 0;
    // A boot loader that reports a device size takes no programmer upload.
    const bool refused = port->Update([](PortFields& f) { return f.parameters[5] != 0; });
    if (refused) {
        FailWith(*port, KLIB_STEP_SEND_PROGRAMMER, KLIB_DL_PARAMETERS_REFUSED);
        return 0;
    }
    if (KLIB_WriteNandprogBlocks(handle, startAddress, length, image)) return 1;
    const uint32_t item = port->Update([](PortFields& f) { return f.itemBytes; });
    ReportFailure(*port, KLIB_STEP_SEND_PROGRAMMER, KLIB_DL_NO_REPLY, item);
    return 0;
}

void KLIB_ReportNandprogMissing(ResourceContext handle) {
    if (auto port = FindSlot(handle)) FailWith(*port, KLIB_STEP_LOAD_PROGRAMMER_HEX, KLIB_DL_PROGRAMMER_MISSING);
}

}  // extern "C"
