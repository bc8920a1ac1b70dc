// The dialog with stand-in jobs: layout and texts, resizing, Browse, the
// output following the input, the visible-set choice, Compile, Stop, Exit
// and the hand-over of reports from the worker thread.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/vexracompilerdlg.h"
#include "dialog_controls.h"
#include "tests/support/gate.h"

namespace {

// Runs the dialog with small job lambdas and checks its widgets, its signals and what the job is
// given. A press of Compile starts the job on a worker thread, and its sink calls come back as
// changes to the list and the bar. A Gate holds a job at a chosen point while the test thread
// looks at the running dialog. What a job captures by reference is declared before the dialog, so
// it still exists while the dialog's destructor waits for the worker. The value here is the usual
// limit, in milliseconds, on waiting for the worker.
constexpr int WAIT_MS = 10000;

// The dialog's own first line of a run whose map field is empty.
const QString NO_TABLE = QStringLiteral("Light table: none");

using vexra::test::Gate;

// Calls answer with the next modal dialog of type T once it is open: the
// modal loop runs the timer.
template <typename T>
void WhenModalOpens(QObject* owner, std::function<void(T*)> answer) {
    // Call this before the code that opens the modal dialog, because that code does not return
    // until the dialog is closed. The callback runs inside the modal loop, so the locals it
    // captures by reference are still alive then. The timer belongs to the owner, which also
    // deletes it if no such dialog ever opens.
    auto* poll = new QTimer(owner);
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, answer] {
        // The cast gives null both when nothing modal is open and when the modal widget is of
        // another type; the poll then goes on.
        auto* modal = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!modal) return;
        // Stopped before the answer, since an answer may run an event loop of its own, as the one
        // for the warning box does. A poll still running would find the same box there and answer
        // it again.
        poll->stop();
        poll->deleteLater();
        answer(modal);
    });
    poll->start();
}

// A job that only reports a finished run.
CVexraCompilerDlg::Job FinishingJob() {
    return [](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices&) { sink.Finish(); };
}

}  // namespace

// Qt Test runs the private slots as tests, in the order declared. A slot ending in _data is not a
// test itself: it fills the table for the slot of the same name, which then runs once per row. The
// class has no fields, so no test depends on what an earlier one left behind.
class DialogTest : public QObject {
    Q_OBJECT

private slots:
    void templateTextsAndTabOrder();
    void growingWindowGivesRoomToList();
    void browseInputProposesOutput_data();
    void browseInputProposesOutput();
    void browseOutputAndRadSetOnlyTheirField();
    void cancelledBrowseKeepsEveryField();
    void outputFollowsInputUntilEdited();
    void fileDialogTakesNewFileFromHome();
    void exitWhenIdleEndsAtOnce();
    void enterPressesNothing();
    void reportsReachWidgetsInOrder();
    void compileClearsPreviousRun();
    void workerGetsPathsAndModeOfThePress_data();
    void workerGetsPathsAndModeOfThePress();
    void asDesignedMovesTheChoicesNotMadeByHand();
    void secondPressDuringRunStartsNothing();
    void stopAsksRunningJobOnly();
    void endingDuringRunAnsweredNoKeepsRunning();
    void warningBoxKeepsReportsFlowing();
    void exitAnsweredYesReleasesBlockedWorker_data();
    void exitAnsweredYesReleasesBlockedWorker();
};

