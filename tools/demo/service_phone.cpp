/*
 * Prepares a customisation run and reports its outcome: it writes the ini and the zipped script
 * into a folder, starts a simulated phone with known values, and later lists the writes that phone
 * recorded. The functions share no state of their own; the phone object carries the results, so
 * the update has to run between StartServicePhone and ShowCustomisation.
 */
#include "service_phone.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "efs_archive.h"
#include "hex_dump.h"
#include "platform/file_io.h"
#include "platform/private_file.h"

namespace demo {

namespace {

using Bytes = std::vector<uint8_t>;

// The close is part of the result, because some write errors are only reported there. A file that
// can't be opened ends the chain before any write.
bool WriteWorkFile(const std::string& path, const Bytes& bytes) {
    platform::UniqueFd fd(platform::OpenPrivateFileForWrite(path, true));
    return fd.valid() && platform::WriteAllFd(fd.get(), bytes.data(), bytes.size()) && fd.close();
}

// The bytes as hex, trailing zeros left out (a field's padding), and as text where they are text.
std::string Shown(const Bytes& bytes) {
    // At least one byte is kept, so an all-zero item still shows a 00. For example, {1, 0, 0, 0}
    // is cut to length 1 and reported as "1 of 4 bytes".
    size_t length = bytes.size();
    while (length > 1 && bytes[length - 1] == 0) --length;
    // A single byte is never taken for text, and one unprintable byte, such as a zero between
    // letters, leaves the hex alone.
    const bool isText = length > 1 && std::all_of(bytes.begin(), bytes.begin() + static_cast<long>(length),
                                                  [](uint8_t b) { return b >= 0x20 && b < 0x7F; });
    // Appended piece by piece: one long expression draws a false overlap warning from GCC 12 at -O3.
    std::string out = diaglink::HexDump(bytes.data(), length);
    if (isText) {
        out += '"';
        out.append(bytes.begin(), bytes.begin() + static_cast<long>(length));
        out += "\" ";
    }
    out += '(';
    out += std::to_string(length) + " of " + std::to_string(bytes.size()) + " bytes, the rest zero)";
    return out;
}

}  // namespace

bool WriteCustomisation(const std::string& folder, const Bytes& ini, const Bytes& script, std::string& error) {
    // The module runs the script named as the archive is: demo_customisation.py in demo_customisation.Qzcs.
    const auto archive = demopkg::ZipArchiveBytes({{"demo_customisation.py", script}}, &error);
    // Returns before either file is written, so a failed zip leaves the folder as it was.
    if (!archive) return false;
    if (!WriteWorkFile(folder + "/demo_customisation.Qsnv", ini) ||
        !WriteWorkFile(folder + "/demo_customisation.Qzcs", *archive)) {
        error = "cannot write the customisation files into " + folder;
        return false;
    }
    return true;
}

void StartServicePhone(phonesim::Phone& phone, const ServicePhoneIdentity& identity) {
    phone.setResetBehaviour(std::chrono::milliseconds(300));
    phone.start();
    phone.setImei(identity.imei);
    phone.setCustomisation(identity.customisation);
    phonesim::BuildId id;
    id.mobileModel = 226;
    // The model string "tag!x;model;number;text;key" names the hardware model.
    if (!identity.model.empty()) id.modelText = "SIM!x;" + identity.model + ";007;text;key";
    phone.setBuildId(id);
    const std::string version = "DEMO.02.00.007";
    // Stored without a terminating zero, so the item is exactly the 14 characters of the version.
    phone.setNvItem(2808, Bytes(version.begin(), version.end()));
    phone.setNvItem(10, {1, 0, 0, 0});
    phone.setNvItem(20, Bytes(16, 0));
    phone.setNvItem(30, {0});
    phone.setNvElement(300, 1, Bytes(32, 0));
    std::printf("   COM%d, IMEI %s, customisation %s, software %s; ringer volume (NV 10) 1, no operator name\n",
                phone.comNumber(phonesim::Port::Diag), identity.imei.c_str(), identity.customisation.c_str(),
                version.c_str());
}

// Refused writes are printed but not counted. The result needs both an accepted write and the
// script's file, so a run where only the ini or only the script took effect returns false.
bool ShowCustomisation(const phonesim::Phone& phone) {
    int accepted = 0;
    for (const phonesim::NvWrite& w : phone.nvWrites()) {
        char name[32];
        // The index is optional: it is present for a write to one element of an item and is then
        // shown in brackets.
        if (w.index) {
            std::snprintf(name, sizeof name, "NV %4u [%u]", w.id, *w.index);
        } else {
            std::snprintf(name, sizeof name, "NV %4u", w.id);
        }
        std::printf("   %-12s %s%s\n", name, Shown(w.data).c_str(), w.status == 0 ? "" : " REFUSED");
        accepted += w.status == 0 ? 1 : 0;
    }
    const auto file = phone.efsFile(kScriptPhoneFile);
    if (file) std::printf("   file %s: %s\n", kScriptPhoneFile, Shown(*file).c_str());
    std::printf("   %d NV items accepted%s\n", accepted, file ? ", one phone file written" : ", no phone file");
    return accepted > 0 && file.has_value();
}

}  // namespace demo
