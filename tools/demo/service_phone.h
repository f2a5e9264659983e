#pragma once
// The service program's demo phone and its customisation: the work folder's plain ini and the
// script zipped into a product-specific archive, a simulated phone with the items the ini changes,
// and afterwards what the phone was given.
#include <cstdint>
#include <string>
#include <vector>

#include "phonesim/phone.h"

namespace demo {

// The demo's script writes its wallpaper setting into this phone file.
inline constexpr const char* kScriptPhoneFile = "/brew/config/wallpaper.cfg";

// "demo_customisation.Qsnv" and "demo_customisation.Qzcs" (the script as "demo_customisation.py")
// in folder, never written through a link at their names.
bool WriteCustomisation(const std::string& folder, const std::vector<uint8_t>& ini, const std::vector<uint8_t>& script,
                        std::string& error);

struct ServicePhoneIdentity {
    std::string imei = "354678901234564";
    std::string customisation = "CUST_DEMO_1";
    // The hardware model the engine reports (and the service program pictures); empty: none.
    std::string model;
};

// Starts the phone with its identity, the software version the script reads and the items the ini
// changes as they were; prints one line about it.
void StartServicePhone(phonesim::Phone& phone, const ServicePhoneIdentity& identity);

// Prints every NV item written into the phone and the script's phone file; true when the phone
// accepted items and holds the file.
bool ShowCustomisation(const phonesim::Phone& phone);

}  // namespace demo