void DialogTest::templateTextsAndTabOrder() {
    CVexraCompilerDlg dialog(FinishingJob());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Vexra Compiler"));
    QCOMPARE(Button(dialog, "compileButton")->text(), QStringLiteral("&Compile Map"));
    QCOMPARE(Button(dialog, "exitButton")->text(), QStringLiteral("&Exit"));
    QCOMPARE(Button(dialog, "stopButton")->text(), QStringLiteral("&Stop"));
    QVERIFY(!Button(dialog, "stopButton")->isEnabled());
    for (const char* name : {"browseInputButton", "browseOutputButton", "browseRadButton"}) {
        QCOMPARE(Button(dialog, name)->text(), QStringLiteral("Browse..."));
    }
    QStringList labels;
    // The texts are compared in the order findChildren returns them, so a label added, removed or
    // created in another place fails as well as a changed text.
    for (QLabel* label : dialog.findChildren<QLabel*>()) labels << label->text();
    QCOMPARE(labels, (QStringList{"Input File:", "Output File:", "Rad File:", "Visible sets:", "Start:"}));
    // The visible-set modes, the exact one preselected.
    QStringList modes;
    for (QRadioButton* radio : dialog.findChildren<QRadioButton*>())
        modes << radio->text() + (radio->isChecked() ? "*" : "");
    QCOMPARE(modes, (QStringList{"Exact*", "Beam", "Fast"}));

    // In a QDialog a push button is autoDefault unless told otherwise, and Enter in a field would
    // then press one. This checks the property; enterPressesNothing checks the effect.
    for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
        QVERIFY2(!button->isDefault() && !button->autoDefault(), qPrintable(button->objectName()));
    }
    QCOMPARE(Bar(dialog)->minimum(), 0);
    QCOMPARE(Bar(dialog)->maximum(), 100);
    QCOMPARE(Bar(dialog)->value(), 0);

    // The template is 227 x 253 units, one unit a quarter character across
    // and an eighth of a line down: a little taller than wide, at least as
    // wide as 50 characters.
    const QFontMetrics metrics(dialog.font());
    // 227 units are 227 / 4 = 56.75 characters, so asking for 50 leaves some slack for rounding
    // and for how the font is measured.
    QVERIFY(dialog.width() >= 50 * metrics.averageCharWidth());
    QVERIFY(dialog.height() > dialog.width() / 2);

    // Tab order is template order.
    QStringList order;
    QWidget* widget = dialog.nextInFocusChain();
    // The focus chain is a ring that also holds labels and the inner parts of compound widgets.
    // Taking direct children with the tab focus bit leaves the controls a user tabs through. The
    // disabled Stop button is still listed, because the focus policy does not depend on being
    // enabled. The guard ends the walk if fewer than 15 controls match; the comparison then fails
    // instead of the loop going round forever.
    for (int guard = 0; guard < 100 && order.size() < 15; ++guard, widget = widget->nextInFocusChain()) {
        if (widget->parentWidget() == &dialog && (widget->focusPolicy() & Qt::TabFocus)) order << widget->objectName();
    }
    QCOMPARE(order, (QStringList{"stageList", "compileButton", "exitButton", "stopButton", "inputEdit", "outputEdit",
                                 "browseInputButton", "browseOutputButton", "radEdit", "browseRadButton",
                                 "exactRadio", "beamRadio", "fastRadio", "startChoice", "asDesignedBox"}));
}

void DialogTest::growingWindowGivesRoomToList() {
    CVexraCompilerDlg dialog(FinishingJob());
    dialog.show();
    // Geometry is read only once the window is on screen, when the layout has been applied.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QSize first = dialog.size();
    // The template's size is the smallest.
    QCOMPARE(dialog.minimumSize(), first);
    // Stop sits under Exit, as large, beside the list.
    const QRect exit = Button(dialog, "exitButton")->geometry();
    const QRect stop = Button(dialog, "stopButton")->geometry();
    const QRect list = dialog.findChild<QListWidget*>(QStringLiteral("stageList"))->geometry();
    QCOMPARE(stop.size(), exit.size());
    QCOMPARE(stop.left(), exit.left());
    QVERIFY(stop.top() > exit.bottom() && stop.bottom() < list.bottom());

    QHash<QWidget*, QRect> before;
    // Direct children only: the inner parts of a list or combo box are placed by their parent, not
    // by the dialog's layout.
    for (QWidget* child : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) before[child] = child->geometry();
    // The two amounts differ, so a control moved or stretched along the wrong axis does not match.
    const QSize grown(250, 150);
    dialog.resize(first + grown);
    // The window system may apply a new size later, so the test processes events until it has
    // arrived before it reads any geometry.
    QTRY_COMPARE(dialog.size(), first + grown);

    // Where each control goes: the list takes all the room, the buttons keep
    // to the top right, the rest to the bottom, stretching edits and bar.
    const auto moved = [&](QWidget* widget, int dx, int dy, int dw, int dh) {
        // The four numbers are the expected changes to left, top, width and height. An edit first
        // at (10, 200) and 100 x 20 large, checked with 0, dy, dx, 0, must now be at (10, 350) and
        // 350 x 20 large.
        const QRect was = before.value(widget);
        return widget->geometry() == QRect(was.x() + dx, was.y() + dy, was.width() + dw, was.height() + dh);
    };
    const int dx = grown.width();
    const int dy = grown.height();
    QVERIFY(moved(dialog.findChild<QListWidget*>(QStringLiteral("stageList")), 0, 0, dx, dy));
    for (const char* name : {"compileButton", "exitButton", "stopButton"}) QVERIFY2(moved(Button(dialog, name), dx, 0, 0, 0), name);
    for (const char* name : {"browseInputButton", "browseOutputButton", "browseRadButton"})
        QVERIFY2(moved(Button(dialog, name), dx, dy, 0, 0), name);
    for (const char* name : {"inputEdit", "outputEdit", "radEdit"}) QVERIFY2(moved(Edit(dialog, name), 0, dy, dx, 0), name);
    QVERIFY(moved(Bar(dialog), 0, dy, dx, 0));
    for (QLabel* label : dialog.findChildren<QLabel*>()) QVERIFY2(moved(label, 0, dy, 0, 0), qPrintable(label->text()));
    for (QRadioButton* radio : dialog.findChildren<QRadioButton*>())
        QVERIFY2(moved(radio, 0, dy, 0, 0), qPrintable(radio->text()));

    // Back to the first size, back to the template's places.
    dialog.resize(first);
    QTRY_COMPARE(dialog.size(), first);
    // Compares every direct child, the start choice and the as-designed box too, so a layout that
    // drifts when grown and shrunk again is caught.
    for (auto it = before.cbegin(); it != before.cend(); ++it) QCOMPARE(it.key()->geometry(), it.value());
}

