#ifndef PHONEUPD_ENGINE_H
#define PHONEUPD_ENGINE_H
/*
 * The update engine as plain C functions. One engine object exists per process; the functions
 * that may come first create it. Results and progress come back through the one registered
 * callback: progress is the overall percentage, code the most recent message code, text the
 * message text (empty for a progress report).
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t (*EngineCallback)(int progress, int code, const char* text);

/* Stores the callback (creating the engine when needed). */
void Engine_SetCallBack(EngineCallback fn);
/* port 0 searches every phone; 0 on success, negative on failure. */
int Engine_Initialization(int port);
/* Writes one diagnostic COM number per byte into ports; returns the number of phones found. */
int Engine_GetAvailablePorts(char* ports, int* count);
/* Runs the package's steps; 0 on success, negative on failure (also when no engine exists). */
int Engine_Update(void);
/* Releases the ports and the package, deletes the extracted files and destroys the engine. */
void Engine_BeforeExit(void);
/* Placeholders that always fail with -1. */
int Engine_UpdateDeveloper(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10, int a11,
                           int a12, int a13, int a14, int a15, int a16, int a17, int a18, int a19, int a20, int a21,
                           int a22, int a23, int a24, int a25, int a26, int a27);
int Engine_CheckSWVersion(int value);
int Engine_NVItemBackupRestore(int a1, int a2, int a3, int a4);

#ifdef __cplusplus
}
#endif

#endif /* PHONEUPD_ENGINE_H */
