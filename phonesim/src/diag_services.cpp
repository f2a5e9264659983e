/*
 * Turns one diagnostic request into an answer chosen by its first byte. An installed handler goes
 * first, and only without one does the built-in switch run, passing NV and file system requests on
 * to their stores. Besides the packet, an answer can carry a port action for afterwards and
 * delayed packets. An empty packet stands for no answer. Counters, the control mode and the
 * service code attempts are kept here and change only in the built-in path.
 */
#include "diag_services.h"

#include <algorithm>
#include <stdexcept>

#include "hdlc_codec.h"
#include "packet_fields.h"

namespace phonesim {
namespace {

// These are compared with request[0], except the two subsystem ids kEfsSubsystem and
// kNvBackupSubsystem, which are compared with request[1], and kControlReset, which is a 16-bit
// mode.
constexpr uint8_t kVersion = 0x00;
constexpr uint8_t kNvRead = 0x26;
constexpr uint8_t kNvWrite = 0x27;
constexpr uint8_t kControl = 0x29;
constexpr uint8_t kServiceCode = 0x41;
constexpr uint8_t kDownloadSwitch = 0x3A;
constexpr uint8_t kRawSwitch = 0x44;
constexpr uint8_t kSubsystem = 0x4B;
constexpr uint8_t kEfsSubsystem = 0x13;
constexpr uint8_t kLoopback = 0x7B;
constexpr uint8_t kBuildId = 0x7C;
constexpr uint8_t kSubsystemV2 = 0x80;
constexpr uint8_t kNvBackupSubsystem = 0x37;
constexpr int kControlReset = 2;

}  // namespace

DiagServices::DiagServices() {
    const std::string text = "PHONESIM 1.0 Jan 01 2024 12:00:00";
    // One byte more than the text, for the command byte in front; no terminating zero is sent.
    version_.resize(text.size() + 1);
    version_[0] = kVersion;
    std::copy(text.begin(), text.end(), version_.begin() + 1);
}

void DiagServices::setHandler(uint8_t command, RequestHandler handler) {
    if (handler)
        handlers_[command] = std::move(handler);
    else
        handlers_.erase(command);
}

Answer DiagServices::answer(const Bytes& request, const Inbound&) {
    if (request.empty()) return {};
    // A handler replaces the built-in service completely: with one set for kControl, for instance,
    // neither controlMode_ nor resets_ changes and no reset follows the answer.
    if (auto it = handlers_.find(request[0]); it != handlers_.end()) {
        RequestHandler handler = it->second;  // a copy: the handler may replace itself
        Answer a;
        a.packet = handler(request);
        return a;
    }
    return builtIn(request);
}

Answer DiagServices::builtIn(const Bytes& request) {
    Answer a;
    switch (request[0]) {
        case kVersion: a.packet = version_; break;
        case kLoopback: a.packet = request; break;
        case kNvRead: a.packet = request.size() >= 3 ? nv_.read(request) : errorPacket(request); break;
        case kNvWrite: a.packet = request.size() >= 3 ? nv_.write(request) : errorPacket(request); break;
        case kControl:
            if (request.size() < 3) {
                a.packet = errorPacket(request);
                break;
            }
            // Any mode is stored and echoed, but only kControlReset counts as a reset and asks the
            // port for one.
            controlMode_ = GetU16(request, 1);
            a.packet = request;
            if (controlMode_ == kControlReset) {
                ++resets_;
                a.after = Answer::After::Reset;
            }
            break;
        case kServiceCode: {
            // The code is the whole rest of the packet, so six digits followed by a zero byte
            // compare as seven characters and do not match a six-digit code. The attempt is logged
            // even when verdict_ decides the result.
            std::string code(request.begin() + 1, request.end());
            codeAttempts_.push_back(code);
            uint8_t verdict = verdict_ ? *verdict_ : (code == serviceCode_ ? 1 : 0);
            a.packet = Bytes{kServiceCode, verdict};
            break;
        }
        case kRawSwitch:
            a.packet = Bytes{kRawSwitch, 0x01};
            a.after = Answer::After::SwitchToAt;
            break;
        case kDownloadSwitch:
            // The boot loader takes over the port once the answer is out.
            a.packet = Bytes{kDownloadSwitch};
            a.after = Answer::After::SwitchToDownload;
            break;
        case kBuildId: a.packet = buildIdPacket(); break;
        case kSubsystem:
            // The file system service reads a 16-bit command at offset 2, hence the four bytes.
            // Its Silent outcome matches neither branch below and leaves the packet empty, so
            // nothing is answered.
            if (request.size() >= 4 && request[1] == kEfsSubsystem) {
                auto result = efs_.answer(request);
                if (result.outcome == EfsService::Outcome::Answer)
                    a.packet = std::move(result.packet);
                else if (result.outcome == EfsService::Outcome::Unknown)
                    a.packet = errorPacket(request);
            } else {
                a.packet = errorPacket(request);
            }
            break;
        case kSubsystemV2:
            // Returned directly because nvBackup builds the complete Answer, including the delayed
            // records.
            if (request.size() >= 4 && request[1] == kNvBackupSubsystem && request[2] == 0 && request[3] == 0)
                return nvBackup(request);
            a.packet = errorPacket(request);
            break;
        default: a.packet = errorPacket(request); break;
    }
    return a;
}

// Unknown commands come back whole behind the error code, as the phone does for any bad packet.
Bytes DiagServices::errorPacket(const Bytes& request) const {
    Bytes out;
    out.reserve(request.size() + 1);
    out.push_back(errorCode_);
    out.insert(out.end(), request.begin(), request.end());
    // A request of exactly kMaxPayload bytes is one too long with the error code in front and
    // loses its last byte.
    if (out.size() > hdlc::kMaxPayload) out.resize(hdlc::kMaxPayload);  // still fits in one frame
    return out;
}

Bytes DiagServices::buildIdPacket() const {
    Bytes out{kBuildId, 0, 0, 0};
    PutU32(out, buildId_.chipVersion);
    PutU32(out, buildId_.mobileModel);
    out.insert(out.end(), buildId_.swRevision.begin(), buildId_.swRevision.end());
    // The model text is sent only behind the zero that ends the revision. With revision "AB",
    // model "C" and both flags set, 41 42 00 43 00 follows the 12 fixed bytes; without the first
    // flag only 41 42 does.
    if (buildId_.terminateSwRevision) {
        out.push_back(0);
        out.insert(out.end(), buildId_.modelText.begin(), buildId_.modelText.end());
        if (buildId_.terminateModel) out.push_back(0);
    }
    if (out.size() > hdlc::kMaxPayload) out.resize(hdlc::kMaxPayload);
    return out;
}

// 80 37 00 00 | status u32 | delayed-response id u16 | response count u16
Answer DiagServices::nvBackup(const Bytes& request) {
    // Counted before the status is looked at, so refused backups count too.
    ++backups_;
    auto record = [&](uint32_t status, uint16_t id, uint16_t count) {
        // Copying four bytes relies on the length check in builtIn.
        Bytes out(request.begin(), request.begin() + 4);
        PutU32(out, status);
        PutU16(out, id);
        PutU16(out, count);
        return out;
    };
    Answer a;
    a.packet = record(backup_.immediateStatus, backup_.delayedId, backup_.immediateCount);
    // Only a well-formed immediate answer promises more; a phone that refused (status), gave no
    // id or already counted this as its response sends nothing after it.
    bool promised = backup_.immediateStatus == 0 && backup_.delayedId != 0 && backup_.immediateCount == 0;
    if (backup_.sendDelayed && promised) {
        // The failed record has the same delay and id as the good one, so its place in the list is
        // what puts it first. It carries no action and stores no file.
        if (backup_.badRecordFirst) a.later.push_back({backup_.delay, record(1, backup_.delayedId, 1)});
        // Path and size are copied, so changing the behaviour later does not affect a backup
        // already promised. The pointer to this object is not protected that way: the object must
        // outlive the queued record.
        a.later.push_back({backup_.delay, record(0, backup_.delayedId, 1),
                           [this, path = backup_.filePath, size = backup_.fileBytes] { storeNvBackup(path, size); }});
    }
    return a;
}

// The backup file takes its blocks whatever space is left. A path the tree cannot hold as a file
// (a folder there, a file where a parent folder should be) stores nothing.
void DiagServices::storeNvBackup(const std::string& path, size_t size) {
    try {
        // An earlier backup at the same path is replaced.
        efs_.putFile(path, Bytes(size, 0xA5), 0100644);
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace phonesim
