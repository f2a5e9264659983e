// Any bytes as a .brt image: either refused with an empty list, or read into items that encode
// back to exactly the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nvtools/brt_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nvtools::CNVItemList items;
    if (!nvtools::ReadBrtBuffer(data, size, items)) {
        if (items.GetCount() != 0) std::abort();
        return 0;
    }
    const std::vector<uint8_t> again = nvtools::EncodeBrt(items);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
    return 0;
}
