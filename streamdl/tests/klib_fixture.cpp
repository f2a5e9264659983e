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

void KlibTest::SetUp() {
    streamdl::SetLinkPeer(&peer);
    setProfile(milliseconds(300));
    platform::SetSleeper(&sleeper);
    streamdl::State().maxBlockSize = streamdl::kDefaultMaxBlockSize;
    streamdl::State().windowSize = streamdl::kDefaultWindowSize;
    CallbackLog::Take();
}

void KlibTest::TearDown() {
    for (ResourceContext handle : opened) KLIB_ClosePort(handle);
    peer.drain();
    streamdl::SetLinkPeer(nullptr);
    streamdl::SetProfile({});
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

void KlibTest::setProfile(milliseconds replyWait, milliseconds grace) {
    streamdl::KlibProfile profile;
    profile.replyWait = replyWait;
    profile.lateReplyGrace = grace;
    streamdl::SetProfile(profile);
}

streamdl::PortFields KlibTest::fields(ResourceContext handle) {
    auto port = streamdl::FindSlot(handle);
    EXPECT_TRUE(port);
    return port ? port->Update([](streamdl::PortFields& f) { return f; }) : streamdl::PortFields{};
}

}  // namespace klibtest
