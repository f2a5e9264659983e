#pragma once
// Each test: its own folders, a fake phone behind the link seam, short reply waits, a recording
// sleeper for fixed pauses, the process-wide streaming values at their defaults, and every port
// it opened closed again.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <vector>

#include "fake_peer.h"
#include "klib.h"
#include "klib_state.h"
#include "platform/clock.h"
#include "testsupport/test_env.h"

namespace klibtest {

// The calls a port's KLIB_Callback received.
struct CallbackLog {
    using Call = std::array<int, 4>;  // step, status, item bytes, total bytes
    static void Record(int step, int status, int itemBytes, int totalBytes);
    static std::vector<Call> Take();
};

// calls without the windowed writer's progress reports: an image step's announcement and its
// failures stay, the reports of the same step that directly follow them go.
std::vector<CallbackLog::Call> WithoutWriterProgress(const std::vector<CallbackLog::Call>& calls);

class KlibTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens comPort (asserting success), with the recording callback set; closed at the end.
    ResourceContext open(uint16_t comPort);
    // base (the end-user profile unless given) with these waits.
    void setProfile(milliseconds replyWait, milliseconds grace = milliseconds(0), streamdl::KlibProfile base = {});
    streamdl::PortFields fields(ResourceContext handle);

    testsupport::TestEnv env;
    FakePeer peer;
    platform::RecordingSleeper sleeper;
    std::vector<ResourceContext> opened;
};

}  // namespace klibtest
