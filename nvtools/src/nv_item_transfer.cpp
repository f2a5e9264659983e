// One item between the phone and the worker's list: the per-item backup decision, and the
// element-by-element read and write of indexed items.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "nvtools/korvel_nv.h"

namespace nvtools {

namespace {

constexpr uint16_t kNvStatusDone = 0;
constexpr uint16_t kNvStatusInactive = 5;      // never written
constexpr uint16_t kNvStatusBadParameter = 6;  // an indexed item: read it element by element

constexpr uint8_t kNvReadCommand = 0x26;
constexpr uint8_t kNvWriteCommand = 0x27;
constexpr size_t kElementSize = 128;
constexpr size_t kAnswerBuffer = 134;
// Command, id, index, the element's 128-byte chunk and two zero bytes.
constexpr size_t kWriteRequestSize = 134;
constexpr size_t kStatusAt = 131;
constexpr uint32_t kElementTimeoutMs = 2000;
// The element index is one byte.
constexpr int kMaxElements = 256;

// The answer to an element request: command, id and index echoed, and long enough to hold the
// status byte. Anything else (a short answer, a late answer to another request) is no answer.
bool IsElementAnswer(const uint8_t* request, const uint8_t* answer, uint16_t size) {
    return size > kStatusAt && answer[0] == request[0] && answer[1] == request[1] && answer[2] == request[2] &&
           answer[3] == request[3];
}

// Ids the link cannot address would read or write some other item under this one's id.
bool NvItemIdFits(int32_t id) { return id >= 0 && id <= 0xFFFF; }

int ElementCount(const CNVItem& item) {
    if (item.GetData() == nullptr || item.GetSize() <= 0) return 0;
    return static_cast<int>((static_cast<size_t>(item.GetSize()) + kElementSize - 1) / kElementSize);
}

}  // namespace

CKorvelNV::ItemRead CKorvelNV::backupItem(CNVItem& item) {
    if (!NvItemIdFits(item.GetId())) return ItemRead::Failed;
    item.SetSize(static_cast<int32_t>(kElementSize));
    uint16_t status = 0;
    if (!QLIB_DIAG_NV_READ_F(handle_, static_cast<uint16_t>(item.GetId()), item.GetData(),
                             static_cast<int>(kElementSize), &status))
        return ItemRead::Failed;
    switch (status) {
        case kNvStatusDone: return ItemRead::Saved;
        case kNvStatusInactive: return ItemRead::NotInitialised;
        case kNvStatusBadParameter:
            switch (ReadArrayItem(item)) {
                case 1: return ItemRead::Saved;
                case kNvStatusInactive: return ItemRead::NotInitialised;
                default: return ItemRead::Failed;
            }
        default: return ItemRead::Failed;
    }
}

int CKorvelNV::ReadArrayItem(CNVItem& item) {
    if (!NvItemIdFits(item.GetId())) return 0;
    const auto id = static_cast<uint16_t>(item.GetId());
    std::vector<std::array<uint8_t, kAnswerBuffer>> kept;
    for (int index = 0; index < kMaxElements; ++index) {
        const uint8_t request[4] = {kNvReadCommand, static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8),
                                    static_cast<uint8_t>(index)};
        std::array<uint8_t, kAnswerBuffer> answer{};
        uint16_t size = static_cast<uint16_t>(answer.size());
        // Only an answer with a status ends the item; a lost, short or stray answer leaves it
        // unread rather than cut short.
        if (!QLIB_SendSync(handle_, sizeof request, request, &size, answer.data(), kElementTimeoutMs) ||
            !IsElementAnswer(request, answer.data(), size))
            return 0;
        if (answer[kStatusAt] != 0) {
            if (!kept.empty()) break;
            return answer[kStatusAt] == kNvStatusInactive ? kNvStatusInactive : 0;
        }
        kept.push_back(answer);
    }
    // Element 255 still answering leaves the item's end unknown: it cannot be read whole.
    if (kept.size() == static_cast<size_t>(kMaxElements)) return 0;
    if (kept.size() == 1) {
        // A single element keeps its index byte in front, as the phone sent it.
        item.SetData(kept[0].data() + 3, static_cast<int32_t>(kElementSize));
        return 1;
    }
    item.SetSize(static_cast<int32_t>(kElementSize * kept.size()));
    for (size_t i = 0; i < kept.size(); ++i) std::memcpy(item.GetData() + i * kElementSize, kept[i].data() + 4, kElementSize);
    return 1;
}

bool CKorvelNV::writeItem(const CNVItem& item) {
    if (!NvItemIdFits(item.GetId())) return false;
    const int32_t size = item.GetData() != nullptr ? std::max(item.GetSize(), 0) : 0;
    if (static_cast<size_t>(size) <= kElementSize) {
        uint8_t data[kElementSize] = {};
        if (size > 0) std::memcpy(data, item.GetData(), static_cast<size_t>(size));
        uint16_t status = 0;
        return QLIB_DIAG_NV_WRITE_F(handle_, static_cast<uint16_t>(item.GetId()), data, static_cast<int>(kElementSize),
                                    &status) &&
               status == kNvStatusDone;
    }
    // Restored only when the phone took every element.
    return WriteArrayItem(item) == ElementCount(item);
}

int CKorvelNV::WriteArrayItem(const CNVItem& item) {
    const int elements = ElementCount(item);
    // Elements past index 255 cannot be addressed: the item cannot be restored whole.
    if (!NvItemIdFits(item.GetId()) || elements > kMaxElements) return 0;
    const auto id = static_cast<uint16_t>(item.GetId());
    const auto size = static_cast<size_t>(item.GetSize());
    int accepted = 0;
    for (int i = 0; i < elements; ++i) {
        uint8_t request[kWriteRequestSize] = {kNvWriteCommand, static_cast<uint8_t>(id & 0xFF),
                                              static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(i)};
        const size_t from = kElementSize * static_cast<size_t>(i);
        std::memcpy(request + 4, item.GetData() + from, std::min(kElementSize, size - from));
        std::array<uint8_t, kAnswerBuffer> answer{};
        uint16_t answerSize = static_cast<uint16_t>(answer.size());
        if (QLIB_SendSync(handle_, sizeof request, request, &answerSize, answer.data(), kElementTimeoutMs) &&
            IsElementAnswer(request, answer.data(), answerSize) && answer[kStatusAt] == 0)
            ++accepted;
    }
    return accepted;
}

}  // namespace nvtools
