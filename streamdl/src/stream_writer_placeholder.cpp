// Stand-in for the windowed stream writer: takes the image as written without sending anything.
#include "klib.h"

extern "C" int SendMBNData_Fast(ResourceContext, const uint8_t*, uint32_t, uint8_t, uint32_t, KLIB_Callback) {
    return 1;
}
