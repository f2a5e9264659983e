/*
 * Gives a test the host side of a port: it opens the line, sends raw bytes or framed packets and
 * collects what comes back. Packets go out through the HDLC encoder; incoming bytes pile up in
 * readUntil until a predicate holds, time runs out or the line hangs up, and Deframe turns them
 * into payloads with a check result. Exchange joins these steps, with Frames as the predicate.
 * Input is not flushed before a request, so a reply left unread earlier counts toward the next
 * exchange.
 */
#pragma once
// The host end of a simulated port for tests: the platform's serial line, plain read and write,
// nothing from the real link library, so the phone is checked on its own.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hdlc_codec.h"
#include "platform/serial_device.h"

namespace phonesim_test {

using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

class HostPort {
public:
    // A failure to open or configure does not throw; it leaves the device closed, so callers check
    // ok().
    explicit HostPort(const std::string& path, uint32_t bitRate = 115200) {
        if (device_.Open(path) != platform::SerialDevice::OpenResult::Ok || !device_.Configure({.bitRate = bitRate}))
            device_.Close();
    }
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    bool ok() const { return device_.IsOpen(); }
    int fd() const { return device_.fd(); }
    void close() { device_.Close(); }
    bool write(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                // A full buffer or an interrupted call is not an error: wait up to 100 ms for
                // room, then try the rest again.
                if (errno != EAGAIN && errno != EINTR) return false;
                pollfd p{fd(), POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool write(const std::string& text) { return write(B(text)); }
    bool writeFrame(const Bytes& packet, bool leadingFlag = false) { return write(hdlc::EncodeFrame(packet, leadingFlag)); }

    // Reads until done(bytes so far) holds or the time-out passes; counts the reads that returned data.
    Bytes readUntil(const std::function<bool(const Bytes&)>& done, Millis timeout, int* reads = nullptr) {
        Bytes got;
        // The end is fixed once, so bytes that trickle in do not extend the time-out.
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!done(got)) {
            auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd(), POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR)) {
                hungUp_ = true;
                break;
            }
            uint8_t buf[8192];
            ssize_t n = ::read(fd(), buf, sizeof buf);
            if (n > 0) {
                got.insert(got.end(), buf, buf + n);
                if (reads) ++*reads;
            } else if (n < 0 && errno == EIO) {
                // A terminal whose other end has gone can fail a read with EIO, so this counts as
                // a hang-up too.
                hungUp_ = true;
                break;
            }
        }
        return got;
    }
    Bytes readFor(Millis duration) {
        // The predicate never holds, so this reads for the full duration unless the line hangs up.
        return readUntil([](const Bytes&) { return false; }, duration);
    }
    std::string readText(const std::string& until, Millis timeout) {
        // All bytes so far are searched each time, so a text split between reads is found. The
        // result may run past it, or lack it after a time-out.
        return S(readUntil([&](const Bytes& b) { return S(b).find(until) != std::string::npos; }, timeout));
    }
    // Set while reading and never cleared.
    bool hungUp() const { return hungUp_; }

private:
    platform::SerialDevice device_;
    bool hungUp_ = false;
};

struct Frame {
    Bytes payload;  // without the check sequence
    bool crcOk;
};

// Splits received bytes into frames.
inline std::vector<Frame> Deframe(const Bytes& wire) {
    std::vector<Frame> frames;
    // A new decoder for each call keeps no state, so wire must hold the frames from their start.
    hdlc::Deframer d;
    d.Feed(wire.data(), wire.size(), [&](hdlc::Deframer::Event e, const uint8_t* data, size_t n) {
        if (e != hdlc::Deframer::Event::Frame) return;
        Bytes p(data, data + (n >= 2 ? n - 2 : n));
        // A frame with a bad check is kept and marked, so tests can examine spoiled replies.
        frames.push_back({p, hdlc::HasGoodFcs(data, n)});
    });
    return frames;
}

inline std::function<bool(const Bytes&)> Frames(size_t count) {
    // Decodes everything again on each call and counts frames with a bad check too.
    return [count](const Bytes& b) { return Deframe(b).size() >= count; };
}

// Sends a packet and returns the frames that came back (waiting for the first, at most timeout).
inline std::vector<Frame> Exchange(HostPort& port, const Bytes& packet, size_t answers = 1, Millis timeout = Millis(3000)) {
    port.writeFrame(packet);
    return Deframe(port.readUntil(Frames(answers), timeout));
}

}  // namespace phonesim_test
