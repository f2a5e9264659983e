// Port slots and the COM lock: one holder per COM port across threads and processes, 20 slots,
// and a tear-down order that leaves neither a callback on a dead slot nor a lock behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "klib_fixture.h"
#include "platform/named_lock.h"

// POSIX leaves it to the program to declare environ; posix_spawn gets it below so that the child
// inherits this environment.
extern char** environ;

namespace klibtest {
namespace {

// Must equal the library's own lock name character for character, or the TryAcquire checks below
// would test an unrelated lock.
std::string lockName(int com) { return "KLib, Mutex protecting - COM" + std::to_string(com) + " from multiple access"; }

// The C client in a process of its own, its standard output read line by line.
class CClient {
public:
    CClient(int com, bool hold) {
        int fds[2];
        // Both pipe ends close on exec, while the copy that dup2 makes does not, so the child
        // keeps just its standard output. If the pipe fails, pid_ and out_ stay -1, and the
        // destructor has nothing to kill or close.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string program = KLIB_C_CLIENT, comText = std::to_string(com);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(comText.c_str()),
                        const_cast<char*>("hold"), nullptr};
        // Moves the end of the argument list forward, so the client gets the COM number alone.
        if (!hold) argv[2] = nullptr;
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The parent's copy of the write end is closed by now; while it was open, read could not
        // report end of file after the child's exit.
        out_ = fds[0];
    }
    // A child still running is killed and reaped first, so a test that stops early leaves no
    // process holding a port.
    ~CClient() {
        kill();
        if (out_ >= 0) ::close(out_);
    }
    // The next line of output ("" at its end or after 10 s).
    std::string line() {
        std::string text;
        char c = 0;
        // The 10 s limit starts anew for each byte. When it runs out, or the output ends, the text
        // read so far is returned.
        pollfd p{out_, POLLIN, 0};
        while (::poll(&p, 1, 10000) == 1 && ::read(out_, &c, 1) == 1 && c != '\n') text.push_back(c);
        return text;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Once reaped, the process ID may be reused; -1 stops a later call or the destructor from
        // signalling a stranger.
        pid_ = -1;
    }
    // Waits for the child without a time limit. Gives -1 when there is no child, when it was
    // already reaped or when a signal ended it.
    int exitCode() {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

class Ports : public KlibTest {};

TEST_F(Ports, OneHolderPerComPortInThisProcess) {
    ResourceContext first = open(7);
    EXPECT_EQ(KLIB_OpenPort(7), nullptr);
    EXPECT_EQ(KLIB_OpenPort(7 + 256), nullptr);  // the lock names the COM number's low byte
    // Attaching is refused with 0 while the handle still has its slot.
    EXPECT_EQ(KLIB_AttachPort(first), 0);
    ResourceContext other = open(8);
    EXPECT_NE(other, first);
    // KLIB_FindPort gives the slot index: the first port sits in slot 0, the second in slot 1, and
    // a closed one is reported as -1.
    EXPECT_EQ(KLIB_FindPort(first), 0);
    EXPECT_EQ(KLIB_FindPort(other), 1);
    KLIB_ClosePort(first);
    EXPECT_EQ(KLIB_FindPort(first), -1);
    EXPECT_NE(open(7), nullptr);
}

TEST_F(Ports, ASecondProcessIsRefusedUntilTheHolderDies) {
    {
        CClient holder(9, true);
        EXPECT_EQ(holder.line(), "version 1.0.9");
        // Reading this line makes sure that the child has the port before this process tries for
        // it; without it the next check would be a race.
        ASSERT_EQ(holder.line(), "handle");
        EXPECT_EQ(KLIB_OpenPort(9), nullptr);
        holder.kill();  // SIGKILL: no close ever runs
    }
    // Works only if the lock went away with its process, since the killed client had no chance to
    // release it.
    ResourceContext h = open(9);
    ASSERT_NE(h, nullptr);
    // And the other way round: the C program is refused while this process holds the port.
    CClient refused(9, false);
    EXPECT_EQ(refused.line(), "version 1.0.9");
    EXPECT_EQ(refused.line(), "null");
    // The client ends with 3 when it got no handle and with 0 when it got one.
    EXPECT_EQ(refused.exitCode(), 3);
    KLIB_ClosePort(h);
    CClient after(9, false);
    // Skips the version line.
    after.line();
    EXPECT_EQ(after.line(), "handle");
    EXPECT_EQ(after.exitCode(), 0);
}

TEST_F(Ports, TheTwentyFirstPortLeavesNoLockBehind) {
    std::vector<ResourceContext> handles;
    // Fills slots 0 to 19, so COM n sits in slot n - 1.
    for (int com = 1; com <= 20; ++com) handles.push_back(open(static_cast<uint16_t>(com)));
    EXPECT_EQ(KLIB_OpenPort(21), nullptr);
    // The full table has to be noticed before the link is asked to connect.
    for (const std::string& call : peer.calls()) EXPECT_NE(call, "connect 21");
    // The lock taken here is a temporary and is released at the end of the statement, so open(21)
    // below can have it.
    EXPECT_NE(platform::NamedLock::TryAcquire(lockName(21)), nullptr);
    // handles[4] is COM 5 in slot 4, and the next port opened must get that slot.
    KLIB_ClosePort(handles[4]);
    ResourceContext h21 = open(21);
    EXPECT_EQ(KLIB_FindPort(h21), 4);
}

TEST_F(Ports, FailedConnectLeavesNoLockBehind) {
    peer.connectOk = false;
    EXPECT_EQ(KLIB_OpenPort(5), nullptr);
    peer.connectOk = true;
    // Opens only if the failed attempt gave its lock back.
    EXPECT_NE(open(5), nullptr);
}

TEST_F(Ports, CloseOnAnotherThreadReleasesTheLock) {
    ResourceContext h = nullptr;
    // The opening thread has ended before another one closes the port, so the lock must not be
    // tied to the thread that took it, as a plain mutex would be.
    std::thread([&] { h = KLIB_OpenPort(6); }).join();
    ASSERT_NE(h, nullptr);
    std::thread([&] { KLIB_ClosePort(h); }).join();
    EXPECT_NE(open(6), nullptr);
}

TEST_F(Ports, CloseTearsDownInOrder) {
    // Opened without the fixture's open(), so TearDown does not close it again.
    ResourceContext h = KLIB_OpenPort(4);
    ASSERT_NE(h, nullptr);
    setProfile(milliseconds(5));
    const uint8_t nop = 0x06;
    KLIB_SendCommand(h, 1, &nop, KLIB_MODE_DOWNLOAD, 0x02);
    bool lockHeldAtDisconnect = false, slotGoneAtDisconnect = false;
    peer.onDisconnect = [&](ResourceContext) {
        // Runs from inside the disconnect: a null result means that the port still holds its lock
        // at that moment.
        lockHeldAtDisconnect = platform::NamedLock::TryAcquire(lockName(4)) == nullptr;
        slotGoneAtDisconnect = KLIB_FindPort(h) == -1;
    };
    KLIB_ClosePort(h);
    EXPECT_TRUE(slotGoneAtDisconnect);
    EXPECT_TRUE(lockHeldAtDisconnect);  // nobody else gets the port while the device is still open
    const auto calls = peer.calls();
    ASSERT_GE(calls.size(), 2u);
    // The callback is unregistered before the device is closed, so the link has nowhere to deliver
    // once the handle is dead.
    EXPECT_EQ(calls[calls.size() - 2], "unregister");
    EXPECT_EQ(calls.back(), "disconnect");
    EXPECT_NE(platform::NamedLock::TryAcquire(lockName(4)), nullptr);
}

TEST_F(Ports, ReleaseKeepsTheLinkAndAttachTakesItBack) {
    ResourceContext h = KLIB_OpenPort(12);
    ASSERT_NE(h, nullptr);
    KLIB_ReleasePort(h);
    EXPECT_EQ(KLIB_FindPort(h), -1);
    for (const std::string& call : peer.calls()) EXPECT_NE(call, "disconnect");
    // A successful attach returns the COM number, and it takes the lock again, as the refused open
    // below shows.
    EXPECT_EQ(KLIB_AttachPort(h), 12);
    // From here on TearDown closes the port, which open() would otherwise have arranged.
    opened.push_back(h);
    EXPECT_GE(KLIB_FindPort(h), 0);
    EXPECT_EQ(KLIB_OpenPort(12), nullptr);
    EXPECT_EQ(KLIB_AttachPort(reinterpret_cast<ResourceContext>(0x99)), 0);  // the link knows no such handle
}

TEST_F(Ports, UnknownHandlesAndTheVersion) {
    const auto stranger = reinterpret_cast<ResourceContext>(0x4321);
    EXPECT_EQ(KLIB_FindPort(stranger), -1);
    EXPECT_EQ(KLIB_FindPort(nullptr), -1);
    // The entry points differ in how they refuse an unknown handle: KLIB_SetCallback gives a
    // negative value, the next two give 0.
    EXPECT_LT(KLIB_SetCallback(stranger, CallbackLog::Record), 0);
    EXPECT_EQ(KLIB_ResetTotalBytes(stranger), 0);
    EXPECT_EQ(KLIB_SetLogging(stranger, 0), 0);
    EXPECT_STREQ(KLIB_GetVersion(), "1.0.9");
    streamdl::KlibProfile service;
    service.version = "1.0.5";
    streamdl::SetProfile(service);
    EXPECT_STREQ(KLIB_GetVersion(), "1.0.5");
}

TEST_F(Ports, CloseWhileTheLinkFloodsCallbacks) {
    const Bytes frames[] = {Frame({0x0D, 0, 0, 0, 7}), Frame({0x02}), Frame({0x0E, 'l', 'o', 'g'}),
                            Frame({0x08, 4, 1, 0, 0, 0, 0, 0})};
    // Repeats the close and reopen, as one round could miss a bad interleaving.
    for (int round = 0; round < 20; ++round) {
        ResourceContext h = KLIB_OpenPort(15);
        ASSERT_NE(h, nullptr);
        KLIB_SetCallback(h, CallbackLog::Record);
        std::atomic<bool> stop{false};
        // Holds the close back until 50 frames have gone through, so the flood is surely under
        // way.
        std::atomic<int> delivered{0};
        // A link that keeps delivering, registered or not, from two threads at once.
        auto flood = [&] {
            for (int i = 0; !stop; ++i) {
                const Bytes& f = frames[i % 4];
                asyncCallbackFunction(static_cast<uint32_t>(f.size()), f.data(), h);
                ++delivered;
            }
        };
        std::thread a(flood), b(flood);
        while (delivered < 50) std::this_thread::yield();
        KLIB_ClosePort(h);
        ResourceContext again = KLIB_OpenPort(15);
        EXPECT_NE(again, nullptr);
        // The flood stops only after the port was reopened, so frames with the old handle also
        // arrive between close and open and after it.
        stop = true;
        // Both threads use stop, delivered and h by reference, so they must end before this
        // round's locals do.
        a.join();
        b.join();
        if (again != nullptr) KLIB_ClosePort(again);
    }
}

}  // namespace
}  // namespace klibtest
