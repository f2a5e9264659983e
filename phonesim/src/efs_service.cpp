/*
 * Serves file requests from a flat map of normalised paths to nodes, in which each node's parent
 * folder is also present. A request passes the silence counters, then the fault rules, then the
 * path check, and only then reaches its operation. Descriptors hold a path, not a node: after an
 * unlink they answer EBADF, and they work again if a file reappears under that name. The setup
 * calls such as putFile change the same map but skip the fault rules and the space check.
 */
#include "efs_service.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "dump_file.h"
#include "hdlc_codec.h"
#include "packet_fields.h"

namespace phonesim {
namespace {

// Linux errno values, written out because they go into packets and the host's own may differ:
// ENOTEMPTY is 41 on Windows.
constexpr int32_t kEbadf = 9;
constexpr int32_t kEnoent = 2;
constexpr int32_t kEexist = 17;
constexpr int32_t kEnotdir = 20;
constexpr int32_t kEisdir = 21;
constexpr int32_t kEinval = 22;
constexpr int32_t kEnospc = 28;
constexpr int32_t kEnotempty = 39;

// Open flags in the Linux octal layout; the low two bits are the access mode, where 0 means
// read-only.
constexpr uint32_t kAccessMask = 3;
constexpr uint32_t kCreate = 0100;
constexpr uint32_t kExclusive = 0200;
constexpr uint32_t kTruncate = 01000;
constexpr uint32_t kTypeFile = 0100000;
constexpr uint32_t kTypeDir = 040000;
constexpr size_t kHeader = 4;
// 4 header bytes plus fd, offset, count and errno at 4 bytes each: 20.
constexpr size_t kReadAnswerHead = 20;
constexpr size_t kMaxFileSize = 64u << 20;  // a wild offset must not make the phone allocate gigabytes

void PutI(Bytes& b, int32_t v) { PutU32(b, static_cast<uint32_t>(v)); }

// The zero-terminated path from offset on (the end of the packet ends an unterminated one).
std::string PathAt(const Bytes& b, size_t at) {
    std::string s;
    // An offset at or past the end gives an empty path, which Normalize turns into "/".
    for (size_t i = at; i < b.size() && b[i] != 0; ++i) s.push_back(static_cast<char>(b[i]));
    return s;
}

// Needs at least four bytes in the request; DiagServices checks that before calling answer.
Bytes Head(const Bytes& r) { return Bytes(r.begin(), r.begin() + kHeader); }

Bytes ErrOnly(const Bytes& r, int32_t err) {
    Bytes out = Head(r);
    PutI(out, err);
    return out;
}

// A refused request, in the shape of its op's answer: the error number where that op carries it.
Bytes Failure(const Bytes& r, EfsOp op, int32_t err) {
    Bytes out = Head(r);
    switch (op) {
        case EfsOp::Open: PutI(out, -1); PutI(out, err); break;
        case EfsOp::Read: case EfsOp::Write:
            PutU32(out, GetU32(r, kHeader));
            // The offset to echo is the third field of a read (fd, count, offset) but the second
            // of a write (fd, offset, data).
            PutU32(out, GetU32(r, kHeader + (op == EfsOp::Read ? 8 : 4)));
            PutI(out, -1);
            PutI(out, err);
            break;
        // Padded to the size of a successful answer: 4 header bytes and 7 fields of 4 make 32.
        case EfsOp::Stat: PutI(out, err); out.resize(32, 0); break;
        // The same for statfs: 4 header bytes and 11 fields of 4 make 48.
        case EfsOp::Statfs: PutU32(out, 0); PutI(out, err); out.resize(48, 0); break;
        default: PutI(out, err); break;
    }
    return out;
}

// Expects a normalised path: "/a/b" gives "/a", and both "/a" and "/" give "/".
std::string Parent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The root must exist from the start: createParents ends its climb there, and neither unlink nor
// rmdir removes it.
EfsService::EfsService() { nodes_["/"] = Node{true, kTypeDir | 0755, {}, clock_}; }

std::optional<std::string> EfsService::Normalize(const std::string& path) {
    std::string out;
    size_t i = 0;
    // Empty parts are dropped and each kept part gets its own slash, so "a/b", "/a/b" and "/a//b/"
    // share one key. An empty path becomes the root.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "." || part == "..") return std::nullopt;
        if (!part.empty()) out += "/" + part;
        i = j + 1;
    }
    return out.empty() ? "/" : out;
}

// A simulated clock that moves one second per call, so each change gets a later time than the one
// before and runs are repeatable.
uint32_t EfsService::now() { return ++clock_; }

uint64_t EfsService::usedBlocks() const {
    uint64_t used = 0;
    for (const auto& [path, node] : nodes_)
        if (!node.directory) used += blocksFor(node.data.size());
    return used;
}

uint64_t EfsService::availableBlocks() const {
    // A fixed figure wins over the real count and does not shrink as files grow.
    if (availOverride_) return *availOverride_;
    uint64_t used = usedBlocks();
    // putFile can take the use past the total, and the unsigned subtraction would then wrap to a
    // huge number.
    return used >= totalBlocks_ ? 0 : totalBlocks_ - used;
}

int32_t EfsService::createParents(const std::string& path) {
    std::string parent = Parent(path);
    auto it = nodes_.find(parent);
    if (it != nodes_.end()) return it->second.directory ? 0 : kEnotdir;
    // Climbs to the nearest existing ancestor first and creates folders on the way back: for
    // "/a/b/c" in an empty tree, "/a" and then "/a/b". If that ancestor is a file, the error
    // returns before anything is created.
    if (int32_t err = createParents(parent)) return err;
    nodes_[parent] = Node{true, kTypeDir | 0755, {}, now()};
    return 0;
}

void EfsService::putFile(const std::string& path, Bytes data, uint32_t mode) {
    auto p = Normalize(path);
    if (!p || *p == "/" || createParents(*p) != 0) throw std::invalid_argument("bad EFS path " + path);
    // A new name yields a default node, which is no folder, so one check serves both new and
    // existing paths.
    Node& n = nodes_[*p];
    if (n.directory) throw std::invalid_argument("EFS path is a folder: " + path);
    // The caller's type bits are masked off: 0100644 and 0644 both end up as 0100644.
    n = Node{false, (mode & 07777) | kTypeFile, std::move(data), now()};
}

void EfsService::makeDir(const std::string& path, uint32_t mode) {
    auto p = Normalize(path);
    if (!p || createParents(*p) != 0) throw std::invalid_argument("bad EFS path " + path);
    auto it = nodes_.find(*p);
    if (it != nodes_.end() && !it->second.directory) throw std::invalid_argument("EFS path is a file: " + path);
    // An existing folder keeps its mode and time.
    if (it == nodes_.end()) nodes_[*p] = Node{true, (mode & 07777) | kTypeDir, {}, now()};
}

std::optional<Bytes> EfsService::file(const std::string& path) const {
    auto p = Normalize(path);
    if (!p) return std::nullopt;
    auto it = nodes_.find(*p);
    if (it == nodes_.end() || it->second.directory) return std::nullopt;
    return it->second.data;
}

bool EfsService::exists(const std::string& path) const {
    auto p = Normalize(path);
    return p && nodes_.count(*p);
}

std::vector<EfsEntry> EfsService::tree() const {
    std::vector<EfsEntry> out;
    for (const auto& [path, node] : nodes_)
        if (path != "/") out.push_back({path, node.directory, node.mode, node.data});
    return out;
}

void EfsService::dump(const std::string& folder) const {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    // Names were checked when they entered the tree ("." and ".." refused), so every path stays
    // inside the folder.
    for (const auto& [path, node] : nodes_) {
        if (path == "/") continue;
        std::string target = folder + path;
        if (node.directory) {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(fs::path(target).parent_path());
        // Throws at the first file that cannot be written; those written before it stay on disk.
        WriteDumpFile(target, node.data.data(), node.data.size());
    }
}

void EfsService::setError(EfsOp op, const std::string& path, int32_t errnum, int times) {
    uint16_t code = static_cast<uint16_t>(op);
    // Stored in the form answer looks up: normalised, or as given when the path cannot be
    // normalised. An empty path stays empty and matches any path.
    std::string p = path.empty() ? std::string() : Normalize(path).value_or(path);
    // One rule per operation and path: a new one replaces the old, and an errnum or times of 0
    // just removes it.
    std::erase_if(errors_, [&](const ErrorRule& r) { return r.op == code && r.path == p; });
    if (errnum != 0 && times != 0) errors_.push_back({code, p, errnum, times});
}

void EfsService::setWriteAnswer(uint32_t offset, int32_t count, int times) {
    // A negative count is never used up, so the rule stays until it is replaced or removed.
    if (times == 0)
        writeRules_.erase(offset);
    else
        writeRules_[offset] = {count, times};
}

std::optional<int32_t> EfsService::injectedError(uint16_t op, const std::string& path) {
    for (auto it = errors_.begin(); it != errors_.end(); ++it) {
        // The first match in order of insertion wins, so a rule for any path set earlier hides a
        // later one for a specific path.
        if (it->op != op || (!it->path.empty() && it->path != path)) continue;
        int32_t err = it->errnum;
        // With times 2, two requests fail and the third gets through. The error number is copied
        // beforehand because erasing invalidates the iterator.
        if (it->times > 0 && --it->times == 0) errors_.erase(it);
        return err;
    }
    return std::nullopt;
}

EfsService::Result EfsService::answer(const Bytes& r) {
    const uint16_t code = GetU16(r, 2);
    const auto op = static_cast<EfsOp>(code);
    // Checked before the operation is even known to be supported, and a silenced request uses up
    // no fault rule. Counts of zero or below do not silence.
    if (auto s = silent_.find(code); s != silent_.end() && s->second > 0) {
        --s->second;
        return {Outcome::Silent, {}};
    }
    // The path a fault rule is matched against: the named one, or the open file's.
    std::string raw;
    bool byFd = false;
    switch (op) {
        // The path follows the fixed fields: flags and mode (8 bytes) for open, a 16-bit mode for
        // mkdir, nothing for the others.
        case EfsOp::Open: raw = PathAt(r, kHeader + 8); break;
        case EfsOp::Mkdir: raw = PathAt(r, kHeader + 2); break;
        case EfsOp::Unlink: case EfsOp::Rmdir: case EfsOp::Stat: case EfsOp::Statfs: raw = PathAt(r, kHeader); break;
        case EfsOp::Close: case EfsOp::Read: case EfsOp::Write: {
            byFd = true;
            auto f = open_.find(static_cast<int32_t>(GetU32(r, kHeader)));
            // For an unknown descriptor raw stays empty and normalises to "/", so only rules for
            // "/" or for any path can match; otherwise the operation itself answers EBADF.
            if (f != open_.end()) raw = f->second;
            break;
        }
        default: return {Outcome::Unknown, {}};
    }
    auto path = Normalize(raw);
    // Faults come before the EINVAL check, so a rule can also be set for a path the tree would
    // refuse.
    if (auto err = injectedError(code, path.value_or(raw))) return {Outcome::Answer, Failure(r, op, *err)};
    if (!path && !byFd) return {Outcome::Answer, Failure(r, op, kEinval)};
    std::string p = path.value_or("");
    switch (op) {
        case EfsOp::Open: return {Outcome::Answer, open(r, p)};
        case EfsOp::Close: return {Outcome::Answer, close(r)};
        case EfsOp::Read: return {Outcome::Answer, read(r)};
        case EfsOp::Write: return {Outcome::Answer, write(r)};
        case EfsOp::Unlink: return {Outcome::Answer, unlink(r, p)};
        case EfsOp::Mkdir: return {Outcome::Answer, mkdir(r, p)};
        case EfsOp::Rmdir: return {Outcome::Answer, rmdir(r, p)};
        case EfsOp::Stat: return {Outcome::Answer, stat(r, p)};
        default: return {Outcome::Answer, statfs(r)};
    }
}

// open: flags u32, mode u32, path -> fd i32, errno i32
Bytes EfsService::open(const Bytes& r, const std::string& path) {
    uint32_t flags = GetU32(r, kHeader), mode = GetU32(r, kHeader + 4);
    Bytes out = Head(r);
    auto fail = [&](int32_t err) {
        PutI(out, -1);
        PutI(out, err);
        return out;
    };
    auto it = nodes_.find(path);
    if (it == nodes_.end()) {
        if (!(flags & kCreate)) return fail(kEnoent);
        // Unlike putFile, a request never creates missing parent folders.
        auto parent = nodes_.find(Parent(path));
        if (parent == nodes_.end()) return fail(kEnoent);
        if (!parent->second.directory) return fail(kEnotdir);
        it = nodes_.emplace(path, Node{false, (mode & 07777) | kTypeFile, {}, now()}).first;
    } else {
        if (it->second.directory) return fail(kEisdir);
        if ((flags & kCreate) && (flags & kExclusive)) return fail(kEexist);
        // Truncation needs write access; a read-only open with this flag leaves the contents
        // alone.
        if ((flags & kTruncate) && (flags & kAccessMask) != 0) {
            it->second.data.clear();
            it->second.mtime = now();
        }
    }
    // Numbers only go up, so a closed descriptor is not handed out again for another file.
    int32_t fd = nextFd_++;
    open_[fd] = path;
    PutI(out, fd);
    PutI(out, 0);
    return out;
}

Bytes EfsService::close(const Bytes& r) {
    // erase returns the number of entries removed, so closing twice gives EBADF the second time.
    return ErrOnly(r, open_.erase(static_cast<int32_t>(GetU32(r, kHeader))) ? 0 : kEbadf);
}

// read: fd u32, count u32, offset u32 -> fd, offset, n i32, errno i32, data
Bytes EfsService::read(const Bytes& r) {
    uint32_t fd = GetU32(r, kHeader), count = GetU32(r, kHeader + 4), offset = GetU32(r, kHeader + 8);
    Bytes out = Head(r);
    PutU32(out, fd);
    PutU32(out, offset);
    auto f = open_.find(static_cast<int32_t>(fd));
    auto node = f == open_.end() ? nodes_.end() : nodes_.find(f->second);
    if (node == nodes_.end()) {
        PutI(out, -1);
        PutI(out, kEbadf);
        return out;
    }
    const Bytes& data = node->second.data;
    // Limits the data so that the answer with its 20-byte head fits in one payload; a longer read
    // comes back short.
    size_t n = std::min<size_t>(count, hdlc::kMaxPayload - kReadAnswerHead);
    if (endlessReads_) {
        // A phone that never says the file has ended: filler past its end.
        PutI(out, static_cast<int32_t>(n));
        PutI(out, 0);
        // With a 10-byte file, offset 8 and count 4 give two file bytes and two of filler.
        for (size_t i = 0; i < n; ++i)
            out.push_back(static_cast<size_t>(offset) + i < data.size() ? data[offset + i] : static_cast<uint8_t>(0xA5));
        return out;
    }
    // Comparing first keeps the subtraction from wrapping. In a 10-byte file, offset 8 with count
    // 100 gives 2 bytes, and offset 10 gives 0 with errno 0, the end of the file.
    n = offset >= data.size() ? 0 : std::min<size_t>(n, data.size() - offset);
    PutI(out, static_cast<int32_t>(n));
    PutI(out, 0);
    if (n) out.insert(out.end(), data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + n));
    return out;
}

// write: fd u32, offset u32, data -> fd, offset, n i32, errno i32
Bytes EfsService::write(const Bytes& r) {
    uint32_t fd = GetU32(r, kHeader), offset = GetU32(r, kHeader + 4);
    Bytes out = Head(r);
    PutU32(out, fd);
    PutU32(out, offset);
    auto answer = [&](int32_t n, int32_t err) {
        PutI(out, n);
        PutI(out, err);
        return out;
    };
    auto f = open_.find(static_cast<int32_t>(fd));
    auto node = f == open_.end() ? nodes_.end() : nodes_.find(f->second);
    // The length check must come before the subtraction below, which would wrap for a packet under
    // 12 bytes.
    if (node == nodes_.end() || r.size() < kHeader + 8) return answer(-1, kEbadf);
    size_t n = r.size() - kHeader - 8;
    if (auto rule = writeRules_.find(offset); rule != writeRules_.end()) {
        int32_t forced = rule->second.count;
        if (rule->second.times > 0 && --rule->second.times == 0) writeRules_.erase(rule);
        // A negative count is reported with errno 0 and nothing is stored.
        if (forced < 0) return answer(forced, 0);
        // A smaller count makes a genuine short write: forced to 10, a 100-byte request stores and
        // reports 10. A larger one changes nothing.
        n = std::min<size_t>(n, static_cast<size_t>(forced));
    }
    Bytes& data = node->second.data;
    size_t end = static_cast<size_t>(offset) + n;
    if (end > kMaxFileSize) return answer(-1, kEnospc);
    // Only blocks added by growth need room: with 512-byte blocks, going from 500 to 520 bytes
    // takes one more, and growing within a block takes none.
    if (end > data.size() && blocksFor(end) - blocksFor(data.size()) > availableBlocks()) return answer(-1, kEnospc);
    // A gap between the old end and the offset reads back as zeros.
    if (end > data.size()) data.resize(end, 0);
    std::copy(r.begin() + static_cast<long>(kHeader + 8), r.begin() + static_cast<long>(kHeader + 8 + n),
              data.begin() + static_cast<long>(offset));
    node->second.mtime = now();
    return answer(static_cast<int32_t>(n), 0);
}

Bytes EfsService::unlink(const Bytes& r, const std::string& path) {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return ErrOnly(r, kEnoent);
    if (it->second.directory) return ErrOnly(r, kEisdir);
    // Descriptors open on this path stay in open_ until they are closed.
    nodes_.erase(it);
    return ErrOnly(r, 0);
}

Bytes EfsService::mkdir(const Bytes& r, const std::string& path) {
    if (nodes_.count(path)) return ErrOnly(r, kEexist);
    auto parent = nodes_.find(Parent(path));
    if (parent == nodes_.end()) return ErrOnly(r, kEnoent);
    if (!parent->second.directory) return ErrOnly(r, kEnotdir);
    nodes_[path] = Node{true, (GetU16(r, kHeader) & 07777u) | kTypeDir, {}, now()};
    return ErrOnly(r, 0);
}

Bytes EfsService::rmdir(const Bytes& r, const std::string& path) {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return ErrOnly(r, kEnoent);
    if (!it->second.directory) return ErrOnly(r, kEnotdir);
    // Removing the root would break the rule that each path has a parent folder.
    if (path == "/") return ErrOnly(r, kEinval);
    // Look for children from "<path>/" on: names like "<path>-x" sort between the folder and them.
    const std::string prefix = path + "/";
    auto child = nodes_.lower_bound(prefix);
    // Keys with the same prefix are adjacent, so the first key at or after the prefix settles
    // whether the folder has children.
    if (child != nodes_.end() && child->first.compare(0, prefix.size(), prefix) == 0) return ErrOnly(r, kEnotempty);
    nodes_.erase(it);
    return ErrOnly(r, 0);
}

// stat: errno, mode, size, nlink, atime, mtime, ctime
Bytes EfsService::stat(const Bytes& r, const std::string& path) {
    Bytes out = Head(r);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) {
        PutI(out, kEnoent);
        out.resize(32, 0);
        return out;
    }
    const Node& n = it->second;
    PutI(out, 0);
    PutU32(out, n.mode);
    PutU32(out, static_cast<uint32_t>(n.data.size()));
    PutU32(out, 1);
    // One stored time serves as access, modification and change time.
    PutU32(out, n.mtime);
    PutU32(out, n.mtime);
    PutU32(out, n.mtime);
    return out;
}

// statfs: (0), errno, fs id, fs type, block size, total, available, free, max file size, files, max files
Bytes EfsService::statfs(const Bytes& r) {
    Bytes out = Head(r);
    uint64_t avail = availableBlocks();
    uint64_t used = usedBlocks();
    // Always the real figure, so free and available differ while an override is set.
    uint64_t freeBlocks = used >= totalBlocks_ ? 0 : totalBlocks_ - used;
    // Products and overrides are handled in 64 bits and capped instead of wrapping in the 32-bit
    // fields.
    auto clamp = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
    PutU32(out, 0);
    PutI(out, 0);
    PutU32(out, 1);
    PutU32(out, 0x45465332);  // "EFS2"
    PutU32(out, blockSize_);
    PutU32(out, totalBlocks_);
    PutU32(out, clamp(avail));
    PutU32(out, clamp(freeBlocks));
    PutU32(out, clamp(static_cast<uint64_t>(totalBlocks_) * blockSize_));
    // Counts folders and the root too, so a fresh tree reports 1.
    PutU32(out, static_cast<uint32_t>(nodes_.size()));
    PutU32(out, 4096);
    return out;
}

}  // namespace phonesim
