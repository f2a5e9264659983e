// Until the customisation module's C interface is built in: every call fails, and there is no
// module to close.
#include "modules/vantel_api.h"

extern "C" {
int Vantel_InitWithHandle(ResourceContext, int) { return 1; }
void Vantel_Close(void) {}
void Vantel_SetCallbacks(VantelProgressFn, VantelMessageFn) {}
int Vantel_ConvertPlainIni(const char*, const char*, const char*) { return 1; }
int Vantel_NVArray2Mobile(void) { return 1; }
int Vantel_File2NVArray(const char*) { return 1; }
int Vantel_GetLastMessage(char* buffer, size_t bufferSize) {
    if (buffer != nullptr && bufferSize > 0) buffer[0] = '\0';
    return 0;
}
}
