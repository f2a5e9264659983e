/*
 * Turns the command line into the settings of a demo phone run, builds and prints the package
 * those settings describe, and starts a simulated phone prepared for it. The package must be built
 * before the phone is started, because the phone's preparation takes its data from it. No state is
 * kept here between calls: results travel in the options, the package and the error text.
 */
#include "demo_phone.h"

#include <cstdio>
#include <cstdlib>

#include "demo_steps.h"
#include "update_phone.h"

namespace demo {
namespace {

const char* KindText(int kind) {
    switch (kind) {
        case 5: return "plain, extracted to files";
        case 6: return "enciphered and signed, extracted to files";
        case 7: return "plain, used in memory";
        default: return "enciphered and signed, used in memory";
    }
}

}  // namespace

bool ParsePhoneRunOptions(int argc, char** argv, bool withPauseScale, const char* usage, PhoneRunOptions& o,
                          std::string& error) {
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // A continue in this switch moves the outer loop on, while break only leaves the switch,
        // so an argument that is no package option reaches the tests below.
        switch (demopkg::TakeDemoOption(argc, argv, i, o.package, &error)) {
            case demopkg::OptionResult::Taken: continue;
            case demopkg::OptionResult::Bad: return false;
            case demopkg::OptionResult::NotDemoOption: break;
        }
        if (a == "--other-phone") {
            o.otherPhone = true;
            continue;
        }
        // Takes the next argument before the option is recognised, so an option without a value
        // must be handled above. For a last argument value stays null, both branches are skipped
        // and the error below is reached.
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        char* end = nullptr;
        if (a == "--pause-scale" && withPauseScale && value) {
            o.pauseScale = std::strtod(value, &end);
            // The end tests refuse text with no number and text with a tail, such as "0.5x"; a NaN
            // fails both comparisons.
            if (end != value && *end == '\0' && o.pauseScale >= 0 && o.pauseScale <= 1) continue;
        } else if (a == "--reset-ms" && value) {
            const long ms = std::strtol(value, &end, 10);
            o.resetMs = static_cast<int>(ms);
            // The range is checked on the long, not on the narrowed int: 4294967596 would narrow
            // to 300 but is still refused.
            if (end != value && *end == '\0' && ms >= 0 && ms <= 60000) continue;
        }
        error = "bad option " + a + (value ? std::string(" ") + value : std::string()) + "\n" + usage;
        return false;
    }
    return true;
}

std::optional<demopkg::DemoPackage> BuildAndShowPackage(const demopkg::DemoOptions& options, std::string& error) {
    Step("the demo package of seed " + std::to_string(options.seed));
    auto p = demopkg::BuildDemoPackage(options, &error);
    if (!p) return p;
    std::printf("   kind %d (%s), version \"%s\"\n", p->recipe.kind, KindText(p->recipe.kind), p->recipe.version.c_str());
    for (const auto& part : p->recipe.parts)
        std::printf("   part type %3u  %-28s %9zu bytes\n", part.type, part.name.c_str(), part.bytes.size());
    std::printf("   operations:");
    for (const auto& op : p->recipe.operations) std::printf(" %u %s;", op.code, op.text.c_str());
    std::printf("\n   version record in amss.mbn: \"%s\"\n", p->versionRecord.c_str());
    return p;
}

void StartDemoPhone(phonesim::Phone& phone, const demopkg::DemoPackage& package, const PhoneRunOptions& options) {
    Step("starting the simulated phone (a reset takes its ports away for " + std::to_string(options.resetMs) + " ms)");
    phone.setResetBehaviour(phonesim::Millis(options.resetMs));
    phone.start();
    std::printf("   modem port COM%d, diagnostic port COM%d\n", phone.comNumber(phonesim::Port::Modem),
                phone.comNumber(phonesim::Port::Diag));
    PreparePhone(phone, package, options.otherPhone ? package.otherPhone : package.phone);
}

}  // namespace demo
