/*
 * Answers the requests of a flash programmer's streaming protocol and records what the host sent.
 * The first byte of a request picks the handler; an open adds an image, stream writes fill the
 * image that is currently open, and a close lets go of it. Image descriptions and their bytes live
 * in two vectors that grow together, so one index serves both. A write needs a successful open
 * before it, and the phone frames and times the answers built here.
 */
#include "streaming_service.h"

#include <algorithm>

#include "identity.h"
#include "packet_fields.h"

namespace phonesim {
namespace {

constexpr uint8_t kHello = 0x01;
constexpr uint8_t kHelloReply = 0x02;
constexpr uint8_t kWrite = 0x07;
constexpr uint8_t kWritten = 0x08;
constexpr uint8_t kNop = 0x09;
constexpr uint8_t kNopReply = 0x0A;
constexpr uint8_t kReset = 0x0B;
constexpr uint8_t kResetReply = 0x0C;
constexpr uint8_t kError = 0x0D;
constexpr uint8_t kLog = 0x0E;
constexpr uint8_t kClose = 0x15;
constexpr uint8_t kClosed = 0x16;
constexpr uint8_t kSecurity = 0x17;
constexpr uint8_t kSecurityReply = 0x18;
constexpr uint8_t kPartition = 0x19;
constexpr uint8_t kPartitionReply = 0x1A;
constexpr uint8_t kOpen = 0x1B;
constexpr uint8_t kOpenReply = 0x1C;
// The image type the host's streaming library opens the AMSS image (the phone's software) as.
constexpr uint8_t kAmssImage = 5;
constexpr uint8_t kCefsImage = 9;

constexpr size_t kHostText = 32;
constexpr size_t kHelloSize = 1 + kHostText + 3;  // text, version, compatible version, feature byte
constexpr size_t kNopSize = 5;                    // 09 and four characters
constexpr size_t kWriteHeader = 5;                // 07 offset(4)
// The host's sender uses this window when the announced one is 0 or above it.
constexpr uint16_t kHostMaxWindow = 80;

// The image types whose open request may carry bytes after the type; for other types it must be
// exactly two bytes long.
bool HasHeader(uint8_t type) { return type == 4 || type == 5 || type == 6 || type == 10; }

}  // namespace

// An empty request gets no packet at all. A case that breaks out of the switch has a known command
// of the wrong size and gets badRequestCode, while an unknown command gets unknownCode.
Answer StreamingService::answer(const Bytes& request, const Inbound& in) {
    if (request.empty()) return {};
    const uint8_t command = request[0];
    const size_t size = request.size();
    switch (command) {
        case kHello:
            if (size != kHelloSize) break;
            ++record_.hellos;
            record_.hello = request;
            return hello(request);
        case kNop:
            if (size != kNopSize) break;
            return PacketAnswer({kNopReply, request[1], request[2], request[3], request[4]});
        case kSecurity:
            if (size != 2) break;
            record_.securityMode = request[1];
            return PacketAnswer({kSecurityReply});
        case kPartition:
            if (size < 2) break;
            record_.overrideByte = request[1];
            record_.partitionTable.assign(request.begin() + 2, request.end());
            return PacketAnswer({kPartitionReply, params_.partitionStatus});
        case kOpen:
            if (size < 2 || (!HasHeader(request[1]) && size != 2)) break;
            return open(request);
        case kWrite: {
            // Counting comes before the checks in write(), and the answer is marked in flight even
            // if it is an error, so the phone's count matches the host's.
            countInFlight(in);
            Answer a = write(request);
            a.inFlight = true;
            return a;
        }
        case kClose:
            if (size != 1) break;
            return close();
        case kReset: {
            if (size != 1) break;
            ++record_.resets;
            // Only the open image is dropped. The record and the AMSS and CEFS marks stay, so
            // newVersionRecord() can still be asked after the reset.
            open_.reset();
            Answer a = PacketAnswer({kResetReply});
            a.after = Answer::After::Reset;
            return a;
        }
        default: return error(command, params_.unknownCode);
    }
    return error(command, params_.badRequestCode);
}

// Relies on answer() having checked the size, as it reads the request's last byte. The reply
// reuses the request's first 33 bytes with a new command byte, and echoes the feature byte after
// the name length.
Answer StreamingService::hello(const Bytes& request) const {
    const auto& p = params_;
    // The name's length travels in one byte, so a longer name is cut to 255 characters to keep
    // length and text in agreement.
    const uint8_t n = static_cast<uint8_t>(std::min<size_t>(p.flashName.size(), 255));
    Bytes out(request.begin(), request.begin() + 1 + kHostText);
    out[0] = kHelloReply;
    out.insert(out.end(), {p.version, p.compatVersion});
    PutU32(out, p.maxBlockSize);
    PutU32(out, 0);
    out.insert(out.end(), {n, request[kHelloSize - 1]});
    out.insert(out.end(), p.flashName.begin(), p.flashName.begin() + n);
    PutBe16(out, p.window);
    return PacketAnswer(std::move(out));
}

Answer StreamingService::open(const Bytes& request) {
    ProgrammerImage image;
    image.type = request[1];
    image.header.assign(request.begin() + 2, request.end());
    // The special status goes to an open made while the record holds no images, so clearRecord()
    // makes the next open a first one again.
    image.status = params_.refuseFirstOpen && record_.images.empty() ? params_.firstOpenStatus : params_.openStatus;
    const size_t index = record_.images.size();
    // An image left open is simply left: the new one takes the writes from now on.
    if (image.status == 0) open_ = index;
    if (image.status == 0 && image.type == kAmssImage) amss_ = index;
    if (image.status == 0 && image.type == kCefsImage) cefs_ = true;
    record_.events.push_back({ImageEvent::Kind::Open, static_cast<int>(index)});
    // Copied out first because the image is moved into the record before the answer is built.
    const uint8_t status = image.status;
    record_.images.push_back(std::move(image));
    // A refused open gets an entry too, which keeps the indices of data_ and record_.images in
    // step.
    data_.emplace_back();
    return PacketAnswer({kOpenReply, status});
}

// Every stream write counts in flight, refused ones too: the host waits for any answer.
void StreamingService::countInFlight(const Inbound& in) {
    const uint16_t window = params_.window == 0 || params_.window > kHostMaxWindow ? kHostMaxWindow : params_.window;
    // At most window - 1 writes may be unanswered, but one is always allowed. With a window of 8
    // the limit is 7, so the eighth is an overrun; a window of 0 counts as 80 and gives 79.
    const size_t limit = std::max<size_t>(1, window - 1u);
    // The phone's count leaves out the write now being handled.
    const size_t flying = in.inFlight + 1;
    maxOutstanding_ = std::max(maxOutstanding_, flying);
    if (flying > limit) ++overruns_;
}

// A resend after the host resynchronises overwrites what is there, as flash programmers allow.
Answer StreamingService::write(const Bytes& request) {
    if (request.size() < kWriteHeader) return error(kWrite, params_.badRequestCode);
    if (!open_) return error(kWrite, params_.noImageCode);
    const uint32_t offset = GetU32(request, 1);
    const size_t length = request.size() - kWriteHeader;
    // Added in 64 bits, so an offset near the top of the 32-bit range cannot wrap to a small sum
    // and pass.
    if (uint64_t{offset} + length > params_.maxImageSize) return error(kWrite, params_.badRequestCode);
    ProgrammerImage& image = record_.images[*open_];
    SparseRam& data = data_[*open_];
    ++image.writes;
    // Compared before the store, which can raise the extent: a first write at offset 0 sees extent
    // 0 and is no resend.
    if (offset < data.extent()) ++image.resends;
    data.write(offset, request.data() + kWriteHeader, length);
    bytesTaken_ += length;
    record_.largestWrite = std::max(record_.largestWrite, length);
    Answer a = PacketAnswer(WrittenPacket(offset));
    a.work = params_.blockLatency;
    return a;
}

Answer StreamingService::close() {
    // A close with no image open is answered the same way and logged with index -1.
    record_.events.push_back({ImageEvent::Kind::Close, open_ ? static_cast<int>(*open_) : -1});
    if (open_) record_.images[*open_].closed = true;
    open_.reset();
    return PacketAnswer({kClosed});
}

Answer StreamingService::error(uint8_t command, uint8_t code) const {
    return PacketAnswer(ErrorPacket(code, command, 0, 0));
}

ProgrammerRecord StreamingService::record(bool withData) const {
    ProgrammerRecord out = record_;
    for (size_t i = 0; i < out.images.size(); ++i) {
        ProgrammerImage& image = out.images[i];
        // Equal only if the bytes run from offset 0 without a gap. Sixteen bytes at offset 16 give
        // written 16 but extent 32, so not whole; an image without writes counts as whole.
        image.whole = data_[i].written() == data_[i].extent();
        if (!withData) continue;
        // Gaps read as 0xFF, since copyInto() touches only the bytes that were written.
        image.data.assign(static_cast<size_t>(data_[i].extent()), 0xFF);
        data_[i].copyInto(image.data);
    }
    return out;
}

std::optional<std::string> StreamingService::newVersionRecord() const {
    return amss_ ? VersionRecordIn(data_[*amss_]) : std::nullopt;
}

// The indices must go with the vectors they point into. The parameters and bytesTaken_ are kept.
void StreamingService::clearRecord() {
    record_ = {};
    data_.clear();
    open_.reset();
    amss_.reset();
    cefs_ = false;
    maxOutstanding_ = 0;
    overruns_ = 0;
}

Bytes StreamingService::WrittenPacket(uint32_t offset) {
    Bytes out{kWritten};
    PutU32(out, offset);
    return out;
}

// The code comes first as an argument but last in the packet, after the three detail bytes;
// error() puts the refused command in the first of them.
Bytes StreamingService::ErrorPacket(uint8_t code, uint8_t e1, uint8_t e2, uint8_t e3) {
    return {kError, e1, e2, e3, code};
}

// The buffer starts as all newlines, so the last byte is still one after the command and text are
// put in: "ab" becomes 0E 61 62 0A.
Bytes StreamingService::LogPacket(const std::string& text) {
    Bytes out(text.size() + 2, '\n');
    out[0] = kLog;
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
}

}  // namespace phonesim
