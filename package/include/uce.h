#pragma once
/* The firmware package reader: opens a package file (or a program with a package appended),
 * checks and, for enciphered kinds, deciphers and verifies it, and hands its parts and
 * operation list over. One reader per process; nothing is thrown across this interface. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UCE_MAX_PARTS 64
#define UCE_MAX_OPERATIONS 32
#define UCE_NAME_SIZE 256
#define UCE_HEADER_SIZE 25752
/* Bytes of the header the CRC-30 covers, as a bit count. */
#define UCE_CRC_BITS 9376

typedef struct UCE_PartEntry {
    char name[UCE_NAME_SIZE]; /* NUL-terminated file name without folder */
    uint32_t offset;          /* from the start of the file as stored */
    uint32_t size;
    uint32_t type;
} UCE_PartEntry;

typedef struct UCE_OperationEntry {
    uint32_t code;
    char text[UCE_NAME_SIZE];
} UCE_OperationEntry;

typedef struct UCE_PackageHeader {
    char magic[8];
    uint32_t word8;
    uint32_t partCount;
    uint32_t word16;
    UCE_PartEntry parts[UCE_MAX_PARTS];
    UCE_OperationEntry operations[UCE_MAX_OPERATIONS];
    char version[UCE_NAME_SIZE];
    uint32_t checkValue; /* CRC-30 of header bytes 0 to 1,171 */
} UCE_PackageHeader;

/* Status codes; UCE_GetStatusText gives their texts. */
enum UCE_Status {
    UCE_BeginOfExtracting = 0,
    UCE_ExtractingInProgress = 1,
    UCE_EndOfExtracting = 2,
    UCE_StartupStatus = 3,
    UCE_SearchingForHeader = 4,
    UCE_OperationListRead = 5,
    UCE_VersionStringRead = 6,
    UCE_ExtractingToMemory = 7,
    UCE_CrcMismatch = -1,
    UCE_PartRenamed = -2,
    UCE_CannotFindHeader = -3,
    UCE_CannotReadHeader = -4,
    UCE_CannotReadPosition = -5,
    UCE_CannotCreateFile = -6,
    UCE_CannotReadFile = -7,
    UCE_CannotWriteFile = -8,
    UCE_ChdirError = -9,
    UCE_CannotCreateDirectoryPath = -10,
    UCE_CannotOpenFile = -11,
    UCE_CannotReadCurrentDirectory = -12,
    UCE_ErrorCreatingDirectory = -13,
    UCE_MappingFailed = -21,
    UCE_MappingExists = -22,
    UCE_MapViewFailed = -23,
    UCE_NoHeaderInMapping = -24,
    UCE_UnmapFailed = -25,
    UCE_CloseHandleFailed = -26,
    UCE_VerificationFailed = -27,
    UCE_DecryptionFailed = -28,
    UCE_PlainBytesBeforeHeader = -29
};

/* Part types with a meaning of their own. */
#define UCE_PART_UNINSTALLER 20u
#define UCE_PART_KEY_TEXT 37u
#define UCE_PART_NEVER_DELIVERED 102u

/* One call per search percentage, written file piece or delivered part; the result is ignored.
 * In-memory delivery: data and partName stay valid until UCE_ClosePackage or the next open. */
typedef int (*UCE_ProgressCallback)(int status, const char* partName, const void* data, int size, int partType,
                                    int partPercent, int totalPercent);

void UCE_SetCallback(UCE_ProgressCallback callback);

/* Returns the kind (1 to 8, 0 when no package was found) or a negative status. A failed open
 * holds nothing afterwards; an open first releases whatever an earlier one held. */
int UCE_OpenPackage(const char* path);

/* out: at least 256 bytes. Status 6, or -24 when no header is loaded. */
int UCE_GetVersionString(char* out);
/* out: 32 entries. Status 5, or -24 (out untouched) when no header is loaded. */
int UCE_GetOperationList(UCE_OperationEntry* out);

/* Kinds 1, 2, 5, 6: parts written as files into folder; kinds 3, 4, 7, 8: parts handed to the
 * callback in memory; any other kind: 0. */
int UCE_Extract(const char* folder);
int UCE_ExtractToFiles(const char* folder);
int UCE_DeliverToMemory(void);

/* Copies the code's text (at most outSize bytes with the NUL) and returns 0. */
int UCE_GetStatusText(int code, char* out, size_t outSize);

bool UCE_ClosePackage(void);
void UCE_Reset(void);

/* Offset of the first package magic, or -1; sets the kind the reader reports. */
int64_t UCE_FindMagicInMemory(const void* data, uint64_t length);
/* CRC-30/CDMA over bitCount bits, most significant bit first. */
uint32_t UCE_CRC30(const void* data, uint16_t bitCount);

/* Creates every missing folder of path; 0, or -1 with status -10. The process's current
 * directory is never changed. */
int UCE_MakePath(const char* path);
bool UCE_IsSkippedPartType(uint32_t type);

/* The reader's kind (0 to 8) and current status. */
int UCE_GetKind(void);
int UCE_GetStatus(void);

#ifdef __cplusplus
}
#endif
