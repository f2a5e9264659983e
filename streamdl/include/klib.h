#ifndef PHONEUPD_KLIB_H
#define PHONEUPD_KLIB_H
/*
 * The streaming download library as plain C functions: port slots over the diagnostic link, one
 * request-and-answer exchange, and the boot loader's download protocol that puts the flash
 * programmer into the phone's RAM. A KLIB port handle is the diagnostic link's ResourceContext that
 * the port was opened with. Step functions return 1 on success and 0 on failure, and report
 * through the port's KLIB_Callback as (step, status, item bytes, total bytes).
 */
#include <stdint.h>

#include "qlib.h"

#ifdef __cplusplus
class CHexImage;
extern "C" {
#else
/* The flash programmer's HEX image: a C++ class, opaque to C. */
typedef struct CHexImage CHexImage;
#endif

/* Steps reported through the callback; an image of type t reports step t + KLIB_STEP_IMAGE_BASE. */
enum KLIB_Step {
    KLIB_STEP_PING_DOWNLOAD = 1,
    KLIB_STEP_PING_DIAG = 2,
    KLIB_STEP_SWITCH_TO_DOWNLOAD = 3,
    KLIB_STEP_LOAD_PROGRAMMER_HEX = 4,
    KLIB_STEP_DOWNLOAD_PARAMETERS = 5,
    KLIB_STEP_SEND_PROGRAMMER = 6,
    KLIB_STEP_START_PROGRAMMER = 7,
    KLIB_STEP_HELLO = 8,
    KLIB_STEP_PING_STREAMING = 9,
    KLIB_STEP_SECURITY_MODE = 10,
    KLIB_STEP_PARTITION_TABLE = 11,
    KLIB_STEP_IMAGE_BASE = 12,
    KLIB_STEP_RESET_STREAMING = 30
};

/* KLIB_Status: error class in the high byte, code in the low byte; 0 = no error. */
typedef uint16_t KLIB_Status;
enum KLIB_StatusClass { KLIB_CLASS_DOWNLOAD = 1, KLIB_CLASS_STREAMING = 2, KLIB_CLASS_DIAG = 3 };
enum KLIB_StatusCode {
    /* download mode: 0x101..0x10E carry the boot loader's NAK reason */
    KLIB_DL_UNRECOGNISED_PACKET = 0x10E, /* also: more answers than requests in an upload */
    KLIB_DL_NO_REPLY = 0x10F,
    KLIB_DL_NOT_BUILT = 0x110,
    KLIB_DL_FLUSH_FAILED = 0x111,
    KLIB_DL_HEX_NOT_LOADED = 0x113,
    KLIB_DL_PARAMETERS_REFUSED = 0x114,
    KLIB_DL_PROGRAMMER_MISSING = 0x115,
    /* streaming download: 0x201..0x215 carry byte 4 of the programmer's error frame */
    KLIB_STR_NO_REPLY = 0x216,
    KLIB_STR_NOT_BUILT = 0x217,
    KLIB_STR_FLUSH_FAILED = 0x218,
    KLIB_STR_UNRECOGNISED_STATUS = 0x21A,
    KLIB_STR_PARTITION_STATUS_1 = 0x21B,
    KLIB_STR_PARTITION_STATUS_2 = 0x21C,
    KLIB_STR_PARTITION_STATUS_3 = 0x21D,
    KLIB_STR_OPEN_STATUS_1 = 0x21E,
    KLIB_STR_OPEN_STATUS_2 = 0x21F,
    KLIB_STR_OPEN_STATUS_3 = 0x220,
    KLIB_STR_OPEN_STATUS_4 = 0x221,
    KLIB_STR_PROTOCOL_NOT_SUPPORTED = 0x222,
    KLIB_STR_TABLE_TOO_LONG = 0x223,
    KLIB_STR_TABLE_MISSING = 0x224,
    KLIB_STR_WRITER_FIRST = 0x280, /* windowed writer failures, 0x280..0x28D */
    KLIB_STRDL_ERR_WRONG_WINDOW_SIZE = 640,    /* window 0 */
    KLIB_STRDL_ERR_FATAL_ERROR = 641,          /* the programmer sent an error frame */
    KLIB_STRDL_ERR_MSG_NOT_HANDLED = 642,      /* an answer of an unexpected kind */
    KLIB_STRDL_ERR_MSG_ADR_MISMATCH = 643,     /* too many address mismatches while resynchronising */
    KLIB_STRDL_ERR_LOG_MSG = 644,              /* the programmer sent a log frame */
    KLIB_STRDL_ERR_PACKET_SEND = 645,          /* more than 10 consecutive failed sends */
    KLIB_STRDL_ERR_RX_TIMEOUT = 646,           /* no progress within the stall time */
    KLIB_STRDL_ERR_NO_HANDLE_GIVEN = 649,      /* no handle */
    KLIB_STRDL_ERR_CLR_CMD_QUEUE_FAILED = 652, /* the response queue could not be emptied */
    KLIB_STRDL_ERR_INIT_TX_FAILED = 653,       /* the transfer could not be prepared, or another one runs */
    KLIB_STR_WRITER_LAST = 0x28D,
    /* diagnostic mode */
    KLIB_DIAG_NO_REPLY = 0x30F
};

/* Protocol modes of KLIB_SendCommand. */
enum KLIB_Mode { KLIB_MODE_DOWNLOAD = 1, KLIB_MODE_STREAMING = 2, KLIB_MODE_DIAG = 3 };

/* Receivers read step at 8 bits and status at 16 bits; status 0 announces a step or reports progress. */
typedef void (*KLIB_Callback)(int step, int status, int itemBytes, int totalBytes);

/* Ports. KLIB_OpenPort: NULL when another KLIB user (in any process) holds the COM port, the link
 * cannot be connected or all 20 slots are in use. */
ResourceContext KLIB_OpenPort(uint16_t comPort);
void KLIB_ClosePort(ResourceContext handle);
/* Slot index 0..19, or -1. */
int KLIB_FindPort(ResourceContext handle);
/* The slot index, or -1 when the handle has no slot. */
int KLIB_SetCallback(ResourceContext handle, KLIB_Callback callback);
/* 1 when set (and, when switched on, the three log files of the port's COM number were created),
 * 0 for an unknown handle or log files that could not be created. */
int KLIB_SetLogging(ResourceContext handle, int on);
/* 1, or 0 for an unknown handle. */
int KLIB_ResetTotalBytes(ResourceContext handle);
/* Gives up the slot but leaves the diagnostic link connected. */
void KLIB_ReleasePort(ResourceContext handle);
/* Takes a slot for a link connection opened elsewhere: its COM number, or 0. */
int KLIB_AttachPort(ResourceContext handle);
const char* KLIB_GetVersion(void);

/* One request: 1 when the phone acknowledged it, 0 otherwise (the slot keeps the status). mode is
 * a KLIB_Mode; expectedReply the command code of the awaited reply. */
int KLIB_SendCommand(ResourceContext handle, uint16_t length, const uint8_t* request, uint8_t mode,
                     uint8_t expectedReply);
/* The diagnostic link's AsyncMessageCallBack: decodes one received frame (size includes the two
 * check bytes). Registered by KLIB_SendCommand; the result is always 0. */
int asyncCallbackFunction(uint32_t size, const uint8_t* bytes, ResourceContext handle);

/* Diagnostic mode */
int KLIB_PingDiag(ResourceContext handle, int tries);
int KLIB_SendDiagPing(ResourceContext handle);
int KLIB_SwitchDiagToDownload(ResourceContext handle, int tries);
int KLIB_SendDiagDownloadSwitch(ResourceContext handle);

/* Download mode (the phone's boot loader) */
int KLIB_PingDownload(ResourceContext handle, int tries);
int KLIB_CheckDownloadParameters(ResourceContext handle);
/* out may be NULL; otherwise *outLength is its capacity on entry and the bytes copied on return
 * (the parameter reply with its check bytes). A reply larger than the capacity is not copied (0). */
int KLIB_RequestDownloadParameters(ResourceContext handle, uint8_t* out, uint16_t* outLength);
int KLIB_LoadNandprogHex(ResourceContext handle, CHexImage* image, const char* text, uint32_t length);
int KLIB_SendNandprog(ResourceContext handle, uint32_t startAddress, uint32_t length, CHexImage* image);
int KLIB_WriteNandprogBlocks(ResourceContext handle, uint32_t startAddress, uint32_t length, CHexImage* image);
/* 24-bit address: an address of 16 MiB or more is refused (0x110). */
int KLIB_SendDownloadWrite(ResourceContext handle, uint32_t address, uint16_t length, const uint8_t* data);
int KLIB_SendDownloadWrite32(ResourceContext handle, uint32_t address, uint16_t length, const uint8_t* data);
int KLIB_StartNandprog(ResourceContext handle, uint32_t address);
int KLIB_SendGo(ResourceContext handle, uint16_t segment, uint16_t offset);
void KLIB_ReportNandprogMissing(ResourceContext handle);

/*
 * Windowed stream writer. An image goes out as stream-write packets (0x07, offset, block), up to
 * window - 1 of them unanswered (at least one), while a thread of its own takes the programmer's
 * block-written answers. One transfer runs at a time in the process; a second one is refused with
 * 653. Each answer is reported as (image type + 12, status, acknowledged offset, running total);
 * 642 and 644 stay in those reports until the next acknowledgement. Only block-written answers
 * make room in the window and count as progress against the stall time: log frames and answers of
 * other kinds do neither. A failure ends the transfer with one report of its status: a refusal
 * before the start as (step, status, 0, 0), a failed send (645) or a stall (646) with the image
 * size last. Both return 1 when the whole image was acknowledged, else 0.
 */
/* Uses the process-wide block size and window of the latest Hello reply (a window of 0 or above
 * 80 becomes 80 and is stored back) and routes the handle's frames to the writer meanwhile. */
int SendMBNData_Fast(ResourceContext handle, const uint8_t* image, uint32_t size, uint8_t imageType,
                     uint32_t runningTotal, KLIB_Callback callback);
/* A block size of 0 becomes 1024, and no block is larger than a frame always carries. */
int KLIB_SendWindowed(ResourceContext handle, const uint8_t* image, uint32_t size, uint32_t blockSize,
                      uint16_t window, uint8_t imageType, uint32_t runningTotal, KLIB_Callback callback,
                      int logging);

/* Streaming protocol and download drivers */

/* Image types as the open multi-image request names them (type 8 cannot be opened); an image of
 * type t reports step t + KLIB_STEP_IMAGE_BASE. */
enum KLIB_ImageType {
    KLIB_IMAGE_PRIMARY_BOOT_LOADER = 1,
    KLIB_IMAGE_CHIPSET_SBL_HEADER = 2,
    KLIB_IMAGE_CHIPSET_SBL = 3,
    KLIB_IMAGE_OEM_SBL = 4,
    KLIB_IMAGE_AMSS = 5,
    KLIB_IMAGE_APPS = 6,
    KLIB_IMAGE_OTP_BOOT_LOADER = 7,
    KLIB_IMAGE_CEFS = 9,
    KLIB_IMAGE_APPS_BOOT_LOADER = 10
};

/* The slots of a KLIB_ImageTable. Types 4, 5, 6 and 10 go with a header slot of their own; the
 * chipset SBL header (type 2) is an image of its own. */
enum KLIB_ImageSlot {
    KLIB_SLOT_PROGRAMMER_HEX = 0, /* the flash programmer's Intel HEX text */
    KLIB_SLOT_PARTITION_TABLE = 1,
    KLIB_SLOT_OTP_BOOT_LOADER = 2,      /* type 7 */
    KLIB_SLOT_PRIMARY_BOOT_LOADER = 3,  /* type 1 */
    KLIB_SLOT_CHIPSET_SBL = 4,          /* type 3 */
    KLIB_SLOT_CHIPSET_SBL_HEADER = 5,   /* type 2 */
    KLIB_SLOT_OEM_SBL = 6,              /* type 4 ... */
    KLIB_SLOT_OEM_SBL_HEADER = 7,       /* ... and its header */
    KLIB_SLOT_AMSS = 8,                 /* type 5 */
    KLIB_SLOT_AMSS_HEADER = 9,
    KLIB_SLOT_APPS = 10, /* type 6 */
    KLIB_SLOT_APPS_HEADER = 11,
    KLIB_SLOT_APPS_BOOT_LOADER = 12, /* type 10 */
    KLIB_SLOT_APPS_BOOT_LOADER_HEADER = 13,
    KLIB_SLOT_CEFS = 14, /* type 9 */
    KLIB_IMAGE_SLOTS = 15
};

/* What a download writes, slot by slot; an empty slot has a null pointer. The bytes stay the
 * caller's. */
typedef struct KLIB_ImageEntry {
    const uint8_t* data;
    uint32_t size;
} KLIB_ImageEntry;
typedef struct KLIB_ImageTable {
    KLIB_ImageEntry slot[KLIB_IMAGE_SLOTS];
} KLIB_ImageTable;

/* Up to tries no-operation requests; only with report != 0 is step 9 announced and its failure
 * reported. */
int KLIB_PingStreaming(ResourceContext handle, int report, int tries);
/* One Hello offering protocol version 3 with the feature byte. */
int KLIB_SendHello(ResourceContext handle, uint8_t featureByte);
/* Step 8: up to 10 Hello requests. */
int KLIB_WaitForProgrammer(ResourceContext handle, uint8_t featureByte);
/* KLIB_WaitForProgrammer, then a programmer of protocol version 3 or lower with a compatible
 * version above 1; any other fails step 8 with 0x222. */
int KLIB_ConnectProgrammer(ResourceContext handle, uint8_t featureByte);
/* Step 10: up to 3 security-mode requests. */
int KLIB_SetSecurityMode(ResourceContext handle, uint8_t mode);
/* Step 11: a table longer than the programmer's maximum block size is refused (0x223) before
 * anything is sent; otherwise up to 3 requests; success adds length to the total bytes. */
int KLIB_SendPartitionTable(ResourceContext handle, uint8_t overrideByte, const uint8_t* table, uint32_t length);
/* One open multi-image request (the header goes with types 4, 5, 6 and 10 only); no report of its
 * own. */
int KLIB_OpenImage(ResourceContext handle, const uint8_t* header, uint32_t headerLength, uint8_t imageType);
/* Up to 3 close requests; the image counts as closed whatever the result; no report of its own. */
int KLIB_CloseImage(ResourceContext handle);
/* Step 30: up to 10 reset requests. */
int KLIB_ResetStreaming(ResourceContext handle);
/* One image: opened (up to 3 attempts), written by SendMBNData_Fast, closed (after a failed write
 * too, without a report of its own); step type + 12. */
int SendMBNFileData(ResourceContext handle, const uint8_t* image, uint32_t size, const uint8_t* header,
                    uint32_t headerLength, uint8_t imageType);
/* Reports (11, 0x224, 0, total bytes). */
void KLIB_ReportPartitionTableMissing(ResourceContext handle);
/* From a phone in diagnostic mode, in its boot loader's download mode or running the programmer:
 * the partition table and every software image of the table, then (unless skipReset) the reset.
 * The security mode goes to the programmer as it is. 1 on success. */
int KLIB_DownloadSoftware(ResourceContext handle, const KLIB_ImageTable* table, uint8_t overrideByte, int skipReset,
                          uint8_t securityMode);
/* As KLIB_DownloadSoftware with security mode 1, writing only the CEFS image (slot 14). */
int KLIB_DownloadCEFS(ResourceContext handle, const KLIB_ImageTable* table, uint8_t overrideByte, int skipReset);

#ifdef __cplusplus
}
#endif

#endif /* PHONEUPD_KLIB_H */
