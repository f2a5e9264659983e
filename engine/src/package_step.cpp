// The package step: the package opened and extracted once per process, its parts given to the
// file records, and its version record read from the AMSS image.
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_text.h"
#include "engine/engine_factory.h"
#include "engine/engine_state.h"
#include "engine/package_codes.h"
#include "engine/package_kind.h"
#include "engine/reporting.h"
#include "engine/update_engine.h"
#include "part_names.h"
#include "platform/file_io.h"
#include "version_record.h"

namespace engine {

namespace {

namespace fs = std::filesystem;

constexpr const char* kVersionMarker = "O'zapft is!";
// The maker's build prefix, where images without a version record keep their version text.
constexpr const char* kBuildPrefix = "Q6250K-ZRTA";
// A version record is a short text; anything longer is cut here rather than copied into the log.
constexpr size_t kMaxRecordText = 4096;
// Far beyond any image these phones' flash holds: a larger file is no image and is not read.
constexpr uint64_t kMaxImageFileSize = uint64_t{256} << 20;
// The model name and the version text are kept to this many characters.
constexpr size_t kMaxVersionField = 512;
constexpr const char* kCefsKind = "CEFS";
constexpr const char* kEfsDeltaKind = "EFS-DELTA";
constexpr const char* kNameRefused = "\tFunction: SearchForFiles(): ERROR, part name refused";

std::string AppendNumber(const char* text, long long number) {
    std::string line(text);
    line += std::to_string(number);
    return line;
}

std::string JoinedPath(const std::string& folder, const std::string& name) {
    std::string path(folder);
    path += '/';
    path += name;
    return path;
}

void SetPackageKind(int kind) {
    std::lock_guard lock(State().mutex);
    State().packageKind = kind;
}

// The text from the first marker in data up to the next zero byte or the end of the data.
std::string TextAtMarker(const uint8_t* data, size_t size, const char* marker) {
    const uint8_t* at = CUpdateEngine::bfind(data, marker, size);
    if (at == nullptr) return {};
    const size_t left = std::min(size - static_cast<size_t>(at - data), kMaxRecordText);
    const void* zero = std::memchr(at, 0, left);
    const size_t length = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - at) : left;
    return std::string(reinterpret_cast<const char*>(at), length);
}

// A file's name without its folder and its last extension.
std::string BareName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
    return name;
}

// The regular files of a folder (links followed), sorted; FIFOs, devices and folders never count.
std::vector<std::string> RegularFiles(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_regular_file(typeEc)) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool Matches(const std::string& name, const char* pattern) {
    return ::fnmatch(pattern, name.c_str(), FNM_CASEFOLD) == 0;
}

// The first name that matches the pattern (case ignored) and whose lower-cased form holds mark.
std::optional<std::string> FirstMatch(const std::vector<std::string>& names, const char* pattern, const char* mark) {
    for (const std::string& name : names)
        if (Matches(name, pattern) && Lower(name).find(mark) != std::string::npos) return name;
    return std::nullopt;
}

constexpr int kProgrammerRecord = -1;

// Where a part of the package goes. Parts that only work as files are left out of in-memory
// packages with their log line; the EFS archive and the CEFS image keep their name in memory.
enum class PartUse { Any, NamedInMemory, FilesOnly };
struct PartRoute {
    uint32_t type;
    int record;
    PartUse use;
    const char* fromMemoryLine;
};
constexpr std::array<PartRoute, 22> kPartRoutes{{
    {kPartitionTablePart, kPartitionTable, PartUse::Any, nullptr},
    {kOtpBootLoaderPart, kOtpBootLoader, PartUse::Any, nullptr},
    {kPrimaryBootLoaderPart, kPrimaryBootLoader, PartUse::Any, nullptr},
    {kChipsetSblHeaderPart, kChipsetSblHeader, PartUse::Any, nullptr},
    {kChipsetSblPart, kChipsetSbl, PartUse::Any, nullptr},
    {kOemSblHeaderPart, kOemSblHeader, PartUse::Any, nullptr},
    {kOemSblPart, kOemSbl, PartUse::Any, nullptr},
    {kAmssHeaderPart, kAmssHeader, PartUse::Any, nullptr},
    {kAmssPart, kAmssImage, PartUse::Any, nullptr},
    {kAppsHeaderPart, kAppsHeader, PartUse::Any, nullptr},
    {kAppsPart, kAppsImage, PartUse::Any, nullptr},
    {kTemplateNvBackupPart, kTemplateNvBackup, PartUse::Any, nullptr},
    {kBackupListPart, kBackupList, PartUse::Any, nullptr},
    {kUnwantedListPart, kUnwantedList, PartUse::Any, nullptr},
    {kProgrammerPart, kProgrammerRecord, PartUse::Any, nullptr},
    {kEfsArchivePart, kEfsArchive, PartUse::NamedInMemory, nullptr},
    {kCefsPart, kCefsImage, PartUse::NamedInMemory, nullptr},
    {kPlainIniPart, kPlainIni, PartUse::FilesOnly, "Function: SearchForFiles(): ERROR, plainini from ram"},
    {kProductSpecificPart, kProductSpecific, PartUse::FilesOnly, "Function: SearchForFiles(): product_specific from ram"},
    {kQcnTemplatePart, kQcnTemplate, PartUse::FilesOnly, "Function: SearchForFiles(): ERROR, qcn_template from ram"},
    {kCustomisationFilePart, kCustomisationFile, PartUse::FilesOnly, "\tFunction: SearchForFiles(): vantel_file from ram"},
    {kSmsOnExitPart, kSmsOnExit, PartUse::FilesOnly, "Function: SearchForFiles(): ERROR, sms on exit from ram"},
}};

