// The phone file system operations of a context: copying files and memory into the phone's EFS2
// in 512-byte chunks, copying phone files out, and the folder and status requests.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "diag_ftm.h"
#include "efs2_packets.h"
#include "platform/file_io.h"
#include "platform/private_file.h"

namespace diaglink {

namespace {

// Shared by all contexts and atomic, because the setter and getter take no context's mutex.
std::atomic<int> gEfsTimeOutMs{Diag_FTM::kEfsTimeOutMs};

const char* passFail(bool ok) { return ok ? "PASS" : "FAIL"; }
// Passing a null pointer for %s is undefined, so path arguments go through here before they are
// logged.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// The local name a phone file is copied to when the caller names none: its last path component.
// A component that would name the folder itself or its parent is refused.
std::string defaultLocalName(std::string_view efsPath) {
    const size_t slash = efsPath.rfind('/');
    // "a/b/name.txt" has its last slash at 3 and gives "name.txt"; a path without a slash is used
    // whole. A path ending in a slash leaves nothing and gets the empty result, which the caller
    // treats as failure.
    std::string name(slash == std::string_view::npos ? efsPath : efsPath.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") return {};
    return name;
}

}  // namespace

// Zero and negative values become 1 ms, so a negative time-out never reaches an exchange.
void Diag_FTM::SetEfsTimeOutMs(int ms) { gEfsTimeOutMs.store(std::max(ms, 1)); }
int Diag_FTM::EfsTimeOutMs() { return gEfsTimeOutMs.load(); }

void Diag_FTM::SetEfsCallBacks(ResourceContext user, EfsProgressCallBack progress, EfsDirCallBack dirEntry) {
    // Taking the request mutex keeps the three values from changing in the middle of a running
    // copy. The progress callback is called with this mutex held, on the thread that asked for the
    // copy.
    std::lock_guard lock(requestMutex_);
    efsUser_ = user;
    efsProgress_ = progress;
    efsDirEntry_ = dirEntry;
}

bool Diag_FTM::EFS2_DIAG_OPEN(const char* path, uint32_t flags, uint32_t mode, int32_t* fd) {
    std::lock_guard lock(requestMutex_);
    if (path == nullptr || fd == nullptr) return false;
    // A missing answer, an undecodable one and a phone error each use up one try, so with 2000 ms
    // an unresponsive phone can hold the caller for about 10 seconds. A request that cannot be
    // built ends the call at once, since the same arguments would fail again. fd is written only
    // on success.
    for (int attempt = 0; attempt < kEfsTries; ++attempt) {
        if (!efs2::BuildOpen(buffer_, flags, mode, path)) return false;
        if (!exchange(EfsTimeOutMs(), efs2::AnswerEcho(efs2::Command::Open))) continue;
        const auto answer = efs2::OpenAnswer::Decode(buffer_.Response(), buffer_.ResponseLength());
        if (answer && answer->error == 0) {
            *fd = answer->fd;
            return true;
        }
    }
    return false;
}

bool Diag_FTM::EFS2_DIAG_CLOSE(int32_t fd) {
    std::lock_guard lock(requestMutex_);
    // Tries are counted as in open: only an answer with error 0 ends the loop early with success.
    for (int attempt = 0; attempt < kEfsTries; ++attempt) {
        if (!efs2::BuildClose(buffer_, fd)) return false;
        if (!exchange(EfsTimeOutMs(), efs2::AnswerEcho(efs2::Command::Close))) continue;
        const auto answer = efs2::ErrorAnswer::Decode(buffer_.Response(), buffer_.ResponseLength(), efs2::Command::Close);
        if (answer && answer->error == 0) return true;
    }
    return false;
}

// A single try, unlike open, close and write, so one lost answer fails the read and with it a
// running file copy. The full chunk size is requested whatever the caller needs, so out must have
// room for kReadChunkSize bytes. On failure out and count stay as they were.
bool Diag_FTM::EFS2_DIAG_READ(int32_t fd, uint32_t offset, uint8_t* out, uint32_t* count) {
    std::lock_guard lock(requestMutex_);
    if (out == nullptr || count == nullptr) return false;
    if (!efs2::BuildRead(buffer_, fd, efs2::kReadChunkSize, offset) ||
        !exchange(EfsTimeOutMs(), efs2::AnswerEcho(efs2::Command::Read)))
        return false;
    const auto answer = efs2::ReadAnswer::Decode(buffer_.Response(), buffer_.ResponseLength());
    if (!answer) return false;
    if (answer->error != 0) {
        log_.Log(LOG_RET, " EFS Read error %d at offset %u", answer->error, offset);
        return false;
    }
    // A count beyond what came (or beyond what was asked) would copy bytes the phone never sent.
    if (!answer->CountValid()) {
        log_.Log(LOG_RET, " EFS Read bad byte count %d at offset %u", answer->count, offset);
        return false;
    }
    std::memcpy(out, answer->data, static_cast<size_t>(answer->count));
    *count = static_cast<uint32_t>(answer->count);
    return true;
}

bool Diag_FTM::EFS2_DIAG_WRITE(int32_t fd, uint32_t offset, const uint8_t* data, uint32_t size) {
    std::lock_guard lock(requestMutex_);
    // Null data is accepted only with size 0, in which case the loop below never runs and the call
    // succeeds without sending anything.
    if (size > efs2::kWriteChunkSize || (size > 0 && data == nullptr)) return false;
    // Every exchange of the chunk counts as a try: a short count resends only the rest, and a
    // count of 0 or -1 is no progress.
    uint32_t written = 0;
    // For 512 bytes at offset 1000, an answer of 200 makes the next try send the remaining 312 at
    // offset 1200. A try without a usable answer repeats the same bytes at the same offset. If
    // bytes are still left after five tries, the call fails even though part of the chunk was
    // written.
    for (int attempt = 0; attempt < kEfsTries && written < size; ++attempt) {
        const uint32_t rest = size - written;
        if (!efs2::BuildWrite(buffer_, fd, offset + written, data + written, rest)) return false;
        if (!exchange(EfsTimeOutMs(), efs2::AnswerEcho(efs2::Command::Write))) continue;
        const auto answer = efs2::WriteAnswer::Decode(buffer_.Response(), buffer_.ResponseLength());
        // The test for 0 and below must precede the casts that follow: -1 as uint32_t would be
        // 4294967295.
        if (!answer || answer->error != 0 || answer->count <= 0) continue;
        // Adding a count above rest would carry written past size and end the loop in failure;
        // skipping it leaves the remaining tries to send the rest again.
        if (static_cast<uint32_t>(answer->count) > rest) {
            log_.Log(LOG_RET, " EFS Write bad byte count %d for %u bytes", answer->count, rest);
            continue;
        }
        written += static_cast<uint32_t>(answer->count);
    }
    return written == size;
}

// Returns -1 when the request cannot be built and 0 when no usable answer comes. For efsWriteFrom,
// -1 refuses any write, while 0 still lets an empty file through.
int32_t Diag_FTM::EFS2_GetFreeBytes(const char* path) {
    std::lock_guard lock(requestMutex_);
    if (!efs2::BuildPathRequest(buffer_, efs2::Command::Statfs, orEmpty(path), efs2::kFixedAreaSize)) return -1;
    if (!exchange(EfsTimeOutMs(), efs2::AnswerEcho(efs2::Command::Statfs))) return 0;
    const auto answer = efs2::StatfsAnswer::Decode(buffer_.Response(), buffer_.ResponseLength());
    return answer ? answer->FreeBytes() : 0;
}

// Exactly one source is used: file when it is not null, otherwise memory. The callers hold the
// request mutex, so no other thread's request comes between the chunks.
bool Diag_FTM::efsWriteFrom(std::FILE* file, const uint8_t* memory, uint32_t size, const char* localFile,
                            const char* efsFile) {
    const int32_t freeBytes = EFS2_GetFreeBytes("");
    // Compared in 64 bits because one side is signed and the other unsigned. Free space is at most
    // 2147483647 here, so a larger file is always refused.
    if (freeBytes < 0 || static_cast<int64_t>(freeBytes) < static_cast<int64_t>(size)) {
        log_.Log(LOG_RET, " EFS Write not enough free space: %d bytes free, %u needed", freeBytes, size);
        return false;
    }
    int32_t fd = -1;
    if (!EFS2_DIAG_OPEN(efsFile, efs2::kOpenWriteFlags, efs2::kOpenWriteMode, &fd)) return false;

    bool ok = true;
    uint8_t chunk[efs2::kWriteChunkSize];
    uint32_t done = 0;
    while (ok && done < size) {
        // 1300 bytes go out as 512, 512 and 276, at offsets 0, 512 and 1024.
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(sizeof chunk), size - done);
        if (file != nullptr) {
            // A file that shrank under us would leave the phone's copy short.
            ok = std::fread(chunk, 1, n, file) == n;
        } else {
            std::memcpy(chunk, memory + done, n);
        }
        // After a short fread the && skips the write, so a partly filled chunk is not sent.
        ok = ok && EFS2_DIAG_WRITE(fd, done, chunk, n);
        if (!ok) break;
        done += n;
        // Operation 5 marks a write, 4 a read. localFile is null when the source is memory, so a
        // callback must cope with a null first name. Its return value is ignored and cannot stop
        // the copy.
        if (efsProgress_ != nullptr) efsProgress_(localFile, efsFile, 5, 0, done, size, efsUser_);
        log_.Log(LOG_RET, " EFS Write Transferred %d / %d bytes", static_cast<int>(done), static_cast<int>(size));
    }
    // The phone's file is closed whatever happened, so no descriptor is left open on the phone.
    const bool closed = EFS2_DIAG_CLOSE(fd);
    // A copy whose close fails is reported as failed even when all its chunks were written.
    return ok && closed;
}

bool Diag_FTM::EFS2_DIAG_WRITE_FILE(const char* localFile, const char* efsFile) {
    // Held for the whole copy. The open, write and close calls inside lock it again, which works
    // because it is recursive.
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_EfsWrite( sLocalFile = %s, sEFS_File = %s)", orEmpty(localFile), orEmpty(efsFile));
    bool ok = false;
    if (localFile != nullptr && efsFile != nullptr) {
        // Opened without blocking and only as a regular file: a FIFO or a device never stalls the link.
        int fd = -1;
        uint64_t size = 0;
        // The limit passed in is the largest uint32_t, matching the 32-bit size that efsWriteFrom
        // takes.
        if (platform::OpenRegularFileForRead(localFile, std::numeric_limits<uint32_t>::max(), fd, size) ==
            platform::OpenReadResult::Ok) {
            // Once fdopen succeeds the stream owns the descriptor and fclose closes both; only
            // when it fails must the descriptor be closed directly.
            if (std::FILE* file = ::fdopen(fd, "rb")) {
                ok = efsWriteFrom(file, nullptr, static_cast<uint32_t>(size), localFile, efsFile);
                std::fclose(file);
            } else {
                ::close(fd);
            }
        }
    }
    log_.Log(LOG_RET, "QLIB_EfsWrite() - %s", passFail(ok));
    return ok;
}

bool Diag_FTM::EFS2_DIAG_WRITE_FILE_MEM(const uint8_t* data, uint32_t size, const char* efsFile) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "Diag_FTM::EFS2_DIAG_WRITE_FILE_MEM( pLocalFile = %p, iSize=%ld, sEFS_File = %s)",
             static_cast<const void*>(data), static_cast<long>(size), orEmpty(efsFile));
    // Null data is allowed for an empty file, where the copy loop never touches the pointer.
    const bool ok = efsFile != nullptr && (data != nullptr || size == 0) && efsWriteFrom(nullptr, data, size, nullptr, efsFile);
    log_.Log(LOG_RET, "QLIB_EfsWriteMem() - %s", passFail(ok));
    return ok;
}

