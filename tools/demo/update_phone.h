#pragma once
// The simulated phone of the whole update: set up with the identity, NV items and old files the
// demo package expects, and checked afterwards against what the package carries.
#include <map>
#include <string>
#include <vector>

#include "demo_package.h"
#include "phonesim/phone.h"

namespace demo {

// Identity (IMEI, build id with its model string, customisation), the NV items the backup list
// names, and the old software's and the user's files in its file system.
void SetUpPhone(phonesim::Phone& phone, const demopkg::DemoPackage& package, const demopkg::PhoneIdentity& who);
// The same, saying what the phone was given.
void PreparePhone(phonesim::Phone& phone, const demopkg::DemoPackage& package, const demopkg::PhoneIdentity& who);

// The phone's NV items that the package's backup list names, as they are now.
std::map<uint16_t, phonesim::NvItem> NvSnapshot(const phonesim::Phone& phone, const demopkg::DemoPackage& package);

// The NV items of the backup list after an update, a line for each fault: an item or element
// that is not as before the update, and one that the restore did not write back with its bytes
// (the simulated phone keeps its items through the downloads, so only its writes show that the
// restore ran).
struct NvCheck {
    std::vector<std::string> changed;
    std::vector<std::string> notWrittenBack;
};
NvCheck CheckNvItems(const demopkg::DemoPackage& package, const std::map<uint16_t, phonesim::NvItem>& before,
                     const std::map<uint16_t, phonesim::NvItem>& after, const std::vector<phonesim::NvWrite>& writes);

// Prints what the phone holds against what the package carries; true when everything is as it
// should be after an update.
bool ShowPhone(phonesim::Phone& phone, const demopkg::DemoPackage& package,
               const std::map<uint16_t, phonesim::NvItem>& nvBefore);

}  // namespace demo
