#pragma once
// The customisation module's C interface: the rest of the service program creates, drives and
// closes the one "VANTEL_PYTHON" module through these functions only. Every call runs to its end
// on the calling thread; the functions are not re-entrant and take no lock.
//
// Unless noted, a function that runs module commands returns 0 when all of them succeeded and 1
// as soon as one failed (the later ones do not run). Every function but the two creates needs a
// module; without one it fails (1, or 0 / empty for the getters) and does nothing.
#include <cstddef>

#include "klib.h"

extern "C" {

typedef void (*VantelProgressFn)(int total, int current);
typedef void (*VantelMessageFn)(const char* text);

// Create: the registry, the module (log suffix the COM text, or "0" on a handle), its start-up,
// 100 ms, then the connection. A module that exists is closed first. One that does not start is
// closed again at once; one that starts but cannot connect stays, with the reason in its last
// error, until Vantel_Close or the next create. The COM text names the log files, so only
// decimal digits are taken.
int Vantel_InitByPort(const char* comNumberText, int downloadMode);
int Vantel_InitWithHandle(ResourceContext handle, int downloadMode);
void Vantel_Close(void);
void Vantel_SetCallbacks(VantelProgressFn progress, VantelMessageFn message);

int Vantel_ConvertPlainIni(const char* plainIni, const char* nvArchive, const char* tempFolder);
int Vantel_ConvertPlainIniScript(const char* plainIni, const char* script);
int Vantel_NVArray2Mobile(void);
int Vantel_NVArray2File(const char* vantelFile);
int Vantel_File2NVArray(const char* vantelFile);
int Vantel_ScriptToFile(const char* plainIni, const char* script, const char* vantelFile);
int Vantel_ScriptToMobile(const char* plainIni, const char* script);
int Vantel_ScriptToFileAndMobile(const char* plainIni, const char* script, const char* vantelFile);
int Vantel_NVZipToFile(const char* plainIni, const char* nvArchive, const char* tempFolder, const char* vantelFile);
int Vantel_NVZipToMobile(const char* plainIni, const char* nvArchive, const char* tempFolder);
int Vantel_NVZipToFileAndMobile(const char* plainIni, const char* nvArchive, const char* tempFolder,
                                const char* vantelFile);
int Vantel_FileToMobile(const char* vantelFile);
int Vantel_EFSDownload(const char* efsArchive, const char* tempFolder);
int Vantel_ScriptAndEFSToMobile(const char* plainIni, const char* script, const char* efsArchive,
                                const char* tempFolder);
int Vantel_FileAndEFSToMobile(const char* vantelFile, const char* efsArchive, const char* tempFolder);
int Vantel_UploadContentIni(const char* plainIni, const char* script, const char* contentIni);
int Vantel_UploadNVZip(const char* plainIni, const char* nvArchive, const char* tempFolder, const char* contentIni);
int Vantel_CEFSDownload(const char* cefsImage, const char* partitionTable, int listBackup, const char* spc);
int Vantel_CEFSEmergency(const char* cefsImage, const char* partitionTable);
int Vantel_RestoreQCN(int first, int flag, int second);
int Vantel_RestoreBRT(const char* backupFile, const char* spc);
int Vantel_RestartPhone(int wait);
int Vantel_Connect(const char* comNumberText, int downloadMode);
// Nonzero on success.
int Vantel_Disconnect(void);
void Vantel_RequestStop(void);
void Vantel_ClearStop(void);

// The last error code; its text goes into the buffer, cut to fit and always terminated.
int Vantel_GetLastMessage(char* buffer, size_t bufferSize);
void Vantel_ClearLastMessage(void);
// A copy held by the interface; valid until the next call of this function or Vantel_Close.
const char* Vantel_GetStatusText(void);
int Vantel_GetProgressTotal(void);
int Vantel_GetProgressCurrent(void);
// Negative: not connected.
int Vantel_GetConnectionState(void);
void Vantel_ResetConnectionState(void);
// KiB free on the phone's file system; 0 when it cannot be had.
int Vantel_GetFreeSpace(void);
// 1 on success (the opposite sense of the commands above), 0 on failure; the buffer holds at
// least 128 bytes.
int Vantel_ReadPhoneSWVersion(char* buffer, size_t bufferSize);
// "%d.%d.%d.%d" of the program's version (empty when it has none), allocated with malloc (the
// caller frees it). Needs no module.
char* Vantel_GetVersion(void);

}  // extern "C"
