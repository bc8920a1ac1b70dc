// The application object: shows the dialog modally and ends when it closes.
#pragma once

#include <QApplication>

#include <filesystem>

#include "app/gui/vexracompilerdlg.h"

class CVexraCompilerApp : public QApplication {
    Q_OBJECT

public:
    CVexraCompilerApp(int& argc, char** argv);

    // Where the compile writes its log; empty (the default): beside the
    // output, as on the command line.
    void SetLogPath(std::filesystem::path path) { m_logPath = std::move(path); }
    const std::filesystem::path& LogPath() const { return m_logPath; }

    // The whole compile, logging to LogPath(), with the visible-set mode the
    // dialog hands it, as the dialog runs it.
    CVexraCompilerDlg::Job MakeCompileJob() const;

    // Shows the dialog modally. Returns false: the application ends once the
    // dialog has closed. When the user abandoned a running compile, the
    // process ends here, so the worker never outlives the dialog.
    bool InitInstance();

private:
    std::filesystem::path m_logPath;
};
