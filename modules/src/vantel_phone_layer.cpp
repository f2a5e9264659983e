// The customisation module's phone layer: connection, forwarders to the diagnostic link, the NV
// worker runs and the CEFS download.
#include "modules/vantel_phone_layer.h"

#include <sys/mman.h>

#include <chrono>
#include <limits>

#include "modules/vantel_python_module.h"
#include "platform/clock.h"
#include "platform/file_io.h"

namespace modules {

namespace {

using namespace std::chrono_literals;

// Milliseconds SendRaw gives the phone to answer one raw packet. The ordinary NV and EFS calls of
// this class pass no time limit of their own.
constexpr std::uint32_t kRawTimeoutMs = 200;
// DownloadCEFS waits this long after a successful transfer before its first ping, as the phone
// restarts then and cannot answer at once.
constexpr platform::Millis kCefsSettle = 15s;
// Pause after each unanswered ping in DownloadCEFS. It comes on top of the time the ping itself
// takes.
constexpr platform::Millis kCefsPollPause = 1s;

// The read-only mappings behind the CEFS download's image table, released when it goes.
class MappedImages {
public:
    MappedImages() = default;
    // Slots that were never mapped hold a null pointer and are skipped. munmap needs the length
    // given to mmap, which Map stored as the entry's size. The const_cast only undoes the const of
    // the table's pointer type; the pages stay read-only.
    ~MappedImages() {
        for (std::size_t i = 0; i < KLIB_IMAGE_SLOTS; ++i) {
            if (table_.slot[i].data != nullptr) ::munmap(const_cast<std::uint8_t*>(table_.slot[i].data), table_.slot[i].size);
        }
    }
    // A copy would hold the same addresses, and the second destructor would unmap memory that is
    // already released or in use by something else.
    MappedImages(const MappedImages&) = delete;
    MappedImages& operator=(const MappedImages&) = delete;

    // A file that cannot be opened or mapped (or is empty, or too large for the table) leaves the
    // slot empty. The descriptor is not needed once the mapping exists.
    bool Map(int slot, const std::string& path) {
        int fd = -1;
        std::uint64_t size = 0;
        // The limit is the largest 32-bit value because the table entry keeps its size in 32 bits.
        // Thus the narrowing cast further down loses nothing.
        if (platform::OpenRegularFileForRead(path, std::numeric_limits<std::uint32_t>::max(), fd, size) !=
            platform::OpenReadResult::Ok)
            return false;
        // The guard owns the descriptor from here on, so each return below closes it, including
        // the successful one.
        platform::UniqueFd file(fd);
        // mmap refuses a length of zero, so an empty file ends here as an ordinary failure.
        if (size == 0) return false;
        void* address = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, file.get(), 0);
        if (address == MAP_FAILED) return false;
        // The entry is overwritten without unmapping what it held, so a slot may be filled only
        // once in the life of this object.
        table_.slot[slot] = KLIB_ImageEntry{static_cast<const std::uint8_t*>(address), static_cast<std::uint32_t>(size)};
        return true;
    }
    std::uint64_t TotalBytes() const {
        std::uint64_t total = 0;
        // The table starts zeroed, so a slot that was not mapped adds 0 to the sum.
        for (const KLIB_ImageEntry& entry : table_.slot) total += entry.size;
        return total;
    }
    // The table and the image pointers in it are valid only while this object lives, so the
    // library call that uses them must end before it goes.
    const KLIB_ImageTable& Table() const { return table_; }

private:
    KLIB_ImageTable table_{};
};

}  // namespace

// A model that is not listed gets platform 1, the same as model 247. The result is therefore
// usable for each answered phone, and ProgrammerFileOfPlatform finds a name for it.
int PlatformOfModel(std::uint32_t mobileModel) {
    switch (mobileModel) {
        case 247: return 1;
        case 226: return 2;
        case 209: return 3;
        default: return 1;
    }
}

// Null means no programmer file is known for the platform, which includes the unknown one.
// DownloadCEFS then leaves the programmer slot empty and goes on.
const char* ProgrammerFileOfPlatform(int platform) {
    switch (platform) {
        case 1: return "nprg6250sec.hex";
        case 2: return "nprg6275.hex";
        case 3: return "nprg6280.hex";
        default: return nullptr;
    }
}

