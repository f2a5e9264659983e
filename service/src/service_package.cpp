// Where the service program's engine finds its package and flash programmers, which programmer a
// phone gets, and the files it reports as found.
#include <strings.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "engine/engine_factory.h"
#include "engine/engine_state.h"
#include "engine/package_kind.h"
#include "engine/reporting.h"
#include "engine/zip_archive.h"
#include "service/service_messages.h"
#include "service/service_update_engine.h"

namespace service {

namespace {

// The fixed programmer files of the work directory, in the order they are looked up, with their slots.
struct ProgrammerFile {
    const char* name;
    size_t slot;
};
constexpr std::array<ProgrammerFile, 3> kProgrammerFiles{{
    {"nprg6275.hex", 2},
    {"nprg6250sec.hex", 1},
    {"nprg6280.hex", 3},
}};

}  // namespace

int ServiceUpdateEngine::ChoosePackage() {
    if (SearchForUCC() == 1) {
        iUCC_exist = 1;
        // A package file that cannot be opened ends the package step: the loose files beside it
        // are not what the user put there to be written.
        uceResult = OpenPackage(packagePath);
        return uceResult;
    }
    iUCC_exist = 0;
    packagePath = engine::OwnProgramPath();
    uceResult = OpenPackage(packagePath);
    if (uceResult == 0) iUCC_exist = 1;
    return 0;
}

int ServiceUpdateEngine::OpenPackage(const std::string& path) {
    if (!MakePartsFolder()) {
        engine::WriteLog("Function: UCE(): error, no extraction folder");
        return -1;
    }
    const int result = UCE(path.c_str());
    // Parts kept in memory leave it empty.
    if (result != 0 || ::rmdir(partsFolder_.path().c_str()) == 0) partsFolder_.Remove();
    return result;
}

// Up to four service programs may share one work directory: each extracts its package into a
// private folder of its own there, so that one program's clean-up never deletes what another
// maps or is writing.
bool ServiceUpdateEngine::MakePartsFolder() {
    partsFolder_.Remove();
    const std::string workDir = engine::WorkDirectory();
    return !workDir.empty() && partsFolder_.Create(workDir, "package");
}

std::string ServiceUpdateEngine::PartsFolder() const {
    return partsFolder_.path().empty() ? engine::WorkDirectory() : partsFolder_.path();
}

int ServiceUpdateEngine::DeleteFiles() {
    const int result = CUpdateEngine::DeleteFiles();
    partsFolder_.Remove();
    return result;
}

void ServiceUpdateEngine::TakeProgrammerPart(const engine::EngineFileRecord& record) {
    if (record.HasData()) {
        flashProgrammer = record;
        return;
    }
    programmerPaths[0] = record.path;
    platform = 0;
}

int ServiceUpdateEngine::FindProgrammerFiles(const std::string& workDir, const std::vector<std::string>& names) {
    // Each search tells what the folder holds now.
    for (size_t slot = 1; slot <= 3; ++slot) programmerPaths[slot].clear();
    int taken = 0;
    for (const ProgrammerFile& file : kProgrammerFiles) {
        for (const std::string& name : names) {
            if (::strcasecmp(name.c_str(), file.name) != 0) continue;
            programmerPaths[file.slot] = workDir + "/" + name;
            engine::WriteLog(programmerPaths[file.slot]);
            ++taken;
            break;
        }
    }
    return taken;
}

void ServiceUpdateEngine::FilesFound() {
    for (size_t slot = 0; slot < kProgrammerSlots; ++slot)
        if (!programmerPaths[slot].empty())
            engine::ReportMessage(msg::kFoundProgrammer + static_cast<int>(slot), programmerPaths[slot]);
    int code = msg::kFoundFile;
    for (size_t r = 0; r < engine::kRecordCount; ++r) {
        // Found, but not the program's business.
        if (r == engine::kFactoryNvBackup) continue;
        if (fileRecords[r].HasPath()) engine::ReportMessage(code, fileRecords[r].path);
        ++code;
    }
}

engine::EngineFileRecord ServiceUpdateEngine::ChosenProgrammer() const {
    if (engine::IsMemoryPackage(engine::PackageKind())) return flashProgrammer;
    engine::EngineFileRecord chosen;
    // The package's own programmer serves every phone: a later phone, or one found in download
    // mode, has a platform whose slot only a search without a package fills.
    if (!programmerPaths[0].empty())
        chosen.path = programmerPaths[0];
    else if (platform >= 1 && platform <= 3)
        chosen.path = programmerPaths[static_cast<size_t>(platform)];
    return chosen;
}

bool ServiceUpdateEngine::ProgrammerReady() {
    flashProgrammer = ChosenProgrammer();
    // A phone in download mode may run its programmer already; one in diagnostic mode would be
    // switched to download mode and left there with nothing to start.
    if (flashProgrammer.Present() || emergencyDl != 0 || pendingDlReset != 0) return true;
    engine::WriteLog("\tNo flash programmer for this phone");
    return false;
}

}  // namespace service
