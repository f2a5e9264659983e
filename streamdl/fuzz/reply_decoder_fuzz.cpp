// Frames a boot loader or a flash programmer sends, through the library's decoder as the link
// hands them over. The first bytes pick the port's protocol mode, the answer awaited, whether the
// port logs (no log file is open, so the lines are built and dropped) and whether a windowed
// transfer runs on it, and then that transfer's offsets; the rest is frames, each led by its
// 16-bit little-endian length. A running transfer's frames go through its FIFO and are classified
// at once. Nothing may be read outside a frame, no stored reply outgrows its field, and no answer
// is an acknowledgement of a block that was not sent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "hrx_target.h"
#include "klib.h"
#include "klib_state.h"

namespace {

// A link with nothing behind it: the decoder is fed directly.
class NoLink : public streamdl::LinkPeer {
public:
    unsigned char SendASync(ResourceContext, uint16_t, const uint8_t*, uint32_t, unsigned char) override { return 1; }
    void SetCallBacks(ResourceContext, AsyncMessageCallBack) override {}
    unsigned char FlushResponseQueue(ResourceContext) override { return 1; }
    unsigned char SetServerMode(unsigned char mode) override { return mode; }
    ResourceContext ConnectServer(uint16_t) override { return reinterpret_cast<ResourceContext>(0x5A5A); }
    void DisconnectServer(ResourceContext) override {}
    unsigned char GetPortNumber(ResourceContext, uint16_t* comPort) override {
        *comPort = 7;
        return 1;
    }
};

// One port for the whole run, its COM lock in a runtime folder of this process alone, which goes
// with the port when the process ends.
class FuzzPort {
public:
    FuzzPort() {
        char dir[] = "/tmp/klib-fuzz-XXXXXX";
        if (::mkdtemp(dir) == nullptr) std::abort();
        dir_ = dir;
        ::setenv("PHONE_RUNTIME_DIR", dir, 1);
        streamdl::SetLinkPeer(&link_);
        handle_ = KLIB_OpenPort(7);
        if (handle_ == nullptr) std::abort();
    }
    ~FuzzPort() {
        KLIB_ClosePort(handle_);
        streamdl::SetLinkPeer(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ResourceContext handle() const { return handle_; }

private:
    NoLink link_;
    std::string dir_;
    ResourceContext handle_ = nullptr;
};

ResourceContext Port() {
    static FuzzPort port;
    return port.handle();
}

uint32_t Le32(const uint8_t* b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Classifies everything the transfer's FIFO holds.
void DrainTransfer(streamdl::SendCtrl& ctrl) {
    while (!streamdl::HRX_FifoIsEmpty()) {
        std::lock_guard lock(ctrl.mutex);
        const uint32_t acknowledged = ctrl.ackOffset;
        const int verdict = streamdl::HRX_FifoHandle(ctrl, true);
        if (verdict < streamdl::kHrxFatal || verdict > streamdl::kHrxNop) std::abort();
        if (verdict == streamdl::kHrxAcknowledged && acknowledged >= ctrl.sentEnd) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHeader = 2, kTransferFields = 9;  // acknowledged offset, sent end, window
    if (size < kHeader) return 0;
    const ResourceContext handle = Port();
    const uint8_t control = data[0];
    const uint8_t mode = static_cast<uint8_t>(KLIB_MODE_DOWNLOAD + control % 3);
    const bool logging = (control & 0x04) != 0;
    const bool transfer = (control & 0x08) != 0 && size >= kHeader + kTransferFields;
    auto port = streamdl::FindSlot(handle);
    port->Update([&](streamdl::PortFields& f) {
        f.mode = mode;
        f.expectedReply = data[1];
        f.logging = logging;
        f.ack = f.nak = false;
    });
    size_t at = kHeader;
    streamdl::SendCtrl& ctrl = streamdl::Writer().ctrl;
    std::unique_ptr<streamdl::ReceivePathSwitch> route;
    if (transfer) {
        const uint16_t window = static_cast<uint16_t>(1 + data[at + 8] % 80);
        {
            std::lock_guard lock(ctrl.mutex);
            streamdl::SendCtrl_Reset(ctrl);
            ctrl.ackOffset = Le32(data + at);
            ctrl.sentEnd = Le32(data + at + 4);
            ctrl.imageSize = ctrl.sentEnd;
            ctrl.blockSize = 1024;
            ctrl.window = window;
            ctrl.handle.store(handle);
        }
        streamdl::HRX_FifoInit(window, handle);
        route = std::make_unique<streamdl::ReceivePathSwitch>();
        at += kTransferFields;
    }
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(data[at] | size_t{data[at + 1]} << 8, size - at - 2);
        at += 2;
        // An exact-size copy: a read past the frame is caught.
        std::vector<uint8_t> frame(data + at, data + at + length);
        at += length;
        asyncCallbackFunction(static_cast<uint32_t>(frame.size()), frame.empty() ? nullptr : frame.data(), handle);
        const uint16_t stored = port->Update([](streamdl::PortFields& f) { return f.replyLength; });
        if (stored > streamdl::kMaxStoredReply) std::abort();
        if (transfer) DrainTransfer(ctrl);
    }
    if (transfer) {
        route.reset();
        std::lock_guard lock(ctrl.mutex);
        streamdl::SendCtrl_Reset(ctrl);
    }
    return 0;
}
