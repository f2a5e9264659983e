#pragma once
// A whole update as the end-user program runs it, through the Engine_ functions, in the test's
// own folders: the demo package stands where the program's own file would, a simulated phone
// with the identity, NV items and old files the package expects waits on the port folder, and
// the engine's fixed pauses run at a hundredth of their length (a 15 s wait takes 150 ms, long
// enough for a resetting phone to be back).
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "demo_package.h"
#include "engine.h"
#include "engine/engine_factory.h"
#include "engine/engine_state.h"
#include "engine/reporting.h"
#include "engine_rig.h"
#include "phonesim/phone.h"
#include "platform/clock.h"
#include "streamdl/klib_profile.h"
#include "testsupport/test_env.h"
#include "uce.h"
#include "update_phone.h"

namespace e2etest {

namespace fs = std::filesystem;
using demopkg::Bytes;

inline constexpr double kPauseScale = 0.01;
inline constexpr phonesim::Millis kResetDown{60};
inline constexpr phonesim::Millis kSoftwareReturnPause{15000};

// The scaled sleeper, with a look at each pause before it is slept.
class WatchedSleeper : public platform::ScaledSleeper {
public:
    WatchedSleeper() : ScaledSleeper(kPauseScale) {}
    void SleepFor(platform::Millis duration) override {
        {
            std::lock_guard lock(mutex_);
            for (auto& watch : watchers_) watch(duration);
        }
        ScaledSleeper::SleepFor(duration);
    }
    // Each watcher sees every later pause, in the order added.
    void Watch(std::function<void(platform::Millis)> watch) {
        std::lock_guard lock(mutex_);
        watchers_.push_back(std::move(watch));
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void(platform::Millis)>> watchers_;
};

inline demopkg::DemoOptions SmallPackage(int kind, bool withCefs = true) {
    demopkg::DemoOptions o;
    o.kind = kind;
    o.withCefs = withCefs;
    o.scale = 0.01;
    return o;
}

// What of the package the phone does not hold as it should: the flash programmer in its RAM, the
// partition table, and every image (but those of the types left out) as the programmer last
// received it, with its header, whole and closed.
inline std::vector<std::string> ImagesNotExact(const phonesim::Phone& phone, const demopkg::DemoPackage& package,
                                               const std::vector<uint8_t>& leftOut = {}) {
    const phonesim::ProgrammerRecord record = phone.programmerRecord();
    std::vector<std::string> wrong;
    if (phone.ramRead(demopkg::kProgrammerBase, package.programmer.size()) != std::optional<Bytes>(package.programmer))
        wrong.push_back("flash programmer");
    if (record.partitionTable != package.slots[KLIB_SLOT_PARTITION_TABLE]) wrong.push_back("partition table");
    for (const demopkg::PhoneImage& want : package.images) {
        if (std::find(leftOut.begin(), leftOut.end(), want.type) != leftOut.end()) continue;
        const phonesim::ProgrammerImage* got = nullptr;
        for (const phonesim::ProgrammerImage& image : record.images)
            if (image.type == want.type && image.status == 0) got = &image;
        if (got == nullptr || !got->whole || !got->closed || got->data != want.data || got->header != want.header)
            wrong.push_back(want.part);
    }
    return wrong;
}

// The new software starts with its own NV defaults: once the downloaded phone restarts (the
// first 15 s return pause), every listed item holds other bytes, so only a restore brings the
// user's values back.
inline void NewSoftwareResetsNvItems(WatchedSleeper& pauses, phonesim::Phone& phone, const demopkg::DemoPackage& package) {
    pauses.Watch([&phone, &package, done = false](platform::Millis pause) mutable {
        if (done || pause != kSoftwareReturnPause) return;
        done = true;
        for (const demopkg::NvSetting& item : package.nvItems) {
            if (item.elements.empty()) phone.setNvItem(item.id, Bytes(item.data.size(), 0xA5));
            for (const auto& [index, data] : item.elements) phone.setNvElement(item.id, index, Bytes(data.size(), 0x5A));
        }
    });
}

struct UpdateRig {
    testsupport::TestEnv env;
    fs::path savedCwd = fs::current_path();
    WatchedSleeper pauses;
    demopkg::DemoPackage package;
    std::string program = env.dir() / "kalvo";
    phonesim::Phone phone{[this] {
        phonesim::PhoneOptions o;
        o.portDir = env.portDir();
        return o;
    }()};
    std::map<uint16_t, phonesim::NvItem> nvBefore;

