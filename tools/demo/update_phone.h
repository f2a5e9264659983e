#pragma once
// The simulated phone of the whole update: set up with the identity, NV items and old files the
// demo package expects, and checked afterwards against what the package carries.
#include <map>
#include <string>

#include "demo_package.h"
#include "phonesim/phone.h"

namespace demo {

// Identity (IMEI, build id with its model string, customisation), the NV items the backup list
// names, and the old software's and the user's files in its file system.
void PreparePhone(phonesim::Phone& phone, const demopkg::DemoPackage& package, const demopkg::PhoneIdentity& who);

// The phone's NV items that the package's backup list names, as they are now.
std::map<uint16_t, phonesim::NvItem> NvSnapshot(const phonesim::Phone& phone, const demopkg::DemoPackage& package);

// Prints what the phone holds against what the package carries; true when everything is as it
// should be after an update.
bool ShowPhone(phonesim::Phone& phone, const demopkg::DemoPackage& package,
               const std::map<uint16_t, phonesim::NvItem>& nvBefore);

}  // namespace demo
