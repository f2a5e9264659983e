/*
 * Checks the USB ids taken from the settings and expands them into the hardware id strings that
 * the removal code looks for. LoadPellanUsbIds has to succeed first, because BuildHardwareIdTable
 * joins the ids into strings without checking them again. The order of the table matters:
 * PellanRun::Remove walks it from the back, so a product's interface entries come up before those
 * for the whole device.
 */
#include "driverinst/pellan_tables.h"

#include <cctype>

#include "platform/settings.h"

namespace driverinst {
namespace {

bool IsFourHexDigits(const std::string& text) {
    if (text.size() != 4) return false;
    // Unsigned, because isxdigit is undefined for the negative values a signed char gives for
    // bytes above 0x7F.
    for (unsigned char c : text) {
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

std::string WithCase(std::string text, bool upper) {
    for (char& c : text) c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                                     : std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The interface forms: for MI_00..MI_02 the id without, then with the revision.
void AddInterfaceForms(std::vector<std::string>& table, const std::string& base) {
    for (const char* mi : {"00", "01", "02"}) {
        table.push_back(base + "&MI_" + mi);
        table.push_back(base + "&Rev_0000&MI_" + mi);
    }
}

void AddEightForms(std::vector<std::string>& table, const std::string& base) {
    table.push_back(base + "&Rev_0000");
    table.push_back(base);
    AddInterfaceForms(table, base);
}

std::string BaseId(const std::string& vendor, const std::string& product, bool upper) {
    return "USB\\Vid_" + WithCase(vendor, upper) + "&Pid_" + WithCase(product, upper);
}

}  // namespace

// Stops at the first bad value. Ids stored before it stay replaced, so the caller must not use ids
// after false.
bool LoadPellanUsbIds(const platform::Settings& settings, PellanUsbIds& ids, std::string& error) {
    const struct { const char* key; std::string* value; } keys[] = {
        {"partner_vendor_id", &ids.partnerVendor}, {"partner_product_id", &ids.partnerProduct},
        {"maker_vendor_id", &ids.makerVendor},     {"maker_product_id1", &ids.makerProduct1},
        {"maker_product_id2", &ids.makerProduct2},
    };
    for (const auto& k : keys) {
        const std::string value = settings.Get("usb", k.key, *k.value);
        if (!IsFourHexDigits(value)) {
            error = "The setting [usb] " + std::string(k.key) + " = \"" + value +
                    "\" is not a USB id of four hex digits (" + settings.Source() + ").";
            return false;
        }
        *k.value = value;
    }
    return true;
}

std::vector<std::string> BuildHardwareIdTable(const PellanUsbIds& ids) {
    std::vector<std::string> table;
    table.reserve(kHardwareIdCount);
    // The calls add 8 + 8 + 6 + 6 = 28 entries, starting with "USB\Vid_05c6&Pid_6000&Rev_0000";
    // the maker's products get no entry without an interface number.
    AddEightForms(table, BaseId("05c6", "6000", false));
    AddEightForms(table, BaseId(ids.partnerVendor, ids.partnerProduct, false));
    AddInterfaceForms(table, BaseId(ids.makerVendor, ids.makerProduct1, true));
    AddInterfaceForms(table, BaseId(ids.makerVendor, ids.makerProduct2, true));
    return table;
}

}  // namespace driverinst
