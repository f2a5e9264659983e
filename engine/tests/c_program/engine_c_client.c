/* A C program on the engine's C interface: the header must stay usable from C. Exits 0 when the
 * placeholders answer -1 and the engine is released again. */
#include <stdio.h>

#include "engine.h"

static int64_t Report(int progress, int code, const char* text) {
    (void)progress;
    (void)code;
    (void)text;
    return 0;
}

int main(void) {
    Engine_SetCallBack(Report);
    const int developer = Engine_UpdateDeveloper(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0);
    const int version = Engine_CheckSWVersion(0);
    const int nv = Engine_NVItemBackupRestore(0, 0, 0, 0);
    Engine_BeforeExit();
    if (developer != -1 || version != -1 || nv != -1) {
        fprintf(stderr, "placeholders answered %d %d %d\n", developer, version, nv);
        return 1;
    }
    return 0;
}
