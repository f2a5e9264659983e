#pragma once
// Everything the library keeps for the whole process, in one place: the 20 port slots, the
// streaming values of the latest Hello reply, the profile, the log files, the link seam and the
// hook through which a running windowed transfer takes its frames, and that transfer's own records.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "download_port.h"
#include "klib_log.h"
#include "send_ctrl.h"
#include "streamdl/klib_profile.h"
#include "streamdl/link_seam.h"
#include "streamdl/warning_sink.h"

namespace streamdl {

constexpr int kPortSlots = 20;
constexpr uint32_t kDefaultMaxBlockSize = 1024;
constexpr uint16_t kDefaultWindowSize = 80;

// A running windowed transfer: offered every received frame first; true takes it away from the
// normal decoding.
class FrameTaker {
public:
    virtual ~FrameTaker() = default;
    virtual bool Take(uint32_t size, const uint8_t* frame, ResourceContext handle, bool logging) = 0;
};

struct KlibState {
    std::mutex tableMutex;
    std::array<std::shared_ptr<CDownloadPort>, kPortSlots> slots;

    std::atomic<uint32_t> maxBlockSize{kDefaultMaxBlockSize};
    std::atomic<uint16_t> windowSize{kDefaultWindowSize};

    std::mutex profileMutex;
    KlibProfile profile;

    KlibLog log;
    std::atomic<LinkPeer*> peer{nullptr};

    std::mutex takerMutex;
    std::shared_ptr<FrameTaker> frameTaker;

    StreamWriterState writer;

    std::mutex warningMutex;
    WarningSink warningSink;  // empty: stderr
};

// Never destroyed: the link's notification thread may still call in while the process ends.
KlibState& State();

// The slot of handle, kept alive for as long as the caller holds it; nullptr when there is none.
std::shared_ptr<CDownloadPort> FindSlot(ResourceContext handle);
void SetFrameTaker(std::shared_ptr<FrameTaker> taker);
std::shared_ptr<FrameTaker> CurrentFrameTaker();
// Hands line to the warning sink (outside the library's locks).
void EmitWarning(const std::string& line);

}  // namespace streamdl