bool Diag_FTM::EFS2_DIAG_READ_FILE(const char* efsFile, const char* localFile) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_EfsRead( sLocalFile = %s, sEFS_File = %s)", orEmpty(localFile), orEmpty(efsFile));
    bool ok = false;
    int32_t fd = -1;
    if (efsFile != nullptr && EFS2_DIAG_OPEN(efsFile, efs2::kOpenReadFlags, efs2::kOpenReadMode, &fd)) {
        // The name is settled after the phone's file is open, so a refused name must still pass
        // through the close below rather than return early.
        const std::string local =
            (localFile != nullptr && *localFile != '\0') ? std::string(localFile) : defaultLocalName(efsFile);
        ok = !local.empty() && efsReadInto(fd, efsFile, local);
        if (!EFS2_DIAG_CLOSE(fd)) ok = false;
    }
    log_.Log(LOG_RET, "QLIB_EfsRead() - %s", passFail(ok));
    return ok;
}

bool Diag_FTM::efsReadInto(int32_t fd, const char* efsFile, const std::string& local) {
    // The size the phone gives for the file bounds the copy: a phone that never ends a read
    // cannot fill the disk, and the offset never passes 32 bits.
    std::array<uint32_t, 7> st{};
    // EFS2_DIAG_STAT returns true for any decoded answer, even one carrying a phone error, so the
    // error in st[0] has to be checked before the size in st[2] is used.
    if (!EFS2_DIAG_STAT(efsFile, st) || st[0] != 0) {
        log_.Log(LOG_RET, " EFS Read no size for %s", efsFile);
        return false;
    }
    // Kept in 64 bits, like offset, so offset + count cannot wrap around before it is compared
    // with the size.
    const uint64_t size = st[2];
    // Written beside the local file and put in its place only when whole: a failed read never
    // leaves an earlier copy empty or partial.
    platform::ReplacingFile file;
    if (!file.Open(local)) return false;
    uint8_t data[efs2::kReadChunkSize];
    uint64_t offset = 0;
    // A read shorter than the chunk ends the copy. With 516-byte chunks, 1200 bytes come as 516,
    // 516 and 168. A file of exactly 1032 bytes needs a third read, which must return 0 bytes for
    // the copy to succeed.
    for (;;) {
        uint32_t count = 0;
        // A phone that stops answering leaves a short copy: that is a failure, not the end.
        if (!EFS2_DIAG_READ(fd, static_cast<uint32_t>(offset), data, &count)) return false;
        // Checked before the write, so surplus bytes never reach the local file. It also keeps
        // offset within the 32-bit size, which makes the narrowing casts of offset lossless.
        if (offset + count > size) {
            log_.Log(LOG_RET, " EFS Read goes past the file's %llu bytes", static_cast<unsigned long long>(size));
            return false;
        }
        if (!platform::WriteAllFd(file.fd(), data, count)) return false;
        offset += count;
        const auto done = static_cast<uint32_t>(offset);
        // The local name comes first, as in the write direction, but the total handed over is the
        // number of bytes copied so far.
        if (efsProgress_ != nullptr) efsProgress_(local.c_str(), efsFile, 4, 0, done, done, efsUser_);
        log_.Log(LOG_RET, " EFS Read Transferred %d", static_cast<int>(done));
        if (count < efs2::kReadChunkSize) break;
    }
    // The early returns above skip this call, so the target keeps its earlier content.
    return file.Commit();
}

