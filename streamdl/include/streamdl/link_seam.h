#pragma once
// Every call the library makes into the diagnostic link goes through one LinkPeer, so tests can
// stand a fake phone behind it. The default peer calls the QLIB_ functions.
#include <cstdint>

#include "qlib.h"

namespace streamdl {

class LinkPeer {
public:
    virtual ~LinkPeer() = default;
    virtual unsigned char SendASync(ResourceContext handle, uint16_t size, const uint8_t* bytes, uint32_t timeoutMs,
                                    unsigned char leadingFlag);
    // Registers (or, with nullptr, unregisters) the asynchronous callback of the handle.
    virtual void SetCallBacks(ResourceContext handle, AsyncMessageCallBack asyncCallBack);
    virtual unsigned char FlushResponseQueue(ResourceContext handle);
    virtual unsigned char SetServerMode(unsigned char mode);
    virtual ResourceContext ConnectServer(uint16_t comPort);
    virtual void DisconnectServer(ResourceContext handle);
    virtual unsigned char GetPortNumber(ResourceContext handle, uint16_t* comPort);
};

// Puts peer behind the library (nullptr restores the real link). The peer must outlive its use.
void SetLinkPeer(LinkPeer* peer);
LinkPeer& Link();

}  // namespace streamdl