void DialogTest::browseInputProposesOutput_data() {
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("proposed");
    // The rule behind the rows: what stands before the last full stop is kept and .vxm is added,
    // with folders treated like any other text. In /home/u/a.b.map the last full stop has 11
    // characters before it, so /home/u/a.b is kept. With no full stop, or one only at the very
    // start, there is no proposal and the output becomes empty.
    QTest::newRow("extension replaced") << "maps/level.map" << "maps/level.vxm";
    QTest::newRow("full stop in a folder only") << "my.maps/level" << "my.vxm";
    QTest::newRow("no full stop") << "level" << "";
    QTest::newRow("full stop only first") << ".level" << "";
    QTest::newRow("last full stop counts") << "/home/u/a.b.map" << "/home/u/a.b.vxm";
}

void DialogTest::browseInputProposesOutput() {
    QFETCH(QString, chosen);
    QFETCH(QString, proposed);
    CVexraCompilerDlg dialog(FinishingJob());
    QStringList asked;
    // The chooser takes the place of the modal file dialog, so the click returns at once. It gets
    // the extension without a full stop.
    dialog.SetFileChooser([&](QWidget*, const QString& extension) {
        asked << extension;
        return chosen;
    });
    // Typing makes the output the user's own, yet a map chosen with Browse still replaces it, even
    // when the proposal is empty. The rad field has no such link and must keep its text.
    QTest::keyClicks(Edit(dialog, "outputEdit"), "typed.vxm");
    QTest::keyClicks(Edit(dialog, "radEdit"), "typed.rad");
    Click(dialog, "browseInputButton");
    QCOMPARE(asked, QStringList{"map"});
    QCOMPARE(Edit(dialog, "inputEdit")->text(), chosen);
    QCOMPARE(Edit(dialog, "outputEdit")->text(), proposed);
    QCOMPARE(Edit(dialog, "radEdit")->text(), QStringLiteral("typed.rad"));
}

void DialogTest::browseOutputAndRadSetOnlyTheirField() {
    CVexraCompilerDlg dialog(FinishingJob());
    QStringList asked;
    dialog.SetFileChooser([&](QWidget*, const QString& extension) {
        asked << extension;
        return QStringLiteral("/chosen/file.") + extension;
    });
    // Typing the input has already put typed.vxm into the output, so the check after Browse shows
    // that the chosen file replaced a followed text and did not reach back to the input.
    QTest::keyClicks(Edit(dialog, "inputEdit"), "typed.map");
    QTest::keyClicks(Edit(dialog, "radEdit"), "typed.rad");
    Click(dialog, "browseOutputButton");
    QCOMPARE(Edit(dialog, "outputEdit")->text(), QStringLiteral("/chosen/file.vxm"));
    QCOMPARE(Edit(dialog, "inputEdit")->text(), QStringLiteral("typed.map"));
    QCOMPARE(Edit(dialog, "radEdit")->text(), QStringLiteral("typed.rad"));
    Click(dialog, "browseRadButton");
    QCOMPARE(Edit(dialog, "radEdit")->text(), QStringLiteral("/chosen/file.rad"));
    QCOMPARE(Edit(dialog, "inputEdit")->text(), QStringLiteral("typed.map"));
    QCOMPARE(Edit(dialog, "outputEdit")->text(), QStringLiteral("/chosen/file.vxm"));
    QCOMPARE(asked, (QStringList{"vxm", "rad"}));
}

