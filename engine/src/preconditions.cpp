// Whether a software download may run: the images present, and the new software against the phone.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "engine_text.h"
#include "engine/engine_state.h"
#include "engine/package_codes.h"
#include "engine/package_kind.h"
#include "engine/reporting.h"
#include "engine/update_engine.h"

namespace engine {

namespace {

constexpr const char* kCheckError = "\t\tFunction: CheckAndSetSWDLPreconditions(): ERROR, ";
// The mask's image bits: 0 to 7 and 10 (the OTP boot loader).
constexpr int kImageBits = 0xFF | 0x400;
constexpr int kOemSblBit = 16;
constexpr int kOemSblHeaderBit = 32;
constexpr int kAmssImageBit = 64;
constexpr int kAmssHeaderBit = 128;

struct MaskBit {
    Record record;
    int bit;
};
constexpr std::array<MaskBit, 9> kMaskBits{{
    {kPartitionTable, 1},
    {kPrimaryBootLoader, 2},
    {kChipsetSbl, 4},
    {kChipsetSblHeader, 8},
    {kOemSbl, kOemSblBit},
    {kOemSblHeader, kOemSblHeaderBit},
    {kAmssImage, kAmssImageBit},
    {kAmssHeader, kAmssHeaderBit},
    {kOtpBootLoader, 0x400},
}};

// The images whose files must exist, in the order they are checked, with the name a missing one is given.
struct ImageFile {
    Record record;
    const char* name;
};
constexpr std::array<ImageFile, 9> kImageFiles{{
    {kPartitionTable, "Partition Table"},
    {kOtpBootLoader, "OTP Boot loader"},
    {kPrimaryBootLoader, "Primary Boot Loader"},
    {kChipsetSbl, "Secondary Boot Loader"},
    {kChipsetSblHeader, "Secondary Boot Loader Header"},
    {kOemSbl, "OEM Secondary Boot Loader"},
    {kOemSblHeader, "OEM Secondary Boot Loader Header"},
    {kAmssImage, "AMSS image"},
    {kAmssHeader, "AMSS image header"},
}};

std::string Tabbed(const char* text) {
    std::string line("\t");
    line += text;
    return line;
}

// Not sent while the software download runs: the check it repeats must not report twice.
void ReportQuietly(const Message& m) {
    if (!StateFlag(&EngineStateFields::swDownloadActive)) ReportMessage(m);
}

int Refuse(const Message& m) {
    std::string line(kCheckError);
    line += m.text;
    WriteLog(line);
    ReportMessage(m);
    return -1;
}

// Refused with a tab-indented log line and a message that the download's own check keeps to itself.
int RefuseQuietly(const char* line, const Message& m) {
    WriteLog(Tabbed(line));
    ReportQuietly(m);
    return -1;
}

// The leading number of a version token (0 when it has none).
long long VersionNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// A version text from its 13th character on as "%d.%d.%d.%d", packed ten bits apart in 32-bit
// arithmetic; 0 when the text is shorter or does not read.
uint32_t PackedVersion(const char* text) {
    constexpr size_t kSkipped = 12;  // the maker's build prefix and one separator
    if (text == nullptr || ::strnlen(text, kSkipped + 1) <= kSkipped) return 0;
    const char* cursor = text + kSkipped;
    uint32_t packed = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *cursor++ != '.') return 0;
        int part = 0;
        if (!ReadDecimal(cursor, part)) return 0;
        packed = packed * 1024u + static_cast<uint32_t>(part);
    }
    return packed;
}

}  // namespace

int CUpdateEngine::CheckPreconditions() {
    WriteLog("Function: CheckPreconditions() ...");
    if (iUCC_exist != 0) {
        swdlCheckResult = 0;
        for (const UCE_OperationEntry& step : steps) {
            if (step.code != kSoftwareStep) continue;
            swdlCheckResult = CheckAndSetSWDLPreconditions(1);
            if (swdlCheckResult != 0 && profile_.swdlCheckFailsInitialisation) return -1;
        }
    } else {
        swdlCheckResult = CheckAndSetSWDLPreconditions(0);
    }
    WriteLog("Function: CheckPreconditions(): DONE");
    return 0;
}

