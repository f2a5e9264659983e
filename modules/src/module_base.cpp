/*
 * Gives modules their log, message handlers and asynchronous I/O events, and keeps a registry that
 * starts them. Adding a module to the registry registers it, which creates its logger, so this has
 * to come before startup if early log lines are to be written. Messages reach handlers through a
 * map keyed by message type, and I/O events through an index into two parallel vectors. The module
 * owns its descriptors and event data, whereas the registry holds plain pointers to modules.
 */
#include "modules/module_base.h"

#include <cstdarg>

namespace modules {

namespace {

// Set while WriteLog builds its log-data message, so logging from inside that cannot recurse.
// Per thread: another thread's lines must not be dropped meanwhile.
thread_local bool t_inLogReport = false;

// Clearing to false instead of restoring the earlier value is enough, since WriteLog returns at
// once while the flag is set and guards therefore never nest on a thread.
struct LogReportGuard {
    LogReportGuard() { t_inLogReport = true; }
    ~LogReportGuard() { t_inLogReport = false; }
};

}  // namespace

CAsyncIOTable::~CAsyncIOTable() {
    // Event data first: each may refer to the descriptor that owns it.
    events.clear();
    eventHandles.clear();
    descriptors.clear();
}

CModuleBase::CModuleBase(std::string name, std::string suffix) : name_(std::move(name)), suffix_(std::move(suffix)) {}

CModuleBase::~CModuleBase() = default;

// The three default hooks log a warning and succeed, so a class that overrides none of them still
// starts.
bool CModuleBase::OnInit() {
    WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways, "%s",
             "WARNING! This is CModuleBase::OnInit()! DERIVE THIS IN OWN APPLICATIONS!");
    return true;
}

bool CModuleBase::OnClose() {
    WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways, "%s",
             "WARNING! This is CModuleBase::OnClose()! DERIVE THIS IN OWN APPLICATIONS!");
    return true;
}

bool CModuleBase::OnStartupCompleted() {
    WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways, "%s",
             "WARNING! This is CModuleBase::OnStartupCompleted()! DERIVE THIS IN OWN APPLICATIONS!");
    return true;
}

// Can be called again: the registry and module folder are updated, but an existing logger keeps
// its paths and log folder. Name "M" with suffix "1" gives "M1.log" and "M1.err".
bool CModuleBase::Register(CModuleRegistry* registry, const std::string& logFolder, const std::string& moduleFolder) {
    moduleFolder_ = moduleFolder;
    registry_ = registry;
    if (logger_ != nullptr) return true;
    logPath_ = name_ + suffix_ + ".log";
    errorLogPath_ = name_ + suffix_ + ".err";
    // The table points into the two path texts, which never change once the logger exists.
    logTable_[kModuleLog] = {logPath_.c_str(), kModuleLogSizeLimit};
    logTable_[kModuleErrorLog] = {errorLogPath_.c_str(), kModuleLogSizeLimit};
    logger_ = std::make_unique<CLogger>(logFolder, 0xFFFF, name_);
    // This mask replaces the 0xFFFF given to the constructor. Level 128 passes it, while a level
    // of 0x0100 alone is filtered out.
    logger_->AttachLogTable(logTable_, 2, 0x00FF);
    return true;
}

bool CModuleBase::Startup() {
    if (!OnInit()) {
        WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways, "%s",
                 "CModuleBase::Startup(): Call to Init() returned false!");
        return false;
    }
    // Registered after OnInit, so it replaces a handler that OnInit may have set for the same
    // type. When OnInit fails, it is not registered here.
    RegisterMessageHandler(CMD_SUBSCRIBE_MESSAGE,
                           [](CModuleBase* module, CModuleMessage& message) { return module->OnSubscribeMessage(message); });
    return true;
}

