// The widget tests own their QApplication on the offscreen platform, away from the user's session:
// no D-Bus, and Qt's settings (the file dialog's history among them) in a folder of their own.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "testsupport/test_env.h"

int main(int argc, char** argv) {
    // The tests never reach the user's session bus or the system bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quiltor-test-session-bus", 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quiltor-test-system-bus", 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Neither written into the user's real settings nor started from another run's; made before the
    // application, so it goes after it.
    const testsupport::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
