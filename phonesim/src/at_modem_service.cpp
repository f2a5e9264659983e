#include "at_modem_service.h"

#include <cctype>

#include "hdlc_codec.h"

namespace phonesim {
namespace {

const std::string kOk = "\r\nOK\r\n";
const std::string kError = kAtError;
constexpr unsigned kDiagTaskRate = 115200;

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

AtLineReader::Event AtLineReader::feed(uint8_t b) {
    if (b == '\r') return line_.empty() ? Event::None : Event::Line;
    // NUL after CR, stray LF, and the flag the host sends to clear a partial frame.
    if (b == '\n' || b == 0 || b == hdlc::kFlag) return Event::None;
    if (line_.size() >= kMaxLine) return Event::Overlong;
    line_.push_back(static_cast<char>(b));
    return Event::None;
}

std::string AtLineReader::take() {
    std::string line = std::move(line_);
    line_.clear();
    return line;
}

AtModemService::AtModemService() = default;

void AtModemService::setAnswer(const std::string& line, const std::string& answer) { answers_[Upper(line)] = answer; }

Answer AtModemService::answer(const Bytes& request, const Inbound& in) {
    const std::string line(request.begin(), request.end());
    const std::string echo = echo_ ? line + "\r" : std::string();
    const std::string key = Upper(line);
    Answer a;
    if (key == "AT$QCDMG") {
        // The phone only hears the switch at the rate its diagnostic task runs at.
        if (in.lineRate != kDiagTaskRate || qcdmg_ == QcdmgAnswer::Silent) return a;
        if (qcdmg_ == QcdmgAnswer::Error) {
            a.packet = Text(echo + kError);
            return a;
        }
        a.packet = Text(echo + kOk);
        a.after = Answer::After::SwitchToDiag;
        return a;
    }
    if (auto it = answers_.find(key); it != answers_.end()) {
        a.packet = Text(echo + it->second);
    } else if (key == "AT+CBC") {
        // Appended piece by piece: GCC 12 warns falsely on a literal + std::to_string at -O3.
        std::string text = echo;
        text += "+CBC: ";
        text += std::to_string(batteryStatus_);
        text += ',';
        text += std::to_string(batteryCharge_);
        text += "\r\n";
        text += kOk;
        a.packet = Text(text);
    } else if (key.rfind("AT+CMEC=", 0) == 0) {
        a.packet = Text(echo + keypadControl(key));
    } else if (key == "AT" || key == "ATE0" || key == "ATE1" || key == "ATZ") {
        if (key == "ATE0") echo_ = false;
        if (key == "ATE1") echo_ = true;
        a.packet = Text(echo + kOk);
    } else {
        a.packet = Text(echo + kError);
    }
    return a;
}

// The first setting (the keypad) counts: 1 hands it to the host, 0 gives it back to the phone; a
// refused or unknown setting changes nothing.
std::string AtModemService::keypadControl(const std::string& key) {
    const size_t comma = key.find(',', 8);
    const std::string value = key.substr(8, comma == std::string::npos ? std::string::npos : comma - 8);
    if (keypadRefused_ || (value != "0" && value != "1")) return kError;
    keypadHost_ = value == "1";
    return kOk;
}

}  // namespace phonesim
