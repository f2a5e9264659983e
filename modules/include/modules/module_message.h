#pragma once
// Messages between modules, the types they are sent under, and the objects that describe a module's
// asynchronous IO. Nothing in this program delivers a message or an IO event: the types exist so
// modules can register handlers and prepare reports, and a host could deliver them later.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace modules {

class CModuleBase;
class CPublishedMessage;

// One object per message type, made on first use by its getter and kept until exit; handler maps
// are keyed by that object.
class CModuleMessageType {
public:
    explicit CModuleMessageType(std::string name);
    virtual ~CModuleMessageType();
    CModuleMessageType(const CModuleMessageType&) = delete;
    CModuleMessageType& operator=(const CModuleMessageType&) = delete;

    virtual const char* className() const { return "CModuleMessageType"; }
    const std::string& GetName() const { return name_; }
    // From a process-wide 16-bit counter, one per type made.
    std::uint16_t GetTypeNumber() const { return number_; }
    virtual CPublishedMessage* AsPublished() { return nullptr; }
    // The type object a message number holds (a subscribe request's fifth number), or null when
    // the value is not a live type object.
    static CModuleMessageType* FromReference(std::intptr_t value);

private:
    std::string name_;
    std::uint16_t number_;
};

class CModuleSubscriber {
public:
    CModuleSubscriber(std::string moduleName, CModuleBase* module)
        : moduleName_(std::move(moduleName)), module_(module) {}
    const std::string& GetModuleName() const { return moduleName_; }
    CModuleBase* GetModule() const { return module_; }

private:
    std::string moduleName_;
    CModuleBase* module_;
};

// A type other modules may subscribe to; it keeps its subscriber records.
class CPublishedMessage : public CModuleMessageType {
public:
    using CModuleMessageType::CModuleMessageType;
    const char* className() const override { return "CPublishedMessage"; }
    CPublishedMessage* AsPublished() override { return this; }

    // Returns the number of subscribers after adding. Thread-safe.
    int AddSubscriber(const std::string& moduleName, CModuleBase* module);
    void RemoveAllSubscribers();
    int GetSubscriberCount() const;
    std::vector<CModuleSubscriber> GetSubscribers() const;

private:
    mutable std::mutex mutex_;
    std::vector<CModuleSubscriber> subscribers_;
};

// A message type's identity is its getter.
using MessageTypeGetter = CModuleMessageType* (*)();

CModuleMessageType* CMD_SUBSCRIBE_MESSAGE();
CModuleMessageType* MSG_LOGDATA();  // a CPublishedMessage
CModuleMessageType* CMD_PYTHON2PARENT_EXECUTEERROR();
CModuleMessageType* CMD_PYTHON2PARENT_EXECUTIONFINISHED();
CModuleMessageType* CMD_PYTHON2PARENT_TRACEINFO();
CModuleMessageType* MSG_PYTHON_EXECUTEERROR();     // a CPublishedMessage
CModuleMessageType* MSG_PYTHON_EXECUTION_ENDED();  // a CPublishedMessage
CModuleMessageType* MSG_PYTHON_TRACEINFO();        // a CPublishedMessage

// A message value: four texts, four 32-bit numbers and a fifth pointer-wide one (a subscribe
// request carries a type object there), sender and receiver names, its number and an owned payload.
class CModuleMessage {
public:
    // Takes the next number of the process-wide 32-bit message counter.
    explicit CModuleMessage(MessageTypeGetter type);
    // Copies keep the number and type of the original; the payload is copied.
    CModuleMessage(const CModuleMessage& other) = default;
    CModuleMessage& operator=(const CModuleMessage& other) = default;

    CModuleMessageType* GetType() const { return type_; }
    std::uint32_t GetNumber() const { return number_; }
    void SetSender(std::string name) { sender_ = std::move(name); }
    const std::string& GetSender() const { return sender_; }
    void SetReceiver(std::string name) { receiver_ = std::move(name); }
    const std::string& GetReceiver() const { return receiver_; }

