#pragma once
// What every step function does around its requests: find the port, clear its error, announce
// the step, send a request a number of times, and report a failure through the port's callback.
#include <cstdint>
#include <memory>
#include <string>

#include "download_port.h"

namespace streamdl {

// The text with which the host introduces itself to the phone (32 characters, no terminator sent).
constexpr char kHostText[] = "Zelq fast download protocol host";
constexpr uint16_t kHostTextLength = sizeof kHostText - 1;

// The port of handle with its error cleared; step != 0 is announced as (step, 0, 0, total).
// nullptr for a handle without a slot.
std::shared_ptr<CDownloadPort> BeginStep(ResourceContext handle, int step);
// Calls the port's callback, if any, with (step, status, itemBytes, total bytes), outside the
// port's state mutex.
void Notify(CDownloadPort& port, int step, KLIB_Status status, uint32_t itemBytes);
// Reports the port's status for step, or fallback when the failure left none.
void ReportFailure(CDownloadPort& port, int step, KLIB_Status fallback, uint32_t itemBytes = 0);
// Sets status on the port and reports it for step.
void FailWith(CDownloadPort& port, int step, KLIB_Status status);
void SetPortStatus(CDownloadPort& port, KLIB_Status status);
// One request sent up to tries times; 1 at the first acknowledgement.
int SendWithTries(ResourceContext handle, int tries, const uint8_t* request, uint16_t length, uint8_t mode,
                  uint8_t expectedReply);
// A step of one request sent up to tries times: announced, and its failure reported with the
// port's status (or fallback), as step; step 0 neither announces nor reports.
int RequestStep(ResourceContext handle, int step, int tries, const uint8_t* request, uint16_t length, uint8_t mode,
                uint8_t expectedReply, KLIB_Status fallback);
// A warning line (no line feed) to the warning sink, and to the TX log when the port logs.
void Warn(CDownloadPort& port, const std::string& line);
// Writes the low `bytes` bytes of value most significant first.
void PutBigEndian(uint8_t* at, uint32_t value, int bytes);

}  // namespace streamdl
