// The phones' ports: enumeration, the modem port beside a diagnostic port, and finding a phone
// again after a reset renumbered its ports.
#include "engine/update_engine.h"

namespace engine {

bool CUpdateEngine::EnumCOM_USBPorts(char* /*out*/, int* count, int* size) {
    if (count != nullptr) *count = 0;
    if (size != nullptr) *size = 0;
    return false;
}

int CUpdateEngine::FindModemForDiag(int /*diagPort*/, int* other) {
    if (other != nullptr) *other = 0;
    return 0;
}

int CUpdateEngine::_GetAvailablePorts(char* /*ports*/, int* count) {
    if (count != nullptr) *count = 0;
    return 0;
}

int CUpdateEngine::ChangePortAfterEnumeration() { return -1; }

}  // namespace engine