int CUpdateEngine::CheckAndSetSWDLPreconditions(int mode) {
    WriteLog("Function: CheckAndSetSWDLPreconditions() ...");
    swdlMask = GetSWDLMask();
    overridePartitionTable = 0;
    multiBoot = 1;
    if (mode == 0 || IsExtractedToFiles(PackageKind())) {
        std::string missing;
        if (CheckIfFilesExists(missing) != 0) {
            std::string line("\t\tERROR: File containing ");
            line += missing;
            line += " does not exist";
            WriteLog(line);
            return -1;
        }
    }
    // A mask of -1 (no partition table) has every image bit set and is refused next.
    if ((swdlMask & kImageBits) <= 1) return Refuse(msg::kNoImageChosen);
    if (swdlMask == -1) return Refuse(msg::kNoPartitionTable);
    const auto has = [this](int bit) { return (swdlMask & bit) != 0; };
    if (has(kOemSblBit) != has(kOemSblHeaderBit)) return Refuse(msg::kOemPair);
    if (has(kAmssImageBit) != has(kAmssHeaderBit)) return Refuse(msg::kAmssPair);
    if (CheckNewSoftwareAgainstPhone() != 0) return -1;
    WriteLog("Function: CheckAndSetSWDLPreconditions(): DONE");
    return 0;
}

int CUpdateEngine::CheckNewSoftwareAgainstPhone() {
    if (!phoneHasModelString) {
        ReportQuietly(msg::kNoPhoneKeyInfo);
        WriteLog(Tabbed(msg::kNoPhoneKeyInfo.text));
    }
    if (!packageHasVersionInfo) {
        ReportQuietly(msg::kNoKeyInfo);
        WriteLog(Tabbed(msg::kNoKeyInfo.text));
        return -1;
    }
    if (phoneHasModelString) {
        if (phoneModelString.empty()) return RefuseQuietly("mobile SW version string is empty", msg::kSoftwareMismatch);
        if (phoneModelString != newSwModel)
            return RefuseQuietly("Your new SW does not match to your HW", msg::kSoftwareMismatch);
        if (newSwKey != phoneSwKey) {
            // Always told, even during the download.
            WriteLog("\tYour new SWKey does not match to your phone SWKey");
            ReportMessage(msg::kKeyMismatch);
            return -1;
        }
        if (VersionNumber(newSwVersion) < VersionNumber(phoneSwVersion))
            return RefuseQuietly(msg::kDowngrade.text, msg::kDowngrade);
        if (newSwVersion == phoneSwVersion) {
            WriteLog(Tabbed(msg::kSameVersion.text));
            ReportQuietly(msg::kSameVersion);
        }
        return 0;
    }
    const int order = CmpVersions(phoneSwRevision.c_str(), newSwVersionText.c_str());
    if (order < 0) return RefuseQuietly(msg::kDowngrade.text, msg::kDowngrade);
    if (order == 0) {
        WriteLog(Tabbed(msg::kSameVersion.text));
        ReportQuietly(msg::kSameVersion);
    }
    return 0;
}

int CUpdateEngine::GetSWDLMask() {
    WriteLog("Function: GetSWDLMask() ...");
    // Parts kept in memory are present by their bytes, parts in files by their path.
    const bool inMemory = IsMemoryPackage(PackageKind());
    const auto present = [&](Record r) { return inMemory ? fileRecords[r].HasData() : fileRecords[r].HasPath(); };
    int mask = -1;
    if (present(kPartitionTable)) {
        mask = 0;
        for (const MaskBit& m : kMaskBits)
            if (present(m.record)) mask |= m.bit;
    }
    WriteLog("Function: GetSWDLMask(): DONE");
    return mask;
}

int CUpdateEngine::CheckIfFilesExists(std::string& name) {
    WriteLog("Function: CheckIfFilesExists() ...");
    for (const ImageFile& image : kImageFiles) {
        const std::string& path = fileRecords[image.record].path;
        std::error_code ec;
        if (!path.empty() && !std::filesystem::is_regular_file(path, ec)) {
            name = image.name;
            return 1;
        }
    }
    WriteLog("Function: CheckIfFilesExists(): DONE");
    return 0;
}

int CUpdateEngine::CmpVersions(const char* phone, const char* package) {
    WriteLog("Function: CmpVersions() ...");
    // Compared as the unsigned values they were packed into: a first number of 2 or 3 stays
    // above 1 instead of turning negative.
    const uint32_t phoneValue = PackedVersion(phone);
    const uint32_t packageValue = PackedVersion(package);
    int order = 1;
    if (phoneValue != 0 && packageValue != 0) order = packageValue == phoneValue ? 0 : packageValue < phoneValue ? -1 : 1;
    WriteLog("Function: CmpVersions(): DONE");
    return order;
}

}  // namespace engine