// True also covers lines that were dropped on purpose, by the level mask or by the recursion flag.
// False means there is no logger or the logger could not write.
bool CModuleBase::WriteLog(int logFileId, const char* sourceFile, int sourceLine, unsigned level, const char* format,
                           ...) {
    if (t_inLogReport) return true;
    if (logger_ == nullptr) return false;
    if (!logger_->IsLevelEnabled(level)) return true;
    va_list args;
    va_start(args, format);
    const std::string text = FormatTextV(format, args);
    va_end(args);

    CPublishedMessage* logData = MSG_LOGDATA()->AsPublished();
    if (logData != nullptr && logData->GetSubscriberCount() > 0) {
        // Prepared for a host that would deliver it to the subscribers; nothing here does.
        const LogReportGuard guard;
        CModuleMessage report(MSG_LOGDATA);
        report.SetSender(name_);
        report.SetText(1, text);
        report.SetNumberParam(1, logFileId);
        report.SetText(2, sourceFile != nullptr ? sourceFile : "");
        report.SetNumberParam(2, sourceLine);
    }
    // The text is already formatted, so it goes through "%s"; a percent sign in it would otherwise
    // be read as a new format.
    return logger_->WriteLog(logFileId, sourceFile, sourceLine, level, "%s", text.c_str());
}

bool CModuleBase::WriteHexDump(int logFileId, const char* sourceFile, int sourceLine, unsigned level,
                               const std::uint8_t* bytes, std::size_t length) {
    if (logger_ == nullptr) return false;
    // Checked before the dump is built, so a disabled level does not pay for formatting the bytes.
    if (!logger_->IsLevelEnabled(level)) return true;
    return WriteLog(logFileId, sourceFile, sourceLine, level, "%s", FormatHexDump(bytes, length).c_str());
}

bool CModuleBase::RegisterMessageHandler(MessageTypeGetter type, MessageHandler handler) {
    if (type == nullptr) return false;
    // One handler per type object: a later registration replaces the earlier one, and an empty
    // handler makes DispatchMessage treat the type as unhandled.
    handlers_[type()] = std::move(handler);
    return true;
}

// True means the handler is registered and the request is prepared, not that a publisher has
// listed this module. Only the latest request is kept.
bool CModuleBase::SubscribeMessage(MessageTypeGetter type, MessageHandler handler) {
    if (!RegisterMessageHandler(type, std::move(handler))) return false;
    auto request = std::make_unique<CModuleMessage>(CMD_SUBSCRIBE_MESSAGE);
    request->SetSender(name_);
    // The address of the type object travels as a number, which OnSubscribeMessage turns back into
    // a type.
    request->SetNumber5(reinterpret_cast<std::intptr_t>(type()));
    lastSubscribeRequest_ = std::move(request);
    return true;
}

// Returns the handler's own result, so false can mean either a refusal by the handler or no
// handler at all.
bool CModuleBase::DispatchMessage(CModuleMessage& message) {
    const auto found = handlers_.find(message.GetType());
    if (found != handlers_.end() && found->second) {
        // A copy: the handler may replace its own registration while it runs.
        const MessageHandler handler = found->second;
        return handler(this, message);
    }
    WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways,
             "CModuleBase::DispatchMessage(): No message handler for message [%s] defined!",
             message.GetType() != nullptr ? message.GetType()->GetName().c_str() : "");
    return false;
}

bool CModuleBase::OnSubscribeMessage(CModuleMessage& message) {
    // The number is only trusted once it is known to be a live type object.
    CModuleMessageType* type = CModuleMessageType::FromReference(message.GetNumber5());
    CPublishedMessage* published = type != nullptr ? type->AsPublished() : nullptr;
    if (published != nullptr) {
        published->AddSubscriber(message.GetSender(), this);
        return true;
    }
    WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways,
             "CModuleBase::OnSubscribeMessage() ERROR: [%s] wished to subscribe from module [%s] is not a message! "
             "(Not published by own class [%s] with macro PUBLISH_MESSAGE())!",
             type != nullptr ? type->GetName().c_str() : "", message.GetSender().c_str(), className());
    return false;
}

// Compares addresses only and never reads through the pointer, so it can test a descriptor that
// may already be gone.
bool CModuleBase::OwnsDescriptor(const CAsyncIODescriptor* descriptor) const {
    if (descriptor == nullptr) return false;
    for (const auto& [name, owned] : asyncIO_.descriptors) {
        if (owned.get() == descriptor) return true;
    }
    return false;
}

