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

AtModemService::AtModemService() { answers_["AT+CBC"] = "+CBC: 0,80\r\n\r\nOK\r\n"; }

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
    } else if (key == "AT" || key == "ATE0" || key == "ATE1" || key == "ATZ") {
        if (key == "ATE0") echo_ = false;
        if (key == "ATE1") echo_ = true;
        a.packet = Text(echo + kOk);
    } else {
        a.packet = Text(echo + kError);
    }
    return a;
}

}  // namespace phonesim
