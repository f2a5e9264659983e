#pragma once
// The service program's update engine: the update engine created with the service values, with
// the steps that program does its own way put in place through the engine's hooks: where the
// package comes from, which flash programmer a phone gets, the files found reported, a backup file
// asked for when a phone lost its IMEI, the identification's ping, a downgrade as a warning, an NV
// restore run once more, and the customisation download.
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/update_engine.h"
#include "engine/zip_archive.h"
#include "service/customisation_module.h"

namespace service {

class ServiceUpdateEngine : public engine::CUpdateEngine {
public:
    // The customisation step drives this module (the program's own unless a test gives another).
    explicit ServiceUpdateEngine(std::unique_ptr<CustomisationModule> customisation = MakeVantelModule());
    ~ServiceUpdateEngine() override;

    // The flash programmers: 0 the package's own part, 1 "nprg6250sec.hex", 2 "nprg6275.hex",
    // 3 "nprg6280.hex" from the work directory; the other slots stay empty.
    static constexpr size_t kProgrammerSlots = 8;
    std::array<std::string, kProgrammerSlots> programmerPaths;
    // The phone's platform, which picks slots 1 to 3: from the build id's model number, 1 for a
    // phone found in download mode, 0 when a package of files carries its own programmer, and
    // kPlatformUnknown until a phone told it (and again once it is given up).
    static constexpr int kPlatformUnknown = 32;
    int platform = kPlatformUnknown;
    // The customisation module is open on diagHandle: from the customisation step that opened it
    // until that handle closes (the phone given up, its number opened afresh after a reset, or
    // the program's exit), whichever comes first.
    bool customisationOpen = false;

    // Within an update, a software download that is due but failed its checks ends it here,
    // before any step.
    int _Initialization(int port) override;
    int DeleteFiles() override;
    // Writes the customisation NV items: those the plain ini's script makes, then those of the
    // customisation file; 0 also when neither is there, -1 at the first failure.
    int DownloadCUST() override;

    // The programmer the next download would give the phone: the package's own whenever there is
    // one, else the one of the phone's platform; empty when there is none.
    engine::EngineFileRecord ChosenProgrammer() const;
    // The folder the package's parts were extracted into (empty: none of its own).
    const std::string& PartsFolderPath() const { return partsFolder_.path(); }

protected:
    void CloseExtensions() override;
    void DiagHandleClosing() override { CloseCustomisation(); }
    void AnnounceStep(const engine::Message& announcement) override;
    void SpaceShortfall() override;
    int NvRestoreBelowBar(nvtools::CKorvelNV& worker, bool fromMemory) override;
    int ChoosePackage() override;
    void TakeProgrammerPart(const engine::EngineFileRecord& record) override;
    int FindProgrammerFiles(const std::string& workDir, const std::vector<std::string>& names) override;
    void FilesFound() override;
    int CheckNewSoftwareAgainstPhone() override;
    int ImeiUnreadableAfterCefs() override;
    bool ProgrammerReady() override;
    std::string PartsFolder() const override;
    bool PingDiagMode(ResourceContext handle) override;
    void BuildIdRead() override;
    int DownloadModeCheck(int pass, bool streaming) override;
    int KeepHeldDownloadModePhone(bool streaming) override;

private:
    // A software download is due: a package step of code 2, or without a package the AMSS image
    // and the partition table present.
    bool SoftwareDownloadDue() const;
    // UCE of path into a fresh folder of this process's own; the folder goes again when nothing
    // was written into it.
    int OpenPackage(const std::string& path);
    bool MakePartsFolder();
    // Opens the customisation module on diagHandle unless it is open; false when it cannot be.
    bool OpenCustomisation();
    void CloseCustomisation();
    bool WriteNvArray(int made, const char* notMadeLine);

    // Everything in it is this process's: it made the folder, mode 0700.
    engine::PrivateTempFolder partsFolder_;
    std::unique_ptr<CustomisationModule> customisation_;
};

// The service program calls this before its first Engine_ call: the Engine_ functions then make
// this engine, and the streaming download library runs with the service program's values.
void UseServiceEngine();

}  // namespace service