    // index 1..4; other indexes are ignored (set) or give an empty text (get).
    void SetText(int index, std::string text);
    std::string GetText(int index) const;
    // index 1..4; other indexes are ignored (set) or give 0 (get).
    void SetNumberParam(int index, std::int32_t value);
    std::int32_t GetNumberParam(int index) const;
    void SetNumber5(std::intptr_t value) { number5_ = value; }
    std::intptr_t GetNumber5() const { return number5_; }

    // Releases the old payload; null or length 0 leaves none. Returns the stored length.
    std::size_t SetPayload(const std::uint8_t* bytes, std::size_t length);
    // A copy of the payload (empty when there is none); returns its length.
    std::size_t GetPayload(std::vector<std::uint8_t>& copy) const;

private:
    std::string texts_[4];
    std::int32_t numbers_[4] = {0, 0, 0, 0};
    std::intptr_t number5_ = 0;
    std::string sender_;
    std::string receiver_;
    std::uint32_t number_;
    std::vector<std::uint8_t> payload_;
    CModuleMessageType* type_;
};

class CAsyncIODescriptor;
class CAsyncIOEventData;

using AsyncIOHandler = std::function<bool(CModuleBase* module, CAsyncIODescriptor* owner, CAsyncIOEventData* data)>;

// One asynchronous IO request of a descriptor; the byte buffer is its IO buffer.
class CAsyncIOEventData {
public:
    // A new object with its own auto-reset event (not signalled); null when no event can be made.
    static std::unique_ptr<CAsyncIOEventData> Create(CAsyncIODescriptor* owner, AsyncIOHandler handler);
    static std::unique_ptr<CAsyncIOEventData> Create(CAsyncIODescriptor* owner, AsyncIOHandler handler,
                                                     std::size_t bufferLength);
    static std::unique_ptr<CAsyncIOEventData> Create(CAsyncIODescriptor* owner, AsyncIOHandler handler,
                                                     const std::uint8_t* bytes, std::size_t length);
    ~CAsyncIOEventData();
    CAsyncIOEventData(const CAsyncIOEventData&) = delete;
    CAsyncIOEventData& operator=(const CAsyncIOEventData&) = delete;

    std::vector<std::uint8_t>& Buffer() { return buffer_; }
    // The event handle (an eventfd), -1 when none.
    int GetEventHandle() const { return eventHandle_; }
    CAsyncIODescriptor* GetOwner() const { return owner_; }
    const AsyncIOHandler& GetHandler() const { return handler_; }
    void SetHandler(AsyncIOHandler handler) { handler_ = std::move(handler); }
    int GetEventIndex() const { return eventIndex_; }
    void SetEventIndex(int index) { eventIndex_ = index; }

    // Read by nothing in this program.
    void* pointer = nullptr;
    long number1 = 0;
    long number2 = 0;
    std::string text1;
    std::string text2;

private:
    CAsyncIOEventData(CAsyncIODescriptor* owner, AsyncIOHandler handler, int eventHandle);
    std::vector<std::uint8_t> buffer_;
    int eventHandle_ = -1;
    CAsyncIODescriptor* owner_ = nullptr;
    AsyncIOHandler handler_;
    int eventIndex_ = -1;
};

// A named IO handle of a module. Destroying it closes a valid handle.
class CAsyncIODescriptor {
public:
    CAsyncIODescriptor() = default;
    virtual ~CAsyncIODescriptor();
    CAsyncIODescriptor(const CAsyncIODescriptor&) = delete;
    CAsyncIODescriptor& operator=(const CAsyncIODescriptor&) = delete;

    virtual const char* className() const { return "CAsyncIODescriptor"; }
    const std::string& GetName() const { return name_; }
    void SetName(std::string name) { name_ = std::move(name); }
    int GetHandle() const { return handle_; }
    void SetHandle(int handle) { handle_ = handle; }

    // Read by nothing in this program.
    long number1 = 0;
    long number2 = 0;
    std::string text1;
    std::string text2;
    long number3 = 0;

private:
    std::string name_;
    int handle_ = -1;
};

// Makes the descriptor object for CModuleBase::AddIODescriptor (a CAsyncIODescriptor or a class
// derived from it); null means creation failed.
using DescriptorFactory = std::function<std::unique_ptr<CAsyncIODescriptor>()>;

}  // namespace modules