const PartRoute* RouteOf(uint32_t type) {
    for (const PartRoute& route : kPartRoutes)
        if (route.type == type) return &route;
    return nullptr;
}

// The images of the fixed sequence by name: "*.mbn" names or ".Q*" marks. Headers come first,
// because ".qcsblhd" also holds ".qcsbl" and ".qapphd" holds ".qapp".
struct ImageName {
    const char* mbn;
    const char* mark;
    Record record;
};
constexpr std::array<ImageName, 9> kImageNames{{
    {"qcsblhd_cfgdata.mbn", ".qcsblhd", kChipsetSblHeader},
    {"oemsblhd.mbn", ".qoemsbhd", kOemSblHeader},
    {"amsshd.mbn", ".qapphd", kAmssHeader},
    {"partition.mbn", ".qpart", kPartitionTable},
    {"obl.mbn", ".qobl", kOtpBootLoader},
    {"pbl.mbn", ".qpbl", kPrimaryBootLoader},
    {"qcsbl.mbn", ".qcsbl", kChipsetSbl},
    {"oemsbl.mbn", ".qoemsbl", kOemSbl},
    {"amss.mbn", ".qapp", kAmssImage},
}};

// The support files of the fixed sequence: the first file of each pattern; the flash programmer
// has its place between the unwanted list and the sms-on-exit ini.
struct SupportName {
    const char* pattern;
    const char* mark;
    int record;
    bool logged;
};
constexpr std::array<SupportName, 12> kSupportNames{{
    {"*.Qsnv", ".qsnv", kPlainIni, false},
    {"*.Qzcs", ".qzcs", kProductSpecific, false},
    {"*.Qvcefs", ".qvcefs", kCefsImage, false},
    {"template*.qcn", ".qcn", kQcnTemplate, false},
    {"template*.brt", ".brt", kTemplateNvBackup, false},
    {"FTM*.brt", ".brt", kFactoryNvBackup, false},
    {"*.Qzefs", ".qzefs", kEfsArchive, false},
    {"*.vt", ".vt", kCustomisationFile, false},
    {"backup*.csv", ".csv", kBackupList, true},
    {"unwanted*.txt", ".txt", kUnwantedList, true},
    {"nprg62*.hex", ".hex", kProgrammerRecord, true},
    {"Vrem.ini", "vrem.ini", kSmsOnExit, true},
}};

}  // namespace

int CUpdateEngine::Files() {
    WriteLog("Function: Files() ...");
    if (packageExtracted) return 0;
    if (ChoosePackage() < 0) return -1;
    fileCount = SearchForFiles(iUCC_exist);
    return fileCount < 0 ? -1 : 0;
}

int CUpdateEngine::ChoosePackage() {
    iUCC_exist = 1;
    packagePath = OwnProgramPath();
    uceResult = UCE(packagePath.c_str());
    return uceResult;
}