// The callbacks belong to one handle, so this runs again after each open, also when
// PingAfterRestart opens the port anew. handle_ must be set before.
void CVantelPhoneLayer::RegisterCallbacks() {
    KLIB_SetCallback(handle_, &CVantelPhoneLayer::KlibEventCallback);
    QLIB_SetEfsCallBacks(handle_, &CVantelPhoneLayer::EfsProgressCallback, nullptr);
}

void CVantelPhoneLayer::ReadBuildId() {
    std::uint32_t chip = 0;
    std::uint32_t model = 0;
    char revision[QLIB_BUILD_ID_TEXT_SIZE] = {};
    char modelText[QLIB_BUILD_ID_TEXT_SIZE] = {};
    // Only an answered request says which platform the phone is.
    if (!QLIB_DIAG_EXT_BUILD_ID_F(handle_, &chip, &model, revision, modelText)) return;
    // The texts become std::string below, which reads up to a zero byte. Setting the last byte
    // keeps that read inside the arrays even if an answer fills them.
    revision[sizeof revision - 1] = '\0';
    modelText[sizeof modelText - 1] = '\0';
    buildId_ = PhoneBuildId{chip, model, revision, modelText};
    // A platform already known is kept, so a later connect changes buildId_ but not the programmer
    // file chosen for a download.
    if (platform_ == kPlatformUnknown) platform_ = PlatformOfModel(model);
}

// Returns 0 when the phone answered, -500 when the port could not be opened and -501 when it
// opened but the ping got no answer. After -501 the handle stays set until the next connect or
// Disconnect closes it.
int CVantelPhoneLayer::ConnectByPort(int comNumber, bool downloadMode) {
    state_ = kPhoneNotConnected;
    QLIB_SetServerMode(0);
    comNumber_ = comNumber;
    // A port of an earlier connect would hold the COM number's lock against the new open.
    Disconnect();
    handleFromOutside_ = false;
    // The range is checked before the cast to 16 bits, as 65537 would otherwise wrap to 1 and open
    // another port.
    handle_ = comNumber > 0 && comNumber <= 0xFFFF ? KLIB_OpenPort(static_cast<std::uint16_t>(comNumber)) : nullptr;
    if (handle_ == nullptr) {
        state_ = kPhoneFailed;
        return -500;
    }
    RegisterCallbacks();
    const bool answered = downloadMode ? KLIB_PingDownload(handle_, 1) == 1 : KLIB_PingDiag(handle_, 1) == 1;
    if (!answered) {
        state_ = kPhoneFailed;
        return -501;
    }
    // The build id is a diagnostic request, so it is not asked for in download mode; buildId_ and
    // platform_ then keep their earlier values.
    if (!downloadMode) ReadBuildId();
    state_ = kPhoneConnected;
    return 0;
}

// Works like ConnectByPort on a handle that is already open, with the same result codes. In
// download mode no ping is sent, so any handle that is not null counts as connected.
int CVantelPhoneLayer::ConnectWithHandle(ResourceContext handle, bool downloadMode) {
    state_ = kPhoneNotConnected;
    Disconnect();
    QLIB_SetServerMode(0);
    // The engine's handle from the start: a connect that fails must not close it later.
    handle_ = handle;
    handleFromOutside_ = handle != nullptr;
    if (handle_ == nullptr) {
        state_ = kPhoneFailed;
        return -500;
    }
    RegisterCallbacks();
    if (!downloadMode) {
        if (KLIB_PingDiag(handle_, 1) != 1) {
            state_ = kPhoneFailed;
            return -501;
        }
        ReadBuildId();
    }
    state_ = kPhoneConnected;
    return 0;
}

// May be called at any time and repeatedly: without a handle it does nothing. Only a port opened
// by this class is closed. Clearing handleFromOutside_ along with the handle keeps the flag from
// applying to a later port.
void CVantelPhoneLayer::Disconnect() {
    if (handle_ == nullptr) return;
    if (handleFromOutside_) {
        // The engine's handle stays open, but without our callbacks: they would report into a
        // module that is about to go.
        KLIB_SetCallback(handle_, nullptr);
        QLIB_SetEfsCallBacks(handle_, nullptr, nullptr);
    } else {
        KLIB_ClosePort(handle_);
    }
    handle_ = nullptr;
    handleFromOutside_ = false;
}

