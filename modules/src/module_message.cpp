/*
 * Provides the message and asynchronous IO objects that modules exchange. A getter such as
 * MSG_LOGDATA makes its type object on the first call, and the constructor enters that object in a
 * locked process-wide set. A message obtains its type by calling the getter it is given, and
 * FromReference consults the set before it turns an integer back into a type pointer. Published
 * types add a subscriber list under their own mutex. The IO classes own their descriptors and
 * close them on destruction.
 */
#include "modules/module_message.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <set>

namespace modules {

namespace {

// fetch_add returns the old value, so the first type gets 0. Numbers follow the order of first
// use, not the order of the getters below.
std::atomic<std::uint16_t> g_nextTypeNumber{0};
std::atomic<std::uint32_t> g_nextMessageNumber{0};

// Every live type object, so a type reference carried in a message's number can be checked
// before it is used. Never destroyed: types outlive every other static.
struct LiveTypes {
    std::mutex mutex;
    std::set<const CModuleMessageType*> types;
};
// A function-local static is built once even under concurrent first calls, and is ready for type
// objects made during static initialisation.
LiveTypes& Live() {
    static LiveTypes* live = new LiveTypes;
    return *live;
}

// Type objects are made on first use and kept for the whole run, so no static destructor can
// meet a type that is already gone.
template <typename T>
CModuleMessageType* MakeType(const char* name) {
    return new T(name);
}

}  // namespace

CModuleMessageType::CModuleMessageType(std::string name)
    : name_(std::move(name)), number_(g_nextTypeNumber.fetch_add(1)) {
    LiveTypes& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.types.insert(this);
}

CModuleMessageType::~CModuleMessageType() {
    LiveTypes& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.types.erase(this);
}

// The integer is only compared by address and never dereferenced, so a stale or arbitrary value is
// harmless and gives null, as does 0. The lock ends on return: the result stays valid only while
// the type object lives.
CModuleMessageType* CModuleMessageType::FromReference(std::intptr_t value) {
    const auto* candidate = reinterpret_cast<const CModuleMessageType*>(value);
    LiveTypes& live = Live();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.types.count(candidate) != 0 ? const_cast<CModuleMessageType*>(candidate) : nullptr;
}

// Returns the count including the new entry. Duplicates are not filtered: adding the same module
// twice to an empty list returns 1, then 2.
int CPublishedMessage::AddSubscriber(const std::string& moduleName, CModuleBase* module) {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.emplace_back(moduleName, module);
    return static_cast<int>(subscribers_.size());
}

void CPublishedMessage::RemoveAllSubscribers() {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribers_.clear();
}

int CPublishedMessage::GetSubscriberCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(subscribers_.size());
}

// Returns a copy taken under the lock, so callers can iterate without holding the mutex. A
// subscriber removed meanwhile still appears in that copy.
std::vector<CModuleSubscriber> CPublishedMessage::GetSubscribers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribers_;
}

