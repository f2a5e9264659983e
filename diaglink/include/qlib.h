#ifndef PHONEUPD_QLIB_H
#define PHONEUPD_QLIB_H
/*
 * The diagnostic link as plain C functions. Every function takes the context handle that
 * QLIB_ConnectServer returned; a NULL or unknown handle makes a function return 0 (false), or do
 * nothing when it has no result. Booleans are one byte (0 false, 1 true). No function lets an
 * error escape other than as a false result. Requests on one handle must not overlap.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of a phone context; NULL is never a valid handle. */
typedef void* ResourceContext;

/* Called on the context's notification thread for every received packet of 2 bytes or more,
 * before it is routed; a framed packet still ends with its two check bytes. The result is ignored. */
typedef int (*AsyncMessageCallBack)(uint32_t size, const uint8_t* bytes, ResourceContext handle);

/* Called on the caller's thread after every EFS chunk: operation 5 for writes, 4 for reads. */
typedef unsigned char (*EfsProgressCallBack)(const char* name1, const char* name2, int operation, int reserved,
                                             uint32_t bytesDone, uint32_t bytesTotal, ResourceContext handle);

/* Directory-entry callback: accepted and kept, never called by this library. */
typedef unsigned char (*EfsDirCallBack)(const char* name, void* entry, ResourceContext handle);

/* The two callbacks of the port-server library mode; accepted and ignored in direct mode. */
typedef void (*QlibServerEfsCallBack)(void);
typedef void (*QlibServerDownloadCallBack)(void);

/* Port number asking for the first port where a phone answers the diagnostic ping. */
#define QLIB_FIRST_PHONE_PORT 0xFFFFu
/* Size of each text buffer that QLIB_DIAG_EXT_BUILD_ID_F fills (terminating zero included). */
#define QLIB_BUILD_ID_TEXT_SIZE 512

/* Contexts */
ResourceContext QLIB_ConnectServer(uint16_t comPort);
void QLIB_DisconnectServer(ResourceContext handle);
unsigned char QLIB_GetPortNumber(ResourceContext handle, uint16_t* comPort);
/* 1 when the context's port is open now. QLIB_ConnectServer hands out a handle even for a port it
 * could not open (one that another program holds, or that is gone): this tells the two apart. */
unsigned char QLIB_IsPortOpen(ResourceContext handle);
void QLIB_SetCallBacks(ResourceContext handle, QlibServerEfsCallBack efsCallBack,
                       QlibServerDownloadCallBack downloadCallBack, AsyncMessageCallBack asyncCallBack);
void QLIB_SetEfsCallBacks(ResourceContext handle, EfsProgressCallBack progress, EfsDirCallBack dirEntry);
unsigned char QLIB_SetServerMode(unsigned char mode);
void QLIB_GetModeFlags(unsigned char* flag1, unsigned char* flag2, unsigned char* flag3, unsigned char* flag4);

/* Transport */
unsigned char QLIB_PingPhone(ResourceContext handle);
unsigned char QLIB_SendSync(ResourceContext handle, uint16_t requestSize, const uint8_t* request,
                            uint16_t* responseSize, uint8_t* response, uint32_t timeoutMs);
unsigned char QLIB_SendASync(ResourceContext handle, uint16_t size, const uint8_t* bytes, uint32_t timeoutMs,
                             unsigned char leadingFlag);
unsigned char QLIB_SendRAW(ResourceContext handle, uint16_t requestSize, const uint8_t* request,
                           uint16_t* responseSize, uint8_t* response, uint32_t timeoutMs);
unsigned char QLIB_SetPacketMode(ResourceContext handle, uint8_t mode);
unsigned char QLIB_FlushResponseQueue(ResourceContext handle);

/* Text log */
unsigned char QLIB_StartLogging(ResourceContext handle, const char* fileName);
unsigned char QLIB_SetLogFlags(ResourceContext handle, uint32_t categoryMask);

/* Diagnostic requests */
unsigned char QLIB_DIAG_CONTROL_F(ResourceContext handle, uint16_t mode);
unsigned char QLIB_DIAG_NV_READ_F(ResourceContext handle, uint16_t itemId, uint8_t* data, int length,
                                  uint16_t* nvStatus);
unsigned char QLIB_DIAG_NV_READ_ARRAY_F(ResourceContext handle, uint16_t itemId, uint8_t arrayIndex, uint8_t* data,
                                        int length, uint16_t* nvStatus);
unsigned char QLIB_DIAG_NV_WRITE_F(ResourceContext handle, uint16_t itemId, const uint8_t* data, int length,
                                   uint16_t* nvStatus);
unsigned char QLIB_DIAG_NV_WRITE_ARRAY_F(ResourceContext handle, uint16_t itemId, uint8_t arrayIndex,
                                         const uint8_t* data, int length, uint16_t* nvStatus);
/* code: 6 digit characters. */
unsigned char QLIB_SPC(ResourceContext handle, const char* code, uint8_t* result);
/* swRevision and modelText: buffers of QLIB_BUILD_ID_TEXT_SIZE bytes each. */
unsigned char QLIB_DIAG_EXT_BUILD_ID_F(ResourceContext handle, uint32_t* chipHwVersion, uint32_t* mobileModel,
                                       char* swRevision, char* modelText);
unsigned char QLIB_DIAG_NV_CNV_DIAG_BACKUP_F(ResourceContext handle);

/* Phone file system */
unsigned char QLIB_EfsWrite(ResourceContext handle, const char* localFile, const char* efsFile);
unsigned char QLIB_EfsWriteMem(ResourceContext handle, const uint8_t* data, uint32_t size, const char* efsFile);
/* localFile NULL or empty: the last component of efsFile, in the current folder. */
unsigned char QLIB_EfsRead(ResourceContext handle, const char* efsFile, const char* localFile);
unsigned char QLIB_EFS2_DIAG_UNLINK(ResourceContext handle, const char* path);
unsigned char QLIB_EFS2_DIAG_MKDIR(ResourceContext handle, const char* directory);
unsigned char QLIB_EFS2_DIAG_RMDIR(ResourceContext handle, const char* directory);
unsigned char QLIB_EFS2_DIAG_STAT(ResourceContext handle, const char* path, uint32_t* errorNo, uint32_t* mode,
                                  uint32_t* size, uint32_t* nlink, uint32_t* atime, uint32_t* mtime,
                                  uint32_t* ctime);
unsigned char QLIB_EFS2_DIAG_STATFS(ResourceContext handle, const char* path, uint32_t* errorNo, uint32_t* fsId,
                                    uint32_t* fsType, uint32_t* blockSize, uint32_t* totalBlocks,
                                    uint32_t* availBlocks, uint32_t* freeBlocks, uint32_t* maxFileSize,
                                    uint32_t* nfiles, uint32_t* maxNfiles);

#ifdef __cplusplus
}
#endif

#endif /* PHONEUPD_QLIB_H */
