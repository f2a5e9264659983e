/*
 * Routes the library's link calls through a replaceable object. LinkPeer's own methods pass
 * straight to QLIB, and Link picks the peer set by SetLinkPeer or, without one, a shared default.
 */
#include "streamdl/link_seam.h"

#include "klib_state.h"

namespace streamdl {

unsigned char LinkPeer::SendASync(ResourceContext handle, uint16_t size, const uint8_t* bytes, uint32_t timeoutMs,
                                  unsigned char leadingFlag) {
    return QLIB_SendASync(handle, size, bytes, timeoutMs, leadingFlag);
}

void LinkPeer::SetCallBacks(ResourceContext handle, AsyncMessageCallBack asyncCallBack) {
    QLIB_SetCallBacks(handle, nullptr, nullptr, asyncCallBack);
}

unsigned char LinkPeer::FlushResponseQueue(ResourceContext handle) { return QLIB_FlushResponseQueue(handle); }

unsigned char LinkPeer::SetServerMode(unsigned char mode) { return QLIB_SetServerMode(mode); }

ResourceContext LinkPeer::ConnectServer(uint16_t comPort) { return QLIB_ConnectServer(comPort); }

void LinkPeer::DisconnectServer(ResourceContext handle) { QLIB_DisconnectServer(handle); }

unsigned char LinkPeer::GetPortNumber(ResourceContext handle, uint16_t* comPort) {
    return QLIB_GetPortNumber(handle, comPort);
}

// Only the pointer is stored, so the peer must outlive its use; null brings the default back.
void SetLinkPeer(LinkPeer* peer) { State().peer.store(peer); }

LinkPeer& Link() {
    static LinkPeer realLink;
    // Read once, so the null test and the dereference see the same peer.
    LinkPeer* peer = State().peer.load();
    return peer != nullptr ? *peer : realLink;
}

}  // namespace streamdl
