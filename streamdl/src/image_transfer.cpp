// One image through the flash programmer: opened (again only as the build's rule allows), its bytes
// handed to the windowed stream writer, the running total advanced, and closed.
#include <cstdio>

#include "klib.h"
#include "klib_log.h"
#include "klib_state.h"
#include "step_support.h"

using namespace streamdl;

namespace {
constexpr int kOpenAttempts = 3;

bool imageOpen(CDownloadPort& port) {
    return port.Update([](PortFields& f) { return f.imageOpen; });
}

// Up to three attempts; an open acknowledged earlier (even late) counts. The service build pings the
// programmer after a failed attempt and gives up when it no longer answers; the status of the
// failed open is what the image step then reports.
bool openImage(ResourceContext handle, CDownloadPort& port, const uint8_t* header, uint32_t headerLength,
               uint8_t imageType, int reopenPings) {
    for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
        if (imageOpen(port) || KLIB_OpenImage(handle, header, headerLength, imageType)) return true;
        if (reopenPings <= 0 || attempt == kOpenAttempts) continue;
        const KLIB_Status status = port.Update([](PortFields& f) { return f.Status(); });
        if (!KLIB_PingStreaming(handle, 0, reopenPings)) {
            SetPortStatus(port, status);
            return false;
        }
    }
    return false;
}
}  // namespace

extern "C" int SendMBNFileData(ResourceContext handle, const uint8_t* image, uint32_t size, const uint8_t* header,
                               uint32_t headerLength, uint8_t imageType) {
    auto port = FindSlot(handle);
    if (!port) return 0;
    const KlibProfile profile = CurrentProfile();
    const int step = KLIB_STEP_IMAGE_BASE + imageType;
    const bool logging = port->Update([](PortFields& f) { return f.logging; });
    if (logging) {
        char line[64];
        std::snprintf(line, sizeof line, "\nKLIB SPEED ver.%s\nSendMBNFileData\n\n", profile.version);
        KlibLogWrite(true, LogFile::Tx, line);
    }
    port->Update([](PortFields& f) {
        f.ClearError();
        f.itemBytes = 0;
        f.lastWrittenAddress = 0xFFFF;
    });
    Notify(*port, step, 0, 0);

    if ((image == nullptr && size > 0) ||
        !openImage(handle, *port, header, headerLength, imageType, profile.reopenPings)) {
        ReportFailure(*port, step, KLIB_STR_NOT_BUILT);
        return 0;
    }
    KLIB_Callback callback = nullptr;
    uint32_t total = 0;
    port->Update([&](PortFields& f) {
        callback = f.callback;
        total = f.totalBytes;
    });
    // The writer reports its own failures. The image stays open on the phone, and a download goes
    // on past a failed OTP boot loader: closed here (result aside), the next image opens its own
    // instead of streaming into this one.
    if (!SendMBNData_Fast(handle, image, size, imageType, total, callback)) {
        KLIB_CloseImage(handle);
        return 0;
    }
    port->Update([&](PortFields& f) { f.AddToTotal(size); });
    if (KLIB_CloseImage(handle)) return 1;
    const uint32_t itemBytes = port->Update([](PortFields& f) { return f.itemBytes; });
    ReportFailure(*port, step, KLIB_STR_NOT_BUILT, itemBytes);
    return 0;
}