bool Diag_FTM::EFS2_DIAG_UNLINK(const char* path) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_EFS2_DIAG_UNLINK( sFilePath = %s )", orEmpty(path));
    // Any answer counts: the phone's error number (say, no such file) is not looked at.
    return path != nullptr && efs2::BuildPathRequest(buffer_, efs2::Command::Unlink, path) &&
           exchange(TimeOut(kTimeOutDefault), efs2::AnswerEcho(efs2::Command::Unlink)) &&
           efs2::IsAnswerTo(buffer_.Response(), buffer_.ResponseLength(), efs2::Command::Unlink);
}

// One try only. Unlike unlink and rmdir, the phone's error number decides the result.
bool Diag_FTM::EFS2_DIAG_MKDIR(const char* directory) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_EFS2_DIAG_MKDIR( strDir = %s )", orEmpty(directory));
    if (directory == nullptr || !efs2::BuildMkdir(buffer_, directory) ||
        !exchange(EfsTimeOutMs(), efs2::AnswerEcho(efs2::Command::Mkdir)))
        return false;
    const auto answer = efs2::ErrorAnswer::Decode(buffer_.Response(), buffer_.ResponseLength(), efs2::Command::Mkdir);
    if (!answer) return false;
    log_.Log(LOG_RET, "QLIB_EFS2_DIAG_MKDIR() - Results mkdir_rsp.errnum = %d", answer->error);
    return answer->error == 0;
}

