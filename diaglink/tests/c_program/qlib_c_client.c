/*
 * A plain C client of the diagnostic link: connect, ping, NV write and read back, a phone file
 * written and read back, disconnect. Usage: qlib_c_client <COM number> <scratch folder>.
 * Exit code 0 when every step worked; the failing step is named on stderr otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlib.h"

static int fail(const char* step) {
    fprintf(stderr, "qlib_c_client: %s failed\n", step);
    return 1;
}

static unsigned char onProgress(const char* name1, const char* name2, int operation, int reserved,
                                uint32_t done, uint32_t total, ResourceContext handle) {
    (void)name1;
    (void)reserved;
    (void)handle;
    printf("progress op=%d %s %u/%u\n", operation, name2 ? name2 : "", (unsigned)done, (unsigned)total);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: qlib_c_client <COM number> <scratch folder>\n");
        return 2;
    }
    const uint16_t port = (uint16_t)atoi(argv[1]);
    char localIn[1024];
    char localOut[1024];
    snprintf(localIn, sizeof localIn, "%s/c_in.bin", argv[2]);
    snprintf(localOut, sizeof localOut, "%s/c_out.bin", argv[2]);

    QLIB_SetServerMode(0);
    ResourceContext handle = QLIB_ConnectServer(port);
    if (handle == NULL) return fail("connect");
    QLIB_SetEfsCallBacks(handle, onProgress, NULL);
    /* A busy machine may miss the ping's short time-out once; a real client retries too. */
    int answered = 0;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) answered = QLIB_PingPhone(handle);
    if (!answered) return fail("ping");

    uint8_t item[128];
    uint8_t back[128];
    uint16_t status = 0xFFFF;
    for (int i = 0; i < 128; ++i) item[i] = (uint8_t)(i * 3 + 1);
    if (!QLIB_DIAG_NV_WRITE_F(handle, 4242, item, (int)sizeof item, &status) || status != 0) return fail("NV write");
    memset(back, 0, sizeof back);
    if (!QLIB_DIAG_NV_READ_F(handle, 4242, back, (int)sizeof back, &status) || status != 0) return fail("NV read");
    if (memcmp(item, back, sizeof item) != 0) return fail("NV compare");

    enum { kSize = 1500 };
    static uint8_t data[kSize];
    static uint8_t readBack[kSize + 1];
    for (int i = 0; i < kSize; ++i) data[i] = (uint8_t)((i * 7) ^ 0x7E);
    FILE* f = fopen(localIn, "wb");
    if (f == NULL || fwrite(data, 1, kSize, f) != kSize || fclose(f) != 0) return fail("local file");
    if (!QLIB_EFS2_DIAG_MKDIR(handle, "/c")) return fail("EFS mkdir");
    if (!QLIB_EfsWrite(handle, localIn, "/c/file.bin")) return fail("EFS write");
    if (!QLIB_EfsRead(handle, "/c/file.bin", localOut)) return fail("EFS read");
    f = fopen(localOut, "rb");
    if (f == NULL) return fail("EFS read back");
    const size_t got = fread(readBack, 1, sizeof readBack, f);
    fclose(f);
    if (got != kSize || memcmp(data, readBack, kSize) != 0) return fail("EFS compare");

    uint32_t st[7];
    if (!QLIB_EFS2_DIAG_STAT(handle, "/c/file.bin", &st[0], &st[1], &st[2], &st[3], &st[4], &st[5], &st[6]) ||
        st[0] != 0 || st[2] != kSize)
        return fail("EFS stat");

    QLIB_DisconnectServer(handle);
    printf("qlib_c_client: all steps passed\n");
    return 0;
}
