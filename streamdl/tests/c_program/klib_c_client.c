/*
 * A plain C client of the streaming download library. Usage: klib_c_client <COM number> [hold]
 * Prints the library version, then "handle" when it got the port or "null" when it did not. With
 * "hold" it keeps the port until it is killed; otherwise it closes the port and exits (0 with a
 * handle, 3 without).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "klib.h"

static void onStep(int step, int status, int itemBytes, int totalBytes) {
    printf("step %d status 0x%X item %d total %d\n", step & 0xFF, status & 0xFFFF, itemBytes, totalBytes);
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "hold") != 0)) {
        fprintf(stderr, "usage: klib_c_client <COM number> [hold]\n");
        return 2;
    }
    const uint16_t port = (uint16_t)atoi(argv[1]);
    printf("version %s\n", KLIB_GetVersion());
    ResourceContext handle = KLIB_OpenPort(port);
    printf("%s\n", handle != NULL ? "handle" : "null");
    fflush(stdout);
    if (handle == NULL) return 3;
    if (KLIB_FindPort(handle) < 0 || KLIB_SetCallback(handle, onStep) < 0 || !KLIB_ResetTotalBytes(handle)) {
        fprintf(stderr, "klib_c_client: the port has no slot\n");
        return 1;
    }
    if (argc == 3)
        for (;;) pause();
    KLIB_ClosePort(handle);
    return KLIB_FindPort(handle) == -1 ? 0 : 1;
}
