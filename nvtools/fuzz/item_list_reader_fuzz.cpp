// Any bytes as an item list text: the reader stays inside them, and no name carries a separator
// or a line end.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nvtools/item_list_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nvtools::CNVItemList items;
    const int added = nvtools::ReadItemListText(reinterpret_cast<const char*>(data), size, items);
    if (added != items.GetCount() || static_cast<size_t>(added) > size) std::abort();
    for (int i = 0; i < items.GetCount(); ++i) {
        const std::string name = items.GetAtPtr(i)->GetName();
        if (name.find_first_of(std::string(";\r\n\0", 4)) != std::string::npos) std::abort();
    }
    return 0;
}
