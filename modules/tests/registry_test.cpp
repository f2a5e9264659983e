/*
 * Checks modules, their registry, messages and the bookkeeping of async IO events. A module is
 * registered, through a registry or directly with its folders, and then judged by return values,
 * by the counters in TestModule and by the text in its .log and .err files. MessageTest adds a
 * started module that passes messages and IO events to handlers. Subscriber lists belong to the
 * message types and outlive a module, so that fixture empties the lists its tests fill.
 */
#include "modules/module_base.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/test_env.h"

namespace modules {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

bool Contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Counts how often each hook runs and lets the test choose the result of OnInit, which decides
// whether the module starts. Its hooks replace those of the base class, so they write no warnings.
class TestModule : public CModuleBase {
public:
    TestModule(std::string name, std::string suffix, bool initResult = true)
        : CModuleBase(std::move(name), std::move(suffix)), initResult_(initResult) {}
    bool OnInit() override {
        ++inits;
        return initResult_;
    }
    bool OnStartupCompleted() override {
        ++completions;
        return true;
    }
    bool OnClose() override {
        ++closes;
        return true;
    }
    int inits = 0;
    int completions = 0;
    int closes = 0;

private:
    bool initResult_;
};

TEST(ModuleRegistry, SameNameReplacesTheEntryButKeepsTheFirstModule) {
    TempDir dir;
    auto registry = CModuleRegistry::Create(dir.path(), dir / "modules");
    // Both modules are on the stack and are handed over as pointers, so they stay the test's
    // property. They share the name, which is the registry's key; the suffix goes only into the
    // file names.
    TestModule first("VANTEL_PYTHON", "0");
    TestModule second("VANTEL_PYTHON", "3");
    ASSERT_TRUE(registry->AddModule(&first));
    ASSERT_TRUE(registry->AddModule(&second));
    EXPECT_EQ(registry->FindModule("VANTEL_PYTHON"), &second);
    EXPECT_EQ(registry->GetCount(), 1u);
    // Being replaced does not close a module.
    EXPECT_EQ(first.closes, 0);
    // The replaced module still has its own files.
    EXPECT_TRUE(first.WriteLog(kModuleLog, "f", 1, 255, "still here"));
    EXPECT_TRUE(Contains(ReadFile(dir / "VANTEL_PYTHON0.log"), "[VANTEL_PYTHON] "));
    EXPECT_EQ(second.GetLogPath(), "VANTEL_PYTHON3.log");
    EXPECT_EQ(second.GetModuleFolder(), dir / "modules");
    EXPECT_EQ(registry->FindModule("VANTEL_PYTHON0"), nullptr);
    // Removing the name does not bring back the module that was replaced before.
    registry->RemoveModule("VANTEL_PYTHON");
    EXPECT_EQ(registry->FindModule("VANTEL_PYTHON"), nullptr);
    EXPECT_FALSE(registry->AddModule(nullptr));
}

TEST(ModuleRegistry, StartupOfAllModules) {
    struct Case {
        const char* what;
        std::vector<bool> inits;  // modules "A", "B", ... in that order
        bool started;
        // Expected OnInit calls in name order. The start stops at the first failure, so {false,
        // true} gives {1, 0}: B is never asked.
        std::vector<int> initCalls;
    };
    const Case cases[] = {
        {"empty", {}, true, {}},
        {"all start", {true, true}, true, {1, 1}},
        {"second fails", {true, false}, false, {1, 1}},
        {"first fails", {false, true}, false, {1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto registry = CModuleRegistry::Create(dir.path(), dir.path());
        std::vector<std::unique_ptr<TestModule>> modules;
        // Added in reverse: the registry starts them in name order.
        for (std::size_t i = c.inits.size(); i-- > 0;) {
            // The index is tested before it is lowered, so two modules are added as B, then A, and
            // an empty list gives no round.
            modules.push_back(std::make_unique<TestModule>(std::string(1, char('A' + i)), "0", c.inits[i]));
            ASSERT_TRUE(registry->AddModule(modules.back().get()));
        }
        EXPECT_EQ(registry->StartupAllModules(), c.started);
        // One failure empties the whole registry, including modules whose OnInit succeeded.
        EXPECT_EQ(registry->GetCount(), c.started ? c.inits.size() : 0u);
        for (std::size_t i = 0; i < c.inits.size(); ++i) {
            // The list was filled in reverse: of two modules, A with i = 0 is at position 2 - 1 -
            // 0 = 1.
            const TestModule& module = *modules[c.inits.size() - 1 - i];
            EXPECT_EQ(module.inits, c.initCalls[i]) << module.GetName();
            // Completion follows only when every OnInit succeeded. In "second fails" A is
            // initialised but never completed.
            EXPECT_EQ(module.completions, c.started ? 1 : 0) << module.GetName();
            if (!c.inits[i]) {
                EXPECT_TRUE(Contains(ReadFile(dir / (module.GetName() + "0.err")),
                                     "\nCModuleBase::Startup(): Call to Init() returned false!\n\n"));
            }
        }
    }
}

TEST(ModuleBase, RegisteringTwiceKeepsTheFirstLogger) {
    TempDir dir;
    auto one = CModuleRegistry::Create(dir / "a", "mod-a");
    auto two = CModuleRegistry::Create(dir / "b", "mod-b");
    CModuleBase module("M", "1");
    ASSERT_TRUE(module.Register(one.get(), dir.path(), "mod-a"));
    CLogger* logger = module.GetLogger();
    // The second call moves the module to the other registry and module folder, but the log folder
    // given here is ignored because the logger already exists.
    ASSERT_TRUE(module.Register(two.get(), dir / "elsewhere", "mod-b"));
    EXPECT_EQ(module.GetLogger(), logger);
    EXPECT_EQ(module.GetRegistry(), two.get());
    EXPECT_EQ(module.GetModuleFolder(), "mod-b");
    EXPECT_EQ(logger->GetFolder(), dir.path() + "/");
    EXPECT_EQ(logger->GetTag(), "M");
    EXPECT_EQ(module.GetLogPath(), "M1.log");
    EXPECT_EQ(module.GetErrorLogPath(), "M1.err");
    // Level 128 passes the mask the module sets, 256 does not.
    EXPECT_TRUE(module.WriteLog(kModuleLog, "f", 1, 128, "kept"));
    // A line dropped by the mask still returns true, so only the file can show that it was not
    // written.
    EXPECT_TRUE(module.WriteLog(kModuleLog, "f", 2, 256, "dropped"));
    const std::string log = ReadFile(dir / "M1.log");
    EXPECT_TRUE(Contains(log, "\nkept\n\n"));
    EXPECT_FALSE(Contains(log, "dropped"));
}

TEST(ModuleBase, BaseHooksWarnAndSucceed) {
    TempDir dir;
    CModuleBase module("B", "0");
    module.Register(nullptr, dir.path(), dir.path());
    // The hooks are called directly, without a start. Each returns true, so a class that does not
    // override them can still start and close.
    EXPECT_TRUE(module.OnInit());
    EXPECT_TRUE(module.OnStartupCompleted());
    EXPECT_TRUE(module.OnClose());
    const std::string err = ReadFile(dir / "B0.err");
    for (const char* hook : {"OnInit", "OnStartupCompleted", "OnClose"}) {
        EXPECT_TRUE(Contains(err, std::string("\nWARNING! This is CModuleBase::") + hook +
                                      "()! DERIVE THIS IN OWN APPLICATIONS!\n\n"))
            << hook;
    }
    EXPECT_STREQ(module.className(), "CModuleBase");
}

TEST(ModuleBase, HexDumpGoesThroughTheLog) {
    TempDir dir;
    CModuleBase module("H", "0");
    const std::uint8_t bytes[] = {'h', 'i', 0};
    // Before Register the module has no place to write to, so the dump is refused.
    EXPECT_FALSE(module.WriteHexDump(kModuleLog, "f", 1, 255, bytes, sizeof bytes));
    module.Register(nullptr, dir.path(), dir.path());
    // 0x100 is 256, a level that the mask drops: the call succeeds but writes nothing.
    EXPECT_TRUE(module.WriteHexDump(kModuleLog, "f", 1, 0x100, bytes, sizeof bytes));
    EXPECT_TRUE(module.WriteHexDump(kModuleLog, "f", 1, 255, bytes, sizeof bytes));
    const std::string log = ReadFile(dir / "H0.log");
    // The bytes are shown in hex and then as text, where the unprintable zero becomes a dot.
    EXPECT_TRUE(Contains(log, "line 1\n68 69 00  - hi.\n\n\n"));
    // Of the three calls one made an entry: the first had no log and the second was masked out.
    EXPECT_EQ(module.GetLogger()->GetEntryNumber(), 1u);
}

// Gives each test a fresh folder and registry with one module that is already started.
class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = CModuleRegistry::Create(dir_.path(), dir_.path());
        ASSERT_TRUE(registry_->AddModule(&module_));
        ASSERT_TRUE(registry_->StartupAllModules());
    }
    void TearDown() override {
        // The types are reached through global getters, so a subscriber left by one test would
        // still be there in the next and upset checks such as the count of 1 in SubscribeRequests.
        for (MessageTypeGetter type : {MSG_LOGDATA, MSG_PYTHON_TRACEINFO}) type()->AsPublished()->RemoveAllSubscribers();
    }
    std::string ErrorLog() const { return ReadFile(dir_ / "VANTEL_PYTHON0.err"); }
    // Builds the request as a module named OTHER would send it. The wanted type travels in number
    // 5 as a plain integer, so callers cast the type's pointer.
    CModuleMessage Subscribe(std::intptr_t type) {
        CModuleMessage request(CMD_SUBSCRIBE_MESSAGE);
        request.SetSender("OTHER");
        request.SetNumber5(type);
        return request;
    }

    // Members are destroyed in reverse order, so the folder outlasts the module that logs into it.
    TempDir dir_;
    std::unique_ptr<CModuleRegistry> registry_;
    TestModule module_{"VANTEL_PYTHON", "0"};
};

TEST_F(MessageTest, DispatchFindsTheHandlerOfTheType) {
    int calls = 0;
    // DispatchMessage passes on the handler's result, which is true here only if text 1 arrived as
    // "boom".
    module_.RegisterMessageHandler(CMD_PYTHON2PARENT_EXECUTEERROR, [&calls](CModuleBase*, CModuleMessage& m) {
        ++calls;
        return m.GetText(1) == "boom";
    });
    CModuleMessage error(CMD_PYTHON2PARENT_EXECUTEERROR);
    error.SetText(1, "boom");
    EXPECT_TRUE(module_.DispatchMessage(error));
    EXPECT_EQ(calls, 1);

    CModuleMessage trace(CMD_PYTHON2PARENT_TRACEINFO);
    EXPECT_FALSE(module_.DispatchMessage(trace));
    EXPECT_TRUE(Contains(ErrorLog(),
                         "\nCModuleBase::DispatchMessage(): No message handler for message "
                         "[CMD_PYTHON2PARENT_TRACEINFO] defined!\n\n"));
}

TEST_F(MessageTest, SubscribeRequests) {
    // The test registers no handler for the subscribe command: the base class answers it.
    CModuleMessage published = Subscribe(reinterpret_cast<std::intptr_t>(MSG_PYTHON_TRACEINFO()));
    EXPECT_TRUE(module_.DispatchMessage(published));
    const auto subscribers = MSG_PYTHON_TRACEINFO()->AsPublished()->GetSubscribers();
    ASSERT_EQ(subscribers.size(), 1u);
    EXPECT_EQ(subscribers[0].GetModuleName(), "OTHER");
    // The entry combines the sender's name with the module that handled the request, not a module
    // called OTHER.
    EXPECT_EQ(subscribers[0].GetModule(), &module_);

    // This is a real message type, but it is not published, so nobody can subscribe to it.
    CModuleMessage command = Subscribe(reinterpret_cast<std::intptr_t>(CMD_PYTHON2PARENT_TRACEINFO()));
    EXPECT_FALSE(module_.DispatchMessage(command));
    EXPECT_TRUE(Contains(ErrorLog(),
                         "\nCModuleBase::OnSubscribeMessage() ERROR: [CMD_PYTHON2PARENT_TRACEINFO] wished to "
                         "subscribe from module [OTHER] is not a message! (Not published by own class "
                         "[CModuleBase] with macro PUBLISH_MESSAGE())!\n\n"));

    // The request carries just a number, so an address that is no message type at all has to be
    // refused too.
    int junk = 0;
    CModuleMessage bogus = Subscribe(reinterpret_cast<std::intptr_t>(&junk));
    EXPECT_FALSE(module_.DispatchMessage(bogus));

    // A module's own subscription registers its handler and prepares a request nothing sends.
    EXPECT_EQ(module_.GetLastSubscribeRequest(), nullptr);
    EXPECT_TRUE(module_.SubscribeMessage(MSG_PYTHON_EXECUTEERROR, [](CModuleBase*, CModuleMessage&) { return true; }));
    const CModuleMessage* request = module_.GetLastSubscribeRequest();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetType(), CMD_SUBSCRIBE_MESSAGE());
    EXPECT_EQ(request->GetSender(), "VANTEL_PYTHON");
    EXPECT_EQ(request->GetNumber5(), reinterpret_cast<std::intptr_t>(MSG_PYTHON_EXECUTEERROR()));
    // The handler came with the subscription, so the message finds it without a call to
    // RegisterMessageHandler.
    CModuleMessage report(MSG_PYTHON_EXECUTEERROR);
    EXPECT_TRUE(module_.DispatchMessage(report));
}

