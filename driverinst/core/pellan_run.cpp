#include "driverinst/pellan_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "driverinst/driver_removal.h"
#include "driverinst/driver_store.h"
#include "driverinst/find_in_files.h"
#include "driverinst/pellan_tables.h"
#include "driverinst/pellan_ui.h"
#include "platform/version_info.h"
#include "text.h"

namespace driverinst {
namespace {

using Icon = PellanUi::Icon;
using Buttons = PellanUi::Buttons;

bool IsAccessibleFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(path.c_str(), R_OK | X_OK) == 0;
}

// The version text of a file below the store's system folder; empty when the store has none, so
// that an empty path never reads the running program's own version.
std::string StoreFileVersion(const DriverStore& store, const char* windowsPath) {
    const std::string real = store.ResolvePath(windowsPath);
    return real.empty() ? std::string() : platform::GetFileVersionText(real);
}

class PellanRun {
public:
    PellanRun(const std::string& ownDirectory, DriverStore& store, PellanUi& ui, std::FILE* out)
        : own_(ownDirectory), store_(store), ui_(ui), out_(out) {
        // Every error box of the removal helpers is also a failure the final message names.
        errorBox_ = [this](const std::string& text, const std::string& caption) {
            result_.failures.push_back(text);
            ui_.MessageBox(text, caption, Icon::Error, Buttons::Ok);
        };
    }

    PellanResult Run(const std::vector<std::string>& args, const platform::Settings& settings) {
        PellanUsbIds ids;
        std::string error;
        if (!LoadPellanUsbIds(settings, ids, error)) {
            ui_.MessageBox(error, kPellanTitle, Icon::Warning, Buttons::Ok);
            return result_;
        }
        hardwareIds_ = BuildHardwareIdTable(ids);
        // We never change the working directory: every path below is built from the own folder.
        if (!IsAccessibleFolder(own_)) {
            ui_.MessageBox("Cannot change to directory", "USBInstall", Icon::Warning, Buttons::Ok);
            return result_;
        }
        result_.actions = ChooseActions(args);
        if (result_.actions == 0) return result_;

        std::string reason;
        if (!store_.CheckAccess(reason)) {
            ui_.MessageBox(reason, kPellanTitle, Icon::Warning, Buttons::Ok);
            return result_;
        }
        ui_.ShowStatus();
        if (result_.actions & kActionRemove) Remove();
        if (result_.actions & kActionInstall) Install();
        Finish();
        return result_;
    }

private:
    std::string Inf(const char* stem) const { return detail::JoinPath(own_, std::string(stem) + ".inf"); }

    int ChooseActions(const std::vector<std::string>& args) {
        std::string oldVersion = StoreFileVersion(store_, "System32\\drivers\\zusbser.sys");
        if (oldVersion.empty()) oldVersion = StoreFileVersion(store_, "System32\\drivers\\qcusbser.sys");
        const std::string newVersion = platform::GetFileVersionText(detail::JoinPath(own_, "zusbser.sys"));

        if (args.size() > 1 && (args[1].find("/Uninstall") != std::string::npos ||
                                args[1].find("/Rollback") != std::string::npos)) {
            const auto answer = ui_.MessageBox("Would you like to remove USB driver?", "USB Driver",
                                               Icon::None, Buttons::YesNo);
            return answer == PellanUi::Answer::Yes ? kActionRemove : 0;
        }
        const int answer = ui_.RunScenario(oldVersion, newVersion);
        return (answer & kScenarioAnswered) ? (answer ^ kScenarioAnswered) & (kActionInstall | kActionRemove)
                                            : 0;
    }

    void Remove() {
        ui_.SetStatus("Removing registry entries");
        for (auto id = hardwareIds_.rbegin(); id != hardwareIds_.rend(); ++id) {
            RemoveDevicesByHardwareId(store_, *id, 1, errorBox_, out_);
        }
        ui_.SetStatus("Removing inf files");
        for (const char* stem : {"zusb", "zmdm", "zser", "qcusb", "qcmdm", "qcser"}) {
            RemoveInstalledInf(store_, Inf(stem));
        }
        switch (store_.WindowsDirectoryState()) {
        case DriverStore::WindowsFolder::NotUsed:
            return;  // a store without a Windows folder has no old files or INF copies there
        case DriverStore::WindowsFolder::Missing:
            result_.failures.push_back("The Windows folder of the driver store is missing: " + store_.Describe());
            return;
        case DriverStore::WindowsFolder::Present:
            break;
        }
        ui_.SetStatus("Erasing sys and inf files ...");
        // Missing or undeletable files are expected here: most systems hold only some of them.
        for (const char* path : kCleanupPaths) store_.DeleteStoreFile(path);
        RemoveInfCopiesNamingIds();
    }

    // Installed copies whose text names one of the ids, found by content, with their .pnf files.
    void RemoveInfCopiesNamingIds() {
        const std::string infFolder = store_.ResolvePath("inf");
        if (infFolder.empty()) return;
        for (const std::string& id : hardwareIds_) {
            CFindInFiles finder(infFolder, "oem*.inf", CFindInFiles::kRegularExpression);
            ui_.SetStatus("Finding other realated inf files ...");
            finder.Find(detail::UpperAscii(id), FindReport(), nullptr);
            for (std::size_t i = 0; i < finder.HitArraySize(); ++i) {
                const FindHit hit = finder.GetHit(i);
                ui_.SetStatus("Found (" + hit.fileName + ")");
                // A name with a separator (a Linux file may be called "oem\\x.inf") would reach
                // another folder; only plain names of the INF folder are deleted.
                if (hit.fileName.find_first_of("/\\") != std::string::npos) continue;
                for (const char* extension : {"inf", "pnf"}) {
                    store_.DeleteStoreFile("inf\\" + detail::ReplaceExtension(hit.fileName, extension));
                }
            }
        }
    }

    void Install() {
        std::string copy;
        ui_.SetStatus("Installing zusb.inf ...");
        if (!store_.InstallInf(Inf("zusb"), copy)) {
            const std::string line = FormatLastError("Installing zusb.inf");
            std::fprintf(out_, "%s\n", line.c_str());
            std::fflush(out_);
            result_.failures.push_back(line);
        }
        ui_.SetStatus("Installing zser.inf ...");
        if (!store_.InstallInf(Inf("zser"), copy)) ReportLastError("ZSER.INF", errorBox_);
        ui_.SetStatus("Installing zmdm.inf ...");
        if (!store_.InstallInf(Inf("zmdm"), copy)) ReportLastError("ZMDM.INF", errorBox_);
    }

    // Never a bare success text after a failure: the message then names every failed step.
    void Finish() {
        if (result_.failures.empty()) {
            ui_.MessageBox("Operation completed", kPellanTitle, Icon::None, Buttons::Ok);
            return;
        }
        std::string text = "Operation completed with errors:";
        for (const std::string& failure : result_.failures) text += "\n" + failure;
        ui_.MessageBox(text, kPellanTitle, Icon::Warning, Buttons::Ok);
    }

    std::string own_;
    DriverStore& store_;
    PellanUi& ui_;
    std::FILE* out_;
    ErrorBox errorBox_;
    std::vector<std::string> hardwareIds_;
    PellanResult result_;
};

}  // namespace

PellanResult RunPellan(const std::vector<std::string>& args, const std::string& ownDirectory,
                       DriverStore& store, const platform::Settings& settings, PellanUi& ui,
                       std::FILE* out) {
    return PellanRun(ownDirectory, store, ui, out).Run(args, settings);
}

}  // namespace driverinst
