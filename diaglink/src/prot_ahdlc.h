#pragma once
// Diagnostic packets over a CSerialPort in asynchronous HDLC frames (check sequence, byte stuffing,
// closing flag), a raw mode for AT text, and the AT switch of a modem port into diagnostic mode.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "hdlc_codec.h"

namespace diaglink {

class CSerialPort;
class CViriLog;

class CProtAHDLC {
public:
    static constexpr uint32_t kRate19200Bit = 1u << 0;
    static constexpr uint32_t kRate115200Bit = 1u << 2;
    static constexpr int kSwitchTries = 2;
    static constexpr int kSwitchReplyMs = 200;
    static constexpr int kSwitchSettleMs = 50;
    static constexpr size_t kSwitchReplyArea = 20;

    CProtAHDLC() = default;
    virtual ~CProtAHDLC() = default;
    CProtAHDLC(const CProtAHDLC&) = delete;
    CProtAHDLC& operator=(const CProtAHDLC&) = delete;

    // Sends "AT$QCDMG" at each rate the mask selects (bit 0: 19200, bit 2: 115200), 19200 first,
    // until the phone's "OK" arrives; the port's rate is restored afterwards (outside raw mode).
    virtual bool Data2DM(uint32_t rateMask);
    // One flag byte: the phone drops any partial frame it holds.
    virtual bool FlushPhoneBuffer();
    virtual void SetRawMode(uint32_t mode);
    // Frames and writes one packet (or writes it as it is in raw mode). False, with nothing written,
    // for a payload over 4093 bytes or a stuffed frame over 4096; false on a short write.
    // The time-out is only logged.
    virtual bool Send(const uint8_t* payload, size_t size, int timeoutMs, bool leadingFlag);
    // Whatever the port holds, up to *length bytes; the rest of those bytes is set to 0xFF and
    // *length becomes the count read. False when the call took longer than timeoutMs.
    virtual bool Receive(uint8_t* buffer, uint32_t* length, int timeoutMs);

    // CRC-16/X.25 over a length in bits (whole bytes by table, a trailing part bit by bit).
    static uint16_t ComputeCrc16(const uint8_t* bytes, uint32_t lengthInBits) { return hdlc::Crc16Bits(bytes, lengthInBits); }
    static uint16_t GoodFcsResidue() { return hdlc::kGoodFcsResidue; }

    bool SetPort(CSerialPort* port);
    // Keeps the log and hands it to the port.
    void SetLog(CViriLog* log);
    uint32_t RawMode() const { return rawMode_; }
    CSerialPort* Port() const { return port_; }

private:
    void sendSwitchCommand();
    bool awaitSwitchReply();

    CSerialPort* port_ = nullptr;
    // Read on the read thread (Receive) while the caller may attach the log again.
    std::atomic<CViriLog*> log_{nullptr};
    uint32_t rawMode_ = 0;
};

}  // namespace diaglink
