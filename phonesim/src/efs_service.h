/*
 * One object holds both the simulated tree and the faults to play on it. Tests or setup code fill
 * the tree and arm faults through the public setters, while answer decodes a request and runs the
 * matching private operation on the same state. There is no locking here, so callers must not use
 * one object from several threads at once.
 */
#pragma once
// The phone's embedded file system as the EFS2 diagnostic subsystem serves it: an in-memory tree
// of folders and files with modes and sizes, block accounting for statfs, open descriptors, and
// faults on demand.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "phonesim/phone.h"

namespace phonesim {

class EfsService {
public:
    // Silent means a supported or silenced request gets no packet; Unknown leaves the error reply
    // to the caller.
    enum class Outcome { Answer, Silent, Unknown };
    struct Result {
        Outcome outcome = Outcome::Unknown;
        Bytes packet;
    };

    EfsService();
    // request starts 4B 13 cmd16.
    Result answer(const Bytes& request);

    void putFile(const std::string& path, Bytes data, uint32_t mode);
    void makeDir(const std::string& path, uint32_t mode);
    std::optional<Bytes> file(const std::string& path) const;
    bool exists(const std::string& path) const;
    std::vector<EfsEntry> tree() const;
    // Zero becomes 1 because blocksFor divides by this.
    void setBlockSize(uint32_t bytes) { blockSize_ = bytes ? bytes : 1; }
    void setTotalBlocks(uint32_t blocks) { totalBlocks_ = blocks; }
    // nullopt goes back to the count worked out from the files.
    void setAvailableBlocks(std::optional<uint32_t> blocks) { availOverride_ = blocks; }
    void dump(const std::string& folder) const;

    void setError(EfsOp op, const std::string& path, int32_t errnum, int times);
    void setSilent(EfsOp op, int times) { silent_[static_cast<uint16_t>(op)] = times; }
    void setWriteAnswer(uint32_t offset, int32_t count, int times);
    void setEndlessReads(bool on) { endlessReads_ = on; }

    // "/a//b/" -> "/a/b"; nullopt for names the tree cannot hold ("." or "..").
    static std::optional<std::string> Normalize(const std::string& path);

private:
    struct Node {
        bool directory = false;
        uint32_t mode = 0;
        Bytes data;
        // Set from the simulated clock, not from the host's.
        uint32_t mtime = 0;
    };
    struct ErrorRule {
        uint16_t op;
        std::string path;
        int32_t errnum;
        // Requests left to fail; negative means without limit.
        int times;
    };
    struct WriteRule {
        // Bytes to accept at most, or a negative result to report as it is.
        int32_t count;
        int times;
    };

    std::optional<int32_t> injectedError(uint16_t op, const std::string& path);
    uint64_t usedBlocks() const;
    uint64_t availableBlocks() const;
    // Rounds up: with 512-byte blocks, 0 bytes take 0, 1 takes 1 and 513 take 2.
    uint64_t blocksFor(size_t size) const { return (size + blockSize_ - 1) / blockSize_; }
    int32_t createParents(const std::string& path);
    uint32_t now();

    Bytes open(const Bytes& r, const std::string& path);
    Bytes close(const Bytes& r);
    Bytes read(const Bytes& r);
    Bytes write(const Bytes& r);
    Bytes unlink(const Bytes& r, const std::string& path);
    Bytes mkdir(const Bytes& r, const std::string& path);
    Bytes rmdir(const Bytes& r, const std::string& path);
    Bytes stat(const Bytes& r, const std::string& path);
    Bytes statfs(const Bytes& r);

    // Keys are normalised paths; their sort order is what rmdir relies on to find children.
    std::map<std::string, Node> nodes_;
    // Descriptor to path, looked up in nodes_ again on each read and write.
    std::map<int32_t, std::string> open_;
    int32_t nextFd_ = 3;
    uint32_t clock_ = 1700000000;
    uint32_t blockSize_ = 512;
    uint32_t totalBlocks_ = 65536;
    std::optional<uint32_t> availOverride_;
    std::vector<ErrorRule> errors_;
    std::map<uint16_t, int> silent_;
    // Keyed by the write's offset alone, so a rule applies to whichever file is written there.
    std::map<uint32_t, WriteRule> writeRules_;
    bool endlessReads_ = false;
};

}  // namespace phonesim
