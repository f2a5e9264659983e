#pragma once
// The service program's whole updates through the Engine_ functions, in the test's own folders:
// the program's own file carries no package, the service engine is the one the Engine_ functions
// make, the engine's fixed pauses run at a hundredth of their length, and a simulated phone whose
// resets are short is started on the port folder. The test puts its files into the work folder
// and gives the phone what it needs.
#include <chrono>
#include <filesystem>
#include <string>

#include "engine.h"
#include "engine/engine_factory.h"
#include "engine/engine_state.h"
#include "phonesim/phone.h"
#include "platform/clock.h"
#include "service/service_update_engine.h"
#include "service_rig.h"
#include "streamdl/klib_profile.h"
#include "testsupport/test_env.h"
#include "uce.h"
#include "update_e2e_rig.h"

namespace servicetest {

struct ServiceProgramRig {
    testsupport::TestEnv env;
    std::filesystem::path savedCwd = std::filesystem::current_path();
    e2etest::WatchedSleeper pauses;
    phonesim::Phone phone{[this] {
        phonesim::PhoneOptions o;
        o.portDir = env.portDir();
        return o;
    }()};

    ServiceProgramRig() {
        engine::ResetState();
        Reports::Get().Clear();
        testsupport::WriteFile(path("quiltor"), "\x7f" "ELF quiltor");
        engine::SetOwnProgramPath(path("quiltor"));
        std::filesystem::current_path(env.dir().path());
        platform::SetSleeper(&pauses);
        service::UseServiceEngine();
        // The ping on a port whose phone has just gone waits out its reply time: short here,
        // long enough for a busy machine.
        streamdl::KlibProfile klib = streamdl::CurrentProfile();
        klib.replyWait = std::chrono::milliseconds(500);
        klib.lateReplyGrace = std::chrono::milliseconds(50);
        streamdl::SetProfile(klib);
        phone.setResetBehaviour(e2etest::kResetDown);
        phone.start();
    }
    ~ServiceProgramRig() {
        Engine_BeforeExit();
        phone.stop();
        engine::SetOwnProgramPath("");
        engine::SetEngineFactory(nullptr);
        UCE_ClosePackage();
        streamdl::SetProfile({});
        platform::SetSleeper(nullptr);
        std::filesystem::current_path(savedCwd);
        engine::ResetState();
    }
    ServiceProgramRig(const ServiceProgramRig&) = delete;
    ServiceProgramRig& operator=(const ServiceProgramRig&) = delete;

    std::string path(const std::string& name) const { return env.dir() / name; }
};

}  // namespace servicetest
