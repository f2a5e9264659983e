// CHexImage against the HEX writers of binutils and SRecord: random binaries turned into Intel HEX
// by objcopy and srec_cat load byte-exact, with the start address each tool wrote.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "streamdl/hex_image.h"
#include "testsupport/test_env.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

bool onPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    return false;
}

// Runs a tool with its output thrown away; true when it exits with 0.
bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Case {
    const char* name;
    const char* tool;
    size_t size;
    uint32_t base;
    std::optional<uint32_t> start;  // objcopy: before its address change; srec_cat: as written
    uint32_t segmentBase;           // the address record's base: the 64 KiB below the data
    bool loads = true;
};

// The physical start address of a start record: a type 03 record holds segment:offset.
uint32_t physicalStart(uint32_t value, bool segmented) {
    return segmented ? (value >> 16) * 16 + (value & 0xFFFF) : value;
}

TEST(HexOracle, ToolWrittenHexLoadsByteExact) {
    const Case cases[] = {
        {"objcopy, extended segment records", "objcopy", 1901, 0x20000, std::nullopt, 0x20000},
        {"objcopy, data up to the end of its 64 KiB", "objcopy", 0x1000, 0x2F000, 0x10, 0x20000},
        {"objcopy, extended linear records", "objcopy", 5000, 0x200000, 0x100, 0x200000},
        {"objcopy below 64 KiB: no base record, nothing to upload", "objcopy", 300, 0, std::nullopt, 0, false},
        {"srec_cat, no start record", "srec_cat", 3000, 0x20000, std::nullopt, 0x20000},
        {"srec_cat, data above its base", "srec_cat", 0x800, 0x1F000, 0x1F123, 0x10000},
        {"srec_cat, the whole 64 KiB buffer", "srec_cat", 65536, 0x30000, 0x30000, 0x30000},
    };
    testsupport::TempDir dir;
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!onPath(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
        std::mt19937 rng(seed++);
        Bytes binary(c.size);
        for (auto& b : binary) b = static_cast<uint8_t>(rng());
        const std::string in = dir / "in.bin", out = dir / "out.hex";
        testsupport::WriteFile(in, std::string(binary.begin(), binary.end()));
        std::vector<std::string> args;
        if (std::string(c.tool) == "objcopy") {
            args = {"objcopy", "-I", "binary", "-O", "ihex"};
            if (c.base) args.insert(args.end(), {"--change-addresses", std::to_string(c.base)});
            if (c.start) args.insert(args.end(), {"--set-start", std::to_string(*c.start)});
            args.insert(args.end(), {in, out});
        } else {
            args = {"srec_cat", in, "-binary", "-offset", std::to_string(c.base)};
            if (c.start) args.push_back("-execution-start-address=" + std::to_string(*c.start));
            args.insert(args.end(), {"-o", out, "-intel"});
        }
        ASSERT_TRUE(run(args));
        const std::string text = testsupport::ReadFile(out);
        CHexImage image(64);
        ASSERT_EQ(image.LoadIntelHex(text.data(), static_cast<uint32_t>(text.size())), c.loads ? 1 : 0);
        if (!c.loads) continue;
        EXPECT_EQ(image.GetSegmentBase(0), c.segmentBase);
        ASSERT_EQ(image.GetSegmentLength(0), c.base - c.segmentBase + c.size);
        // Segment 0: zeros up to the first data, then the binary.
        Bytes expected(c.base - c.segmentBase, 0);
        expected.insert(expected.end(), binary.begin(), binary.end());
        Bytes loaded(expected.size());
        ASSERT_TRUE(image.ReadAt(c.segmentBase, loaded.data(), static_cast<uint32_t>(loaded.size()), 0));
        EXPECT_EQ(loaded, expected);
        EXPECT_EQ(image.GetSegmentLength(1), 0u);
        // objcopy always writes a start record (its address moves with the data); srec_cat only when asked.
        const bool segmented = text.find(":04000003") != std::string::npos;
        const uint32_t expectedStart = std::string(c.tool) == "objcopy" ? c.base + c.start.value_or(0) : c.start.value_or(0);
        EXPECT_EQ(physicalStart(image.GetStartAddress(), segmented), expectedStart);
    }
}

}  // namespace