#define MODULES_MESSAGE_TYPE(NAME, CLASS)                        \
    CModuleMessageType* NAME() {                                 \
        static CModuleMessageType* type = MakeType<CLASS>(#NAME); \
        return type;                                             \
    }

// The class decides whether a type can hold subscribers: the MSG_ types are published, the CMD_
// types are plain.
MODULES_MESSAGE_TYPE(CMD_SUBSCRIBE_MESSAGE, CModuleMessageType)
MODULES_MESSAGE_TYPE(MSG_LOGDATA, CPublishedMessage)
MODULES_MESSAGE_TYPE(CMD_PYTHON2PARENT_EXECUTEERROR, CModuleMessageType)
MODULES_MESSAGE_TYPE(CMD_PYTHON2PARENT_EXECUTIONFINISHED, CModuleMessageType)
MODULES_MESSAGE_TYPE(CMD_PYTHON2PARENT_TRACEINFO, CModuleMessageType)
MODULES_MESSAGE_TYPE(MSG_PYTHON_EXECUTEERROR, CPublishedMessage)
MODULES_MESSAGE_TYPE(MSG_PYTHON_EXECUTION_ENDED, CPublishedMessage)
MODULES_MESSAGE_TYPE(MSG_PYTHON_TRACEINFO, CPublishedMessage)

#undef MODULES_MESSAGE_TYPE

CModuleMessage::CModuleMessage(MessageTypeGetter type)
    : number_(g_nextMessageNumber.fetch_add(1)), type_(type != nullptr ? type() : nullptr) {}

// Indexes are one-based: 4 writes texts_[3], while 0 or 5 is silently ignored.
void CModuleMessage::SetText(int index, std::string text) {
    if (index >= 1 && index <= 4) texts_[index - 1] = std::move(text);
}

std::string CModuleMessage::GetText(int index) const {
    return index >= 1 && index <= 4 ? texts_[index - 1] : std::string();
}

void CModuleMessage::SetNumberParam(int index, std::int32_t value) {
    if (index >= 1 && index <= 4) numbers_[index - 1] = value;
}

// An index outside 1 to 4 reads as 0, which callers cannot tell from a stored 0.
std::int32_t CModuleMessage::GetNumberParam(int index) const {
    return index >= 1 && index <= 4 ? numbers_[index - 1] : 0;
}

std::size_t CModuleMessage::SetPayload(const std::uint8_t* bytes, std::size_t length) {
    // Swapping with a temporary frees the old storage, which clear() would keep. The source bytes
    // must therefore not lie inside the current payload.
    std::vector<std::uint8_t>().swap(payload_);
    if (bytes != nullptr && length != 0) payload_.assign(bytes, bytes + length);
    return payload_.size();
}

std::size_t CModuleMessage::GetPayload(std::vector<std::uint8_t>& copy) const {
    copy = payload_;
    return copy.size();
}

// Takes ownership of eventHandle; the destructor closes it.
CAsyncIOEventData::CAsyncIOEventData(CAsyncIODescriptor* owner, AsyncIOHandler handler, int eventHandle)
    : eventHandle_(eventHandle), owner_(owner), handler_(std::move(handler)) {}

CAsyncIOEventData::~CAsyncIOEventData() {
    if (eventHandle_ >= 0) ::close(eventHandle_);
}

std::unique_ptr<CAsyncIOEventData> CAsyncIOEventData::Create(CAsyncIODescriptor* owner, AsyncIOHandler handler) {
    // An eventfd read clears its count, which is the auto-reset event the IO would signal.
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0) return nullptr;
    return std::unique_ptr<CAsyncIOEventData>(new CAsyncIOEventData(owner, std::move(handler), event));
}

std::unique_ptr<CAsyncIOEventData> CAsyncIOEventData::Create(CAsyncIODescriptor* owner, AsyncIOHandler handler,
                                                             std::size_t bufferLength) {
    // The null pointer selects the resize branch below, so a bufferLength of 512 gives 512 zero
    // bytes.
    return Create(owner, std::move(handler), nullptr, bufferLength);
}

std::unique_ptr<CAsyncIOEventData> CAsyncIOEventData::Create(CAsyncIODescriptor* owner, AsyncIOHandler handler,
                                                             const std::uint8_t* bytes, std::size_t length) {
    std::unique_ptr<CAsyncIOEventData> data = Create(owner, std::move(handler));
    if (data == nullptr) return nullptr;
    // A length that cannot be allocated throws here; it becomes a null result, and data's
    // destructor closes the event on the way out.
    try {
        if (bytes != nullptr) {
            data->buffer_.assign(bytes, bytes + length);
        } else {
            data->buffer_.resize(length);
        }
    } catch (const std::exception&) {
        return nullptr;
    }
    return data;
}

CAsyncIODescriptor::~CAsyncIODescriptor() {
    // Nothing here starts IO in the background, so closing the handle also ends anything pending.
    if (handle_ >= 0) ::close(handle_);
}

}  // namespace modules
