#include "app/gui/vexracompiler.h"

#include <cstdlib>

#include "app/compile_job.h"
#include "app/paths.h"

CVexraCompilerApp::CVexraCompilerApp(int& argc, char** argv)
    : QApplication(argc, argv), m_logPath(vexra::DefaultLogPath()) {}

CVexraCompilerDlg::Job CVexraCompilerApp::MakeCompileJob() const {
    vexra::CompileSettings settings;
    settings.logPath = m_logPath;
    return [settings](vexra::ProgressSink& sink, vexra::VisMode visMode) {
        vexra::CompileSettings run = settings;
        run.visMode = visMode;
        vexra::CompileJob(sink, run);
    };
}

bool CVexraCompilerApp::InitInstance() {
    CVexraCompilerDlg dialog(MakeCompileJob());
    dialog.exec();
    if (dialog.AbandonedRun()) {
        // The worker still runs the compile with the dialog as its sink; it
        // ends with the process, before the dialog is destroyed.
        std::_Exit(0);
    }
    return false;
}
