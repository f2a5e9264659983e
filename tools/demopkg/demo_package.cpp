#include "demo_package.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "demo_images.h"
#include "efs_archive.h"
#include "engine/package_codes.h"
#include "intel_hex.h"

namespace demopkg {
namespace {

using namespace engine;  // the part types and step codes the package carries

// One seeded stream per generated file.
enum Stream : uint32_t {
    kProgrammerStream = 1,
    kOtpStream,
    kPrimaryStream,
    kChipsetSblStream,
    kChipsetConfigStream,
    kOemSblStream,
    kAmssStream,
    kAppsStream,
    kCefsStream,
    kEfsStream,
    kNvStream,
    kPhoneStream,
};

// Load addresses of the images in the phone's memory map.
constexpr uint32_t kChipsetSblLoad = 0x00300000, kOemSblLoad = 0x00400000, kAmssLoad = 0x01000000,
                   kAppsLoad = 0x08000000;

// The NV items the backup list names: calibration, radio and user settings that must survive the
// new software. Item 1192 is an array of three elements.
struct NvName {
    uint16_t id;
    const char* name;
};
constexpr NvName kNvItems[] = {
    {10, "RF_CAL_VERSION"},   {25, "RX_GAIN_TABLE"},    {71, "TX_POWER_LIMIT"},      {259, "BAND_CLASS_PREF"},
    {441, "AUDIO_RX_VOLUME"}, {442, "AUDIO_TX_GAIN"},   {453, "KEYPAD_BACKLIGHT"},   {855, "ROAM_PREF"},
    {946, "BT_ADDRESS"},      {1016, "DISPLAY_CONTRAST"}, {1192, "THERM_COMP_TABLE"}, {1943, "USB_SERIAL_NUMBER"},
    {2954, "HSDPA_CATEGORY"}, {3628, "USER_LANGUAGE"},
};
constexpr uint16_t kArrayItem = 1192;
constexpr size_t kNvField = 128;  // what a plain item holds; an element holds one byte less

bool Fail(std::string* error, const std::string& what) {
    if (error) *error = what;
    return false;
}

// "<PREFIX>_<c1>_<c2>_<c3>" split after the prefix; c3 a number of at most 9 digits.
struct Customisation {
    std::string prefix, c1, c2, c3;
    std::string Name(const std::string& first, unsigned number) const {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%0*u", static_cast<int>(c3.size()), number);
        return prefix + "_" + first + "_" + c2 + "_" + digits;
    }
};
bool ParseCustomisation(const std::string& name, Customisation& out, std::string* error) {
    std::vector<std::string> pieces;
    for (size_t at = 0;;) {
        const size_t bar = name.find('_', at);
        pieces.push_back(name.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
        if (bar == std::string::npos) break;
        at = bar + 1;
    }
    const bool digits = pieces.size() == 4 && !pieces[3].empty() && pieces[3].size() <= 9 &&
                        pieces[3].find_first_not_of("0123456789") == std::string::npos;
    // It names files of the package and of the phone: letters, digits and '-' only between the '_'.
    const bool named = name.size() <= 64 &&
                       name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
                           std::string::npos;
    if (!digits || !named || pieces[0].empty() || pieces[1].empty() || pieces[2].empty())
        return Fail(error, "the customisation must read PREFIX_C1_C2_NUMBER (up to 64 letters, digits and '-' between"
                           " the '_'), got \"" + name + "\"");
    out = {pieces[0], pieces[1], pieces[2], pieces[3]};
    return true;
}

bool ValidVersion(const VersionRecord& v, std::string* error) {
    for (const std::string* token : {&v.build, &v.model, &v.number, &v.text, &v.key}) {
        if (token->size() > 64 || token->find_first_of(std::string(";!\0\r\n", 5)) != std::string::npos)
            return Fail(error, "a version token holds ';', '!', a line end or a zero byte, or is over 64 characters: \"" +
                                   *token + "\"");
    }
    if (v.model.empty() || v.number.empty() || v.number.size() > 9 ||
        v.number.find_first_not_of("0123456789") != std::string::npos)
        return Fail(error, "the version record needs a model and a version number of up to 9 digits");
    return true;
}

std::string Record(const std::string& build, const std::string& model, const std::string& number,
                   const std::string& text, const std::string& key) {
    return std::string(kVersionMarker) + build + ";" + model + ";" + number + ";" + text + ";" + key;
}

// The IMEI's 15 digits: a type allocation code, a seeded serial number and the Luhn check digit.
std::string MakeImei(uint32_t serial) {
    char body[16];
    std::snprintf(body, sizeof body, "35209900%06u", serial % 1000000);
    int sum = 0;
    for (int i = 0; i < 14; ++i) {
        int d = body[i] - '0';
        if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    return std::string(body) + static_cast<char>('0' + (10 - sum % 10) % 10);
}

// A phone on the same model and key with an older software and customisation.
PhoneIdentity MakePhone(const DemoOptions& o, const Customisation& c, const std::string& customisationFirst,
                        uint32_t serial) {
    const unsigned newNumber = static_cast<unsigned>(std::strtoul(o.version.number.c_str(), nullptr, 10));
    const unsigned newCustomisation = static_cast<unsigned>(std::strtoul(c.c3.c_str(), nullptr, 10));
    char number[16];
    std::snprintf(number, sizeof number, "%0*u", static_cast<int>(o.version.number.size()),
                  newNumber >= 10 ? newNumber - 10 : 0);
    PhoneIdentity p;
    p.imei = MakeImei(serial);
    p.swRevision = "Q6250K-ZRTA-0." + std::string(number) + ".0.0";
    p.modelString = Record(o.version.build, o.version.model, number, o.version.model + "." + number, o.version.key);
    p.customisation = c.Name(customisationFirst, newCustomisation >= 2 ? newCustomisation - 2 : 0) + ".qvcefs";
    return p;
}

std::vector<NvSetting> MakeNvItems(SeededBytes& random) {
    std::vector<NvSetting> items;
    for (const NvName& n : kNvItems) {
        NvSetting item{n.id, n.name, {}, {}};
        // A few meaningful bytes, the rest of the field zero, as the phone keeps its items.
        const auto filled = [&](size_t field) {
            Bytes b = random.Next(4 + random.Below(60));
            b.resize(field, 0);
            return b;
        };
        if (n.id == kArrayItem)
            for (uint8_t index = 0; index < 3; ++index) item.elements[index] = filled(kNvField - 1);
        else
            item.data = filled(kNvField);
        items.push_back(std::move(item));
    }
    return items;
}

std::string BackupList(const std::vector<NvSetting>& items) {
    std::string text = "Item Name;ID\r\n";
    for (const NvSetting& item : items) text += item.name + ";" + std::to_string(item.id) + "\r\n";
    return text;
}

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// What the EFS archive brings: a downloadable application and the operator's settings.
void MakeEfsContent(DemoPackage& p, SeededBytes& random) {
    p.efsFolders = {"/brew", "/brew/kalvo_store", "/settings", "/ringtones"};
    p.efsFiles = {
        {"/brew/kalvo_store/store.mod", random.Next(16 * 1024 + random.Below(512))},
        {"/brew/kalvo_store/store.sig", random.Next(128)},
        {"/settings/operator.cfg", AsBytes("[operator]\r\nname=Kalvo Mobile\r\nhome_page=http://wap.kalvo.example/\r\n"
                                           "mms_proxy=10.10.10.10:8080\r\n")},
        {"/ringtones/kalvo.mid", random.Next(6 * 1024 + random.Below(512))},
    };
    // Files of the old software that the new one replaces, and the user's own files beside them.
    p.unwantedFiles = {
        {"/brew/oldgame/oldgame.mod", random.Next(4096)},
        {"/brew/oldgame/oldgame.sig", random.Next(128)},
        {"/user/themes/old_theme.thm", random.Next(2048)},
    };
    p.unwantedFolders = {"/brew/oldgame"};
    p.keptFiles = {
        {"/user/photos/img_0001.jpg", random.Next(3000)},
        {"/user/themes/my_theme.thm", random.Next(1024)},
    };
}

std::optional<Bytes> EfsArchive(const DemoPackage& p, std::string* error) {
    std::vector<ArchiveEntry> entries;
    for (const std::string& folder : p.efsFolders) entries.push_back({folder.substr(1) + "/", {}});
    for (const PhoneFile& f : p.efsFiles) entries.push_back({f.path.substr(1), f.bytes});
    return ZipArchiveBytes(entries, error);
}

// The list the engine reads: "#" comments, one phone path a line, folders after their files
// ("\" and a trailing separator are taken as well).
std::string UnwantedList(const DemoPackage& p) {
    std::string text = "# Files of the old software that the new one does not use\r\n";
    for (const PhoneFile& f : p.unwantedFiles) text += f.path + "\r\n";
    for (std::string folder : p.unwantedFolders) {
        std::replace(folder.begin(), folder.end(), '/', '\\');
        text += folder + "\\\r\n";
    }
    return text;
}

std::string PackageReadme(const DemoOptions& o) {
    return "Kalvo " + o.version.model + " software " + o.version.text + " (" + o.version.number +
           "), customisation " + o.customisation + ".\r\nA demonstration package for the simulated phone.\r\n";
}

bool BuildInto(const DemoOptions& o, DemoPackage& p, std::string* error) {
    if (o.kind < 5 || o.kind > 8) return Fail(error, "the kind must be 5 to 8 (the kinds the engine takes)");
    if (!(o.scale >= 0.0001 && o.scale <= 16)) return Fail(error, "the scale must lie between 0.0001 and 16");
    Customisation c;
    if (!ParseCustomisation(o.customisation, c, error) || !ValidVersion(o.version, error)) return false;

    p.versionRecord = Record(o.version.build, o.version.model, o.version.number, o.version.text, o.version.key);
    p.customisation = o.customisation;

    SeededBytes programmerRandom(o.seed, kProgrammerStream);
    p.programmer = programmerRandom.Next(20 * 1024 + programmerRandom.Below(1024));
    const std::string hex = IntelHexText(p.programmer, kProgrammerBase, p.programmerStart);

    SeededBytes otp(o.seed, kOtpStream), primary(o.seed, kPrimaryStream), chipset(o.seed, kChipsetSblStream),
        config(o.seed, kChipsetConfigStream), oem(o.seed, kOemSblStream), amssRandom(o.seed, kAmssStream),
        appsRandom(o.seed, kAppsStream), cefsRandom(o.seed, kCefsStream);
    const Bytes obl = otp.Next(ScaledSize(16 * 1024, o.scale, 256, otp));
    const Bytes pbl = primary.Next(ScaledSize(32 * 1024, o.scale, 256, primary));
    const Bytes qcsbl = chipset.Next(ScaledSize(150 * 1024, o.scale, 512, chipset));
    Bytes qcsblHeader = ImageHeader(KLIB_IMAGE_CHIPSET_SBL, kChipsetSblLoad, qcsbl.size());
    const Bytes configData = config.Next(40);  // the chipset boot loader's configuration behind its header
    qcsblHeader.insert(qcsblHeader.end(), configData.begin(), configData.end());
    const Bytes oemsbl = oem.Next(ScaledSize(200 * 1024, o.scale, 512, oem));
    const Bytes oemsblHeader = ImageHeader(KLIB_IMAGE_OEM_SBL, kOemSblLoad, oemsbl.size());
    const Bytes amss = ImageWithRecord(ScaledSize(6 * 1024 * 1024, o.scale, 1024, amssRandom), p.versionRecord,
                                       kVersionMarker, amssRandom);
    const Bytes amssHeader = ImageHeader(KLIB_IMAGE_AMSS, kAmssLoad, amss.size());
    const Bytes apps = appsRandom.Next(ScaledSize(2 * 1024 * 1024, o.scale, 1024, appsRandom));
    const Bytes appsHeader = ImageHeader(KLIB_IMAGE_APPS, kAppsLoad, apps.size());
    const Bytes cefs = cefsRandom.Next(ScaledSize(3 * 1024 * 1024, o.scale, 1024, cefsRandom));
    const Bytes partitions = PartitionTable({{"0:OBL", obl.size()},
                                             {"0:PBL", pbl.size()},
                                             {"0:QCSBL", qcsbl.size()},
                                             {"0:OEMSBL", oemsbl.size()},
                                             {"0:AMSS", amss.size()},
                                             {"0:APPS", apps.size()},
                                             {"EFS2", cefs.size()}});

    SeededBytes efsRandom(o.seed, kEfsStream), nvRandom(o.seed, kNvStream), phoneRandom(o.seed, kPhoneStream);
    MakeEfsContent(p, efsRandom);
    p.nvItems = MakeNvItems(nvRandom);
    const uint32_t serial = phoneRandom.Below(999999);
    p.phone = MakePhone(o, c, c.c1, serial);
    p.otherPhone = MakePhone(o, c, c.c1 + "X", serial + 1);

    const std::string cefsName = o.customisation + ".qvcefs";
    std::vector<mkpackage::Part>& parts = p.recipe.parts;
    // First entry: a part that is never handed out, as enciphered packages keep that entry's offset.
    parts.push_back({"readme.txt", UCE_PART_NEVER_DELIVERED, AsBytes(PackageReadme(o))});
    parts.push_back({"nprg6275.hex", kProgrammerPart, AsBytes(hex)});
    parts.push_back({"partition.mbn", kPartitionTablePart, partitions});
    parts.push_back({"obl.mbn", kOtpBootLoaderPart, obl});
    parts.push_back({"pbl.mbn", kPrimaryBootLoaderPart, pbl});
    parts.push_back({"qcsblhd_cfgdata.mbn", kChipsetSblHeaderPart, qcsblHeader});
    parts.push_back({"qcsbl.mbn", kChipsetSblPart, qcsbl});
    parts.push_back({"oemsblhd.mbn", kOemSblHeaderPart, oemsblHeader});
    parts.push_back({"oemsbl.mbn", kOemSblPart, oemsbl});
    parts.push_back({"amsshd.mbn", kAmssHeaderPart, amssHeader});
    parts.push_back({"amss.mbn", kAmssPart, amss});
    parts.push_back({"appshd.mbn", kAppsHeaderPart, appsHeader});
    parts.push_back({"apps.mbn", kAppsPart, apps});
    if (o.withCefs) parts.push_back({cefsName, kCefsPart, cefs});
    if (o.withEfs) {
        auto archive = EfsArchive(p, error);
        if (!archive) return false;
        parts.push_back({o.customisation + ".qzefs", kEfsArchivePart, std::move(*archive)});
    }
    parts.push_back({"backup_nv.csv", kBackupListPart, AsBytes(BackupList(p.nvItems))});
    if (o.withUnwanted) parts.push_back({"unwanted_files.txt", kUnwantedListPart, AsBytes(UnwantedList(p))});
    if (!o.withEfs) p.efsFiles.clear(), p.efsFolders.clear();
    if (!o.withUnwanted) {
        // Without the list nothing is deleted: the old files are the user's as far as the update knows.
        p.keptFiles.insert(p.keptFiles.end(), p.unwantedFiles.begin(), p.unwantedFiles.end());
        p.unwantedFiles.clear();
        p.unwantedFolders.clear();
    }

    // An end-user update. The NV items are saved first: the new software and its CEFS image come
    // with the NV defaults of the new build. Then the software, and the CEFS image, the new
    // software's file system, from which the phone also takes its new customisation; the EFS
    // files go on top of it; the saved items back; the old software's files away; and a reset
    // starts the new software with all of it. The downloads switch the phone to download mode
    // themselves, so the list has no offline step.
    std::vector<mkpackage::Operation>& ops = p.recipe.operations;
    ops.push_back({kBackupStep, "BACKUP_NV"});
    ops.push_back({kSoftwareStep, "DOWNLOAD_SW"});
    if (o.withCefs) ops.push_back({kCefsStep, "DOWNLOAD_CEFS"});
    if (o.withEfs) ops.push_back({kEfsStep, "DOWNLOAD_EFS"});
    ops.push_back({kRestoreStep, "RESTORE_NV"});
    if (o.withUnwanted) ops.push_back({kUnwantedStep, "DELETE_UNWANTED"});
    ops.push_back({kResetStep, "RESET"});

    p.recipe.kind = o.kind;
    p.recipe.version = o.version.text;
    // Enciphered kinds are signed with the demo key under the project's default cipher values.
    p.recipe.rsaKeyPem = mkpackage::DemoKeyPath();
    p.recipe.aesKey = mkpackage::DefaultAesKey();
    p.recipe.aesIv = mkpackage::DefaultAesIv();

    // The download slots and what the phone holds afterwards, in the order the images go.
    p.slots[KLIB_SLOT_PROGRAMMER_HEX] = AsBytes(hex);
    p.slots[KLIB_SLOT_PARTITION_TABLE] = partitions;
    p.slots[KLIB_SLOT_OTP_BOOT_LOADER] = obl;
    p.slots[KLIB_SLOT_PRIMARY_BOOT_LOADER] = pbl;
    p.slots[KLIB_SLOT_CHIPSET_SBL] = qcsbl;
    p.slots[KLIB_SLOT_CHIPSET_SBL_HEADER] = qcsblHeader;
    p.slots[KLIB_SLOT_OEM_SBL] = oemsbl;
    p.slots[KLIB_SLOT_OEM_SBL_HEADER] = oemsblHeader;
    p.slots[KLIB_SLOT_AMSS] = amss;
    p.slots[KLIB_SLOT_AMSS_HEADER] = amssHeader;
    p.slots[KLIB_SLOT_APPS] = apps;
    p.slots[KLIB_SLOT_APPS_HEADER] = appsHeader;
    if (o.withCefs) p.slots[KLIB_SLOT_CEFS] = cefs;
    p.images = {
        {KLIB_IMAGE_OTP_BOOT_LOADER, "obl.mbn", obl, {}},
        {KLIB_IMAGE_PRIMARY_BOOT_LOADER, "pbl.mbn", pbl, {}},
        {KLIB_IMAGE_CHIPSET_SBL_HEADER, "qcsblhd_cfgdata.mbn", qcsblHeader, {}},
        {KLIB_IMAGE_CHIPSET_SBL, "qcsbl.mbn", qcsbl, {}},
        {KLIB_IMAGE_OEM_SBL, "oemsbl.mbn", oemsbl, oemsblHeader},
        {KLIB_IMAGE_AMSS, "amss.mbn", amss, amssHeader},
        {KLIB_IMAGE_APPS, "apps.mbn", apps, appsHeader},
    };
    if (o.withCefs) p.images.push_back({KLIB_IMAGE_CEFS, cefsName, cefs, {}});
    return true;
}

}  // namespace

std::optional<DemoPackage> BuildDemoPackage(const DemoOptions& options, std::string* error) {
    DemoPackage p;
    try {
        if (!BuildInto(options, p, error)) return std::nullopt;
    } catch (const std::exception& e) {  // the project's settings file without its cipher values
        if (error) *error = e.what();
        return std::nullopt;
    }
    return p;
}

}  // namespace demopkg
