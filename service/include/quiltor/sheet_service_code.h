#pragma once
// The service programming code the sheet's code field starts with, from the settings file
// ([service] spc): six digits. The code is a secret: it is never written to any log, and a problem
// with it is told without its value.
#include <string>

namespace platform {
class Settings;
}

namespace quiltor {

struct ServiceCode {
    std::string code;     // six digits, or empty when the setting is missing or malformed
    std::string problem;  // empty when the code is usable
};

ServiceCode LoadServiceCode(const platform::Settings& settings);
ServiceCode LoadServiceCode();  // from the settings in effect

}  // namespace quiltor
