#pragma once
// The four instance slots that every running copy of the service program shares: each copy numbers
// itself by its slot, tells the others its COM port, and a fifth copy is refused. The table lives in
// POSIX shared memory; claims and releases are made under a named lock, and each slot's owner holds
// a lock of its own for as long as it lives, so a slot whose owner died (or never got that far) is
// told apart from a live one by the kernel, not by a window.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class NamedLock;
}

namespace quiltor {

inline constexpr int kSlotCount = 4;

// One slot of the table, as it lies in the shared memory: three native u32.
struct InstanceSlot {
    uint32_t instanceNumber;  // 1..4 = slot index + 1 of the copy holding it; 0 = free
    uint32_t comPort;         // the COM port that copy works on; 0 = none reported yet
    uint32_t windowHandle;    // the copy's process id once its window registered; 0 before
};
static_assert(sizeof(InstanceSlot) == 12);
inline constexpr size_t kSlotTableBytes = kSlotCount * sizeof(InstanceSlot);  // 48

// A named shared mapping and its companion lock ("<name>Mutex"). The system-wide object names are
// derived from the given name and the runtime folder (platform::RuntimeDir), so copies that share a
// runtime folder share a table and tests with folders of their own never meet.
class CSharedMemory {
public:
    CSharedMemory();
    ~CSharedMemory();
    CSharedMemory(const CSharedMemory&) = delete;
    CSharedMemory& operator=(const CSharedMemory&) = delete;

    bool Open(const std::string& name, size_t size);
    bool Create(size_t size);
    void Close();
    void* GetView() const;
    bool AlreadyExisted() const;

    const std::string& MappingName() const { return mappingName_; }
    const std::string& MutexName() const { return mutexName_; }
    // The shared memory object's system name ("/..."), for tests that remove it afterwards.
    std::string SystemName() const;

private:
    int mappingHandle_ = -1;
    void* view_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;
    bool existed_ = false;
    std::string mutexName_;
    std::string mappingName_;
};

// What the update dialogs need of the instance slots; tests give fakes.
class PortSlots {
public:
    virtual ~PortSlots() = default;
    virtual void SetPort(uint32_t port) = 0;
    virtual bool HasPortClash() const = 0;
};

class CInstanceSlots : public PortSlots {
public:
    // Opens "SharedMemory" (48 bytes) and claims the lowest free slot, or one whose owner is gone.
    CInstanceSlots();
    // Frees the own slot (all three fields) and releases the shared memory.
    ~CInstanceSlots() override;
    CInstanceSlots(const CInstanceSlots&) = delete;
    CInstanceSlots& operator=(const CInstanceSlots&) = delete;

    int GetInstanceNumber() const;  // 1..4, or 0 when no slot was claimed
    bool IsTooMany() const;         // four live copies held every slot at start
    void SetPort(uint32_t port) override;
    // Records this process as the slot's window; returns the id of "Vantel_sync_message" (0
    // without a slot).
    uint32_t RegisterWindow();
    // Two different slots of live copies hold the same non-zero COM port.
    bool HasPortClash() const override;
    uint32_t GetPort(int slotIndex) const;
    // No window messages travel between copies here; kept for the table's other users.
    void SendToOwnWindow(uint32_t wparam, uint32_t lparam);
    int BroadcastToOthers(uint32_t wparam, uint32_t lparam);
    bool IsLowestInstance() const;
    int RemoveUsedPorts(std::vector<int>& ports) const;

private:
    int ownNumber_ = 0;
    CSharedMemory memory_;
    InstanceSlot* table_ = nullptr;
    bool tooMany_ = false;
    uint32_t messageId_ = 0;
    std::unique_ptr<platform::NamedLock> ownSlotLock_;
};

// The whole command line after the program name, as the program's dialog tests it: exactly one
// argument, equal to a switch; anything else selects nothing.
enum class CommandSwitch { None, AutoDestruction, AutoDownload };
CommandSwitch ParseCommandSwitch(const std::vector<std::string>& arguments);

}  // namespace quiltor
