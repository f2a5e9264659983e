#pragma once
// The customisation module against a simulated phone, in the test's own folders: the test folder
// is the work folder (the module's saved folder) and holds the module's logs; the module is
// started as its registry would start it and, unless asked not to, connected by the phone's COM
// number. Pings and NV requests of a silent phone give up after a fraction of a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diag_ftm.h"
#include "modules/vantel_python_module.h"
#include "phonesim/phone.h"
#include "platform/clock.h"
#include "streamdl/klib_profile.h"
#include "testsupport/test_env.h"

namespace vanteltest {

using namespace std::chrono_literals;
using phonesim::Bytes;

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Entries of the module's NV array, as the script commands or a file read would add them.
inline void AddPlain(modules::CVantelPythonModule& m, int id, const Bytes& data) {
    m.ItemList().Add(nvtools::CNVItem(data.data(), static_cast<int>(data.size()), id));
}
inline void AddNamed(modules::CVantelPythonModule& m, const std::string& name, const Bytes& data) {
    m.NamedList().Add(nvtools::CNVItem(data.data(), static_cast<int>(data.size()), name));
}

// What the host's two callbacks received (they take no context).
struct HostReports {
    static HostReports& Get() {
        static HostReports reports;
        return reports;
    }
    static void Progress(int total, int current) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        Get().progress.emplace_back(total, current);
    }
    static void Message(const char* text) {
        std::lock_guard<std::mutex> lock(Get().mutex);
        Get().messages.emplace_back(text != nullptr ? text : "");
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        progress.clear();
        messages.clear();
    }
    std::mutex mutex;
    std::vector<std::pair<int, int>> progress;
    std::vector<std::string> messages;
};

// The module with its statement runner open to the tests.
class TestModule : public modules::CVantelPythonModule {
public:
    TestModule() : CVantelPythonModule("0") {}
    using CModulePython::RunStatement;
};

struct RigOptions {
    bool connect = true;
    bool startPhone = true;
    phonesim::Persona persona = phonesim::Persona::Phone;
};

// The simulated phone in the test's own folders, the test folder being the current folder.
// Pings and NV requests of a silent phone give up after a fraction of a second.
struct PhoneRig {
    testsupport::TestEnv env;
    std::filesystem::path savedCwd = std::filesystem::current_path();
    phonesim::Phone phone;

    explicit PhoneRig(RigOptions options = {}) : phone(PhoneOptionsFor(env, options)) {
        std::filesystem::current_path(env.dir().path());
        streamdl::KlibProfile profile = streamdl::EndUserProfile();
        profile.replyWait = 300ms;
        profile.lateReplyGrace = 50ms;
        streamdl::SetProfile(profile);
        diaglink::Diag_FTM::SetDefaultTimeOutTable({1000, 80, 200, 1000, 6000, 2000, 2000});
        HostReports::Get().Clear();
        if (options.startPhone) phone.start();
    }
    ~PhoneRig() {
        phone.stop();
        std::filesystem::current_path(savedCwd);
        streamdl::SetProfile(streamdl::EndUserProfile());
        diaglink::Diag_FTM::SetDefaultTimeOutTable(diaglink::Diag_FTM::kDefaultTimeOuts);
        platform::SetSleeper(nullptr);
    }
    PhoneRig(const PhoneRig&) = delete;
    PhoneRig& operator=(const PhoneRig&) = delete;

    int com() const { return phone.comNumber(phonesim::Port::Diag); }
    std::string path(const std::string& name) const { return env.dir() / name; }
    void write(const std::string& name, const std::string& text) const { testsupport::WriteFile(path(name), text); }
    // What the test left in the work folder: all but the module's logs and the test's own folders.
    std::vector<std::string> WorkFiles() const {
        std::vector<std::string> names;
        for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(env.dir().path())) {
            const std::string name = e.path().filename();
            const std::string ext = e.path().extension();
            if (ext != ".log" && ext != ".err" && e.path() != env.portDir() && e.path() != env.runtimeDir())
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // The bytes of an entry of the NV array.
    static Bytes Data(const nvtools::CNVItem* item) {
        if (item == nullptr || item->GetData() == nullptr) return {};
        return Bytes(item->GetData(), item->GetData() + item->GetSize());
    }
    // NV requests (read 26 or write 27) the phone received for an item.
    std::vector<Bytes> NvRequests(uint8_t command, uint16_t id) const {
        std::vector<Bytes> found;
        for (const phonesim::Request& r : phone.requests()) {
            if (r.bytes.size() >= 3 && r.bytes[0] == command && (r.bytes[1] | r.bytes[2] << 8) == id) found.push_back(r.bytes);
        }
        return found;
    }

private:
    static phonesim::PhoneOptions PhoneOptionsFor(const testsupport::TestEnv& env, const RigOptions& options) {
        phonesim::PhoneOptions o;
        o.portDir = env.portDir();
        o.withModemPort = false;
        o.persona = options.persona;
        return o;
    }
};

// The module on the simulated phone, started as its registry would start it and, unless asked
// not to, connected by the phone's COM number. The test folder is its work folder and holds its
// logs.
struct VantelRig : PhoneRig {
    std::unique_ptr<TestModule> module;

    explicit VantelRig(RigOptions options = {}) : PhoneRig(options) {
        module = std::make_unique<TestModule>();
        module->Register(nullptr, env.dir().path(), env.dir().path());
        module->SetIdleWaitTimeout(300ms);
        EXPECT_TRUE(module->Startup() && module->OnStartupCompleted());
        module->SetCallbacks(&HostReports::Progress, &HostReports::Message);
        if (options.connect) {
            EXPECT_TRUE(module->OnCmdConnect(std::to_string(com()), false));
        }
    }
    ~VantelRig() {
        if (module) module->OnClose();
        module.reset();
    }

    std::string Log() const { return Read(".log"); }
    std::string Err() const { return Read(".err"); }
    std::string Read(const char* ext) const {
        const std::string file = path(std::string(modules::kVantelModuleName) + "0" + ext);
        return std::filesystem::exists(file) ? testsupport::ReadFile(file) : std::string();
    }
    // The repr() of a Python expression evaluated with the module's commands.
    std::string Eval(const std::string& expression) {
        static int number = 0;
        const std::string tag = "<<" + std::to_string(++number) + ">>";
        if (!module->RunStatement("LOG('" + tag + "' + repr(" + expression + ") + '" + tag + "')\n")) return "<failed>";
        const std::string log = Log();
        const std::size_t start = log.rfind(tag, log.rfind(tag) - 1);
        if (start == std::string::npos) return "<not logged>";
        const std::size_t end = log.rfind(tag);
        return log.substr(start + tag.size(), end - start - tag.size());
    }
};

}  // namespace vanteltest
