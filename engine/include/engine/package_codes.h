#pragma once
// The numbers of the package format that name things: the type of each part and the step codes of
// the operation list. The engine reads them; the tools that build packages write the same ones.
#include <cstdint>

namespace engine {

enum PartType : uint32_t {
    kPartitionTablePart = 1,
    kOtpBootLoaderPart = 2,
    kPrimaryBootLoaderPart = 3,
    kChipsetSblHeaderPart = 4,
    kChipsetSblPart = 5,
    kOemSblHeaderPart = 6,
    kOemSblPart = 7,
    kAmssHeaderPart = 8,
    kAmssPart = 9,
    kAppsHeaderPart = 10,
    kAppsPart = 11,
    kEfsArchivePart = 12,
    kCefsPart = 13,
    kPlainIniPart = 22,
    kProductSpecificPart = 23,
    kTemplateNvBackupPart = 24,
    kQcnTemplatePart = 25,
    kBackupListPart = 26,
    kCustomisationFilePart = 29,
    kProgrammerPart = 101,
    kSmsOnExitPart = 103,
    kUnwantedListPart = 104,
};

enum StepCode : uint32_t {
    kEndOfList = 0,
    kResetStep = 1,
    kSoftwareStep = 2,
    kEfsStep = 3,
    kCefsStep = 6,
    kBackupStep = 7,
    kRestoreStep = 8,
    kQcnBackupStep = 9,
    kQcnRestoreStep = 10,
    kCustomisationStep = 11,
    kCnvBackupStep = 12,
    kTemplateStep = 13,
    kQcnDownloadStep = 14,
    kSpcStep = 51,
    kSilentBackupStep = 52,
    kUnwantedStep = 53,
    kOfflineStep = 54,
    kKeypadStep = 55,
};

}  // namespace engine
