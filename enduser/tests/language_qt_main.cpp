// The Qt tests of the language side: one application object for all of them, on the offscreen
// platform, with the font cache and runtime folders inside a temporary folder of their own.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "testsupport/test_env.h"

int main(int argc, char** argv) {
    testsupport::TempDir home;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
