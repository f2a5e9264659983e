#pragma once
// The installer's fixed tables: the phone's hardware ids and the old driver files it cleans up.
// The partner's and the maker's USB ids come from the settings.
#include <array>
#include <string>
#include <vector>

namespace platform { class Settings; }

namespace driverinst {

// Four hex digits each, as the settings give them ([usb] partner_vendor_id ... maker_product_id2).
struct PellanUsbIds {
    std::string partnerVendor = "fff1";
    std::string partnerProduct = "0b01";
    std::string makerVendor = "fff0";
    std::string makerProduct1 = "0a01";
    std::string makerProduct2 = "0a02";
};

// Reads the ids from the settings (a key left out keeps its default); false with a message naming
// the key when a value is not four hex digits.
bool LoadPellanUsbIds(const platform::Settings& settings, PellanUsbIds& ids, std::string& error);

inline constexpr std::size_t kHardwareIdCount = 28;
// The 28 ids in table order: the chipset maker's and the partner's pairs in eight lower-case forms,
// then the maker's two pairs in six upper-case interface forms each.
std::vector<std::string> BuildHardwareIdTable(const PellanUsbIds& ids);

// Old driver files, relative to the store's Windows folder, deleted in this order.
inline constexpr std::array<const char*, 14> kCleanupPaths = {
    "System32\\drivers\\zusbser.sys",  "System32\\drivers\\qcusbser.sys", "Inf\\qcusb.inf",
    "Inf\\qcusb.pnf",                  "Inf\\zusb.inf",                   "Inf\\zusb.pnf",
    "System32\\drivers\\qcusbmdm.sys", "Inf\\qcser2k.inf",                "Inf\\qcmdm2k.inf",
    "System32\\drivers\\cdmacm.sys",   "System32\\drivers\\cdmacmnt.sys", "System32\\drivers\\cdmaserd.sys",
    "System32\\drivers\\cdmamdfl.sys", "System32\\drivers\\cdmamdm.sys",
};

}  // namespace driverinst
