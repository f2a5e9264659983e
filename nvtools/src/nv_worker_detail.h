#pragma once
// What the worker's files share: the NV statuses it acts on and the ids the link can address.
#include <cstdint>

namespace nvtools {

constexpr uint16_t kNvStatusDone = 0;
constexpr uint16_t kNvStatusInactive = 5;      // never written
constexpr uint16_t kNvStatusBadParameter = 6;  // an indexed item: read it element by element

bool NvItemIdFits(int32_t id);

}  // namespace nvtools
