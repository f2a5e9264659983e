#pragma once
// A bare EFS2 request builder for tests of the simulated phone (4B 13 cmd16 ...).
#include "host_port.h"

namespace phonesim_test {

inline void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t GetU32(const Bytes& b, size_t at) {
    return at + 4 > b.size() ? 0xDEADBEEF
                             : static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                                                     (static_cast<uint32_t>(b[at + 3]) << 24));
}
inline int32_t GetI32(const Bytes& b, size_t at) { return static_cast<int32_t>(GetU32(b, at)); }

// Room reserved up front: GCC 12 at -O3 misreads the growth of a 4-byte vector as an overflow.
inline Bytes EfsHead(uint16_t cmd) {
    Bytes b;
    b.reserve(512);
    b.insert(b.end(), {0x4B, 0x13, static_cast<uint8_t>(cmd), static_cast<uint8_t>(cmd >> 8)});
    return b;
}
inline void PutPath(Bytes& b, const std::string& path) {
    b.insert(b.end(), path.begin(), path.end());
    b.push_back(0);
}

inline Bytes EfsOpen(const std::string& path, uint32_t flags, uint32_t mode) {
    Bytes b = EfsHead(2);
    PutU32(b, flags);
    PutU32(b, mode);
    PutPath(b, path);
    return b;
}
inline Bytes EfsClose(uint32_t fd) {
    Bytes b = EfsHead(3);
    PutU32(b, fd);
    return b;
}
inline Bytes EfsRead(uint32_t fd, uint32_t count, uint32_t offset) {
    Bytes b = EfsHead(4);
    PutU32(b, fd);
    PutU32(b, count);
    PutU32(b, offset);
    return b;
}
inline Bytes EfsWrite(uint32_t fd, uint32_t offset, const uint8_t* data, size_t n) {
    Bytes b = EfsHead(5);
    PutU32(b, fd);
    PutU32(b, offset);
    b.insert(b.end(), data, data + n);
    return b;
}
inline Bytes EfsPathOp(uint16_t cmd, const std::string& path) {
    Bytes b = EfsHead(cmd);
    PutPath(b, path);
    return b;
}
inline Bytes EfsMkdir(const std::string& path) {
    Bytes b = EfsHead(9);
    b.push_back(0xFF);
    b.push_back(0x01);
    PutPath(b, path);
    return b;
}

// One exchange; the empty packet when nothing came within the time-out.
inline Bytes Ask(HostPort& port, const Bytes& request, Millis timeout = Millis(3000)) {
    auto frames = Exchange(port, request, 1, timeout);
    return frames.empty() ? Bytes{} : frames[0].payload;
}

}  // namespace phonesim_test
