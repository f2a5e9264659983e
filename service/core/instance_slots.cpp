#include "quiltor/instance_slots.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/named_lock.h"

namespace quiltor {
namespace {

constexpr const char* kTableName = "SharedMemory";
// Claims and releases wait this long for the table lock; a copy that cannot get it runs alone.
constexpr int kTableLockMs = 3000;
// The clash test runs on the dialog's thread, so it waits less and falls back to the numbers alone.
constexpr int kClashLockMs = 500;
// "Vantel_sync_message" has no counterpart here; the id only has to be stable and non-zero.
constexpr uint32_t kSyncMessageId = 0xC000u + 0x0D1Bu;

// Every field is one aligned u32 that other processes read and write while we do.
uint32_t Load(uint32_t& field) { return std::atomic_ref<uint32_t>(field).load(std::memory_order_acquire); }
void Store(uint32_t& field, uint32_t value) { std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release); }

// The table lock, waited for only while someone holds it: when no lock file can be made at all,
// waiting would not help.
std::unique_ptr<platform::NamedLock> LockTable(const std::string& name, int timeoutMs) {
    bool held = false;
    if (auto lock = platform::NamedLock::TryAcquire(name, nullptr, &held)) return lock;
    if (!held) return nullptr;
    return platform::NamedLock::Acquire(name, timeoutMs);
}

std::string SlotLockName(const std::string& mappingName, int number) {
    return mappingName + "Slot" + std::to_string(number);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CSharedMemory

CSharedMemory::CSharedMemory() : mutexName_(std::string(kTableName) + "Mutex"), mappingName_(kTableName) {}

CSharedMemory::~CSharedMemory() { Close(); }

bool CSharedMemory::Open(const std::string& name, size_t size) {
    mappingName_ = name;
    mutexName_ = name + "Mutex";
    existed_ = false;
    return Create(size);
}

std::string CSharedMemory::SystemName() const {
    const std::string runtime = platform::RuntimeDir();
    if (runtime.empty()) return {};
    // The runtime folder in the name keeps copies of different folders apart; the lock files'
    // sanitising makes it a plain, bounded file name below /dev/shm with a hash of the whole.
    std::string file =
        platform::LockFileName("phoneupd-" + std::to_string(::geteuid()) + "-" + mappingName_ + "-" + runtime);
    const std::string suffix = ".lock";
    if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
        file.resize(file.size() - suffix.size());
    return "/" + file;
}

bool CSharedMemory::Create(size_t size) {
    Close();
    existed_ = false;
    mapped_ = false;
    const std::string name = SystemName();
    if (name.empty() || size == 0) return false;

    bool created = true;
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) return false;

    if (created) {
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            // An object of the wrong size would keep every later copy from its table.
            ::close(fd);
            ::shm_unlink(name.c_str());
            return false;
        }
    } else {
        // Someone else's object, or one of another size, is never mapped: a short object would
        // fault on access, and a foreign one could be read or changed by its owner.
        struct stat st{};
        const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                          (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
        // An empty one of ours is a creator's that died before sizing it (the table lock is held
        // here, so none is being sized now): sized and taken as new, never left to block every copy.
        if (ours && st.st_size == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0) {
            created = true;
        } else if (!ours || st.st_size != static_cast<off_t>(size)) {
            ::close(fd);
            return false;
        }
    }

    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    mappingHandle_ = fd;
    view_ = view;
    size_ = size;
    mapped_ = true;
    existed_ = !created;
    return true;
}

void CSharedMemory::Close() {
    if (mapped_) {
        ::munmap(view_, size_);
        ::close(mappingHandle_);
    }
    mappingHandle_ = -1;
    view_ = nullptr;
    size_ = 0;
    mapped_ = false;
}

void* CSharedMemory::GetView() const { return mapped_ ? view_ : nullptr; }

bool CSharedMemory::AlreadyExisted() const { return existed_; }

// ---------------------------------------------------------------------------------------------
// CInstanceSlots

CInstanceSlots::CInstanceSlots() {
    // The table is opened under its lock too, so that a copy never maps an object that another
    // one has created but not yet sized.
    const auto tableLock = LockTable(memory_.MutexName(), kTableLockMs);
    if (!tableLock) return;
    if (!memory_.Open(kTableName, kSlotTableBytes)) return;
    table_ = static_cast<InstanceSlot*>(memory_.GetView());
    if (!memory_.AlreadyExisted()) {
        for (int i = 0; i < kSlotCount; ++i) {
            Store(table_[i].instanceNumber, 0);
            Store(table_[i].comPort, 0);
            Store(table_[i].windowHandle, 0);
        }
    }

    // A slot is taken when its liveness lock can be had: it is then free, or its owner died (or
    // died mid-claim) and the kernel dropped the lock. A held lock is a live copy, however young.
    int held = 0;
    for (int i = 0; i < kSlotCount; ++i) {
        bool isHeld = false;
        auto slotLock = platform::NamedLock::TryAcquire(SlotLockName(memory_.MappingName(), i + 1), nullptr, &isHeld);
        if (!slotLock) {
            held += isHeld ? 1 : 0;
            continue;
        }
        Store(table_[i].windowHandle, 0);
        Store(table_[i].comPort, 0);
        Store(table_[i].instanceNumber, static_cast<uint32_t>(i + 1));
        ownSlotLock_ = std::move(slotLock);
        ownNumber_ = i + 1;
        return;
    }
    if (held == kSlotCount) {
        tooMany_ = true;
        return;
    }
    // No slot could be proven free or live (lock files cannot be made): run alone.
    table_ = nullptr;
    memory_.Close();
}

CInstanceSlots::~CInstanceSlots() {
    if (table_ && ownNumber_ > 0) {
        const auto tableLock = LockTable(memory_.MutexName(), kTableLockMs);
        // The fields are cleared before the slot lock goes, so a claimer that gets the lock never
        // sees our old values after writing its own; that holds even without the table lock.
        InstanceSlot& own = table_[ownNumber_ - 1];
        Store(own.instanceNumber, 0);
        Store(own.comPort, 0);
        Store(own.windowHandle, 0);
        ownSlotLock_.reset();
        bool empty = true;
        for (int i = 0; i < kSlotCount; ++i) empty = empty && Load(table_[i].instanceNumber) == 0;
        // The last copy out removes the table; every opener holds the table lock, so none is
        // between opening it and claiming.
        if (tableLock && empty) ::shm_unlink(memory_.SystemName().c_str());
    }
    table_ = nullptr;
    memory_.Close();
}

int CInstanceSlots::GetInstanceNumber() const { return ownNumber_; }

bool CInstanceSlots::IsTooMany() const { return tooMany_; }

void CInstanceSlots::SetPort(uint32_t port) {
    if (table_ && ownNumber_ > 0) Store(table_[ownNumber_ - 1].comPort, port);
}

uint32_t CInstanceSlots::RegisterWindow() {
    messageId_ = 0;
    if (table_ && ownNumber_ > 0) {
        Store(table_[ownNumber_ - 1].windowHandle, static_cast<uint32_t>(::getpid()));
        messageId_ = kSyncMessageId;
    }
    return messageId_;
}

bool CInstanceSlots::HasPortClash() const {
    if (!table_) return false;
    // A crashed copy's slot keeps its port until the next claim; only live owners count. Probing
    // a slot lock is done under the table lock, so that a claim never takes a probe for an owner.
    bool alive[kSlotCount];
    const auto tableLock = LockTable(memory_.MutexName(), kClashLockMs);
    for (int i = 0; i < kSlotCount; ++i) {
        alive[i] = Load(table_[i].instanceNumber) != 0;
        if (!alive[i] || i == ownNumber_ - 1 || !tableLock) continue;
        bool isHeld = false;
        const auto probe = platform::NamedLock::TryAcquire(SlotLockName(memory_.MappingName(), i + 1), nullptr, &isHeld);
        alive[i] = !probe && isHeld;
    }
    for (int i = 0; i < kSlotCount; ++i) {
        const uint32_t port = Load(table_[i].comPort);
        if (!alive[i] || port == 0) continue;
        for (int j = 0; j < kSlotCount; ++j)
            if (j != i && alive[j] && Load(table_[j].comPort) == port) return true;
    }
    return false;
}

uint32_t CInstanceSlots::GetPort(int slotIndex) const {
    if (!table_ || slotIndex < 0 || slotIndex >= kSlotCount) return 0;
    return Load(table_[slotIndex].comPort);
}

void CInstanceSlots::SendToOwnWindow(uint32_t, uint32_t) {}

int CInstanceSlots::BroadcastToOthers(uint32_t, uint32_t) { return 1; }

bool CInstanceSlots::IsLowestInstance() const {
    if (!table_) return false;
    uint32_t lowest = Load(table_[0].instanceNumber);
    for (int i = 1; i < kSlotCount; ++i) lowest = std::min(lowest, Load(table_[i].instanceNumber));
    return lowest == static_cast<uint32_t>(ownNumber_);
}

int CInstanceSlots::RemoveUsedPorts(std::vector<int>& ports) const {
    if (!table_) return -1;
    std::vector<int> used;
    for (int i = 0; i < kSlotCount; ++i)
        if (const uint32_t port = Load(table_[i].comPort); port != 0 && port <= 0x7FFFFFFFu)
            used.push_back(static_cast<int>(port));
    std::sort(used.begin(), used.end());
    std::erase_if(ports, [&](int port) { return std::binary_search(used.begin(), used.end(), port); });
    return -1;
}

// ---------------------------------------------------------------------------------------------

CommandSwitch ParseCommandSwitch(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1) return CommandSwitch::None;
    if (arguments[0] == "-AUTODESTRUCTION") return CommandSwitch::AutoDestruction;
    if (arguments[0] == "-AUTODOWNLOAD") return CommandSwitch::AutoDownload;
    return CommandSwitch::None;
}

}  // namespace quiltor