// True says only that the exchange took place. The phone's own verdict on the item is in status,
// so a caller must test both. The id is cut to 16 bits here and must be in range already.
bool CVantelPhoneLayer::NvRead(int id, std::uint8_t* buffer, int length, std::uint16_t* status) {
    return QLIB_DIAG_NV_READ_F(handle_, static_cast<std::uint16_t>(id), buffer, length, status) != 0;
}

bool CVantelPhoneLayer::NvWrite(int id, const std::uint8_t* data, int length, std::uint16_t* status) {
    return QLIB_DIAG_NV_WRITE_F(handle_, static_cast<std::uint16_t>(id), data, length, status) != 0;
}

// The id goes in low byte first: item 2808 is 0x0AF8 and gives the bytes 0xF8, 0x0A. The rest
// stays zero, which leaves element index 0 and empty data until the caller fills them.
CVantelPhoneLayer::NvRawPacket CVantelPhoneLayer::MakeNvRawPacket(std::uint8_t command, int id) {
    NvRawPacket packet{};
    packet[0] = command;
    packet[1] = static_cast<std::uint8_t>(id & 0xFF);
    packet[2] = static_cast<std::uint8_t>((id >> 8) & 0xFF);
    return packet;
}

bool CVantelPhoneLayer::ExchangeNvRaw(const NvRawPacket& request, NvRawPacket& response, std::uint8_t& status) {
    // Goes in as the room in the response buffer and is read afterwards as the number of bytes
    // received.
    std::uint16_t responseSize = kNvRawPacketSize;
    // Bytes 1 to 3 hold the item id and the element index, and the answer must repeat them. This
    // keeps a late answer to an earlier request from being stored under the wrong entry. The
    // command byte is not compared.
    if (!SendRaw(kNvRawPacketSize, request.data(), &responseSize, response.data()) || responseSize < kNvRawPacketSize ||
        !std::equal(request.begin() + 1, request.begin() + 4, response.begin() + 1))
        return false;
    // The status is taken from the second-last byte, counted from the end of what was received.
    // The length check above keeps the index inside the packet.
    status = response[responseSize - 2];
    return true;
}

bool CVantelPhoneLayer::SendRaw(std::uint16_t requestSize, const std::uint8_t* request, std::uint16_t* responseSize,
                                std::uint8_t* response) {
    return QLIB_SendSync(handle_, requestSize, request, responseSize, response, kRawTimeoutMs) != 0;
}

bool CVantelPhoneLayer::EfsRead(const std::string& phonePath, const std::string& localFile) {
    return QLIB_EfsRead(handle_, phonePath.c_str(), localFile.c_str()) != 0;
}

bool CVantelPhoneLayer::EfsWrite(const std::string& localFile, const std::string& phonePath) {
    return QLIB_EfsWrite(handle_, localFile.c_str(), phonePath.c_str()) != 0;
}

bool CVantelPhoneLayer::EfsMkdir(const std::string& phonePath) {
    return QLIB_EFS2_DIAG_MKDIR(handle_, phonePath.c_str()) != 0;
}

// As with NvRead, true means an answer came, while out.errorNo tells whether the phone could serve
// the request. GetFreeEfsSpace tests both.
bool CVantelPhoneLayer::EfsStatFs(const std::string& path, EfsStatFsResult& out) {
    return QLIB_EFS2_DIAG_STATFS(handle_, path.c_str(), &out.errorNo, &out.fsId, &out.fsType, &out.blockSize,
                                 &out.totalBlocks, &out.availBlocks, &out.freeBlocks, &out.maxFileSize, &out.nfiles,
                                 &out.maxNfiles) != 0;
}

bool CVantelPhoneLayer::DiagControl(int mode) {
    return QLIB_DIAG_CONTROL_F(handle_, static_cast<std::uint16_t>(mode)) != 0;
}

bool CVantelPhoneLayer::Ping() { return KLIB_PingDiag(handle_, 1) == 1; }

