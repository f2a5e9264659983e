/*
 * Turns a category mask into the name and indent of a log line, both chosen by its lowest set bit.
 */
#include "log_category.h"

namespace diaglink {
namespace {

constexpr const char* kNames[16] = {
    "LOG_IO",       "LOG_FN",        "LOG_RET",       "LOG_ASYNC",
    "LOG_ERR",      "LOG_IO_AHDLC",  "LOG_FN_AHDLC",  "LOG_RET_AHDLC",
    "LOG_INF_AHDLC", "LOG_C_HIGH_LEVEL_START", "LOG_IO_DEV", "LOG_FN_DEV",
    "LOG_RET_DEV",  "LOG_INF_DEV",   "LOG_C_HIGH_LEVEL_STOP", "INVALID LOG LEVEL",
};

int lowestBit(uint32_t category) {
    // __builtin_ctz is undefined for 0, so 0 is answered first. For 0x60 the lowest bit is 5:
    // LOG_IO_AHDLC, indent 2.
    if (category == 0) return 0;
    const int bit = __builtin_ctz(category);
    return bit > 15 ? 15 : bit;
}

}  // namespace

const char* LogCategoryName(uint32_t category) { return kNames[lowestBit(category)]; }

int LogCategoryIndent(uint32_t category) {
    const int bit = lowestBit(category);
    // Bits 9 and 14, the two high level markers, stay unindented.
    if (bit >= 5 && bit <= 8) return 2;
    if (bit >= 10 && bit <= 13) return 4;
    return 0;
}

}  // namespace diaglink