bool Diag_FTM::EFS2_DIAG_RMDIR(const char* directory) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_EFS2_DIAG_RMDIR( sFolderPath = %s)", orEmpty(directory));
    // As with unlink, true says that the phone answered, not that the folder is gone. The wait is
    // the context's configurable default time-out, not the shared EFS one.
    return directory != nullptr && efs2::BuildPathRequest(buffer_, efs2::Command::Rmdir, directory) &&
           exchange(TimeOut(kTimeOutDefault), efs2::AnswerEcho(efs2::Command::Rmdir)) &&
           efs2::IsAnswerTo(buffer_.Response(), buffer_.ResponseLength(), efs2::Command::Rmdir);
}

// True means that an answer was decoded; the phone's own error is in values[0] and callers must
// check it. When false is returned, values is unchanged.
bool Diag_FTM::EFS2_DIAG_STAT(const char* path, std::array<uint32_t, 7>& values) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_EFS2_DIAG_STAT( sFilePath = %s", orEmpty(path));
    if (path == nullptr || !efs2::BuildPathRequest(buffer_, efs2::Command::Stat, path) ||
        !exchange(TimeOut(kTimeOutDefault), efs2::AnswerEcho(efs2::Command::Stat)))
        return false;
    const auto a = efs2::StatAnswer::Decode(buffer_.Response(), buffer_.ResponseLength());
    if (!a) return false;
    // The order is part of the interface: efsReadInto takes the error from index 0 and the size
    // from index 2.
    values = {a->error, a->mode, a->size, a->nlink, a->atime, a->mtime, a->ctime};
    log_.Log(LOG_RET,
             "QLIB_EFS2_DIAG_STAT( \t\t\tsFilePath = %s, iErrorNo = 0x%X, iMode = 0x%X, iSize = 0x%X, \t\t\tiNlink = "
             "0x%X, iAtime = 0x%X, iMtime = 0x%X, iCtime  = 0x%X)",
             path, a->error, a->mode, a->size, a->nlink, a->atime, a->mtime, a->ctime);
    return true;
}

