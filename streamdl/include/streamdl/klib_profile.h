#pragma once
// How long the library waits for the phone and which version it names: one value per build of the
// program, set before any port is used (the service program sets its own).
#include <chrono>

namespace streamdl {

using Millis = std::chrono::milliseconds;

struct KlibProfile {
    // Text with static storage; KLIB_GetVersion hands the pointer out.
    const char* version = "1.0.9";
    Millis sendTimeout{1500};  // one asynchronous send
    Millis replyWait{2000};    // the wait for the ACK or NAK of a request
    // Fixed pause before that wait for a request whose second byte is 9 (the CEFS image open,
    // which the phone answers only after erasing); 0 = no pause.
    Millis openPause{5000};
    // After a time-out in download mode, how long a late ACK or NAK is awaited and thrown away, so
    // that it never answers the next request (that mode's replies carry nothing to match).
    Millis lateReplyGrace{500};
    // Received bytes shown per frame in the callback log.
    int callbackLogBytes = 16;
    // Windowed stream writer.
    Millis packetSendTimeout{2500};  // one stream-write packet
    Millis writerStartPause{50};     // fixed pause before a transfer (through the sleeper)
    Millis stallTimeout{60000};      // a transfer without progress this long fails (646)
    // Service build: the receive side puts a frame into the writer's FIFO only while holding the
    // transfer's SendCtrl mutex.
    bool fifoPutUnderSendLock = false;
};

void SetProfile(const KlibProfile& profile);
KlibProfile CurrentProfile();

}  // namespace streamdl
