/*
 * Reads the service programming code from the settings and fills in either the code or a problem
 * text, with separate wording for a missing code and a malformed one.
 */
#include "quiltor/sheet_service_code.h"

#include <algorithm>
#include <cctype>

#include "platform/settings.h"

namespace quiltor {

ServiceCode LoadServiceCode(const platform::Settings& settings) {
    ServiceCode result;
    const std::string text = settings.Get("service", "spc");
    // The unsigned char parameter keeps isdigit defined for bytes above 127.
    const bool sixDigits =
        text.size() == 6 && std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isdigit(ch); });
    if (sixDigits)
        result.code = text;
    else
        result.problem = text.empty() ? "The service programming code ([service] spc) is missing from the settings"
                                      : "The service programming code ([service] spc) in the settings is not six digits";
    return result;
}

ServiceCode LoadServiceCode() { return LoadServiceCode(platform::Settings::Load()); }

}  // namespace quiltor