TEST_F(MessageTest, LogLinesAreWrittenWhileLogDataHasSubscribers) {
    // A name with a null module is enough to make the list non-empty while the lines are written.
    MSG_LOGDATA()->AsPublished()->AddSubscriber("LISTENER", nullptr);
    EXPECT_TRUE(module_.WriteLog(kModuleLog, "f", 1, 255, "seen"));
    // The guard against re-entry is down again once a line is written: the next line is written too.
    EXPECT_TRUE(module_.WriteLog(kModuleLog, "f", 2, 255, "seen again"));
    const std::string log = ReadFile(dir_ / "VANTEL_PYTHON0.log");
    EXPECT_TRUE(Contains(log, "\nseen\n\n"));
    EXPECT_TRUE(Contains(log, "\nseen again\n\n"));
}

TEST_F(MessageTest, AsyncIOBookkeeping) {
    std::vector<int> seen;
    const AsyncIOHandler record = [&seen](CModuleBase*, CAsyncIODescriptor* owner, CAsyncIOEventData* data) {
        // Packs event and descriptor into one number: event 1 on "bb" gives 1 * 10 + 2 = 12.
        seen.push_back(data->GetEventIndex() * 10 + static_cast<int>(owner->GetName().size()));
        return true;
    };
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The descriptor takes over the pipe end: removing "a" later closes its handle.
    CAsyncIODescriptor* a = module_.AddIODescriptor("a", pipeFds[0]);
    CAsyncIODescriptor* bb = module_.AddIODescriptor("bb", pipeFds[1]);
    ASSERT_TRUE(a && bb);
    EXPECT_EQ(module_.GetIODescriptor("a"), a);
    EXPECT_EQ(a->GetHandle(), pipeFds[0]);
    // A factory that yields no descriptor makes the call fail with null.
    EXPECT_EQ(module_.AddIODescriptor("none", -1, [] { return std::unique_ptr<CAsyncIODescriptor>(); }), nullptr);

    // Refused: no owner, or an owner that is not this module's; the caller keeps the data.
    CAsyncIODescriptor stranger;
    for (CAsyncIODescriptor* owner : {static_cast<CAsyncIODescriptor*>(nullptr), &stranger}) {
        auto data = CAsyncIOEventData::Create(owner, nullptr);
        EXPECT_FALSE(module_.SubscribeAsyncIOEvent(data, record));
        EXPECT_NE(data, nullptr);
    }

    std::vector<CAsyncIOEventData*> events;
    for (CAsyncIODescriptor* owner : {a, bb, a}) {
        auto data = CAsyncIOEventData::Create(owner, nullptr);
        // The address is noted first, because a successful subscribe takes the data and leaves the
        // caller's pointer null.
        events.push_back(data.get());
        ASSERT_TRUE(module_.SubscribeAsyncIOEvent(data, record));
        EXPECT_EQ(data, nullptr);
    }
    // Indices follow the order of subscription from 0, whatever the owner, and the table of
    // handles uses the same positions.
    EXPECT_EQ(events[2]->GetEventIndex(), 2);
    EXPECT_EQ(module_.GetAsyncIOTable().eventHandles[1], events[1]->GetEventHandle());

    EXPECT_TRUE(module_.DispatchAsyncIOEvent(1));
    // With three events the last index is 2, so 3 is refused and no handler runs: seen keeps its
    // single entry.
    EXPECT_FALSE(module_.DispatchAsyncIOEvent(3));
    EXPECT_EQ(seen, (std::vector<int>{12}));
    EXPECT_TRUE(Contains(ErrorLog(),
                         "\nCModuleBase::DispatchAsyncIOEvent(): No CAsyncIOEventData object found for causing event "
                         "index [3]!\n\n"));

    // Removing the middle event renumbers the one behind it.
    EXPECT_TRUE(module_.UnsubscribeAsyncIOEvent(events[1]));
    EXPECT_EQ(events[2]->GetEventIndex(), 1);
    EXPECT_EQ(module_.GetAsyncIOTable().eventHandles,
              (std::vector<int>{events[0]->GetEventHandle(), events[2]->GetEventHandle()}));
    auto loose = CAsyncIOEventData::Create(a, nullptr);
    // This event was never subscribed, so its index is still -1 and there is nothing to remove.
    EXPECT_FALSE(module_.UnsubscribeAsyncIOEvent(loose.get()));
    EXPECT_TRUE(Contains(ErrorLog(),
                         "\nCModuleBase::UnsubscribeAsyncIOEvent(): Failed to unsubscribe event for [a], event index "
                         "[-1]!\n\n"));

    // Removing a descriptor takes its events and closes its handle.
    EXPECT_TRUE(module_.RemoveIODescriptor("a"));
    // The two events left both belonged to "a", so the table is empty although "bb" is still
    // there. The pointers in events must not be used from here on.
    EXPECT_TRUE(module_.GetAsyncIOTable().events.empty());
    // fcntl fails with -1 on a handle that is no longer open.
    EXPECT_EQ(::fcntl(pipeFds[0], F_GETFD), -1);
    EXPECT_FALSE(module_.RemoveIODescriptor("a"));
    EXPECT_TRUE(Contains(ErrorLog(), "\nCModuleBase::RemoveIODescriptor(): ERROR: Removing IO descriptor [a] failed!\n\n"));
    EXPECT_EQ(module_.GetIODescriptor("a"), nullptr);
}

}  // namespace
}  // namespace modules