    explicit UpdateRig(const demopkg::DemoOptions& options) {
        engine::ResetState();
        enginetest::Reports::Get().Clear();
        std::string error;
        const auto built = demopkg::BuildDemoPackage(options, &error);
        if (!built) throw std::runtime_error(error);
        package = *built;
        package.recipe.prefix = Bytes{0x7F, 'E', 'L', 'F', 'k', 'a', 'l', 'v', 'o'};
        const auto bytes = mkpackage::BuildPackage(package.recipe, &error);
        if (!bytes) throw std::runtime_error(error);
        testsupport::WriteFile(program, std::string(bytes->begin(), bytes->end()));
        const auto fingerprint = mkpackage::FingerprintFromPem(mkpackage::DemoKeyPath(), &error);
        env.writeSettings("[package]\ntrusted_key = " + fingerprint.value_or("") + "\n");
        engine::SetOwnProgramPath(program);

        // The work folder is the current one; the end-user engine logs only into a log that exists.
        fs::current_path(env.dir().path());
        testsupport::WriteFile(env.dir() / engine::kLogFileName, "");
        platform::SetSleeper(&pauses);
        // The ping on the port held across a reset waits out its reply time before the port is
        // opened afresh: short here, long enough for a busy machine.
        streamdl::KlibProfile profile = streamdl::CurrentProfile();
        profile.replyWait = std::chrono::milliseconds(500);
        profile.lateReplyGrace = std::chrono::milliseconds(50);
        streamdl::SetProfile(profile);

        phone.setResetBehaviour(kResetDown);
        phone.start();
        demo::SetUpPhone(phone, package, package.phone);
        nvBefore = NvNow();
    }
    ~UpdateRig() {
        Engine_BeforeExit();
        phone.stop();
        engine::SetOwnProgramPath("");
        UCE_ClosePackage();
        streamdl::SetProfile({});
        platform::SetSleeper(nullptr);
        fs::current_path(savedCwd);
        engine::ResetState();
    }
    UpdateRig(const UpdateRig&) = delete;
    UpdateRig& operator=(const UpdateRig&) = delete;

    std::string path(const std::string& name) const { return env.dir() / name; }
    std::string BrtName() const { return package.phone.imei + ".brt"; }

    // The listed items as the phone holds them now.
    std::map<uint16_t, phonesim::NvItem> NvNow() const { return demo::NvSnapshot(phone, package); }

    void NewSoftwareResetsNvItems() { e2etest::NewSoftwareResetsNvItems(pauses, phone, package); }

    // The calls of the end-user program: its initialisation thread, then its transmission thread.
    static int RunUpdate() {
        Engine_SetCallBack(&enginetest::Reports::Callback);
        if (const int rc = Engine_Initialization(0); rc != 0) return rc;
        if (const int rc = Engine_Initialization(0); rc != 0) return rc;
        return Engine_Update();
    }

    // The program ends and starts again: a new engine and the shared state as at program start.
    static void RestartProgram() {
        Engine_BeforeExit();
        engine::ResetState();
        enginetest::Reports::Get().Clear();
    }

    std::vector<std::string> ImagesNotExact() const { return e2etest::ImagesNotExact(phone, package); }

    // The listed items that differ from before the update.
    std::vector<uint16_t> NvItemsChanged() const {
        std::vector<uint16_t> changed;
        const auto now = NvNow();
        for (const auto& [id, before] : nvBefore) {
            const auto it = now.find(id);
            if (it == now.end() || it->second.data != before.data || it->second.elements != before.elements)
                changed.push_back(id);
        }
        return changed;
    }

    size_t ImageBytes() const {
        size_t total = 0;
        for (const demopkg::PhoneImage& image : package.images) total += image.data.size() + image.header.size();
        return total;
    }
};

}  // namespace e2etest
