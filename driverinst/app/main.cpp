// Pellan: removes the phone's old USB drivers and installs the new ones shipped beside it.
#include <QApplication>

#include "pellan_app.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    application.setApplicationName("Pellan");
    std::vector<std::string> args(argv, argv + argc);
    // The own folder comes from the running executable, never from argv[0], which the caller controls.
    CPellanApp app(std::move(args), QCoreApplication::applicationDirPath().toStdString());
    return app.InitInstance();
}
