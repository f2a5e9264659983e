// KLIB_SendCommand against the fake phone: how a request goes out, what each kind of answer (or
// none) returns and leaves as status, the fixed pause, late replies in download mode, and frames
// that arrive after the port is gone.
#include <chrono>

#include "klib_fixture.h"

namespace klibtest {
namespace {

using Clock = std::chrono::steady_clock;

int send(ResourceContext h, const Bytes& request, uint8_t mode, uint8_t expected) {
    return KLIB_SendCommand(h, static_cast<uint16_t>(request.size()), request.data(), mode, expected);
}

FakePeer::Responder answer(Bytes frame, milliseconds delay = milliseconds(0)) {
    return [frame, delay](const SentRequest&) { return std::vector<FakePeer::Reply>{{frame, delay}}; };
}

class CommandExchange : public KlibTest {};

TEST_F(CommandExchange, AnswersAreTakenWhetherTheyComeBeforeOrAfterTheWaitStarts) {
    ResourceContext h = open(3);
    for (Delivery delivery : {Delivery::Inline, Delivery::Thread}) {
        peer.setDelivery(delivery);
        peer.setResponder(answer(Frame({0x02})));
        EXPECT_EQ(send(h, {0x06}, KLIB_MODE_DOWNLOAD, 0x02), 1);
        peer.setResponder(answer(Frame({0x03, 0x00, 0x05})));
        EXPECT_EQ(send(h, {0x06}, KLIB_MODE_DOWNLOAD, 0x02), 0);
        EXPECT_EQ(fields(h).Status(), 0x0105);
        peer.setResponder(answer(Frame({0x0A, 'Z', 'e', 'l', 'q'})));
        EXPECT_EQ(send(h, {0x09, 'Z', 'e', 'l', 'q'}, KLIB_MODE_STREAMING, 0x0A), 1);
        peer.setResponder(answer(Frame({0x00, 1})));
        EXPECT_EQ(send(h, {0x00}, KLIB_MODE_DIAG, 0x00), 1);
    }
    // The callback is registered before each send; modes 1 and 2 go with a leading flag, mode 3 without.
    EXPECT_EQ(peer.callbackOf(h), &asyncCallbackFunction);
    const auto sent = peer.sent();
    ASSERT_EQ(sent.size(), 8u);
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].leadingFlag, i % 4 != 3) << i;
        EXPECT_EQ(sent[i].timeoutMs, 1500u);
    }
    EXPECT_EQ(sent[2].bytes, (Bytes{0x09, 'Z', 'e', 'l', 'q'}));
}

TEST_F(CommandExchange, TimeOutAndFlushFailureStatusesByMode) {
    setProfile(milliseconds(40));
    ResourceContext h = open(3);
    const struct {
        uint8_t mode;
        bool flushOk;
        KLIB_Status before, after;
    } cases[] = {
        {KLIB_MODE_DOWNLOAD, true, 0, 0x10F},      {KLIB_MODE_STREAMING, true, 0, 0x216},
        {KLIB_MODE_DIAG, true, 0x0207, 0x307},     {KLIB_MODE_DOWNLOAD, false, 0, 0x111},
        {KLIB_MODE_STREAMING, false, 0, 0x218},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " flush " << c.flushOk);
        streamdl::FindSlot(h)->Update([&](streamdl::PortFields& f) { f.SetStatus(c.before); });
        peer.flushOk = c.flushOk;
        const size_t sentBefore = peer.sent().size();
        EXPECT_EQ(send(h, {0x06, 0x01}, c.mode, 0x02), 0);
        EXPECT_EQ(fields(h).Status(), c.after);
        EXPECT_EQ(peer.sent().size(), sentBefore + (c.flushOk ? 1 : 0));
    }
}