int CUpdateEngine::UCE(const char* path) {
    WriteLog("Function: UCE() ...");
    UCE_SetCallback(&UCEMessageCallback);
    const int kind = UCE_OpenPackage(path != nullptr ? path : "");
    if (kind < 0) {
        WriteLog(AppendNumber("Function: UCE(): error, open, ", kind));
        return -1;
    }
    WriteLog(AppendNumber("Function: UCE(): package type, ", kind));
    // The extraction reports each part to the callback, which files it by this kind.
    {
        std::lock_guard lock(State().mutex);
        State().packageKind = kind;
        State().parts.clear();
        State().lastPartType = 0;
    }
    const auto closeAfter = [](const char* error, int status) {
        if (error != nullptr) WriteLog(AppendNumber(error, status));
        WriteLog(AppendNumber("Function: UCE(): close, ", UCE_ClosePackage()));
        // No package is held: what follows treats the run as one without a package.
        SetPackageKind(0);
        return -1;
    };
    if (kind < 5) {
        WriteLog("Function: UCE(): error, wrong content");
        return closeAfter(nullptr, 0);
    }
    const std::string folder = PartsFolder();
    int r = UCE_Extract(folder.c_str());
    if (r < 0) return closeAfter("Function: UCE(): error, extract, ", r);
    r = UCE_GetOperationList(steps.data());
    if (r < 0) return closeAfter("Function: UCE(): error, get list, ", r);
    char version[UCE_NAME_SIZE] = {};
    r = UCE_GetVersionString(version);
    if (r < 0) return closeAfter("Function: UCE(): error, get version, ", r);

    packageOpen = true;
    packageExtracted = true;
    // Parts written to files need the package no longer; parts in memory point into it.
    if (IsExtractedToFiles(kind)) {
        const int closed = UCE_ClosePackage();
        packageOpen = false;
        if (closed < 0) {
            packageExtracted = false;
            WriteLog(AppendNumber("Function: UCE(): error, close, ", closed));
            return -1;
        }
    }
    WriteLog("Function: UCE(): DONE");
    return 0;
}

int CUpdateEngine::SearchForFiles(int mode) {
    WriteLog("Function: SearchForFiles() ...");
    const int count = mode != 0 ? TakeExtractedParts() : SearchWorkDirectory();
    if (mode == 0 || !IsMemoryPackage(PackageKind())) FilesFound();
    WriteLog("Function: SearchForFiles(): DONE");
    return count;
}

int CUpdateEngine::TakeExtractedParts() {
    std::vector<ExtractedPart> parts;
    int kind = 0;
    {
        std::lock_guard lock(State().mutex);
        parts = State().parts;
        kind = State().packageKind;
    }
    const std::string workDir = PartsFolder();
    const bool inMemory = IsMemoryPackage(kind);
    int count = 0;
    for (const ExtractedPart& part : parts) {
        if (part.partType == 0) break;
        const PartRoute* route = RouteOf(part.partType);
        if (route == nullptr) {
            WriteLog("Function: SearchForFiles(): default");
            continue;
        }
        if (inMemory && route->use == PartUse::FilesOnly) {
            WriteLog(route->fromMemoryLine);
            continue;
        }
        EngineFileRecord record;
        if (!inMemory || route->use == PartUse::NamedInMemory) {
            // The name comes from the package: only a plain name inside the work directory.
            const std::string& name = inMemory ? part.name : part.fileName;
            if (!IsPlainFileName(name) || (!inMemory && workDir.empty())) {
                WriteLog(kNameRefused);
                continue;
            }
            record.path = inMemory ? name : JoinedPath(workDir, name);
        }
        if (inMemory) {
            record.data = static_cast<const uint8_t*>(part.data);
            record.size = part.size;
        }
        if (route->record == kProgrammerRecord)
            TakeProgrammerPart(record);
        else
            fileRecords[static_cast<size_t>(route->record)] = std::move(record);
        ++count;
        if (route->record == kEfsArchive && profile_.sizesEfsArchive) efsNeededKB = GetZipSize() + 1;
    }
    return count;
}

int CUpdateEngine::SearchWorkDirectory() {
    const std::string workDir = WorkDirectory();
    const std::vector<std::string> files = RegularFiles(workDir);
    std::vector<std::string> images;
    for (const char* pattern : {"*.mbn", "*.Q*"}) {
        for (const std::string& name : files)
            if (Matches(name, pattern)) images.push_back(name);
        if (!images.empty()) break;
    }
    if (images.empty()) WriteLog("Function: SearchForFiles(): didnt find any mbn and *.Q* files");

    int count = 0;
    // The first file of a record (in name order) in this search is the one used, whatever an
    // earlier search of the folder found.
    std::array<bool, kRecordCount> taken{};
    for (const std::string& name : images) {
        const std::string lower = Lower(name);
        for (const ImageName& image : kImageNames) {
            if (lower.find(image.mbn) == std::string::npos && lower.find(image.mark) == std::string::npos) continue;
            if (!taken[image.record]) {
                taken[image.record] = true;
                fileRecords[image.record].path = JoinedPath(workDir, name);
                ++count;
            }
            break;
        }
    }

    for (const SupportName& support : kSupportNames) {
        if (support.record == kProgrammerRecord) {
            count += FindProgrammerFiles(workDir, files);
            continue;
        }
        const std::optional<std::string> name = FirstMatch(files, support.pattern, support.mark);
        if (!name) continue;
        EngineFileRecord& record = fileRecords[static_cast<size_t>(support.record)];
        record.path = JoinedPath(workDir, *name);
        ++count;
        if (support.logged) WriteLog(record.path);
        if (support.record == kEfsArchive && profile_.sizesEfsArchive) efsNeededKB = GetZipSize() + 1;
    }
    return count;
}

