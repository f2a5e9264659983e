#pragma once
// The module framework: a module has a name and an instance suffix, its own pair of log files, a
// map from message types to handlers and a table of asynchronous IO descriptors and events; a
// registry holds the modules by name, gives them their log files and starts them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/logger.h"
#include "modules/module_message.h"

namespace modules {

class CModuleRegistry;

// The last part of a source path, for the file field of log headers.
constexpr const char* SourceFileName(const char* path) {
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') name = p + 1;
    }
    return name;
}
// The source file and line of the caller, as WriteLog takes them.
#define MODULE_SOURCE ::modules::SourceFileName(__FILE__), __LINE__

// Log ids of a module's two files, and the level that is always written.
inline constexpr int kModuleLog = 0;       // "<name><suffix>.log"
inline constexpr int kModuleErrorLog = 1;  // "<name><suffix>.err"
inline constexpr unsigned kLevelAlways = 255;
inline constexpr int kModuleLogSizeLimit = 1500000;

using MessageHandler = std::function<bool(CModuleBase* module, CModuleMessage& message)>;

// A module's descriptors by name and its subscribed events; the event index of an event data is
// its place in the event list.
class CAsyncIOTable {
public:
    CAsyncIOTable() = default;
    ~CAsyncIOTable();
    CAsyncIOTable(const CAsyncIOTable&) = delete;
    CAsyncIOTable& operator=(const CAsyncIOTable&) = delete;

    std::map<std::string, std::unique_ptr<CAsyncIODescriptor>> descriptors;
    std::vector<int> eventHandles;
    std::vector<std::unique_ptr<CAsyncIOEventData>> events;
};

class CModuleBase {
public:
    CModuleBase(std::string name, std::string suffix);
    virtual ~CModuleBase();
    CModuleBase(const CModuleBase&) = delete;
    CModuleBase& operator=(const CModuleBase&) = delete;

    // Every module reports the base class name.
    virtual const char* className() const { return "CModuleBase"; }
    // The base hooks write a warning to the error log and succeed.
    virtual bool OnInit();
    virtual bool OnClose();
    virtual bool OnStartupCompleted();

    // Takes the registry and module folder; the first registration also makes the logger and the
    // two log files. Always true.
    bool Register(CModuleRegistry* registry, const std::string& logFolder, const std::string& moduleFolder);
    // OnInit, then the subscribe handler.
    bool Startup();

    const std::string& GetName() const { return name_; }
    const std::string& GetSuffix() const { return suffix_; }
    std::string GetModuleFolder() const { return moduleFolder_; }
    CModuleRegistry* GetRegistry() const { return registry_; }
    CLogger* GetLogger() const { return logger_.get(); }
    const std::string& GetLogPath() const { return logPath_; }
    const std::string& GetErrorLogPath() const { return errorLogPath_; }

    // False without a logger; a filtered-out level is true. The formatted text is written as a
    // parameter, so '%' in it stays as it is.
    bool WriteLog(int logFileId, const char* sourceFile, int sourceLine, unsigned level, const char* format, ...)
        MODULES_PRINTF_LIKE(6, 7);
    bool WriteHexDump(int logFileId, const char* sourceFile, int sourceLine, unsigned level,
                      const std::uint8_t* bytes, std::size_t length);

    // A later handler for the same type replaces the earlier. Both return true (false only for a
    // null getter).
    bool RegisterMessageHandler(MessageTypeGetter type, MessageHandler handler);
    bool SubscribeMessage(MessageTypeGetter type, MessageHandler handler);
    bool DispatchMessage(CModuleMessage& message);
    bool OnSubscribeMessage(CModuleMessage& message);
    // The subscribe request SubscribeMessage prepared last (nothing sends it); null before.
    const CModuleMessage* GetLastSubscribeRequest() const { return lastSubscribeRequest_.get(); }

    // The factory makes the descriptor (a plain CAsyncIODescriptor when empty); null when it fails.
    CAsyncIODescriptor* AddIODescriptor(const std::string& name, int handle, const DescriptorFactory& factory = {});
    CAsyncIODescriptor* GetIODescriptor(const std::string& name) const;
    bool RemoveIODescriptor(const std::string& name);
    // On success the table owns the event data (data is emptied); on refusal the caller keeps it.
    bool SubscribeAsyncIOEvent(std::unique_ptr<CAsyncIOEventData>& data, AsyncIOHandler handler);
    // Deletes the event data on success.
    bool UnsubscribeAsyncIOEvent(CAsyncIOEventData* data);
    bool DispatchAsyncIOEvent(int eventIndex);
    const CAsyncIOTable& GetAsyncIOTable() const { return asyncIO_; }

private:
    bool OwnsDescriptor(const CAsyncIODescriptor* descriptor) const;
    // Drops (and deletes) every subscribed event of the descriptor, renumbering the rest.
    void DropEventsOf(const CAsyncIODescriptor* descriptor);

    CModuleRegistry* registry_ = nullptr;
    std::map<CModuleMessageType*, MessageHandler> handlers_;
    CAsyncIOTable asyncIO_;
    std::string name_;
    std::string suffix_;
    std::string moduleFolder_;
    std::string logPath_;
    std::string errorLogPath_;
    std::unique_ptr<CLogger> logger_;
    LOGCONSTDATA logTable_[2] = {{nullptr, 0}, {nullptr, 0}};
    std::unique_ptr<CModuleMessage> lastSubscribeRequest_;
};

// Modules by name. The registry never deletes a module: whoever made it does.
class CModuleRegistry {
public:
    static std::unique_ptr<CModuleRegistry> Create(const std::string& logFolder, const std::string& moduleFolder);
    ~CModuleRegistry();
    CModuleRegistry(const CModuleRegistry&) = delete;
    CModuleRegistry& operator=(const CModuleRegistry&) = delete;

    // Registers the module and stores it under its name, replacing (not deleting) an earlier one.
    bool AddModule(CModuleBase* module);
    void RemoveModule(const std::string& name);
    CModuleBase* FindModule(const std::string& name) const;
    void RemoveAllModules();
    // Starts every module; the first failure empties the registry and skips OnStartupCompleted.
    bool StartupAllModules();
    std::string GetLogFolder() const { return logFolder_; }
    std::string GetModuleFolder() const { return moduleFolder_; }
    std::size_t GetCount() const { return modules_.size(); }

private:
    CModuleRegistry(std::string logFolder, std::string moduleFolder);
    std::string logFolder_;
    std::string moduleFolder_;
    std::map<std::string, CModuleBase*> modules_;
};

}  // namespace modules
