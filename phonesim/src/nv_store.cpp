/*
 * Answers the phone's NV read and write packets from a map of items, and lets the simulation set
 * values and failures. Both packet paths find the item by the id in bytes 1 and 2, settle a status
 * and let Answer build the reply. An item counts as indexed once it holds at least one element,
 * and for longer packets that decides whether the first data byte is an array index. A write with
 * a whole id also uses up its item's planned failure, if there is one, and is logged whether
 * stored or refused.
 */
#include "nv_store.h"

#include <algorithm>

#include "packet_fields.h"

namespace phonesim {
namespace {

// Request head, the data field padded (or cut) to its size, then the status word.
Bytes Answer(const Bytes& head, const Bytes& data, size_t field, uint16_t status) {
    Bytes out = head;
    size_t n = std::min(data.size(), field);
    out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(n));
    // Fills up with zeros, so the length does not depend on the data: 3 + 128 + 2 bytes for an
    // item and 4 + 127 + 2 for an element, 133 either way.
    out.resize(head.size() + field, 0);
    PutU16(out, status);
    return out;
}

}  // namespace

Bytes NvStore::read(const Bytes& request) const {
    if (request.size() < 3) return Answer(request, {}, 0, kNvInactive);
    uint16_t id = GetU16(request, 1);
    auto it = items_.find(id);
    // An array read: 26 id16 index, or the whole packet (index in its first data byte) for an
    // indexed item.
    const bool indexed = it != items_.end() && !it->second.elements.empty();
    if (request.size() == 4 || (request.size() > 4 && indexed)) {
        uint8_t index = request[3];
        Bytes head(request.begin(), request.begin() + 4);
        if (it == items_.end()) return Answer(head, {}, kDataSize - 1, kNvInactive);
        // An active plain item read as an array answers kNvIndexed; an item in another state
        // answers that state.
        if (it->second.elements.empty()) return Answer(head, {}, kDataSize - 1, it->second.status == kNvActive ? kNvIndexed : it->second.status);
        // Checked before the elements, so a status set for an index hides the data stored there.
        if (auto st = it->second.elementStatus.find(index); st != it->second.elementStatus.end())
            return Answer(head, {}, kDataSize - 1, st->second);
        auto e = it->second.elements.find(index);
        if (e == it->second.elements.end()) return Answer(head, {}, kDataSize - 1, kNvInactive);
        return Answer(head, e->second, kDataSize - 1, kNvActive);
    }
    Bytes head(request.begin(), request.begin() + 3);
    // An item that cannot be read answers with the request's own data bytes, as a phone echoes
    // a packet it leaves unfilled.
    const Bytes echoed(request.begin() + 3, request.end());
    if (it == items_.end()) return Answer(head, echoed, kDataSize, kNvInactive);
    if (it->second.status != kNvActive) return Answer(head, echoed, kDataSize, it->second.status);
    return Answer(head, it->second.data, kDataSize, kNvActive);
}

Bytes NvStore::write(const Bytes& request) {
    if (request.size() < 3) return Answer(request, {}, 0, kNvInactive);
    uint16_t id = GetU16(request, 1);
    Bytes head(request.begin(), request.begin() + 3);
    Bytes data(request.begin() + 3, request.end());
    data.resize(kDataSize, 0);
    // Counted before anything is stored, even when an element status below then replaces the
    // result.
    uint16_t status = takeWriteStatus(id);

    NvWrite logged{id, std::nullopt, data, status};
    auto it = items_.find(id);
    bool indexed = it != items_.end() && !it->second.elements.empty();
    if (indexed) {
        logged.index = data[0];
        logged.data.assign(data.begin() + 1, data.end());
        if (auto st = it->second.elementStatus.find(data[0]); st != it->second.elementStatus.end() && st->second != kNvActive)
            status = logged.status = st->second;
    }
    if (status == kNvActive) {
        NvItem& item = items_[id];
        if (indexed) {
            item.elements[data[0]] = logged.data;
        } else {
            item.data = data;
            item.status = kNvActive;
        }
    }
    writes_.push_back(logged);
    return Answer(head, data, kDataSize, status);
}

void NvStore::set(uint16_t id, Bytes data, uint16_t status) {
    NvItem& item = items_[id];
    if (data.size() > kDataSize) data.resize(kDataSize);
    item.data = std::move(data);
    item.status = status;
}

void NvStore::setElement(uint16_t id, uint8_t index, Bytes data) {
    // Has to be asked before items_[id], which creates the entry.
    bool fresh = !items_.count(id);
    NvItem& item = items_[id];
    if (fresh) item.status = kNvIndexed;
    if (data.size() > kDataSize - 1) data.resize(kDataSize - 1);
    item.elements[index] = std::move(data);
}

// Creates the item without data if the id is new; set to kNvActive, it then reads as 128 zero
// bytes.
void NvStore::setStatus(uint16_t id, uint16_t status) { items_[id].status = status; }

void NvStore::setElementStatus(uint16_t id, uint8_t index, uint16_t status) {
    NvItem& item = items_[id];
    if (status == kNvActive)
        item.elementStatus.erase(index);
    else
        item.elementStatus[index] = status;
}

void NvStore::setWriteStatus(uint16_t id, uint16_t status, int times, int skip) {
    if (status == kNvActive || times == 0)
        writeStatus_.erase(id);
    else
        writeStatus_[id] = {status, times, std::max(0, skip)};
}

uint16_t NvStore::takeWriteStatus(uint16_t id) {
    const auto it = writeStatus_.find(id);
    if (it == writeStatus_.end()) return kNvActive;
    WriteFault& fault = it->second;
    if (fault.skip > 0) {
        --fault.skip;
        return kNvActive;
    }
    // Copied first, because the erase below destroys the record that fault refers to. With skip 1
    // and times 2, write 1 passes, 2 and 3 fail, and 4 passes again as the record is gone; times
    // -1 is never counted down.
    const uint16_t status = fault.status;
    if (fault.times > 0 && --fault.times == 0) writeStatus_.erase(it);
    return status;
}

std::optional<NvItem> NvStore::item(uint16_t id) const {
    auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

}  // namespace phonesim