void DialogTest::cancelledBrowseKeepsEveryField() {
    CVexraCompilerDlg dialog(FinishingJob());
    QStringList asked;
    dialog.SetFileChooser([&](QWidget*, const QString& extension) {
        asked << extension;
        // An empty string stands for a cancelled choice; it is also what BrowseForFile returns
        // when its dialog is rejected.
        return QString();
    });
    QTest::keyClicks(Edit(dialog, "inputEdit"), "in.map");
    // The output already holds in.vxm, which followed from the input. Plain key clicks would be
    // added to it and give in.vxmout.vxm.
    TypeOver(Edit(dialog, "outputEdit"), "out.vxm");
    QTest::keyClicks(Edit(dialog, "radEdit"), "lights.rad");
    for (const char* name : {"browseInputButton", "browseOutputButton", "browseRadButton"}) Click(dialog, name);
    QCOMPARE(asked, (QStringList{"map", "vxm", "rad"}));
    QCOMPARE(Edit(dialog, "inputEdit")->text(), QStringLiteral("in.map"));
    QCOMPARE(Edit(dialog, "outputEdit")->text(), QStringLiteral("out.vxm"));
    QCOMPARE(Edit(dialog, "radEdit")->text(), QStringLiteral("lights.rad"));
}

void DialogTest::outputFollowsInputUntilEdited() {
    CVexraCompilerDlg dialog(FinishingJob());
    dialog.SetFileChooser([](QWidget*, const QString& extension) {
        return extension == QStringLiteral("map") ? QStringLiteral("maps/chosen.map") : QStringLiteral("mine/chosen.vxm");
    });
    QLineEdit* input = Edit(dialog, "inputEdit");
    QLineEdit* output = Edit(dialog, "outputEdit");
    // Typed: the output follows every change of the input, by the rule of
    // Browse.
    QTest::keyClicks(input, "maps/level.map");
    QCOMPARE(output->text(), QStringLiteral("maps/level.vxm"));
    // This name has no full stop, so the dialog empties the output itself. That must not count as
    // an edit by the user: the next input is followed again.
    TypeOver(input, "level");
    QCOMPARE(output->text(), QString());
    TypeOver(input, "other/x.map");
    QCOMPARE(output->text(), QStringLiteral("other/x.vxm"));

    // Typed over by the user: his from then on.
    TypeOver(output, "mine.vxm");
    TypeOver(input, "b.map");
    QCOMPARE(output->text(), QStringLiteral("mine.vxm"));
    // Emptied by him: it follows again from the input's next change.
    output->selectAll();
    // A real key press makes the line edit emit textEdited, which setText does not, so the dialog
    // sees a change made by the user. The output then stays empty until the input changes;
    // clearing it does not bring the proposal back at once.
    QTest::keyClick(output, Qt::Key_Backspace);
    QCOMPARE(output->text(), QString());
    TypeOver(input, "c.map");
    QCOMPARE(output->text(), QStringLiteral("c.vxm"));

    // Chosen with Browse: his as well.
    Click(dialog, "browseOutputButton");
    TypeOver(input, "d.map");
    QCOMPARE(output->text(), QStringLiteral("mine/chosen.vxm"));
    // A map chosen with Browse proposes its output, which then follows.
    Click(dialog, "browseInputButton");
    QCOMPARE(output->text(), QStringLiteral("maps/chosen.vxm"));
    TypeOver(input, "e.map");
    QCOMPARE(output->text(), QStringLiteral("e.vxm"));
}

void DialogTest::fileDialogTakesNewFileFromHome() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The file must not exist: the AnyFile mode accepts such a name, while a mode for existing
    // files would refuse it.
    const QString wanted = folder.filePath(QStringLiteral("not-yet.map"));
    QVERIFY(!QFile::exists(wanted));

    bool checked = false;
    WhenModalOpens<QFileDialog>(this, [&](QFileDialog* fileDialog) {
        // The result is kept for the test body, because a failing QVERIFY in here would return
        // from the lambda alone and the test would go on.
        checked = fileDialog->windowTitle() == QStringLiteral("Browse File Path") &&
                  fileDialog->nameFilters() == QStringList{"*.map"} &&
                  QDir(fileDialog->directory()) == QDir(QDir::homePath()) &&
                  fileDialog->fileMode() == QFileDialog::AnyFile;
        fileDialog->selectFile(wanted);
        static_cast<QDialog*>(fileDialog)->accept();  // public in QDialog
    });
    const QString chosen = CVexraCompilerDlg::BrowseForFile(nullptr, QStringLiteral("map"));
    QVERIFY(checked);
    QCOMPARE(chosen, wanted);

    WhenModalOpens<QFileDialog>(this, [](QFileDialog* fileDialog) { fileDialog->reject(); });
    QCOMPARE(CVexraCompilerDlg::BrowseForFile(nullptr, QStringLiteral("rad")), QString());
}

