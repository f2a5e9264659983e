// mkpackage: builds firmware packages for tests and the demo.
#include "demo_package.h"
#include "package_builder.h"
#include "package_settings.h"
#include "platform/file_io.h"
#include "platform/private_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

const char kUsage[] =
    "usage:\n"
    "  mkpackage build -o OUT --kind N [options]   build a package\n"
    "  mkpackage demo -o OUT [demo options]        build the demo package for the simulated phone from\n"
    "                                                seeded images (the same options rebuild the same bytes)\n"
    "  mkpackage fingerprint [--rsa-key PEM]         print the trusted_key value for the settings: SHA-256\n"
    "                                                of the public key in DER (SubjectPublicKeyInfo)\n"
    "  mkpackage keytext [--rsa-key PEM]             print the key text a package carries\n"
    "\n"
    "build options:\n"
    "  --kind N               1 to 8: odd kinds are plain, even kinds enciphered and signed;\n"
    "                         1, 2, 5, 6 are extracted to files, 3, 4, 7, 8 used in memory\n"
    "  -o, --output OUT       the package file to write\n"
    "  --executable EXE       write EXE followed by the package (a program with its package appended)\n"
    "  --part FILE[:TYPE[:NAME]]  add a part (type 0 and the file's own name by default); repeatable\n"
    "  --op CODE:TEXT         add an operation; repeatable\n"
    "  --ops FILE             add operations from FILE, one \"CODE TEXT\" per line\n"
    "  --version TEXT         the package's version text\n"
    "  --rsa-key PEM          private key that signs enciphered kinds (default: the demo/test key)\n"
    "  --aes-key HEX --aes-iv HEX  32 hex digits each (default: [package] aes_key/aes_iv of the settings)\n"
    "\n"
    "demo options (enciphered kinds use the demo key and the default settings' cipher values):\n"
    "  -o, --output OUT       the package file to write\n"
    "  --executable EXE       write EXE followed by the package\n";

// Part files, programs and operation lists: regular files only (a FIFO would stall the build, a
// folder read as no bytes, a device never end), and no larger than a package can be.
bool readFile(const std::string& path, mkpackage::Bytes* out) {
    // The largest value of an unsigned 32-bit number, one byte less than 4 GiB.
    constexpr uint64_t kMaxInputFile = 0xFFFFFFFFull;
    return platform::ReadRegularFile(path, kMaxInputFile, *out) == platform::OpenReadResult::Ok;
}

// The help for the demo options is kept next to their parser in demopkg, so the full usage
// consists of two texts.
void printUsage(std::FILE* to) {
    std::fputs(kUsage, to);
    std::fputs(demopkg::kDemoOptionsHelp, to);
}

// Returns the exit status 2, so that a caller can report and leave with a single "return
// die(...)".
int die(const std::string& message) {
    std::fprintf(stderr, "mkpackage: %s\n", message.c_str());
    return 2;
}

// The code has to be a decimal number to its last character and fit into 32 bits: "7x" and
// "4294967296" are refused. The empty text is tested separately, because strtoul stops at its end
// as it does after a good number. The recipe is unchanged on failure.
bool parseOperation(const std::string& code, const std::string& text, mkpackage::PackageRecipe* recipe) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(code.c_str(), &end, 10);
    if (code.empty() || *end != '\0' || v > 0xFFFFFFFFul) return false;
    recipe->operations.push_back({static_cast<uint32_t>(v), text});
    return true;
}

