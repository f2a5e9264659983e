#pragma once
// The flash programmer in memory, read from its Intel HEX text: a buffer holding two segments
// (segment 1, based at 0x08000000, stored right after segment 0's bytes) and the start address.
#include <cstdint>
#include <vector>

class CHexImage {
public:
    static constexpr uint32_t kSegment1Base = 0x08000000;

    explicit CHexImage(uint32_t sizeKb);

    // 1 when the whole text up to its end record was read; the text is bounded by length alone.
    int LoadIntelHex(const char* text, uint32_t length);

    uint32_t GetStartAddress() const { return start_; }
    uint32_t GetSegmentBase(int segment) const;
    uint32_t GetSegmentLength(int segment) const;
    // base + length - 1.
    uint32_t GetSegmentEnd(int segment) const;
    // Copy into or out of the buffer at (segment 1 ? length of segment 0 : 0) + address - segment
    // base; false when that range does not lie inside the buffer.
    bool WriteAt(uint32_t address, const uint8_t* bytes, uint32_t count, int segment);
    bool ReadAt(uint32_t address, uint8_t* out, uint32_t count, int segment) const;

    // Which address records the last load met (nothing in the library needs them).
    bool sawSegmentAddress() const { return sawSegmentAddress_; }
    bool sawLinearAddress() const { return sawLinearAddress_; }

private:
    struct Segment {
        uint32_t length = 0;
        uint32_t base = 0;
    };
    bool validSegment(int segment) const { return segment == 0 || segment == 1; }
    // Where address of segment lies in the buffer, if count bytes from there fit.
    bool place(uint32_t address, uint32_t count, int segment, uint64_t& offset) const;
    void reset();

    std::vector<uint8_t> data_;
    uint32_t start_ = 0;
    Segment segments_[2];
    bool sawSegmentAddress_ = false;
    bool sawLinearAddress_ = false;
};