void DialogTest::exitWhenIdleEndsAtOnce() {
    int questions = 0;
    for (const bool byEscape : {false, true}) {
        CVexraCompilerDlg dialog(FinishingJob());
        // The answer is No, so if the question were asked the dialog would stay open, and the
        // count would show it as well.
        dialog.SetExitConfirmer([&](QWidget*) { return ++questions, false; });
        dialog.show();
        QSignalSpy finished(&dialog, &QDialog::finished);
        if (byEscape) {
            QTest::keyClick(&dialog, Qt::Key_Escape);
        } else {
            Click(dialog, "exitButton");
        }
        QVERIFY(!dialog.isVisible());
        QCOMPARE(finished.count(), 1);
        // The first argument of the first recorded signal is the dialog's result; 0 is
        // QDialog::Rejected, for the button and for Esc alike.
        QCOMPARE(finished.front().front().toInt(), 0);
    }
    QCOMPARE(questions, 0);
}

void DialogTest::enterPressesNothing() {
    int runs = 0;
    CVexraCompilerDlg dialog([&](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices&) { ++runs, sink.Finish(); });
    dialog.show();
    QTest::keyClicks(Edit(dialog, "inputEdit"), "level.map");
    // A line edit passes Return on to its dialog, which looks for a default button to press. The
    // keypad's Enter is a key of its own and is sent to the dialog directly.
    QTest::keyClick(Edit(dialog, "inputEdit"), Qt::Key_Return);
    QTest::keyClick(&dialog, Qt::Key_Enter);
    QVERIFY(dialog.isVisible());
    QCOMPARE(runs, 0);
}

void DialogTest::reportsReachWidgetsInOrder() {
    CVexraCompilerDlg dialog([](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices&) {
        sink.AddStage("<First>");
        sink.SetStep(12.5f);
        for (int i = 0; i < 8; ++i) sink.Step();
        sink.AddStage("     Second");
        for (int i = 0; i < 3; ++i) sink.Step();
        sink.Finish();
    });
    QSignalSpy values(Bar(dialog), &QProgressBar::valueChanged);
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    Click(dialog, "compileButton");
    QVERIFY(finished.wait(WAIT_MS));
    QVERIFY(!dialog.IsRunning());
    QVERIFY(Button(dialog, "compileButton")->isEnabled());
    QCOMPARE(Lines(dialog), (QStringList{NO_TABLE, "<First>", "     Second"}));
    // The worker waits for every report, so the bar passes through each value.
    std::vector<int> shown;
    for (const QList<QVariant>& value : values) shown.push_back(value.front().toInt());
    // With a step of 12.5 the position goes 12.5, 25, 37.5 and so on up to 100, and the bar shows
    // the whole part: 12, 25, 37. The second stage sets it back to 0 but keeps the step, so three
    // more steps give 12, 25 and 37. valueChanged comes only for a new value, so the list also
    // shows that Finish leaves the bar alone.
    QCOMPARE(shown, (std::vector<int>{12, 25, 37, 50, 62, 75, 87, 100, 0, 12, 25, 37}));
}

void DialogTest::compileClearsPreviousRun() {
    Gate gate;
    std::atomic<int> run{0};
    CVexraCompilerDlg dialog([&](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices&) {
        if (++run == 1) {
            sink.AddStage("<First>");
            // Leaves the bar at 50 after the run, so that the reset at the next press can be seen.
            sink.SetPosition(50);
        } else {
            gate.Arrive();
            sink.AddStage("<Second>");
        }
        sink.Finish();
    });
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    Click(dialog, "compileButton");
    QVERIFY(finished.wait(WAIT_MS));
    QCOMPARE(Lines(dialog), (QStringList{NO_TABLE, "<First>"}));
    QCOMPARE(Bar(dialog)->value(), 50);

    Click(dialog, "compileButton");
    // The second job is held before its first report, so what the widgets show now is the dialog's
    // own work at the press.
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached, WAIT_MS);
    QCOMPARE(Lines(dialog), QStringList{NO_TABLE});
    QCOMPARE(Bar(dialog)->value(), 0);
    // QSignalSpy::wait answers only to a signal emitted while it waits. The job is therefore held
    // until the checks above, which may process events, are done.
    gate.Open();
    QVERIFY(finished.wait(WAIT_MS));
    QCOMPARE(Lines(dialog), (QStringList{NO_TABLE, "<Second>"}));
}

