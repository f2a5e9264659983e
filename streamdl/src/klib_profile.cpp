#include "streamdl/klib_profile.h"

namespace streamdl {

KlibProfile EndUserProfile() { return KlibProfile{}; }

// The service program waits half as long for an answer, never pauses for the CEFS open, trusts an
// acknowledged open at once, makes sure the programmer still answers before opening again, and
// puts received stream answers into the writer's queue under the writer's own lock.
KlibProfile ServiceProfile() {
    KlibProfile p;
    p.version = "1.0.5";
    p.replyWait = Millis(1000);
    p.openPause = Millis(0);
    p.openConfirmPings = 0;
    p.reopenPings = 10;
    p.attachPort = false;
    p.callbackLogBytes = 128;
    p.fifoPutUnderSendLock = true;
    return p;
}

}  // namespace streamdl
