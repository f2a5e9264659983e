#pragma once
// What the whole update and the phone host share: their options, the demo package shown, and the
// simulated phone started and prepared for it.
#include <optional>
#include <string>

#include "demo_package.h"
#include "phonesim/phone.h"

namespace demo {

struct PhoneRunOptions {
    demopkg::DemoOptions package;
    double pauseScale = 0.05;
    int resetMs = 300;
    bool otherPhone = false;
};

// Reads argv[2..]: the demo package options, --reset-ms N, --other-phone and, when withPauseScale,
// --pause-scale X. A bad option leaves the usage text in error.
bool ParsePhoneRunOptions(int argc, char** argv, bool withPauseScale, const char* usage, PhoneRunOptions& o,
                          std::string& error);

// The demo package of the options, its parts and operations printed.
std::optional<demopkg::DemoPackage> BuildAndShowPackage(const demopkg::DemoOptions& options, std::string& error);

// Starts the phone (its ports away for resetMs on a reset), prints its ports and gives it the
// identity, NV items and files of the package's phone (or of the other phone).
void StartDemoPhone(phonesim::Phone& phone, const demopkg::DemoPackage& package, const PhoneRunOptions& options);

}  // namespace demo