void DialogTest::workerGetsPathsAndModeOfThePress_data() {
    QTest::addColumn<QString>("chosen");  // the radio clicked before the press; none: the preselected one
    QTest::addColumn<QString>("duringRun");
    QTest::addColumn<int>("mode");
    // In each row the radio clicked during the run differs from the expected mode, so a mode taken
    // from the controls after the press would not match.
    QTest::newRow("exact preselected") << "" << "beamRadio" << int(vexra::VisMode::Exact);
    QTest::newRow("beam") << "beamRadio" << "fastRadio" << int(vexra::VisMode::Beam);
    QTest::newRow("fast") << "fastRadio" << "exactRadio" << int(vexra::VisMode::Fast);
}

void DialogTest::workerGetsPathsAndModeOfThePress() {
    QFETCH(QString, chosen);
    QFETCH(QString, duringRun);
    QFETCH(int, mode);
    Gate gate;
    // Plain variables, though the worker writes them: the job does so before Finish, and the test
    // reads them after RunFinished.
    std::vector<std::string> paths;
    std::optional<vexra::VisMode> given;
    CVexraCompilerDlg dialog([&](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices& choices) {
        const vexra::VisMode visMode = choices.visMode;
        gate.Arrive();
        // Read after the gate, when the fields have already been changed, so the sink must have
        // kept the texts of the press.
        paths = {sink.InputPath(), sink.OutputPath(), sink.RadPath()};
        given = visMode;
        sink.Finish();
    });
    dialog.show();
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    QTest::keyClicks(Edit(dialog, "inputEdit"), "maps/level.map");
    // Makes the output the user's own, so it no longer follows the input; it held maps/level.vxm
    // until here.
    TypeOver(Edit(dialog, "outputEdit"), "out/level.vxm");
    QTest::keyClicks(Edit(dialog, "radEdit"), "lights.rad");
    if (!chosen.isEmpty()) QTest::mouseClick(Radio(dialog, chosen), Qt::LeftButton);
    Click(dialog, "compileButton");
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached, WAIT_MS);
    // Typing, choosing or browsing during the run: the worker still gets the
    // texts and the mode of the press, never the controls themselves, so
    // the output it writes is the one it checked at the start.
    QTest::keyClicks(Edit(dialog, "inputEdit"), "-edited");
    QTest::mouseClick(Radio(dialog, duringRun), Qt::LeftButton);
    dialog.SetFileChooser([](QWidget*, const QString& extension) { return QStringLiteral("other/chosen.") + extension; });
    for (const char* name : {"browseInputButton", "browseOutputButton", "browseRadButton"}) Click(dialog, name);
    QCOMPARE(Edit(dialog, "outputEdit")->text(), QStringLiteral("other/chosen.vxm"));
    QVERIFY(Radio(dialog, duringRun)->isChecked());
    gate.Open();
    QVERIFY(finished.wait(WAIT_MS));
    QCOMPARE(paths, (std::vector<std::string>{"maps/level.map", "out/level.vxm", "lights.rad"}));
    QVERIFY(given);
    QCOMPARE(int(*given), mode);
}

