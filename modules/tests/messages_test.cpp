/*
 * Checks message types, messages, and the objects that own handles for asynchronous I/O. A type is
 * a single object reached through a getter function, and a published one also keeps a list of
 * subscribers. A message is built from such a getter and carries a running number, a payload and
 * numbered parameters, all of which go along when it is copied. The last test follows event and
 * pipe handles to the point where their owners close them.
 */
#include "modules/module_message.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace modules {
namespace {

struct TypeCase {
    // Holding the getter instead of the object lets the test call it twice and compare the
    // addresses.
    MessageTypeGetter getter;
    const char* name;
    bool published;
};

const TypeCase kTypes[] = {
    {CMD_SUBSCRIBE_MESSAGE, "CMD_SUBSCRIBE_MESSAGE", false},
    {MSG_LOGDATA, "MSG_LOGDATA", true},
    {CMD_PYTHON2PARENT_EXECUTEERROR, "CMD_PYTHON2PARENT_EXECUTEERROR", false},
    {CMD_PYTHON2PARENT_EXECUTIONFINISHED, "CMD_PYTHON2PARENT_EXECUTIONFINISHED", false},
    {CMD_PYTHON2PARENT_TRACEINFO, "CMD_PYTHON2PARENT_TRACEINFO", false},
    {MSG_PYTHON_EXECUTEERROR, "MSG_PYTHON_EXECUTEERROR", true},
    {MSG_PYTHON_EXECUTION_ENDED, "MSG_PYTHON_EXECUTION_ENDED", true},
    {MSG_PYTHON_TRACEINFO, "MSG_PYTHON_TRACEINFO", true},
};

TEST(MessageTypes, GettersGiveOneObjectEachWithItsOwnNumber) {
    std::set<std::uint16_t> numbers;
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.name);
        CModuleMessageType* type = c.getter();
        ASSERT_NE(type, nullptr);
        // The same address each time is what allows types to be compared by pointer.
        EXPECT_EQ(type, c.getter());
        EXPECT_EQ(type->GetName(), c.name);
        EXPECT_EQ(type->AsPublished() != nullptr, c.published);
        EXPECT_STREQ(type->className(), c.published ? "CPublishedMessage" : "CModuleMessageType");
        EXPECT_EQ(CModuleMessageType::FromReference(reinterpret_cast<std::intptr_t>(type)), type);
        numbers.insert(type->GetTypeNumber());
    }
    // A number used by two types would make the set smaller than the table.
    EXPECT_EQ(numbers.size(), std::size(kTypes));
}

TEST(MessageTypes, AReferenceThatIsNoTypeIsNotTaken) {
    int notAType = 0;
    EXPECT_EQ(CModuleMessageType::FromReference(0), nullptr);
    // A valid address is not enough: FromReference has to recognise its own types and can't simply
    // cast the number.
    EXPECT_EQ(CModuleMessageType::FromReference(reinterpret_cast<std::intptr_t>(&notAType)), nullptr);
    std::intptr_t gone = 0;
    {
        CModuleMessageType local("LOCAL");
        gone = reinterpret_cast<std::intptr_t>(&local);
        EXPECT_EQ(CModuleMessageType::FromReference(gone), &local);
    }
    // The type must drop out of the known ones when it is destroyed. Only the number is passed
    // here; the dead object is not touched.
    EXPECT_EQ(CModuleMessageType::FromReference(gone), nullptr);
}

TEST(MessageTypes, SubscribersAreCountedAndDropped) {
    CPublishedMessage type("TEST_PUBLISHED");
    // The return value is the count after adding, and subscribers keep the order in which they
    // came.
    EXPECT_EQ(type.AddSubscriber("A", nullptr), 1);
    EXPECT_EQ(type.AddSubscriber("B", nullptr), 2);
    ASSERT_EQ(type.GetSubscribers().size(), 2u);
    EXPECT_EQ(type.GetSubscribers()[1].GetModuleName(), "B");
    type.RemoveAllSubscribers();
    EXPECT_EQ(type.GetSubscriberCount(), 0);
}

TEST(ModuleMessage, NumbersFollowEachOtherAndCopiesKeepThem) {
    CModuleMessage first(CMD_PYTHON2PARENT_TRACEINFO);
    CModuleMessage second(MSG_PYTHON_TRACEINFO);
    // One counter serves all types, so creating another message between these two would break the
    // check.
    EXPECT_EQ(second.GetNumber(), first.GetNumber() + 1);
    EXPECT_EQ(first.GetType(), CMD_PYTHON2PARENT_TRACEINFO());

    const std::uint8_t bytes[] = {1, 2, 3};
    first.SetPayload(bytes, sizeof bytes);
    first.SetText(1, "script.py");
    first.SetNumberParam(1, 42);
    first.SetSender("VANTEL_PYTHON");
    CModuleMessage copy(first);
    first.SetPayload(bytes, 1);  // the copy holds its own bytes
    EXPECT_EQ(copy.GetNumber(), first.GetNumber());
    EXPECT_EQ(copy.GetType(), first.GetType());
    EXPECT_EQ(copy.GetText(1), "script.py");
    EXPECT_EQ(copy.GetNumberParam(1), 42);
    EXPECT_EQ(copy.GetSender(), "VANTEL_PYTHON");
    std::vector<std::uint8_t> payload;
    EXPECT_EQ(copy.GetPayload(payload), 3u);
    EXPECT_EQ(payload, (std::vector<std::uint8_t>{1, 2, 3}));

    second = first;
    // Assignment also takes over the number, so both messages now share one and the number second
    // had is gone.
    EXPECT_EQ(second.GetNumber(), first.GetNumber());
    EXPECT_EQ(second.GetType(), CMD_PYTHON2PARENT_TRACEINFO());
}

