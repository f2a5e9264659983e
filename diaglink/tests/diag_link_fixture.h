#pragma once
// A simulated phone in the test's own port folder and a context on its diagnostic port, with
// time-outs small enough that no test waits seconds.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "diag_ftm.h"
#include "phonesim/phone.h"
#include "testsupport/test_env.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Answers come fast from the simulator; a generous default keeps loaded CI machines green, and
// tests about time-outs lower the one they wait out.
inline const diaglink::Diag_FTM::TimeOutTable kTestTimeOuts = {2000, 1000, 200, 1000, 6000, 2000, 10000};

inline phonesim::PhoneOptions optionsIn(const testsupport::TestEnv& env) {
    phonesim::PhoneOptions o;
    o.portDir = env.portDir();
    return o;
}

// A started phone; every context made from now on gets the test time-outs.
struct PhoneRig {
    testsupport::TestEnv env;
    phonesim::Phone phone{optionsIn(env)};

    PhoneRig() {
        diaglink::Diag_FTM::SetDefaultTimeOutTable(kTestTimeOuts);
        phone.start();
    }
    int diagCom() const { return phone.comNumber(phonesim::Port::Diag); }
};

struct Rig : PhoneRig {
    std::unique_ptr<diaglink::Diag_FTM> ftm;

    Rig() { ftm = std::make_unique<diaglink::Diag_FTM>(diagCom()); }
    ~Rig() { ftm.reset(); }
};

// Polls until the condition holds or the time is up; returns the condition's last value.
template <typename Pred>
bool waitUntil(Pred&& done, std::chrono::milliseconds timeout, std::chrono::milliseconds step = 1ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(step);
    return done();
}

inline long long elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace linktest