// "Compile as designed" moves the visible sets and the start to the
// designed choices, unless the user made them himself, and back when
// cleared; the job gets what the controls show at the press.
void DialogTest::asDesignedMovesTheChoicesNotMadeByHand() {
    std::optional<CVexraCompilerDlg::RunChoices> given;
    CVexraCompilerDlg dialog([&](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices& choices) {
        given = choices;
        sink.Finish();
    });
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    auto* box = dialog.findChild<QCheckBox*>(QStringLiteral("asDesignedBox"));
    auto* start = dialog.findChild<QComboBox*>(QStringLiteral("startChoice"));
    auto* beam = dialog.findChild<QRadioButton*>(QStringLiteral("beamRadio"));
    auto* fast = dialog.findChild<QRadioButton*>(QStringLiteral("fastRadio"));
    QVERIFY(box && start && beam && fast);
    QVERIFY(!box->isChecked());
    QCOMPARE(start->currentText(), QStringLiteral("origin"));
    auto press = [&] {
        // Cleared before each press, so the choices of an earlier run cannot pass for those of
        // this one.
        given.reset();
        Click(dialog, "compileButton");
        return finished.wait(5000) && given.has_value();
    };

    box->click();
    QVERIFY(beam->isChecked());
    QCOMPARE(start->currentText(), QStringLiteral("auto"));
    QVERIFY(press());
    QVERIFY(given->asDesigned);
    QCOMPARE(given->visMode, vexra::VisMode::Beam);
    QCOMPARE(given->start, std::string("auto"));
    box->click();
    QVERIFY(dialog.findChild<QRadioButton*>(QStringLiteral("exactRadio"))->isChecked());
    QCOMPARE(start->currentText(), QStringLiteral("origin"));

    // Choices made by hand stay, checked or not.
    fast->click();
    start->setCurrentIndex(start->findText(QStringLiteral("info_player_deathmatch")));
    // Setting the index from code does not emit activated, which QComboBox keeps for choices by
    // the user. Emitting it here makes the choice count as one made by hand.
    emit start->activated(start->currentIndex());
    box->click();
    QVERIFY(fast->isChecked());
    QCOMPARE(start->currentText(), QStringLiteral("info_player_deathmatch"));
    QVERIFY(press());
    QVERIFY(given->asDesigned);
    QCOMPARE(given->visMode, vexra::VisMode::Fast);
    QCOMPARE(given->start, std::string("info_player_deathmatch"));
    // A class typed in.
    start->setEditText(QStringLiteral("  ms_player_begin "));
    // The box is still checked, yet the typed class wins over auto. The spaces around it are
    // trimmed before it reaches the job.
    QVERIFY(press());
    QCOMPARE(given->start, std::string("ms_player_begin"));
}

void DialogTest::secondPressDuringRunStartsNothing() {
    Gate gate;
    std::atomic<int> runs{0};
    CVexraCompilerDlg dialog([&](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices&) {
        ++runs;
        gate.Arrive();
        sink.Finish();
    });
    dialog.show();
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    Click(dialog, "compileButton");
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached, WAIT_MS);
    QVERIFY(dialog.IsRunning());
    // Tries both ways to press: the mouse, and Alt+C, the shortcut that the & in the button's text
    // gives it.
    Click(dialog, "compileButton");
    QTest::keyClick(&dialog, Qt::Key_C, Qt::AltModifier);
    gate.Open();
    QVERIFY(finished.wait(WAIT_MS));
    QCOMPARE(runs.load(), 1);
    QVERIFY(Button(dialog, "compileButton")->isEnabled());
}

void DialogTest::stopAsksRunningJobOnly() {
    Gate gate;
    std::atomic<int> runs{0};
    std::vector<bool> asked;  // per run: whether the job saw a stop request
    CVexraCompilerDlg dialog([&](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices&) {
        if (++runs == 1) {
            gate.Arrive();
            // The job polls for the request as a long compile would. The limit keeps a request
            // that never arrives from holding the job, and with it the dialog's destructor,
            // forever.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
            while (!sink.StopRequested() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
        asked.push_back(sink.StopRequested());
        sink.Finish();
    });
    dialog.show();
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    QPushButton* stop = Button(dialog, "stopButton");
    QVERIFY(!stop->isEnabled());
    Click(dialog, "compileButton");
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached, WAIT_MS);
    QVERIFY(stop->isEnabled());
    gate.Open();
    Click(dialog, "stopButton");
    // Stop goes off at the press, not at the end of the run, so a run is asked once.
    QVERIFY(!stop->isEnabled());
    QVERIFY(finished.wait(WAIT_MS));
    QVERIFY(Button(dialog, "compileButton")->isEnabled());
    QVERIFY(!stop->isEnabled());

    // The next run starts without the request.
    Click(dialog, "compileButton");
    QVERIFY(finished.wait(WAIT_MS));
    QCOMPARE(asked, (std::vector<bool>{true, false}));
    QVERIFY(!stop->isEnabled());
}

void DialogTest::endingDuringRunAnsweredNoKeepsRunning() {
    Gate gate;
    CVexraCompilerDlg dialog([&](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices&) {
        sink.AddStage("<Before>");
        gate.Arrive();
        sink.AddStage("<After>");
        sink.Finish();
    });
    int questions = 0;
    dialog.SetExitConfirmer([&](QWidget*) { return ++questions, false; });
    dialog.show();
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    Click(dialog, "compileButton");
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached, WAIT_MS);

    // Exit, Esc and the window's close command all ask, and No keeps both
    // the dialog and the run.
    Click(dialog, "exitButton");
    QTest::keyClick(&dialog, Qt::Key_Escape);
    dialog.close();
    // One question for each attempt. QDialog turns a close into a reject, so asking in both places
    // would ask twice and give 4.
    QCOMPARE(questions, 3);
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.IsRunning());

    gate.Open();
    QVERIFY(finished.wait(WAIT_MS));
    QCOMPARE(Lines(dialog), (QStringList{NO_TABLE, "<Before>", "<After>"}));
    QVERIFY(!dialog.AbandonedRun());
    // Idle again: Exit ends at once.
    Click(dialog, "exitButton");
    QVERIFY(!dialog.isVisible());
    QCOMPARE(questions, 3);
}

