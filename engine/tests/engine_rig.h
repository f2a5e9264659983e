#pragma once
// An engine against a simulated phone, in the test's own folders: the engine's work directory is
// the test's folder, its diagnostic handle a download-library port on the phone's diagnostic
// port, and every callback report is recorded.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_state.h"
#include "engine/reporting.h"
#include "engine/update_engine.h"
#include "klib.h"
#include "phonesim/phone.h"
#include "platform/clock.h"
#include "testsupport/test_env.h"

namespace enginetest {

struct Report {
    int progress;
    int code;
    std::string text;
};

// What the registered callback received, in order (it may be called from two threads).
class Reports {
public:
    static Reports& Get() {
        static Reports r;
        return r;
    }
    static int64_t Callback(int progress, int code, const char* text) {
        std::lock_guard lock(Get().mutex_);
        Get().list_.push_back({progress, code, text != nullptr ? text : ""});
        return 0;
    }
    std::vector<Report> All() {
        std::lock_guard lock(mutex_);
        return list_;
    }
    // The message codes only (reports with a text), in order.
    std::vector<int> Codes() {
        std::vector<int> codes;
        for (const Report& r : All())
            if (!r.text.empty()) codes.push_back(r.code);
        return codes;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        list_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Report> list_;
};

// Every fixed pause, in order.
class PauseList : public platform::Sleeper {
public:
    void SleepFor(platform::Millis d) override {
        std::lock_guard lock(mutex_);
        list_.push_back(d.count());
    }
    std::vector<long long> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(list_, {});
    }

private:
    std::mutex mutex_;
    std::vector<long long> list_;
};

// The texts of a log's lines, without their date and time ("MM/DD/YY HH:MM:SS ").
inline std::vector<std::string> LogLineTexts(const std::string& log) {
    constexpr size_t kStamp = 18;
    std::vector<std::string> texts;
    for (size_t at = 0; at < log.size();) {
        const size_t end = std::min(log.find('\n', at), log.size());
        if (end - at >= kStamp) texts.push_back(log.substr(at + kStamp, end - at - kStamp));
        at = end + 1;
    }
    return texts;
}

// Makes the engine under test once the rig has set the stage (another program's engine, say).
using EngineMaker = std::function<std::unique_ptr<engine::CUpdateEngine>()>;

// The engine's work directory with an "updateFU.log" in it (so the end-user engine logs), the
// fixed pauses recorded rather than slept.
struct EngineRig {
    testsupport::TestEnv env;
    platform::RecordingSleeper pauses;
    std::filesystem::path savedCwd = std::filesystem::current_path();
    std::unique_ptr<engine::CUpdateEngine> engine;

    explicit EngineRig(engine::EngineProfile profile = engine::EngineProfile::EndUser(), bool withLog = true)
        : EngineRig([profile] { return std::make_unique<engine::CUpdateEngine>(profile); }, withLog) {}
    explicit EngineRig(const EngineMaker& make, bool withLog = true) {
        engine::ResetState();
        Reports::Get().Clear();
        platform::SetSleeper(&pauses);
        std::filesystem::current_path(env.dir().path());
        if (withLog) testsupport::WriteFile(env.dir() / engine::kLogFileName, "");
        engine = make();
        engine->_SetCallBack(&Reports::Callback);
        engine->FirstInitialisation();
    }
    ~EngineRig() {
        engine.reset();
        std::filesystem::current_path(savedCwd);
        platform::SetSleeper(nullptr);
        engine::ResetState();
    }
    // The kind of package the engine's steps see (0: none).
    static void SetPackageKind(int kind) {
        std::lock_guard lock(engine::State().mutex);
        engine::State().packageKind = kind;
    }
    std::string path(const std::string& name) const { return env.dir() / name; }
    std::string Log() const { return testsupport::ReadFile(env.dir() / engine::kLogFileName); }
    std::vector<std::string> LogTexts() const { return LogLineTexts(Log()); }
};

// The rig with a started phone and the engine holding its diagnostic port.
struct PhoneEngineRig : EngineRig {
    phonesim::Phone phone{[this] {
        phonesim::PhoneOptions o;
        o.portDir = env.portDir();
        return o;
    }()};

    explicit PhoneEngineRig(engine::EngineProfile profile = engine::EngineProfile::EndUser())
        : PhoneEngineRig([profile] { return std::make_unique<engine::CUpdateEngine>(profile); }) {}
    explicit PhoneEngineRig(const EngineMaker& make) : EngineRig(make) {
        phone.start();
        engine->comPort = phone.comNumber(phonesim::Port::Diag);
        engine->diagHandle = KLIB_OpenPort(static_cast<uint16_t>(engine->comPort));
        engine->phoneConnected = engine->diagHandle != nullptr;
        engine->imei = "012345678901234";
        engine->brtFileName = "12345678901234.brt";
    }
    ~PhoneEngineRig() {
        if (engine && engine->diagHandle != nullptr) KLIB_ClosePort(engine->diagHandle);
        if (engine) engine->diagHandle = nullptr;
    }
};

}  // namespace enginetest