// Writes bytes to output through a new file put in place only when whole, so a link at the
// output (or beside it) is replaced, never written through. A program with its package appended
// keeps the program's permissions; a package alone gets those of any new file.
int writeOutput(const std::string& output, const std::string& executable, const mkpackage::Bytes& bytes) {
    // umask can be read only by setting it, so it is set to 0 and put back at once. The mask
    // belongs to the whole process, so no other thread should create files in between.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // fchmod does not apply the mask, so it is taken off here: with a mask of 022 the mode is
    // 0644.
    mode_t mode = 0666 & ~mask;
    struct stat st{};
    // 07777 keeps the set-ID and sticky bits as well as the nine permission bits. If the program
    // cannot be examined, the mode of a new file stays.
    if (!executable.empty() && ::stat(executable.c_str(), &st) == 0) mode = st.st_mode & 07777;
    platform::ReplacingFile file;
    // The order matters: contents and permissions are complete before Commit puts the file in
    // place, so the output name never shows a half-written file or one with the wrong mode.
    if (!file.Open(output) || !platform::WriteAllFd(file.fd(), bytes.data(), bytes.size()) ||
        ::fchmod(file.fd(), mode) != 0 || !file.Commit())
        return die("cannot write " + output);
    return 0;
}

// mkpackage demo: the demo package of the options, alone or behind a program.
int demo(int argc, char** argv) {
    demopkg::DemoOptions options;
    std::string output, executable, error;
    // Starts behind the program name and the command.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            printUsage(stdout);
            return 0;
        }
        // The demo options are tried first, and TakeDemoOption moves i past a value it uses.
        // "continue" goes on with the loop, while "break" leaves just the switch and lets the
        // options below have their turn.
        switch (demopkg::TakeDemoOption(argc, argv, i, options, &error)) {
            case demopkg::OptionResult::Taken: continue;
            case demopkg::OptionResult::Bad: return die(error);
            case demopkg::OptionResult::NotDemoOption: break;
        }
        // The name is checked before the value, so an unknown option at the end is reported as
        // unknown and not as lacking a value.
        if (a != "-o" && a != "--output" && a != "--executable") return die("unknown option " + a + "\n" + kUsage);
        if (i + 1 >= argc) return die(a + " needs a value");
        (a == "--executable" ? executable : output) = argv[++i];
    }
    if (output.empty()) return die(std::string("demo needs -o OUT\n") + kUsage);
    auto package = demopkg::BuildDemoPackage(options, &error);
    if (!package) return die(error);
    // The program becomes the recipe's prefix, so BuildPackage returns program and package as one
    // run of bytes.
    if (!executable.empty() && !readFile(executable, &package->recipe.prefix)) return die("cannot read executable " + executable);
    const auto bytes = mkpackage::BuildPackage(package->recipe, &error);
    if (!bytes) return die(error);
    return writeOutput(output, executable, *bytes);
}

}  // namespace

