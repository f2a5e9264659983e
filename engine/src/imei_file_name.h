#pragma once
// The phone's own files beside the engine (its NV backup, the local copy of its sms-on-exit file)
// are named after its IMEI without the type character.
#include <cctype>
#include <string>

namespace engine {

// Only an IMEI of hexadecimal digits (16, or 15) names a file, so that no answer of a phone, nor
// the text that stands for an unread IMEI, ever becomes a file name; otherwise empty.
inline std::string NamedAfterImei(const std::string& imei, const char* extension) {
    if (imei.size() < 15 || imei.size() > 16) return {};
    for (const char c : imei)
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return {};
    return imei.substr(1) + extension;
}

}  // namespace engine
