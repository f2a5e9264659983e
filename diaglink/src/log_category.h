#pragma once
// Categories of the diagnostic link's text log: one bit each, the name goes into every line.
#include <cstdint>

namespace diaglink {

enum LogCategory : uint32_t {
    LOG_IO = 1,
    LOG_FN = 2,
    LOG_RET = 4,
    LOG_ASYNC = 8,
    LOG_ERR = 16,
    LOG_IO_AHDLC = 32,
    LOG_FN_AHDLC = 64,
    LOG_RET_AHDLC = 128,
    LOG_INF_AHDLC = 256,
    LOG_C_HIGH_LEVEL_START = 512,
    LOG_IO_DEV = 1024,
    LOG_FN_DEV = 2048,
    LOG_RET_DEV = 4096,
    LOG_INF_DEV = 8192,
    LOG_C_HIGH_LEVEL_STOP = 16384,
};

// Everything but the framing and port categories.
constexpr uint32_t kDefaultLogMask = 0x421F;

// The name of a category: its lowest set bit picks the entry (0 for category 0); from bit 15 up
// it is "INVALID LOG LEVEL".
const char* LogCategoryName(uint32_t category);
// Framing categories are indented by 2 spaces, port categories by 4.
int LogCategoryIndent(uint32_t category);

}  // namespace diaglink
