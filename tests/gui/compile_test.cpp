// The dialog driving the real compile, as vexra-gui sets it up: paths typed
// into the fields, Compile pressed, the stage list and bar read back.
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/gui/vexracompiler.h"
#include "app/gui/vexracompilerdlg.h"
#include "dialog_controls.h"
#include "tests/support/gate.h"

namespace {

// The sample level's lights make it the slowest case; an unoptimised build
// takes a while.
constexpr int RUN_WAIT_MS = 300000;

const QString SAMPLE_MAP = QStringLiteral(VEXRA_SOURCE_DIR "/examples/three_rooms.map");
const QString SAMPLE_RAD = QStringLiteral(VEXRA_SOURCE_DIR "/examples/three_rooms.rad");
const QString BOX_MAP = QStringLiteral(VEXRA_SOURCE_DIR "/tests/gui/fixtures/lit_box.map");
const QString BOX_RAD = QStringLiteral(VEXRA_SOURCE_DIR "/tests/gui/fixtures/lit_box.rad");

// Every line of a run that builds a tree and writes its file.
const QStringList FULL_RUN{
    "<BSP Tree and Hidden Surface Removal>",
    "     Creating Tree",
    "     Creating Portals",
    "     Linking Portals",
    "     Setting Visibility",
    "<Portal Visibility Skeleton>",
    "<Radiocity>",
    "     Direct lighting",
    "     Bounce lighting",
    "<Writing File>",
    "<Done>",
};

// The lines after the load summary, which a run that reads a map shows
// first (it names the map's own counts).
QStringList AfterSummary(const QStringList& lines) {
    if (lines.isEmpty() || !lines.front().startsWith(QStringLiteral("Loaded: "))) return lines;
    return lines.mid(1);
}

void Type(CVexraCompilerDlg& dialog, const char* field, const QString& text) {
    QLineEdit* edit = Edit(dialog, field);
    edit->clear();
    QTest::keyClicks(edit, text);
}

std::string FileText(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

CVexraCompilerApp& App() { return *static_cast<CVexraCompilerApp*>(QCoreApplication::instance()); }

// A dialog whose worker stops at `hold` right after showing one chosen stage
// line, until the test opens it: a run that is surely still going.
class HeldDialog : public CVexraCompilerDlg {
public:
    HeldDialog(Job job, std::string holdAfter) : CVexraCompilerDlg(std::move(job)), m_holdAfter(std::move(holdAfter)) {}

    vexra::test::Gate hold;

protected:
    void ShowStage(std::string_view text) override {
        CVexraCompilerDlg::ShowStage(text);
        if (text == m_holdAfter) hold.Arrive();
    }

private:
    std::string m_holdAfter;
};

}  // namespace

class CompileTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void sampleLevelRunsToDone();
    void secondRunReplacesFirstRunsLines();
    void exitDuringRunAnsweredNoKeepsRunning();

private:
    QTemporaryDir m_folder;
    std::filesystem::path m_logPath;
};

void CompileTest::init() {
    QVERIFY(m_folder.isValid());
    m_logPath = std::filesystem::path(m_folder.path().toStdString()) / "Compile log.txt";
    App().SetLogPath(m_logPath);
}

void CompileTest::sampleLevelRunsToDone() {
    CVexraCompilerDlg dialog(App().MakeCompileJob());
    dialog.show();
    const QString output = m_folder.filePath(QStringLiteral("three_rooms.vxm"));
    Type(dialog, "inputEdit", SAMPLE_MAP);
    Type(dialog, "outputEdit", output);
    Type(dialog, "radEdit", SAMPLE_RAD);
    QSignalSpy values(Bar(dialog), &QProgressBar::valueChanged);
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    Click(dialog, "compileButton");
    QVERIFY(finished.wait(RUN_WAIT_MS));

    QCOMPARE(Lines(dialog).front(), QStringLiteral("Loaded: 23 world brushes read; flood start: 0 0 0"));
    QCOMPARE(AfterSummary(Lines(dialog)), FULL_RUN);
    // "<Done>" is a stage line like any other: the bar stands at 0 after it.
    QCOMPARE(Bar(dialog)->value(), 0);
    // The visible-set and lighting stages step the bar across its range on
    // the way (100 / leaves per leaf, so rounding may stop it just short).
    int highest = 0;
    for (const QList<QVariant>& value : values) highest = std::max(highest, value.front().toInt());
    QVERIFY2(highest >= 90, qPrintable(QString::number(highest)));

    QVERIFY(!dialog.IsRunning());
    QVERIFY(dialog.findChild<QPushButton*>(QStringLiteral("compileButton"))->isEnabled());
    QCOMPARE(FileText(output.toStdString()).substr(0, 4), std::string("VXPJ"));
    const std::string log = FileText(m_logPath);
    QVERIFY(log.starts_with("======= Creating tree. =======\nTree created in "));
    QVERIFY(log.find("\nVisibility set in ") != std::string::npos);
}

void CompileTest::secondRunReplacesFirstRunsLines() {
    CVexraCompilerDlg dialog(App().MakeCompileJob());
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    Type(dialog, "inputEdit", BOX_MAP);
    Type(dialog, "outputEdit", m_folder.filePath(QStringLiteral("box.vxm")));
    Type(dialog, "radEdit", BOX_RAD);
    Click(dialog, "compileButton");
    QVERIFY(finished.wait(RUN_WAIT_MS));
    QCOMPARE(AfterSummary(Lines(dialog)), FULL_RUN);

    Type(dialog, "inputEdit", m_folder.filePath(QStringLiteral("missing.map")));
    Click(dialog, "compileButton");
    QVERIFY(finished.wait(RUN_WAIT_MS));
    const QString missing = m_folder.filePath(QStringLiteral("missing.map"));
    QCOMPARE(Lines(dialog), (QStringList{"Could not open file.", missing + ": No such file or directory"}));
    QCOMPARE(Bar(dialog)->value(), 0);
}

void CompileTest::exitDuringRunAnsweredNoKeepsRunning() {
    HeldDialog dialog(App().MakeCompileJob(), "<Radiocity>");
    int questions = 0;
    dialog.SetExitConfirmer([&](QWidget*) { return ++questions, false; });
    dialog.show();
    const QString output = m_folder.filePath(QStringLiteral("box.vxm"));
    Type(dialog, "inputEdit", BOX_MAP);
    Type(dialog, "outputEdit", output);
    Type(dialog, "radEdit", BOX_RAD);
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    Click(dialog, "compileButton");
    QTRY_VERIFY_WITH_TIMEOUT(dialog.hold.reached, RUN_WAIT_MS);

    Click(dialog, "exitButton");
    QCOMPARE(questions, 1);
    QVERIFY(dialog.isVisible());
    QVERIFY(dialog.IsRunning());
    QCOMPARE(AfterSummary(Lines(dialog)), FULL_RUN.mid(0, FULL_RUN.indexOf("<Radiocity>") + 1));

    dialog.hold.Open();
    QVERIFY(finished.wait(RUN_WAIT_MS));
    QCOMPARE(AfterSummary(Lines(dialog)), FULL_RUN);
    QCOMPARE(FileText(output.toStdString()).substr(0, 4), std::string("VXPJ"));
    QVERIFY(!dialog.AbandonedRun());
}

int main(int argc, char** argv) {
    CVexraCompilerApp application(argc, argv);
    CompileTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "compile_test.moc"