int main(int argc, char** argv) {
    // Asking for help succeeds and prints to stdout; a call without a command is an error, with
    // the usage on stderr and status 2.
    if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
        printUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string command = argv[1];
    // demo has its own option loop, since some of its options, such as --no-efs, take no value.
    // The commands below share the loop that follows.
    if (command == "demo") return demo(argc, argv);
    mkpackage::PackageRecipe recipe;
    // Set before the options are read, so that --rsa-key replaces it.
    recipe.rsaKeyPem = mkpackage::DemoKeyPath();
    std::string output, executable, keyHex, ivHex;
    bool kindGiven = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so it may be called once per option.
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "-h" || a == "--help") {
            printUsage(stdout);
            return 0;
        }
        // The value is fetched before the option is recognised, which works because each option
        // below takes one. An option without a value has to be handled above this line, as the
        // help is.
        if (!(v = value())) return die(a + " needs a value\n" + kUsage);
        if (a == "--kind") {
            recipe.kind = std::atoi(v);
            // Kept apart from the number, so that a missing --kind can be told from any value
            // given.
            kindGiven = true;
        } else if (a == "-o" || a == "--output") {
            output = v;
        } else if (a == "--executable") {
            executable = v;
        } else if (a == "--part") {
            // FILE[:TYPE[:NAME]]
            std::string s = v, name, file = s;
            uint32_t type = 0;
            // "img/amss.mbn:9" gives the file img/amss.mbn, type 9 and the name amss.mbn. The
            // first two colons separate, so a name may contain further ones but the path may not
            // contain any.
            if (const auto c1 = s.find(':'); c1 != std::string::npos) {
                file = s.substr(0, c1);
                const std::string rest = s.substr(c1 + 1);
                const auto c2 = rest.find(':');
                type = static_cast<uint32_t>(std::strtoul(rest.substr(0, c2).c_str(), nullptr, 10));
                if (c2 != std::string::npos) name = rest.substr(c2 + 1);
            }
            // Without a '/' find_last_of gives npos, npos + 1 is 0, and the whole path is the
            // name.
            if (name.empty()) name = file.substr(file.find_last_of('/') + 1);
            mkpackage::Part p{name, type, {}};
            if (!readFile(file, &p.bytes)) return die("cannot read part file " + file);
            recipe.parts.push_back(std::move(p));
        } else if (a == "--op") {
            const std::string s = v;
            // Split at the first colon, so the text itself may contain colons.
            const auto c = s.find(':');
            if (c == std::string::npos || !parseOperation(s.substr(0, c), s.substr(c + 1), &recipe))
                return die("--op takes CODE:TEXT, got " + s);
        } else if (a == "--ops") {
            mkpackage::Bytes list;
            if (!readFile(v, &list)) return die(std::string("cannot read operation list ") + v);
            std::istringstream in(std::string(list.begin(), list.end()));
            std::string line;
            while (std::getline(in, line)) {
                // Lists with CR LF line ends are accepted; the CR would otherwise become part of
                // the operation's text.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // Blank lines are passed over here, as parseOperation would refuse them for their
                // empty code.
                if (line.find_first_not_of(" \t") == std::string::npos) continue;
                const auto sp = line.find_first_of(" \t");
                const std::string code = line.substr(0, sp);
                const std::string text = sp == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", sp));
                if (!parseOperation(code, text, &recipe)) return die("bad operation line: " + line);
            }
        } else if (a == "--version") {
            recipe.version = v;
        } else if (a == "--rsa-key") {
            recipe.rsaKeyPem = v;
        } else if (a == "--aes-key") {
            keyHex = v;
        } else if (a == "--aes-iv") {
            ivHex = v;
        } else {
            return die("unknown option " + a + "\n" + kUsage);
        }
    }

    std::string error;
    // These two commands need just the key, so they finish before the checks for an output and a
    // kind.
    if (command == "fingerprint" || command == "keytext") {
        const auto text = command == "fingerprint" ? mkpackage::FingerprintFromPem(recipe.rsaKeyPem, &error)
                                                   : mkpackage::KeyTextFromPem(recipe.rsaKeyPem, &error);
        if (!text) return die(error);
        std::fputs(text->c_str(), stdout);
        // The fingerprint is a line for people to copy; the key text goes out exactly as a package
        // carries it, with nothing added.
        if (command == "fingerprint") std::fputs("\n", stdout);
        return 0;
    }
    if (command != "build") return die("unknown command " + command + "\n" + kUsage);
    if (output.empty() || !kindGiven) return die(std::string("build needs -o OUT and --kind N\n") + kUsage);

    // Key and IV belong together; one from the command line is not combined with the other from
    // the settings.
    if (keyHex.empty() != ivHex.empty()) return die("give both --aes-key and --aes-iv, or neither");
    if (!keyHex.empty()) {
        if (!uce::ParseHex16(keyHex, recipe.aesKey.data()) || !uce::ParseHex16(ivHex, recipe.aesIv.data()))
            return die("--aes-key and --aes-iv take 32 hex digits each");
    } else {
        // The settings are read just when neither value was given, so a build with both options
        // does not depend on them. This applies to plain kinds too.
        const uce::PackageSecrets secrets = uce::LoadPackageSecrets();
        if (!secrets.usable) return die("the settings' [package] aes_key or aes_iv is missing or not 32 hex digits");
        std::memcpy(recipe.aesKey.data(), secrets.key, 16);
        std::memcpy(recipe.aesIv.data(), secrets.iv, 16);
    }
    if (!executable.empty() && !readFile(executable, &recipe.prefix)) return die("cannot read executable " + executable);

    const auto package = mkpackage::BuildPackage(recipe, &error);
    if (!package) return die(error);
    return writeOutput(output, executable, *package);
}
