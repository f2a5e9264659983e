// The instance slots across copies of the program (the slot_probe helper) and in one process: the
// numbering, the fifth copy, dead copies, port clashes, a table that cannot be had; and the
// command line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quiltor/instance_slots.h"
#include "testsupport/test_env.h"

// Starts the helper program as real child processes, talks to them over pipes, and compares what
// they claim with the shared memory table read directly. Constructing a probe only spawns it; its
// claim is read at the first Number, Ask or Exit. It then ends through Exit, which lets it free
// its slot, or through Kill, which leaves the slot as it was. The fixture unlinks the table after
// a test, because killed children leave it behind. Later tests build the slot objects inside this
// process, where a bad or empty table can be prepared first, and the last test covers argument
// parsing alone.
extern char** environ;

namespace {

using quiltor::CInstanceSlots;
using quiltor::CSharedMemory;
using quiltor::InstanceSlot;

// One running slot_probe: its first line is its claim; then it answers commands.
class Probe {
public:
    // SIGPIPE is ignored for the whole test process: without that, writing a command to a probe
    // that has died would end the run, while now the write just fails and Ask returns an empty
    // string.
    explicit Probe(int port = 0) {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of this probe and those spawned later.
        // The copies that dup2 puts on stdin and stdout do not carry the flag, so the child keeps
        // exactly those two.
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // argv holds a pointer into this string, so it has to live until posix_spawn returns. Port
        // 0 passes no switch at all, which gives a probe that has not reported a port.
        std::string portText = std::to_string(port);
        std::vector<char*> argv = {const_cast<char*>(SLOT_PROBE_PROGRAM)};
        if (port != 0) {
            argv.push_back(const_cast<char*>("--port"));
            argv.push_back(portText.data());
        }
        argv.push_back(nullptr);
        // After a failed spawn pid_ must be -1 so that Reap neither signals nor waits. The child's
        // pipe ends are closed below either way, so Number then reads end of file and yields -2.
        if (posix_spawn(&pid_, SLOT_PROBE_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // Only the parent's ends are kept. Had the write end of the output pipe stayed open here,
        // Line would not see end of file when the child dies and would wait out its timeout.
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    // A probe that goes out of scope is killed, not asked to leave, so its slot stays filled in.
    // After Exit this does nothing, as pid_ is already -1.
    ~Probe() { Kill(); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    pid_t pid() const { return pid_; }

    // The claim: 1..4, 0 when the copy runs alone, -1 for too-many, -2 when it said nothing.
    int Number() {
        // -3 means the claim has not been read. It is read once and cached, so the number can
        // still be asked for after the child has ended. For "number 3" the seven characters of the
        // prefix are skipped and atoi gives 3.
        if (number_ == -3) {
            const std::string line = Line();
            if (line == "too-many") number_ = -1;
            else if (line.rfind("number ", 0) == 0) number_ = std::atoi(line.c_str() + 7);
            else number_ = -2;
        }
        return number_;
    }
    std::string Ask(const std::string& command) {
        // The claim line must be consumed first, or it would be taken for the answer to this
        // command.
        Number();
        const std::string text = command + "\n";
        if (::write(toChild_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        return Line();
    }
    // Ends normally (its destructor frees the slot); true when it exited with 0.
    bool Exit() {
        Number();
        (void)!::write(toChild_, "exit\n", 5);
        // The write's result can be ignored because the exit status decides: a child that was
        // killed or had already failed does not give 0. This wait has no timeout.
        return Reap(false) == 0;
    }
    void Kill() { Reap(true); }

private:
    // Reads byte by byte so that nothing after the newline is swallowed and lost to the next call.
    // The ten seconds apply to each byte; on a timeout or end of file the text so far is returned,
    // looking just like a full line.
    std::string Line() {
        std::string line;
        char c;
        for (;;) {
            pollfd ready = {fromChild_, POLLIN, 0};
            if (::poll(&ready, 1, 10000) <= 0) return line;  // a hung probe fails the test, not the run
            if (::read(fromChild_, &c, 1) != 1 || c == '\n') return line;
            line.push_back(c);
        }
    }
    // Waits for the child before returning, so a test that goes on after Kill or Exit deals with a
    // process that is really gone. With no child, status stays -1, which does not count as a
    // normal exit, and the result is -1. Repeated calls are harmless, since the pid and both
    // descriptors are reset.
    int Reap(bool kill) {
        int status = -1;
        if (pid_ > 0) {
            if (kill) ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        for (int* fd : {&toChild_, &fromChild_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int number_ = -3;
};

class InstanceSlots : public ::testing::Test {
protected:
    void TearDown() override { ::shm_unlink(CSharedMemory().SystemName().c_str()); }

    // A copy of the table as the copies left it (all zero when there is none).
    std::array<InstanceSlot, quiltor::kSlotCount> Table() {
        // Opened read-only and without O_CREAT, so looking at the table cannot create it. A short
        // read also gives all zeros instead of a half-filled copy.
        std::array<InstanceSlot, quiltor::kSlotCount> copy{};
        const int fd = ::shm_open(CSharedMemory().SystemName().c_str(), O_RDONLY, 0);
        if (fd < 0) return copy;
        if (::pread(fd, copy.data(), sizeof copy, 0) != static_cast<ssize_t>(sizeof copy)) copy = {};
        ::close(fd);
        return copy;
    }

    bool TableExists() {
        const int fd = ::shm_open(CSharedMemory().SystemName().c_str(), O_RDONLY, 0);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }

    testsupport::TestEnv env_;
};

TEST_F(InstanceSlots, FourCopiesAreNumberedAndAFifthIsRefusedWithoutWriting) {
    std::vector<std::unique_ptr<Probe>> copies;
    for (int i = 0; i < 4; ++i) {
        copies.push_back(std::make_unique<Probe>(11 + i));
        // Waiting for each claim before starting the next probe is what makes the numbers
        // predictable here.
        ASSERT_EQ(copies.back()->Number(), i + 1);
    }
    const auto before = Table();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(before[i].instanceNumber, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(before[i].comPort, static_cast<uint32_t>(11 + i));
        EXPECT_EQ(before[i].windowHandle, static_cast<uint32_t>(copies[i]->pid()));
    }
    Probe fifth(11);
    EXPECT_EQ(fifth.Number(), -1);
    // The refused copy accepts the command, and port 12 is already copy 2's. The byte comparison
    // below shows that neither its start nor this command changed the table.
    EXPECT_EQ(fifth.Ask("port 12"), "ok");
    EXPECT_TRUE(fifth.Exit());
    EXPECT_EQ(std::memcmp(Table().data(), before.data(), sizeof before), 0);
}

TEST_F(InstanceSlots, AnEndedCopysNumberGoesToTheNextStart) {
    struct Case { const char* name; int ended; bool killed; };
    for (const Case& c : {Case{"first exits", 1, false}, Case{"second exits", 2, false}, Case{"second killed", 2, true},
                          Case{"third killed", 3, true}}) {
        SCOPED_TRACE(c.name);
        // The previous case's remaining probes were killed at the end of its scope and the table
        // is unlinked only after the test, so from the second case on these three starts also
        // claim over stale slots.
        std::vector<std::unique_ptr<Probe>> copies;
        for (int i = 0; i < 3; ++i) {
            copies.push_back(std::make_unique<Probe>(20 + i));
            ASSERT_EQ(copies.back()->Number(), i + 1);
        }
        Probe& ended = *copies[c.ended - 1];
        if (c.killed) {
            ended.Kill();
            // A killed copy leaves its slot behind; it is reclaimed, not cleared.
            EXPECT_EQ(Table()[c.ended - 1].instanceNumber, static_cast<uint32_t>(c.ended));
        } else {
            ASSERT_TRUE(ended.Exit());
            const InstanceSlot freed = Table()[c.ended - 1];
            EXPECT_EQ(freed.instanceNumber | freed.comPort | freed.windowHandle, 0u);
        }
        {
            // A copy that has not reported a port or window yet holds the slot with neither.
            Probe young;
            EXPECT_EQ(young.Number(), c.ended);
            const InstanceSlot claimed = Table()[c.ended - 1];
            EXPECT_EQ(claimed.instanceNumber, static_cast<uint32_t>(c.ended));
            // After a kill the slot still held the dead copy's port, 21 for the second copy, and
            // its pid. A claim has to wipe both, or the new copy would appear to own them.
            EXPECT_EQ(claimed.comPort | claimed.windowHandle, 0u);
            // Killing it leaves a slot with a number but no port or window, so the next start has
            // to reclaim that kind of stale slot too, even in the cases that began with a clean
            // exit.
            young.Kill();
        }
        Probe next(30);
        EXPECT_EQ(next.Number(), c.ended);
        const InstanceSlot taken = Table()[c.ended - 1];
        EXPECT_EQ(taken.comPort, 30u);
        EXPECT_EQ(taken.windowHandle, static_cast<uint32_t>(next.pid()));
        Probe last;
        EXPECT_EQ(last.Number(), 4);
    }
}

TEST_F(InstanceSlots, FourCopiesStartedTogetherNeverShareANumber) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<Probe>> copies;
        // The constructor does not wait for the claim, so all four are started before any number
        // is read and their claims can overlap. Which probe gets which number is open, hence the
        // sort.
        for (int i = 0; i < 4; ++i) copies.push_back(std::make_unique<Probe>());
        std::vector<int> numbers;
        for (auto& copy : copies) numbers.push_back(copy->Number());
        std::sort(numbers.begin(), numbers.end());
        ASSERT_EQ(numbers, (std::vector<int>{1, 2, 3, 4}));
        // The copies never register a window, so their slots stay young. Every other round they
        // die without freeing them, so the next round's starts also race over stale slots.
        for (auto& copy : copies) {
            if (round % 2) copy->Kill();
            else ASSERT_TRUE(copy->Exit());
        }
    }
}

TEST_F(InstanceSlots, OnlyLiveCopiesOnOneNonZeroPortClash) {
    struct Case { const char* name; int firstPort, secondPort; bool killFirst; bool clash; };
    const Case cases[] = {
        {"same port", 5, 5, false, true},
        {"other ports", 5, 6, false, false},
        {"no port yet", 0, 0, false, false},
        {"same port, the first copy dead", 5, 5, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe first(c.firstPort);
        ASSERT_EQ(first.Number(), 1);
        Probe second(c.secondPort);
        ASSERT_EQ(second.Number(), 2);
        // The dead copy's slot still says port 5, so a comparison of ports alone would report a
        // clash; the owner must also be alive.
        if (c.killFirst) first.Kill();
        const std::string expected = c.clash ? "clash 1" : "clash 0";
        EXPECT_EQ(second.Ask("clash"), expected);
        // A clash has to be seen from both sides, not just by the copy that came later.
        if (!c.killFirst) {
            EXPECT_EQ(first.Ask("clash"), expected);
        }
    }
}

// In one process: several claims side by side (each holds its slot lock as another copy would).
TEST_F(InstanceSlots, SlotsSideBySideInOneProcess) {
    std::vector<std::unique_ptr<CInstanceSlots>> copies;
    for (int i = 0; i < 4; ++i) copies.push_back(std::make_unique<CInstanceSlots>());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(copies[i]->GetInstanceNumber(), i + 1);
    EXPECT_TRUE(copies[0]->IsLowestInstance());
    EXPECT_FALSE(copies[1]->IsLowestInstance());

    const uint32_t id = copies[1]->RegisterWindow();
    EXPECT_NE(id, 0u);
    // Two copies get the same non-zero value, so it does not identify a slot. What the table
    // records is the process id.
    EXPECT_EQ(copies[2]->RegisterWindow(), id);
    EXPECT_EQ(Table()[1].windowHandle, static_cast<uint32_t>(::getpid()));

    copies[1]->SetPort(7);
    copies[3]->SetPort(9);
    // GetPort takes a zero-based index, so 1 is the second copy. Indexes outside the table, 4 and
    // -1, give 0 just like a slot without a port.
    EXPECT_EQ(copies[0]->GetPort(1), 7u);
    EXPECT_EQ(copies[0]->GetPort(4), 0u);
    EXPECT_EQ(copies[0]->GetPort(-1), 0u);
    EXPECT_FALSE(copies[0]->HasPortClash());
    copies[2]->SetPort(7);
    // Slots 2 and 3 now share port 7. The first copy has no port itself and still reports it, so
    // the check covers the whole table and not just the caller's own port.
    EXPECT_TRUE(copies[0]->HasPortClash());
    std::vector<int> ports = {9, 3, 7, 0, 12};
    EXPECT_EQ(copies[0]->RemoveUsedPorts(ports), -1);
    // 9 and 7 are in use and go; the others keep their order. The 0 stays although the first
    // slot's port is 0, because that means no port.
    EXPECT_EQ(ports, (std::vector<int>{3, 0, 12}));

    CInstanceSlots fifth;
    EXPECT_TRUE(fifth.IsTooMany());
    // The number is 0 for a refused copy as well as for one running alone, so only IsTooMany tells
    // them apart.
    EXPECT_EQ(fifth.GetInstanceNumber(), 0);
    EXPECT_EQ(fifth.RegisterWindow(), 0u);
    EXPECT_TRUE(fifth.HasPortClash());

    // A freed slot in the middle is the lowest free one; free slots count as 0 for the lowest.
    copies[1].reset();
    // The freed slot's number 0 is below the first copy's 1. The clash is gone too, since port 7
    // is now held by slot 3 alone.
    EXPECT_FALSE(copies[0]->IsLowestInstance());
    EXPECT_FALSE(copies[0]->HasPortClash());
    auto again = std::make_unique<CInstanceSlots>();
    EXPECT_EQ(again->GetInstanceNumber(), 2);
    // The new owner of slot 2 must not inherit port 7 from the copy that freed it.
    EXPECT_EQ(again->GetPort(1), 0u);

    // The last copy out removes the table; a refused copy does not keep it.
    copies.clear();
    EXPECT_TRUE(TableExists());
    again.reset();
    // The refused fifth copy is a local that is still alive at this point, so the table goes while
    // that object exists.
    EXPECT_FALSE(TableExists());
}

TEST_F(InstanceSlots, WithoutATableTheCopyRunsAlone) {
    enum class Setup { RuntimeFolderUnusable, ObjectOfOtherSize, ObjectOpenToOthers };
    for (Setup setup : {Setup::RuntimeFolderUnusable, Setup::ObjectOfOtherSize, Setup::ObjectOpenToOthers}) {
        SCOPED_TRACE(static_cast<int>(setup));
        testsupport::TestEnv env;
        // Taken before the runtime folder is changed below, so the clean-up at the end of the pass
        // uses the name from the usable setup.
        const std::string name = CSharedMemory().SystemName();
        if (setup == Setup::RuntimeFolderUnusable) {
            // A regular file stands where a parent folder is needed, so "file/run" cannot be
            // created.
            testsupport::WriteFile(env.dir() / "file", "");
            ::setenv("PHONE_RUNTIME_DIR", (env.dir() / "file/run").c_str(), 1);
        } else {
            const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            // The object open to others gets the right size, so its mode is the only thing that
            // can make it unacceptable.
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(setup == Setup::ObjectOfOtherSize ? 100 : quiltor::kSlotTableBytes)), 0);
            if (setup == Setup::ObjectOpenToOthers) {
                // The mode is set with fchmod because one passed at creation would be cut down by
                // the umask.
                ASSERT_EQ(::fchmod(fd, 0666), 0);
            }
            ::close(fd);
        }
        {
            CInstanceSlots alone;
            EXPECT_EQ(alone.GetInstanceNumber(), 0);
            EXPECT_FALSE(alone.IsTooMany());
            alone.SetPort(5);
            EXPECT_EQ(alone.GetPort(0), 0u);
            EXPECT_EQ(alone.RegisterWindow(), 0u);
            EXPECT_FALSE(alone.HasPortClash());
            EXPECT_FALSE(alone.IsLowestInstance());
            std::vector<int> ports = {5};
            EXPECT_EQ(alone.RemoveUsedPorts(ports), -1);
            // SetPort(5) above recorded nothing, so port 5 is not treated as used and stays in the
            // list.
            EXPECT_EQ(ports, std::vector<int>{5});
        }
        // Removes this pass's object so that it cannot make a later exclusive create fail.
        if (!name.empty()) ::shm_unlink(name.c_str());
    }
}

TEST_F(InstanceSlots, AnEmptyTableLeftByACrashedCreatorIsTakenAsNew) {
    testsupport::TestEnv env;
    const std::string name = CSharedMemory().SystemName();
    // Created but not given a size, as if its creator had died between the two steps. Length 0 is
    // accepted as new, unlike the 100 bytes in the test above.
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        CInstanceSlots first;
        EXPECT_EQ(first.GetInstanceNumber(), 1);
        CInstanceSlots second;
        // Number 2 shows that the first copy left a table the second can join; a copy running
        // alone would report 0.
        EXPECT_EQ(second.GetInstanceNumber(), 2);
    }
    ::shm_unlink(name.c_str());
}

TEST(CommandLine, OnlyOneExactSwitchSelects) {
    using quiltor::CommandSwitch;
    struct Case { std::vector<std::string> arguments; CommandSwitch expected; };
    // The list must hold exactly one argument, equal in case and spacing. Even an empty second
    // argument or the same switch given twice selects nothing.
    const Case cases[] = {
        {{"-AUTODESTRUCTION"}, CommandSwitch::AutoDestruction},
        {{"-AUTODOWNLOAD"}, CommandSwitch::AutoDownload},
        {{}, CommandSwitch::None},
        {{"-autodownload"}, CommandSwitch::None},
        {{"-AUTODOWNLOAD "}, CommandSwitch::None},
        {{" -AUTODOWNLOAD"}, CommandSwitch::None},
        {{"-AUTODOWNLOAD -AUTODESTRUCTION"}, CommandSwitch::None},
        {{"-AUTODOWNLOAD", "-AUTODESTRUCTION"}, CommandSwitch::None},
        {{"-AUTODESTRUCTION", "-AUTODESTRUCTION"}, CommandSwitch::None},
        {{"-AUTODOWNLOAD", ""}, CommandSwitch::None},
        {{"AUTODOWNLOAD"}, CommandSwitch::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(quiltor::ParseCommandSwitch(c.arguments), c.expected);
    }
}

}  // namespace
