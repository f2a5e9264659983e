// The simulated phone on its own, for the end-user program to update: prepared for the demo
// package, it runs until it is told to end, then shows whether it holds the package's software.
#include <cstdio>
#include <string>

#include "demo_phone.h"
#include "demo_steps.h"
#include "update_phone.h"
#include "wait_for_end.h"

namespace demo {
namespace {

const char kUsage[] =
    "usage: phoneupd_demo --phone [demo package options] [--reset-ms N] [--other-phone]\n"
    "  starts a simulated phone prepared for the demo package of these options and runs until\n"
    "  SIGINT, SIGTERM or the end of its standard input; then checks the phone against the package\n"
    "  --reset-ms N     how long the phone's ports are away on a reset (default 300)\n"
    "  --other-phone    a phone whose customisation does not match the package\n";

}  // namespace

int RunPhoneHost(int argc, char** argv) {
    PhoneRunOptions options;
    std::string error;
    if (!ParsePhoneRunOptions(argc, argv, false, kUsage, options, error)) {
        std::fprintf(stderr, "phoneupd_demo: %s\n", error.c_str());
        return 2;
    }
    // Whoever waits for the ports reads them as they come.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Blocked before the phone's threads start, so that they inherit the mask.
    const sigset_t signals = BlockEndSignals();

    std::printf("phoneupd demo: a simulated phone for the end-user program\n");
    const auto package = BuildAndShowPackage(options.package, error);
    if (!package) return Fail(error);
    phonesim::Phone phone;
    StartDemoPhone(phone, *package, options);
    const auto nvBefore = NvSnapshot(phone, *package);
    std::printf("   ready; ends on SIGINT, SIGTERM or the end of the standard input\n");

    WaitForEnd(signals);
    const bool ok = ShowPhone(phone, *package, nvBefore);
    phone.stop();
    if (!ok) return Fail("the phone does not hold what the package carries");
    std::printf("-> the phone holds the package's software and its own NV items\n");
    return 0;
}

}  // namespace demo
