#pragma once
// The modem port's AT command interpreter: fixed answers per line, echo, AT$QCDMG (the switch to
// the diagnostic protocol), the battery (AT+CBC) and who controls the keypad (AT+CMEC).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "service.h"

namespace phonesim {

// What the phone answers to a line it does not know (and, as a persona, to everything).
inline constexpr char kAtError[] = "\r\nERROR\r\n";

// Cuts what the host types into lines ending in CR, one reader per port.
class AtLineReader {
public:
    static constexpr size_t kMaxLine = 1024;
    enum class Event {
        None,
        Line,      // take() holds the line without its CR (never empty)
        Overlong,  // take() holds kMaxLine bytes that made no line; the byte that overflowed is dropped
    };
    Event feed(uint8_t byte);
    std::string take();
    void reset() { line_.clear(); }

private:
    std::string line_;
};

class AtModemService : public Service {
public:
    AtModemService();
    // request: one line without its CR.
    Answer answer(const Bytes& request, const Inbound& in) override;

    // An answer to an AT line (matched without regard to case).
    void setAnswer(const std::string& line, const std::string& answer);
    void setQcdmgAnswer(QcdmgAnswer answer) { qcdmg_ = answer; }
    void setEcho(bool on) { echo_ = on; }
    void setBattery(int connectionStatus, int chargePercent) {
        batteryStatus_ = connectionStatus;
        batteryCharge_ = chargePercent;
    }
    int batteryStatus() const { return batteryStatus_; }
    int batteryCharge() const { return batteryCharge_; }
    void setKeypadControlRefused(bool refused) { keypadRefused_ = refused; }
    bool keypadControlledByHost() const { return keypadHost_; }
    // A phone that starts again controls its own keypad.
    void reboot() { keypadHost_ = false; }

private:
    std::string keypadControl(const std::string& key);

    std::map<std::string, std::string> answers_;  // keyed by upper-case line
    QcdmgAnswer qcdmg_ = QcdmgAnswer::Ok;
    bool echo_ = false;
    int batteryStatus_ = 0;
    int batteryCharge_ = 80;
    bool keypadRefused_ = false;
    bool keypadHost_ = false;
};

}  // namespace phonesim
