// Draws the dialog after a finished compile into a PNG file, for the docs:
//   vexra-gui-picture MAP OUTPUT RAD PICTURE.png
// The three paths are typed into the fields as given. Meant for Qt's
// offscreen platform; the picture is the dialog's client area.
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

#include "app/gui/vexracompiler.h"

int main(int argc, char** argv) {
    CVexraCompilerApp application(argc, argv);
    const QStringList arguments = application.arguments();
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: vexra-gui-picture MAP OUTPUT RAD PICTURE.png\n");
        return 2;
    }
    CVexraCompilerDlg dialog(application.MakeCompileJob());
    dialog.findChild<QLineEdit*>(QStringLiteral("inputEdit"))->setText(arguments[1]);
    dialog.findChild<QLineEdit*>(QStringLiteral("outputEdit"))->setText(arguments[2]);
    dialog.findChild<QLineEdit*>(QStringLiteral("radEdit"))->setText(arguments[3]);
    dialog.show();
    // The window takes the focus before the compile starts, as it does for a
    // user, not with the list's first line already in it.
    application.processEvents();

    int status = 1;
    QObject::connect(&dialog, &CVexraCompilerDlg::RunFinished, [&] {
        status = dialog.grab().save(arguments[4], "PNG") ? 0 : 1;
        if (status != 0) std::fprintf(stderr, "could not write %s\n", qPrintable(arguments[4]));
        application.quit();
    });
    QTimer::singleShot(0, dialog.findChild<QPushButton*>(QStringLiteral("compileButton")), &QPushButton::click);
    application.exec();
    return status;
}