void DialogTest::warningBoxKeepsReportsFlowing() {
    Gate gate;
    Gate release;
    CVexraCompilerDlg dialog([&](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices&) {
        // The first gate holds the job until the box is open. The second holds it after the
        // report, so the run is still going when the question is answered.
        gate.Arrive();
        sink.AddStage("<During the question>");
        release.Arrive();
        sink.Finish();
    });
    dialog.show();
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    Click(dialog, "compileButton");
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached, WAIT_MS);

    bool looksRight = false;
    bool reportShown = false;
    WhenModalOpens<QMessageBox>(this, [&](QMessageBox* box) {
        looksRight = box->windowTitle() == QStringLiteral("WARNING!") &&
                     box->text() == QStringLiteral("This can cause a huge memory leak.\nExit anyway?") &&
                     box->standardButtons() == (QMessageBox::Yes | QMessageBox::No) &&
                     box->defaultButton() == box->button(QMessageBox::Yes);
        // The report of the worker reaches the list while the box is open.
        gate.Open();
        // Waiting here processes events inside the box's loop, which lets the worker's report
        // through. The worker waits for each report, so once it reaches the second gate the line
        // must be in the list.
        QTRY_VERIFY_WITH_TIMEOUT(release.reached, WAIT_MS);
        reportShown = Lines(dialog) == QStringList{NO_TABLE, "<During the question>"};
        box->button(QMessageBox::No)->click();
    });
    Click(dialog, "exitButton");
    // The click on Exit returned only after the box was closed, so both flags have their final
    // values here.
    QVERIFY(looksRight);
    QVERIFY(reportShown);
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.IsRunning());
    release.Open();
    QVERIFY(finished.wait(WAIT_MS));
}

void DialogTest::exitAnsweredYesReleasesBlockedWorker_data() {
    QTest::addColumn<bool>("processEventsFirst");
    // The rows differ in what becomes of a report still queued when the answer is given: it is
    // either delivered to the ended dialog first or still pending when the dialog is destroyed.
    QTest::newRow("destroyed at once") << false;
    QTest::newRow("events processed before destruction") << true;
}

void DialogTest::exitAnsweredYesReleasesBlockedWorker() {
    QFETCH(bool, processEventsFirst);
    Gate gate;
    std::atomic<bool> reporting{false};
    std::atomic<bool> finishCalled{false};
    // Held by pointer so that the test can destroy the dialog at a chosen moment and look at the
    // flags afterwards.
    auto dialog = std::make_unique<CVexraCompilerDlg>([&](vexra::ProgressSink& sink, const CVexraCompilerDlg::RunChoices&) {
        sink.AddStage("<Before>");
        gate.Arrive();
        reporting = true;
        sink.AddStage("<After the answer>");
        sink.SetPosition(40);
        finishCalled = true;
        sink.Finish();
    });
    dialog->SetExitConfirmer([&](QWidget*) {
        // The worker now reports while this thread does not process events.
        gate.Open();
        // Yields instead of processing events, so the worker's next report cannot be handled
        // before the answer is given. Leaving the run must release a worker caught in that wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (!reporting && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return true;
    });
    dialog->show();
    Click(*dialog, "compileButton");
    QTRY_VERIFY_WITH_TIMEOUT(gate.reached, WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(Lines(*dialog), (QStringList{NO_TABLE, "<Before>"}), WAIT_MS);

    Click(*dialog, "exitButton");
    QVERIFY(!dialog->isVisible());
    QVERIFY(dialog->AbandonedRun());
    // Reports still queued when the answer came are dropped, not shown.
    if (processEventsFirst) QCoreApplication::processEvents();
    QCOMPARE(Lines(*dialog), (QStringList{NO_TABLE, "<Before>"}));
    QCOMPARE(Bar(*dialog)->value(), 0);
    // Destroying the dialog waits for the worker, which no longer waits for
    // this thread, even with its last report still in the queue.
    dialog.reset();
    // The flag is set after the last two reports, so it shows that the job got past them and ran
    // on to Finish instead of staying blocked.
    QVERIFY(finishCalled);
}

// Supplies main with a QApplication, which the widgets need. The moc output is included below it
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
