#pragma once
// A realistic update package for the simulated phone, made from generated images: the flash
// programmer as Intel HEX, the partition table, the boot loaders, the AMSS image with its version
// record, the APPS image, the CEFS image named after the new customisation, an EFS archive, the NV
// backup list and the list of phone files to delete, with the operation list of an end-user
// update. Everything follows from the options and the seed, so a test or the demo can build the
// same package again and check the phone byte-exact after the update.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "klib.h"
#include "package_builder.h"

namespace demopkg {

using Bytes = std::vector<uint8_t>;

// The marker in front of the AMSS image's version record.
inline constexpr const char kVersionMarker[] = "O'zapft is!";
// NV items that tell the phone's identity: the IMEI, and the customisation (the name of the CEFS
// image the phone was last given). The backup list leaves them alone.
inline constexpr uint16_t kImeiItem = 550;
inline constexpr uint16_t kCustomisationItem = 3497;
// Where the flash programmer lives in the phone's RAM and where it starts.
inline constexpr uint32_t kProgrammerBase = 0x00200000;

// The tokens of a version record after its tag: "<tag>!<build>;<model>;<number>;<text>;<key>".
struct VersionRecord {
    std::string build = "KV6275B";    // token 2: not compared
    std::string model = "KV-6275";    // token 3: must equal the phone's
    std::string number = "0420";      // token 4: not below the phone's
    std::string text = "KALVO.04.20"; // token 5: shown to the user
    std::string key = "K7F3A9C2";     // token 6: must equal the phone's
};

struct DemoOptions {
    int kind = 8;  // 5 to 8, the kinds the engine takes; the end-user program carries kind 8
    VersionRecord version;
    // "<PREFIX>_<c1>_<c2>_<c3>": the CEFS image is named after it (".qvcefs"), the EFS archive too
    // (".qzefs"). c1 must match the phone's, c3 is a number not below the phone's.
    std::string customisation = "KALVO_EU01_GEN_0007";
    bool withCefs = true;
    bool withEfs = true;
    bool withUnwanted = true;
    // Image sizes: 1 makes the AMSS image 6 MB and the package some 12 MB; 0.01 a small one for tests.
    double scale = 1.0;
    uint32_t seed = 1;
};

// What the phone reports about itself.
struct PhoneIdentity {
    std::string imei;           // the 15 digits (NV 550 holds them behind the type nibble A)
    std::string swRevision;     // software revision of the extended build id
    std::string modelString;    // model text of the extended build id: a version record
    std::string customisation;  // NV 3497's text
};

// One NV item the phone holds and the backup list names: plain data or array elements.
struct NvSetting {
    uint16_t id = 0;
    std::string name;
    Bytes data;
    std::map<uint8_t, Bytes> elements;
};

struct PhoneFile {
    std::string path;  // absolute phone path
    Bytes bytes;
};

// One image as the flash programmer receives it: its image type, data and header (if any).
struct PhoneImage {
    uint8_t type = 0;
    std::string part;  // the package part that carries the data
    Bytes data;
    Bytes header;
};

struct DemoPackage {
    mkpackage::PackageRecipe recipe;  // no prefix: the caller adds the program
    std::string versionRecord;        // as the AMSS image holds it, marker included
    std::string customisation;
    // What the engine puts into each image slot of the download (empty: the slot stays empty);
    // slot 0 holds the programmer's Intel HEX text.
    std::array<Bytes, KLIB_IMAGE_SLOTS> slots;
    Bytes programmer;                 // the programmer's bytes, at kProgrammerBase
    uint32_t programmerStart = kProgrammerBase;
    std::vector<PhoneImage> images;   // what the phone holds after the update, in download order
    std::vector<NvSetting> nvItems;   // the phone's own items, named by the backup list
    std::vector<PhoneFile> efsFiles;       // what the EFS archive puts on the phone
    std::vector<std::string> efsFolders;   // and the folders it makes
    std::vector<PhoneFile> unwantedFiles;  // on the phone before the update, gone after it
    std::vector<std::string> unwantedFolders;
    std::vector<PhoneFile> keptFiles;      // the user's files, which stay
    PhoneIdentity phone;       // passes every check of the update
    PhoneIdentity otherPhone;  // another phone, whose customisation does not match the package
};

// nullopt with error set when the options cannot make a package (a kind the engine refuses, a
// customisation without its three parts, a version token holding ';' or '!', a scale out of range).
std::optional<DemoPackage> BuildDemoPackage(const DemoOptions& options, std::string* error);

// The demo options on a command line, shared by the tools that build the package and the program
// that checks the phone against it.
enum class OptionResult { Taken, NotDemoOption, Bad };
// Reads the option at argv[i] (and its value, moving i past it).
OptionResult TakeDemoOption(int argc, char** argv, int& i, DemoOptions& options, std::string* error);
extern const char kDemoOptionsHelp[];

}  // namespace demopkg
