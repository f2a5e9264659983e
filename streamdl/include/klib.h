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
 * 642 and 644 stay in those reports until the next acknowledgement. A failure ends the transfer
 * with one report of its status: a refusal before the start as (step, status, 0, 0), a failed
 * send (645) or a stall (646) with the image size last. Both return 1 when the whole image was
 * acknowledged, else 0.
 */
/* Uses the process-wide block size and window of the latest Hello reply (a window of 0 or above
 * 80 becomes 80 and is stored back) and routes the handle's frames to the writer meanwhile. */
int SendMBNData_Fast(ResourceContext handle, const uint8_t* image, uint32_t size, uint8_t imageType,
                     uint32_t runningTotal, KLIB_Callback callback);
/* A block size of 0 becomes 1024, and no block is larger than a frame always carries. */
int KLIB_SendWindowed(ResourceContext handle, const uint8_t* image, uint32_t size, uint32_t blockSize,
                      uint16_t window, uint8_t imageType, uint32_t runningTotal, KLIB_Callback callback,
                      int logging);

#ifdef __cplusplus
}
#endif

#endif /* PHONEUPD_KLIB_H */
