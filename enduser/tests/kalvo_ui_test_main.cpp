// The widget tests own their QApplication on the offscreen platform. Started with --kalvo-child,
// the binary is instead a copy of the program for the two-process tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "kalvo_ui_test_util.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], kalvotest::kChildSwitch) == 0) return kalvotest::RunProgramCopy(argc, argv);
    // The tests never reach the user's session bus or the system bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kalvo-test-session-bus", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kalvo-test-system-bus", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