int CUpdateEngine::FindProgrammerFiles(const std::string& workDir, const std::vector<std::string>& names) {
    const std::optional<std::string> name = FirstMatch(names, "nprg62*.hex", ".hex");
    if (!name) return 0;
    flashProgrammer.path = JoinedPath(workDir, *name);
    WriteLog(flashProgrammer.path);
    return 1;
}

std::string CUpdateEngine::PartsFolder() const { return WorkDirectory(); }

int CUpdateEngine::SearchForUCC() {
    WriteLog("Function: SearchForUCC() ...");
    const std::string workDir = WorkDirectory();
    const std::optional<std::string> name = FirstMatch(RegularFiles(workDir), "*.ucc", ".ucc");
    if (!name) {
        WriteLog("Function: SearchForUCC(), cant find file");
        return 0;
    }
    packagePath = JoinedPath(workDir, *name);
    WriteLog("Function: SearchForUCC(): DONE");
    return 1;
}

int CUpdateEngine::CheckSWVersion(int mode, const char* amssPath) {
    WriteLog("Function: CheckSWVersion() ...");
    packageHasVersionInfo = false;
    const bool fromMemory = mode != 0 && IsMemoryPackage(PackageKind());
    const EngineFileRecord& amss = fileRecords[kAmssImage];
    const auto textAt = [&](const char* marker) {
        std::string text;
        if (fromMemory)
            text = TextAtMarker(amss.data, amss.size, marker);
        else
            GetNewSWVersion(text, amssPath, marker);
        return text;
    };

    const std::string record = textAt(kVersionMarker);
    if (record.empty()) {
        newSwVersionText = Trim(textAt(kBuildPrefix)).substr(0, kMaxVersionField);
    } else {
        packageHasVersionInfo = true;
        WriteLog(record);
        // The tokens come in order, so a missing one leaves every later field as it was.
        const std::vector<std::string> tokens = SplitVersionRecord(record);
        if (const std::string* t = VersionToken(tokens, 3)) newSwModel = t->substr(0, kMaxVersionField);
        if (const std::string* t = VersionToken(tokens, 4)) newSwVersion = *t;
        if (const std::string* t = VersionToken(tokens, 5)) newSwVersionText = t->substr(0, kMaxVersionField);
        if (const std::string* t = VersionToken(tokens, 6)) newSwKey = *t;
    }

    // The check repeated inside the software download announces nothing again.
    if (!StateFlag(&EngineStateFields::swDownloadActive)) {
        if (packageHasVersionInfo) {
            ReportMessage(msg::kPackageModel, newSwModel);
            ReportMessage(msg::kPackageVersion, "SVN." + newSwVersion);
        } else {
            ReportMessage(msg::kPackageVersion, newSwVersion);
        }
        const EngineFileRecord& cefs = fileRecords[kCefsImage];
        const EngineFileRecord& efs = fileRecords[kEfsArchive];
        const EngineFileRecord* source = cefs.HasPath() ? &cefs : efs.HasPath() ? &efs : nullptr;
        if (source != nullptr) {
            newCustomization = BareName(source->path);
            WriteLog("New customization: " + newCustomization);
            ReportMessage(msg::kPackageCustomisation, newCustomization);
            if (profile_.announcesCustomisationKind)
                ReportMessage(msg::kCustomisationKind, source == &cefs ? kCefsKind : kEfsDeltaKind);
        }
    }
    WriteLog("Function: CheckSWVersion(): DONE");
    return 0;
}

void CUpdateEngine::GetNewSWVersion(std::string& out, const char* file, const char* marker) {
    WriteLog("Function: GetNewSWVersion() ...");
    out.clear();
    // Read rather than mapped: a mapped image that is cut short while it is searched (a copy over
    // it in the work directory) would end the process. A FIFO or a device never counts.
    std::vector<uint8_t> image;
    if (file != nullptr && *file != '\0' &&
        platform::ReadRegularFile(file, kMaxImageFileSize, image) == platform::OpenReadResult::Ok && !image.empty())
        out = TextAtMarker(image.data(), image.size(), marker);
    WriteLog("Function: GetNewSWVersion(): DONE");
}

const uint8_t* CUpdateEngine::bfind(const uint8_t* data, const char* marker, size_t length) {
    WriteLog("Function: bfind() ...");
    const size_t markerLength = marker != nullptr ? std::strlen(marker) : 0;
    const uint8_t* found = nullptr;
    if (data != nullptr && markerLength > 0 && length >= markerLength)
        found = static_cast<const uint8_t*>(::memmem(data, length, marker, markerLength));
    WriteLog("Function: bfind(): DONE");
    return found;
}

}  // namespace engine
