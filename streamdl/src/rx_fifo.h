#pragma once
// The receive FIFO of a windowed transfer: the link's notification thread puts the programmer's
// answers in, the response thread takes them out, oldest first. A ring of fixed 255-byte messages,
// replaced at the start of every transfer; a full ring drops what comes.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace streamdl {

struct RxFifoMessage {
    static constexpr size_t kCapacity = 255;
    std::array<uint8_t, kCapacity> bytes{};  // zero-padded behind length
    uint16_t length = 0;                      // bytes of the frame kept; nothing past them is read
};

// Full when (write + 1) mod N equals read, so N slots hold N - 1 messages.
struct RxFifoRing {
    std::vector<RxFifoMessage> slots = std::vector<RxFifoMessage>(1);
    size_t read = 0;
    size_t write = 0;
};

class RxFifo {
public:
    // A new empty ring of slots (at least one, which holds nothing), and no wake-up pending.
    void Create(size_t slots);
    // Copies up to kCapacity bytes of the frame into the next slot; false (dropped) when full.
    bool Put(const uint8_t* bytes, size_t length);
    // The oldest message, taken out; false when there is none.
    bool Get(RxFifoMessage& out);
    bool IsEmpty();
    // Blocks until a message is there or Wake was called since the last Create.
    void WaitForMessage();
    void Wake();

private:
    bool emptyLocked() const { return ring_.read == ring_.write; }

    std::mutex mutex_;
    std::condition_variable ready_;
    RxFifoRing ring_;
    bool woken_ = false;
};

}  // namespace streamdl