TEST_F(CommandExchange, FixedPauseOnlyForARequestWhoseSecondByteIs9) {
    ResourceContext h = open(3);
    peer.setResponder(answer(Frame({0x1C, 0})));
    EXPECT_EQ(send(h, {0x1B, 0x09}, KLIB_MODE_STREAMING, 0x1C), 1);
    EXPECT_EQ(sleeper.calls, 1);
    EXPECT_EQ(sleeper.total, milliseconds(5000));
    EXPECT_EQ(send(h, {0x1B, 0x05}, KLIB_MODE_STREAMING, 0x1C), 1);
    EXPECT_EQ(send(h, {0x1B}, KLIB_MODE_STREAMING, 0x1C), 1);  // a 1-byte request has no byte 1
    EXPECT_EQ(sleeper.calls, 1);
    // A profile without the pause (the service build's) never sleeps.
    streamdl::KlibProfile profile = streamdl::CurrentProfile();
    profile.openPause = milliseconds(0);
    streamdl::SetProfile(profile);
    EXPECT_EQ(send(h, {0x1B, 0x09}, KLIB_MODE_STREAMING, 0x1C), 1);
    EXPECT_EQ(sleeper.calls, 1);
}

TEST_F(CommandExchange, LateDownloadReplyIsDrainedAndNeverAnswersTheNextRequest) {
    setProfile(milliseconds(60), milliseconds(1000));
    ResourceContext h = open(3);
    for (const Bytes& late : {Frame({0x02}), Frame({0x03, 0x00, 0x05})}) {
        peer.setResponder(answer(late, milliseconds(120)));
        const auto start = Clock::now();
        EXPECT_EQ(send(h, {0x01, 0, 0, 0}, KLIB_MODE_DOWNLOAD, 0x02), 0);
        // Back as soon as the late reply came, not after the whole grace.
        EXPECT_LT(Clock::now() - start, milliseconds(900));
        EXPECT_EQ(fields(h).Status(), 0x10F);
        EXPECT_FALSE(fields(h).ack || fields(h).nak);
        // The retry meets a silent phone: nothing left over may answer it, however long it waits.
        peer.setResponder(nullptr);
        setProfile(milliseconds(300), milliseconds(0));
        EXPECT_EQ(send(h, {0x01, 0, 0, 0}, KLIB_MODE_DOWNLOAD, 0x02), 0);
        setProfile(milliseconds(60), milliseconds(1000));
    }
}

TEST_F(CommandExchange, StreamingTimeOutDoesNotWaitForLateReplies) {
    setProfile(milliseconds(40), milliseconds(5000));
    ResourceContext h = open(3);
    const auto start = Clock::now();
    EXPECT_EQ(send(h, {0x15}, KLIB_MODE_STREAMING, 0x16), 0);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    EXPECT_EQ(fields(h).Status(), 0x216);
}

TEST_F(CommandExchange, UnknownHandleModeOrMissingRequestSendsNothing) {
    ResourceContext h = open(3);
    const uint8_t nop = 0x06;
    EXPECT_EQ(KLIB_SendCommand(reinterpret_cast<ResourceContext>(0x4242), 1, &nop, 1, 2), 0);
    EXPECT_EQ(KLIB_SendCommand(h, 1, &nop, 0, 2), 0);
    EXPECT_EQ(KLIB_SendCommand(h, 1, &nop, 4, 2), 0);
    EXPECT_EQ(KLIB_SendCommand(h, 4, nullptr, KLIB_MODE_STREAMING, 2), 0);
    EXPECT_EQ(fields(h).Status(), 0x217);
    EXPECT_TRUE(peer.sent().empty());
}

TEST_F(CommandExchange, ReplyAfterCloseDoesNothing) {
    ResourceContext old = KLIB_OpenPort(3);
    ASSERT_NE(old, nullptr);
    AsyncMessageCallBack registered = nullptr;
    peer.setResponder([&](const SentRequest&) {
        registered = peer.callbackOf(old);
        return std::vector<FakePeer::Reply>{};
    });
    setProfile(milliseconds(10));
    send(old, {0x15}, KLIB_MODE_STREAMING, 0x16);
    KLIB_ClosePort(old);
    EXPECT_EQ(peer.callbackOf(old), nullptr);  // unregistered at close
    ResourceContext fresh = open(3);
    streamdl::FindSlot(fresh)->Update([](streamdl::PortFields& f) { f.mode = 2, f.expectedReply = 0x16; });
    // A link that still delivers a frame of the old handle: no slot, no effect on anyone.
    const Bytes error = Frame({0x0D, 0, 0, 0, 7});
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered(static_cast<uint32_t>(error.size()), error.data(), old), 0);
    EXPECT_EQ(fields(fresh).Status(), 0);
    EXPECT_FALSE(fields(fresh).nak);
    EXPECT_EQ(KLIB_FindPort(old), -1);
}

}  // namespace
}  // namespace klibtest