TEST(ModuleMessage, PayloadRules) {
    const std::uint8_t bytes[] = {9, 8};
    struct Case {
        const char* what;
        const std::uint8_t* bytes;
        std::size_t length;
        std::size_t stored;
    };
    const Case cases[] = {
        {"bytes", bytes, 2, 2},
        {"null pointer", nullptr, 2, 0},
        {"length 0", bytes, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CModuleMessage message(MSG_LOGDATA);
        // Starting with one stored byte shows that a null pointer or a length of 0 clears the
        // payload instead of keeping the old one.
        message.SetPayload(bytes, 1);
        EXPECT_EQ(message.SetPayload(c.bytes, c.length), c.stored);
        // The 7 must disappear: GetPayload replaces what the vector holds, even when there is
        // nothing to return.
        std::vector<std::uint8_t> payload{7};
        EXPECT_EQ(message.GetPayload(payload), c.stored);
        EXPECT_EQ(payload.size(), c.stored);
    }

    CModuleMessage withPayload(MSG_LOGDATA);
    withPayload.SetPayload(bytes, 2);
    // Assigning a message without a payload must also remove the two bytes stored before.
    withPayload = CModuleMessage(MSG_LOGDATA);
    std::vector<std::uint8_t> payload;
    EXPECT_EQ(withPayload.GetPayload(payload), 0u);
}

TEST(ModuleMessage, ParameterIndexesOutsideTheRangeAreIgnored) {
    CModuleMessage message(MSG_LOGDATA);
    // Valid indexes run from 1 to 4, so 0 and 5 are the nearest ones outside. Writes there are
    // dropped, and reads give an empty text or 0.
    for (int index : {0, 5, -1}) {
        message.SetText(index, "x");
        message.SetNumberParam(index, 7);
        EXPECT_EQ(message.GetText(index), "");
        EXPECT_EQ(message.GetNumberParam(index), 0);
    }
    message.SetText(4, "four");
    message.SetNumberParam(4, 4);
    EXPECT_EQ(message.GetText(4), "four");
    EXPECT_EQ(message.GetNumberParam(4), 4);
}

// F_GETFD only asks for flags and fails on a closed number. The answer is meaningful only while no
// other open has reused that number.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(AsyncIO, EventDataOwnsAnEventAndDescriptorsCloseTheirHandle) {
    CAsyncIODescriptor owner;
    const std::uint8_t bytes[] = {'a', 'b', 'c'};
    // The three forms give an empty buffer, one of a given size, and one filled from the caller's
    // bytes.
    auto plain = CAsyncIOEventData::Create(&owner, nullptr);
    auto sized = CAsyncIOEventData::Create(&owner, nullptr, 16);
    auto copied = CAsyncIOEventData::Create(&owner, nullptr, bytes, sizeof bytes);
    ASSERT_TRUE(plain && sized && copied);
    EXPECT_TRUE(plain->Buffer().empty());
    EXPECT_EQ(sized->Buffer().size(), 16u);
    EXPECT_EQ(copied->Buffer(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(plain->GetOwner(), &owner);
    EXPECT_EQ(plain->GetEventIndex(), -1);

    // The number is kept in a local because plain is gone when the closing is checked.
    const int event = plain->GetEventHandle();
    ASSERT_GE(event, 0);
    EXPECT_NE(event, sized->GetEventHandle());
    std::uint64_t count = 0;
    // EAGAIN shows that the handle is non-blocking; on a blocking one this read would hang.
    EXPECT_EQ(::read(event, &count, sizeof count), -1);  // created not signalled
    EXPECT_EQ(errno, EAGAIN);
    plain.reset();
    EXPECT_FALSE(IsOpen(event));

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    {
        CAsyncIODescriptor descriptor;
        // The descriptor now owns the write end and closes it at the end of the block. The read
        // end was not handed over, so it stays open and the test closes it itself.
        descriptor.SetHandle(pipeFds[1]);
    }
    EXPECT_FALSE(IsOpen(pipeFds[1]));
    EXPECT_TRUE(IsOpen(pipeFds[0]));
    ::close(pipeFds[0]);
}

}  // namespace
}  // namespace modules
