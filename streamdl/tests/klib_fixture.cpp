/*
 * Puts the process-wide state of the driver tests in place and takes it away again: link peer,
 * profile, sleeper, streaming sizes and the callback log. The log is a global vector behind a
 * mutex, since a callback has no test object to write to and may come from another thread.
 */
#include "klib_fixture.h"

namespace klibtest {

namespace {
std::mutex gCallsMutex;
std::vector<CallbackLog::Call> gCalls;
}  // namespace

void CallbackLog::Record(int step, int status, int itemBytes, int totalBytes) {
    std::lock_guard lock(gCallsMutex);
    gCalls.push_back({step, status, itemBytes, totalBytes});
}

std::vector<CallbackLog::Call> CallbackLog::Take() {
    std::lock_guard lock(gCallsMutex);
    return std::exchange(gCalls, {});
}

std::vector<CallbackLog::Call> WithoutWriterProgress(const std::vector<CallbackLog::Call>& calls) {
    std::vector<CallbackLog::Call> out;
    for (const auto& c : calls) {
        const bool imageStep = c[0] > KLIB_STEP_IMAGE_BASE && c[0] < KLIB_STEP_RESET_STREAMING;
        // Compares with the last call kept, so (S,0), (S,0), (S,-1), (S,0) of one image step S
        // shrink to (S,0), (S,-1).
        if (imageStep && c[1] == 0 && !out.empty() && out.back()[0] == c[0]) continue;
        out.push_back(c);
    }
    return out;
}

void KlibTest::SetUp() {
    streamdl::SetLinkPeer(&peer);
    setProfile(milliseconds(300));
    platform::SetSleeper(&sleeper);
    streamdl::State().maxBlockSize = streamdl::kDefaultMaxBlockSize;
    streamdl::State().windowSize = streamdl::kDefaultWindowSize;
    // The log outlives the fixture, so calls left by an earlier test are dropped here.
    CallbackLog::Take();
}

void KlibTest::TearDown() {
    // Ports are closed while the peer is still installed. A handle the test closed itself is still
    // in the list and is closed a second time.
    for (ResourceContext handle : opened) KLIB_ClosePort(handle);
    peer.drain();
    streamdl::SetLinkPeer(nullptr);
    streamdl::SetProfile({});
    streamdl::SetWarningSink({});
    platform::SetSleeper(nullptr);
}

ResourceContext KlibTest::open(uint16_t comPort) {
    ResourceContext handle = KLIB_OpenPort(comPort);
    EXPECT_NE(handle, nullptr) << "COM" << comPort;
    if (handle != nullptr) {
        opened.push_back(handle);
        KLIB_SetCallback(handle, CallbackLog::Record);
    }
    return handle;
}

void KlibTest::setProfile(milliseconds replyWait, milliseconds grace, streamdl::KlibProfile base) {
    base.replyWait = replyWait;
    base.lateReplyGrace = grace;
    streamdl::SetProfile(base);
}

streamdl::PortFields KlibTest::fields(ResourceContext handle) {
    auto port = streamdl::FindSlot(handle);
    // A missing slot fails the test without ending it; the caller goes on with default fields.
    EXPECT_TRUE(port);
    return port ? port->Update([](streamdl::PortFields& f) { return f; }) : streamdl::PortFields{};
}

}  // namespace klibtest