// Compacts both vectors in place and renumbers what stays. With owners A, B, A, C, dropping A
// moves B to index 0 and C to 1. The descriptor must still exist here, since its event data may
// refer to it while being destroyed.
void CModuleBase::DropEventsOf(const CAsyncIODescriptor* descriptor) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < asyncIO_.events.size(); ++i) {
        if (asyncIO_.events[i]->GetOwner() == descriptor) continue;
        asyncIO_.events[kept] = std::move(asyncIO_.events[i]);
        asyncIO_.eventHandles[kept] = asyncIO_.eventHandles[i];
        asyncIO_.events[kept]->SetEventIndex(static_cast<int>(kept));
        ++kept;
    }
    asyncIO_.events.resize(kept);
    asyncIO_.eventHandles.resize(kept);
}

CAsyncIODescriptor* CModuleBase::AddIODescriptor(const std::string& name, int handle, const DescriptorFactory& factory) {
    std::unique_ptr<CAsyncIODescriptor> descriptor = factory ? factory() : std::make_unique<CAsyncIODescriptor>();
    // Returning before the lookup leaves an existing descriptor of that name untouched when the
    // factory gives nothing.
    if (descriptor == nullptr) return nullptr;
    descriptor->SetHandle(handle);
    descriptor->SetName(name);
    // A descriptor replaced under the same name goes as if removed, with its events.
    const auto old = asyncIO_.descriptors.find(name);
    if (old != asyncIO_.descriptors.end()) {
        DropEventsOf(old->second.get());
        asyncIO_.descriptors.erase(old);
    }
    // Taken before the move empties the local pointer. The caller gets a borrowed pointer that
    // ends when the name is replaced or removed.
    CAsyncIODescriptor* stored = descriptor.get();
    asyncIO_.descriptors[name] = std::move(descriptor);
    return stored;
}

CAsyncIODescriptor* CModuleBase::GetIODescriptor(const std::string& name) const {
    const auto found = asyncIO_.descriptors.find(name);
    return found != asyncIO_.descriptors.end() ? found->second.get() : nullptr;
}

bool CModuleBase::RemoveIODescriptor(const std::string& name) {
    const auto found = asyncIO_.descriptors.find(name);
    if (found == asyncIO_.descriptors.end()) {
        WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways,
                 "CModuleBase::RemoveIODescriptor(): ERROR: Removing IO descriptor [%s] failed!", name.c_str());
        return false;
    }
    // Moved out of the map so that the descriptor lives until the function returns, after its
    // events are gone.
    std::unique_ptr<CAsyncIODescriptor> descriptor = std::move(found->second);
    asyncIO_.descriptors.erase(found);
    DropEventsOf(descriptor.get());
    return true;
}

// Ownership passes only on success. On failure the caller still holds the data, although its
// handler has already been set.
bool CModuleBase::SubscribeAsyncIOEvent(std::unique_ptr<CAsyncIOEventData>& data, AsyncIOHandler handler) {
    if (data == nullptr) return false;
    data->SetHandler(std::move(handler));
    // Only events of this module's own descriptors: any other owner could go away under us.
    if (!OwnsDescriptor(data->GetOwner()) || data->GetEventHandle() == -1) return false;
    // The stored index must equal the position in both vectors, because unsubscribing and
    // dispatching find the event by it.
    data->SetEventIndex(static_cast<int>(asyncIO_.events.size()));
    asyncIO_.eventHandles.push_back(data->GetEventHandle());
    asyncIO_.events.push_back(std::move(data));
    return true;
}