// Sends the same command as EFS2_GetFreeBytes, but waits the context's default time-out and
// refuses a null path instead of treating it as empty. As with stat, true can come with a phone
// error in values[0].
bool Diag_FTM::EFS2_DIAG_STATFS(const char* path, std::array<uint32_t, 10>& values) {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_EFS2_DIAG_STATFS( sFilePath = %s)", orEmpty(path));
    if (path == nullptr || !efs2::BuildPathRequest(buffer_, efs2::Command::Statfs, path) ||
        !exchange(TimeOut(kTimeOutDefault), efs2::AnswerEcho(efs2::Command::Statfs)))
        return false;
    const auto a = efs2::StatfsAnswer::Decode(buffer_.Response(), buffer_.ResponseLength());
    if (!a) return false;
    values = {a->error,      a->fsId,       a->fsType,      a->blockSize, a->totalBlocks,
              a->availBlocks, a->freeBlocks, a->maxFileSize, a->nfiles,    a->maxNfiles};
    // The casts match the %d formats, so a field above 2147483647 shows as negative in the log,
    // while values keeps it unsigned.
    log_.Log(LOG_RET,
             "QLIB_EFS2_DIAG_STATFS( \t\t\tsFilePath = %s, iErrorNo  = %d, iFS_ID  = %d, iFS_Type  = %d, iBlockSize  = "
             "%d, \t\t\tiTotalBlocks  = %d, iAvailBlocks  = %d, iFreeBlocks  = %d, iMaxFileSize  = %d,\t\t\tiNfiles  = "
             "%d, iMaxNfiles  = %d)",
             path, static_cast<int>(a->error), static_cast<int>(a->fsId), static_cast<int>(a->fsType),
             static_cast<int>(a->blockSize), static_cast<int>(a->totalBlocks), static_cast<int>(a->availBlocks),
             static_cast<int>(a->freeBlocks), static_cast<int>(a->maxFileSize), static_cast<int>(a->nfiles),
             static_cast<int>(a->maxNfiles));
    return true;
}

}  // namespace diaglink