// The present handle is tried first, so a phone that kept its connection costs no reopen.
// comNumber_ survives the Disconnect, so a failed open can be tried again by the next call of the
// polling loops.
bool CVantelPhoneLayer::PingAfterRestart() {
    if (Ping()) return true;
    // A restarted phone is a new device on the same COM number: a port of our own is opened
    // anew to hear it. The engine's handle is the engine's to reopen.
    if (handleFromOutside_ || comNumber_ <= 0 || comNumber_ > 0xFFFF) return false;
    Disconnect();
    handle_ = KLIB_OpenPort(static_cast<std::uint16_t>(comNumber_));
    if (handle_ == nullptr) return false;
    RegisterCallbacks();
    return Ping();
}

bool CVantelPhoneLayer::DownloadCEFS(const std::string& cefsImage, const std::string& partitionTable) {
    bool downloaded = false;
    {
        // The inner scope unmaps the images as soon as the transfer ends, before the long wait for
        // the phone to restart.
        MappedImages images;
        if (const char* name = ProgrammerFileOfPlatform(platform_)) {
            // A platform with a known programmer file needs that file: if it cannot be mapped, the
            // download ends before anything is sent.
            if (!images.Map(KLIB_SLOT_PROGRAMMER_HEX, module_.GetSavedFolder() + "/" + name)) return false;
        }
        // The results of these two are not tested. A file that cannot be mapped leaves its slot
        // empty, and the library gets the table as it is.
        images.Map(KLIB_SLOT_PARTITION_TABLE, partitionTable);
        images.Map(KLIB_SLOT_CEFS, cefsImage);
        // Set before the transfer starts, so the total is in place for the events that arrive
        // during it.
        SetDownloadByteTotal(images.TotalBytes());
        downloaded = KLIB_DownloadCEFS(handle_, &images.Table(), 0, 0) == 1;
    }
    if (!downloaded) return false;
    platform::PauseFor(kCefsSettle);
    // Success needs an answer from the restarted phone as well as a finished transfer. After
    // kCefsPingTries pings without one the download counts as failed.
    for (int i = 0; i < kCefsPingTries; ++i) {
        if (PingAfterRestart()) return true;
        platform::PauseFor(kCefsPollPause);
    }
    return false;
}

// The worker object is shared by all backup and restore runs, so each setting is made anew here.
// The handle too may have changed through a reconnect since the last run.
void CVantelPhoneLayer::PrepareWorker(const std::string& listFile, const std::string& backupFile,
                                      const std::string& spc) {
    worker_.SetHandle(handle_);
    worker_.SetFiles(listFile, backupFile);
    worker_.SetProgressCallback(&CVantelPhoneLayer::WorkerProgress);
    // An empty code sends none, not the code of an earlier run.
    if (spc.empty())
        worker_.ClearSPC();
    else
        worker_.SetSPC(spc.c_str());
}

int CVantelPhoneLayer::BackupAllNV(const std::string& backupFile, int lastId, const std::string& spc) {
    PrepareWorker("", backupFile, spc);
    short saved = 0;
    return worker_.BackupAll(lastId, &saved) == 1 ? 1 : -1;
}

// Returns -1 when the run itself failed, and -2 when it finished but reached less than the
// accepted percentage.
int CVantelPhoneLayer::BackupListNV(const std::string& listFile, const std::string& backupFile,
                                    const std::string& spc) {
    PrepareWorker(listFile, backupFile, spc);
    short saved = 0;
    int percent = 0;
    if (worker_.Backup(&saved, &percent) != 1) return -1;
    return percent >= nvtools::kNvAcceptedPercent ? 1 : -2;
}

// A run that finishes short of the accepted percentage is repeated once with the same settings,
// and the second run's percentage alone decides. A run that fails outright is not repeated.
int CVantelPhoneLayer::RestoreNV(const std::string& backupFile, const std::string& spc) {
    PrepareWorker("", backupFile, spc);
    short restored = 0;
    int percent = 0;
    if (worker_.Restore(&restored, &percent) != 1) return -1;
    if (percent >= nvtools::kNvAcceptedPercent) return 1;
    // The second run must pass the same bar: a restore that stays short is no success.
    if (worker_.Restore(&restored, &percent) != 1) return -1;
    return percent >= nvtools::kNvAcceptedPercent ? 1 : -1;
}

}  // namespace modules
