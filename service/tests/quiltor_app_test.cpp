// The dialog's smaller parts: its timer under calls from workers, the COM list from the port
// discovery, and the pictures the program paints.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QTest>
#include <thread>
#include <vector>

#include "platform/usb_ports.h"
#include "poll_timer.h"
#include "quiltor_pictures.h"
#include "quiltor_ports.h"

namespace {

struct TimerCase {
    const char* name;
    bool workerSets;  // the worker sets and the dialog's thread kills afterwards, or the other way round
    bool activeAfter;
};

class PollTimerOrder : public testing::TestWithParam<TimerCase> {};

// The worker's call is still queued when the dialog's thread makes the later one.
TEST_P(PollTimerOrder, TheLaterCallHolds) {
    const TimerCase& c = GetParam();
    int ticks = 0;
    QtPollTimer timer([&ticks] { ++ticks; });
    std::thread worker([&] {
        if (c.workerSets) timer.Set(20);
        else timer.Kill();
    });
    worker.join();
    if (c.workerSets) timer.Kill();
    else timer.Set(20);
    QCoreApplication::processEvents();
    EXPECT_EQ(timer.Active(), c.activeAfter);
    if (c.activeAfter) {
        EXPECT_EQ(timer.IntervalMs(), 20);
        EXPECT_TRUE(QTest::qWaitFor([&ticks] { return ticks >= 2; }, 5000));  // periodic
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, PollTimerOrder,
                         testing::Values(TimerCase{"WorkerSetsThenDialogKills", true, false},
                                         TimerCase{"WorkerKillsThenDialogSets", false, true}),
                         [](const testing::TestParamInfo<TimerCase>& info) { return std::string(info.param.name); });

platform::UsbFunction Function(int com, int interface, const std::string& parent, uint16_t product = 0x6000) {
    platform::UsbFunction f;
    f.com = com;
    f.vendorId = 0x05C6;
    f.productId = product;
    f.interfaceNumber = interface;
    f.parentKey = parent;
    f.deviceClass = interface == 0 ? "Modem" : "Ports";
    return f;
}

TEST(ComPortList, EachPhonesDiagnosticPortAtMostThirty) {
    const std::vector<platform::UsbId> ids = {{0x05C6, 0x6000}};
    // Two phones, one without a diagnostic interface, and a device of another maker.
    std::vector<platform::UsbFunction> functions = {Function(3, 0, "a"), Function(4, 1, "a"), Function(9, 0, "b"),
                                                    Function(11, 1, "c", 0x1234), Function(12, 0, "d"),
                                                    Function(13, 1, "d")};
    EXPECT_EQ(DiagnosticPorts(functions, ids), (std::vector<int>{4, 13}));
    functions.clear();
    for (int phone = 0; phone < 40; ++phone) {
        // Appended, not "p" + ...: GCC 12 at -O3 warns falsely of an overlap in the sum.
        std::string parent = "p";
        parent += std::to_string(phone);
        functions.push_back(Function(phone + 1, 1, parent));
    }
    const std::vector<int> ports = DiagnosticPorts(functions, ids);
    ASSERT_EQ(ports.size(), size_t(kMaxListedPorts));
    EXPECT_EQ(ports.front(), 1);
    EXPECT_EQ(ports.back(), 30);
}

TEST(QuiltorPictures, SixPhonesEachItsOwnAndTheListImages) {
    const std::vector<int> ids = {149, 161, 151, 165, 166, 168};
    std::vector<QImage> phones;
    for (int id : ids) {
        const QImage image = quiltor_pictures::PhonePicture(id).toImage();
        EXPECT_EQ(image.size(), QSize(90, 175)) << id;
        for (const QImage& other : phones) EXPECT_NE(image, other) << id;
        phones.push_back(image);
    }
    // Any other id is the first model's picture.
    EXPECT_EQ(quiltor_pictures::PhonePicture(150).toImage(), phones.front());
    std::vector<QImage> images;
    for (int id : {140, 141, 142}) {
        const QImage image = quiltor_pictures::ListImage(id).toImage();
        EXPECT_EQ(image.size(), QSize(16, 16)) << id;
        for (const QImage& other : images) EXPECT_NE(image, other) << id;
        images.push_back(image);
    }
    EXPECT_TRUE(quiltor_pictures::ListImage(143).isNull());
}

}  // namespace
