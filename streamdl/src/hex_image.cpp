#include "streamdl/hex_image.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/hex_text.h"

namespace {

// One record of the text: its fields sit at fixed columns after the colon.
struct Record {
    uint8_t type = 0;
    uint16_t offset = 0;
    uint8_t count = 0;
    std::string_view data;  // 2 x count hex digits
};

// Reads the records of a text line by line. Every field is checked before it is read: a line too
// short for its byte count, a non-hex digit, an unknown type or a bad checksum stops the reader
// with failed() set.
class RecordReader {
public:
    explicit RecordReader(std::string_view text) : text_(text) {}

    bool Next(Record& rec) {
        if (pos_ >= text_.size()) return false;
        const size_t end = std::min(text_.find('\n', pos_), text_.size());
        const std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (line.size() < 11 || line[0] != ':' || !platform::IsHexText(line.substr(1, 2))) return fail();
        rec.count = static_cast<uint8_t>(platform::HexToU32(line.substr(1, 2)));
        // A carriage return or anything else after the checksum is never read.
        const size_t fieldDigits = 10 + 2 * size_t{rec.count};
        if (line.size() < 1 + fieldDigits) return fail();
        const std::string_view fields = line.substr(1, fieldDigits);
        if (!platform::IsHexText(fields)) return fail();
        rec.offset = static_cast<uint16_t>(platform::HexToU32(fields.substr(2, 4)));
        rec.type = static_cast<uint8_t>(platform::HexToU32(fields.substr(6, 2)));
        rec.data = fields.substr(8, 2 * size_t{rec.count});
        if (rec.type > 5) return fail();
        if (rec.type != 1) {
            unsigned sum = 0;
            for (size_t i = 0; i < fields.size(); i += 2) sum += platform::HexToU32(fields.substr(i, 2));
            if ((sum & 0xFF) != 0) return fail();
        }
        return true;
    }
    bool failed() const { return failed_; }

private:
    bool fail() {
        failed_ = true;
        pos_ = text_.size();
        return false;
    }
    std::string_view text_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// The first digits (at most maxDigits) of a record's data field as one number.
uint32_t dataValue(const Record& rec, size_t maxDigits) { return platform::HexToU32(rec.data.substr(0, maxDigits)); }

bool isBaseRecord(const Record& rec) { return rec.type == 2 || rec.type == 4; }
uint32_t baseOf(const Record& rec) { return rec.type == 2 ? dataValue(rec, 4) << 4 : dataValue(rec, 4) << 16; }

// Segment 0's base: the lowest base of an address record that a data record directly follows (0
// when there is none). False when the text is broken or has no end record.
bool firstSegmentBase(std::string_view text, uint32_t& base) {
    RecordReader reader(text);
    Record rec;
    std::optional<uint32_t> pending, lowest;
    while (reader.Next(rec)) {
        if (pending && rec.type == 0) lowest = std::min(lowest.value_or(*pending), *pending);
        pending = isBaseRecord(rec) ? std::optional<uint32_t>(baseOf(rec)) : std::nullopt;
        if (rec.type == 1) {
            base = lowest.value_or(0);
            return true;
        }
    }
    return false;
}

}  // namespace

CHexImage::CHexImage(uint32_t sizeKb) : data_(uint64_t{sizeKb} * 1024) {}

void CHexImage::reset() {
    std::fill(data_.begin(), data_.end(), 0);
    start_ = 0;
    segments_[0] = Segment{};
    segments_[1] = Segment{0, kSegment1Base};
    sawSegmentAddress_ = sawLinearAddress_ = false;
}

int CHexImage::LoadIntelHex(const char* text, uint32_t length) {
    reset();
    if (text == nullptr) return 0;
    const std::string_view all(text, length);
    if (!firstSegmentBase(all, segments_[0].base)) return 0;

    RecordReader reader(all);
    Record rec;
    std::optional<uint32_t> base;
    int segment = 0;
    uint8_t bytes[255];
    while (reader.Next(rec)) {
        switch (rec.type) {
        case 0: {
            if (!base) break;  // data before any address record
            const uint64_t address = uint64_t{*base} + rec.offset;
            const uint16_t count = platform::HexToBytes(rec.data, bytes, sizeof bytes);
            if (address + count > 0x100000000ull || !WriteAt(static_cast<uint32_t>(address), bytes, count, segment))
                return 0;
            Segment& seg = segments_[segment];
            seg.length = std::max<uint32_t>(seg.length, static_cast<uint32_t>(address + count - seg.base));
            break;
        }
        case 1:
            // Nothing to upload (all data before the first address record, say) is a failure:
            // the phone would jump into RAM that holds no programmer.
            return segments_[0].length > 0 ? 1 : 0;
        case 2:
        case 4:
            base = baseOf(rec);
            (rec.type == 2 ? sawSegmentAddress_ : sawLinearAddress_) = true;
            if (rec.type == 4 && *base == kSegment1Base && segments_[0].length > 0) segment = 1;
            break;
        default:  // 3 and 5: the start address
            start_ = dataValue(rec, 8);
            break;
        }
    }
    return 0;
}

uint32_t CHexImage::GetSegmentBase(int segment) const { return validSegment(segment) ? segments_[segment].base : 0; }

uint32_t CHexImage::GetSegmentLength(int segment) const {
    return validSegment(segment) ? segments_[segment].length : 0;
}

uint32_t CHexImage::GetSegmentEnd(int segment) const {
    return validSegment(segment) ? segments_[segment].base + segments_[segment].length - 1 : 0;
}

bool CHexImage::place(uint32_t address, uint32_t count, int segment, uint64_t& offset) const {
    // Below its base an address belongs to no segment (for segment 1 it would land in segment 0).
    if (!validSegment(segment) || address < segments_[segment].base) return false;
    const uint64_t at = (segment == 1 ? uint64_t{segments_[0].length} : 0) + (address - segments_[segment].base);
    if (at + count > data_.size()) return false;
    offset = at;
    return true;
}

bool CHexImage::WriteAt(uint32_t address, const uint8_t* bytes, uint32_t count, int segment) {
    uint64_t offset = 0;
    if (!place(address, count, segment, offset) || (bytes == nullptr && count > 0)) return false;
    std::copy(bytes, bytes + count, data_.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}

bool CHexImage::ReadAt(uint32_t address, uint8_t* out, uint32_t count, int segment) const {
    uint64_t offset = 0;
    if (!place(address, count, segment, offset) || (out == nullptr && count > 0)) return false;
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), count, out);
    return true;
}
