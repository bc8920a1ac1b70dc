#include "app/gui/vexracompiler.h"

#include <cstdlib>

#include "app/as_designed.h"
#include "app/compile_job.h"
#include "app/paths.h"
#include "mapinput/map_entities.h"

CVexraCompilerApp::CVexraCompilerApp(int& argc, char** argv) : QApplication(argc, argv) {}

CVexraCompilerDlg::Job CVexraCompilerApp::MakeCompileJob() const {
    return [logPath = m_logPath](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices& choices) {
        vexra::CompileSettings run;
        run.visMode = choices.visMode;
        // The dialog's own controls give the visible sets and the start, as
        // options given beside --as-designed do on the command line.
        if (choices.asDesigned) {
            vexra::ApplyAsDesigned(run, [](std::string_view option) {
                return option == "--vis" || option == "--start" || option == "--start-entity";
            });
        }
        if (choices.start != CVexraCompilerDlg::ORIGIN_START) run.startEntity = choices.start;
        // As designed, the player's start the box chose may be missing: the
        // origin then, as --as-designed does.
        run.startFallsBack = choices.asDesigned && run.startEntity == vexra::AUTO_START_CLASS;
        const std::string input = sink.InputPath();
        const std::string output = sink.OutputPath();
        // As on the command line: the log beside the output, a leak's point
        // file beside the map.
        run.logPath = logPath.empty() ? vexra::LogPathBeside(output) : logPath;
        if (!input.empty()) run.pointFilePath = vexra::PointFileBeside(input);
        run.commandLine = "vexra-gui: map \"" + input + "\", output \"" + output + "\", light table \"" +
                          sink.RadPath() + "\", visible sets " + std::string(vexra::VisModeName(choices.visMode)) +
                          ", start " + choices.start + (choices.asDesigned ? ", as designed" : "");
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
