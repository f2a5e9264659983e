#pragma once
// The phone's NV items: plain items with a status each, and indexed items read and written per
// array element. Answers keep the request's layout with the 128-byte data field and a status.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "phonesim/phone.h"

namespace phonesim {

class NvStore {
public:
    static constexpr size_t kDataSize = 128;

    Bytes read(const Bytes& request) const;   // 26 id16 [index [data]]
    Bytes write(const Bytes& request);        // 27 id16 data[128]

    void set(uint16_t id, Bytes data, uint16_t status);
    void setElement(uint16_t id, uint8_t index, Bytes data);
    void setStatus(uint16_t id, uint16_t status);
    void setElementStatus(uint16_t id, uint8_t index, uint16_t status);
    // Writes to the item answer status (storing nothing) once skip writes passed, for times writes (-1: all).
    void setWriteStatus(uint16_t id, uint16_t status, int times = -1, int skip = 0);
    // The item is gone: reads answer inactive, as for an item never written.
    void erase(uint16_t id) { items_.erase(id); }
    std::optional<NvItem> item(uint16_t id) const;
    const std::vector<NvWrite>& writes() const { return writes_; }
    void clearWrites() { writes_.clear(); }
    const std::map<uint16_t, NvItem>& items() const { return items_; }

private:
    std::map<uint16_t, NvItem> items_;
    struct WriteFault {
        uint16_t status = kNvActive;
        int times = -1;
        int skip = 0;
    };
    // The status the next write of the item answers, counting it against the item's fault.
    uint16_t takeWriteStatus(uint16_t id);

    std::map<uint16_t, WriteFault> writeStatus_;
    std::vector<NvWrite> writes_;
};

}  // namespace phonesim