bool CModuleBase::UnsubscribeAsyncIOEvent(CAsyncIOEventData* data) {
    const int index = data != nullptr ? data->GetEventIndex() : -1;
    // The slot must hold this very object, which rejects data that was never subscribed here or
    // belongs to another module. The pointer itself must be valid, as its index is read first.
    if (index < 0 || static_cast<std::size_t>(index) >= asyncIO_.events.size() ||
        asyncIO_.events[static_cast<std::size_t>(index)].get() != data) {
        const CAsyncIODescriptor* owner = data != nullptr ? data->GetOwner() : nullptr;
        WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways,
                 "CModuleBase::UnsubscribeAsyncIOEvent(): Failed to unsubscribe event for [%s], event index [%d]!",
                 OwnsDescriptor(owner) ? owner->GetName().c_str() : "", index);
        return false;
    }
    const auto at = static_cast<std::ptrdiff_t>(index);
    // This destroys the event data, so the caller's pointer is dead afterwards.
    asyncIO_.events.erase(asyncIO_.events.begin() + at);
    asyncIO_.eventHandles.erase(asyncIO_.eventHandles.begin() + at);
    // Later events move down by one: removing index 1 of four turns old indexes 2 and 3 into 1 and
    // 2.
    for (std::size_t i = static_cast<std::size_t>(index); i < asyncIO_.events.size(); ++i) {
        asyncIO_.events[i]->SetEventIndex(static_cast<int>(i));
    }
    return true;
}

// True means the event exists, even if its handler is empty. A handler may remove events and shift
// the rest, so indexes collected before the call can be out of date after it.
bool CModuleBase::DispatchAsyncIOEvent(int eventIndex) {
    if (eventIndex < 0 || static_cast<std::size_t>(eventIndex) >= asyncIO_.events.size()) {
        WriteLog(kModuleErrorLog, MODULE_SOURCE, kLevelAlways,
                 "CModuleBase::DispatchAsyncIOEvent(): No CAsyncIOEventData object found for causing event index "
                 "[%d]!",
                 eventIndex);
        return false;
    }
    CAsyncIOEventData* data = asyncIO_.events[static_cast<std::size_t>(eventIndex)].get();
    // A copy: the handler may unsubscribe (and so delete) its own event data.
    const AsyncIOHandler handler = data->GetHandler();
    if (handler) handler(this, data->GetOwner(), data);
    return true;
}

std::unique_ptr<CModuleRegistry> CModuleRegistry::Create(const std::string& logFolder,
                                                         const std::string& moduleFolder) {
    return std::unique_ptr<CModuleRegistry>(new CModuleRegistry(logFolder, moduleFolder));
}

CModuleRegistry::CModuleRegistry(std::string logFolder, std::string moduleFolder)
    : logFolder_(std::move(logFolder)), moduleFolder_(std::move(moduleFolder)) {}

CModuleRegistry::~CModuleRegistry() { RemoveAllModules(); }

// Stored under the module's name, so a second module of the same name takes the first one's place.
// The registry does not take ownership, and the module must stay alive while it is listed.
bool CModuleRegistry::AddModule(CModuleBase* module) {
    if (module == nullptr) return false;
    if (!module->Register(this, logFolder_, moduleFolder_)) return false;
    modules_[module->GetName()] = module;
    return true;
}

void CModuleRegistry::RemoveModule(const std::string& name) { modules_.erase(name); }

CModuleBase* CModuleRegistry::FindModule(const std::string& name) const {
    const auto found = modules_.find(name);
    return found != modules_.end() ? found->second : nullptr;
}

// Forgets the modules without closing or deleting them.
void CModuleRegistry::RemoveAllModules() { modules_.clear(); }

// Works in two passes, so OnStartupCompleted runs only after the startup pass has succeeded. The
// first failing module empties the registry and ends the run, and OnClose is not called here for
// those already started.
bool CModuleRegistry::StartupAllModules() {
    // By name, looked up again for each call: a hook may add or remove modules while it runs.
    std::vector<std::string> names;
    for (const auto& entry : modules_) names.push_back(entry.first);
    for (const std::string& name : names) {
        CModuleBase* module = FindModule(name);
        if (module != nullptr && !module->Startup()) {
            RemoveAllModules();
            return false;
        }
    }
    // Collected afresh, so the second pass follows additions and removals made during the first.
    // The results of its hooks are ignored.
    names.clear();
    for (const auto& entry : modules_) names.push_back(entry.first);
    for (const std::string& name : names) {
        if (CModuleBase* module = FindModule(name)) module->OnStartupCompleted();
    }
    return true;
}

}  // namespace modules
