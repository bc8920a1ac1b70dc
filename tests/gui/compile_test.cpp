// The dialog driving the real compile, as vexra-gui sets it up: paths typed
// into the fields, Compile pressed (and Stop), the stage list, the bar and
// the files read back.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

#include "app/gui/vexracompiler.h"
#include "app/compile_job.h"
#include "app/gui/vexracompilerdlg.h"
#include "dialog_controls.h"
#include "tests/support/cli_run.h"
#include "tests/support/gate.h"

namespace {

// The sample level's lights make it the slowest case; an unoptimised build
// takes a while.
constexpr int RUN_WAIT_MS = 300000;

const QString SAMPLE_MAP = QStringLiteral(VEXRA_SOURCE_DIR "/examples/three_rooms.map");
const QString SAMPLE_RAD = QStringLiteral(VEXRA_SOURCE_DIR "/examples/three_rooms.rad");
const QString BOX_MAP = QStringLiteral(VEXRA_SOURCE_DIR "/tests/gui/fixtures/lit_box.map");
const QString BOX_RAD = QStringLiteral(VEXRA_SOURCE_DIR "/tests/gui/fixtures/lit_box.rad");
// Sealed, with the origin outside it: a compile from the origin leaks.
const QString LEAKING_MAP = QStringLiteral(VEXRA_SOURCE_DIR "/tests/app/fixtures/room_away_from_origin.map");
// A lit room of a few leaves, so that every stage reports progress within.
const QString ROOM_MAP = QStringLiteral(VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.map");
const QString ROOM_RAD = QStringLiteral(VEXRA_SOURCE_DIR "/tests/app/fixtures/small_room.rad");

// The dialog's own first line, for a light table typed into the field.
QString TableLine(const QString& rad) { return QStringLiteral("Light table: ") + rad; }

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
// The lines of a run without its load summary, which tests of the stage
// lines leave aside.
QStringList WithoutSummary(QStringList lines) {
    // The load summary and the warnings about what the map holds.
    lines.removeIf([](const QString& line) {
        return line.startsWith(QStringLiteral("Loaded: ")) || line.startsWith(QStringLiteral("Warning: "));
    });
    return lines;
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

std::set<std::string> FileNames(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A dialog whose worker stops at `hold` until the test opens it: a run that
// is surely still going. It holds right after showing one chosen stage line,
// or, with `inStage`, at the first progress that stage reports after it.
class HeldDialog : public CVexraCompilerDlg {
public:
    HeldDialog(Job job, std::string holdAfter, bool inStage = false)
        : CVexraCompilerDlg(std::move(job)), m_holdAfter(std::move(holdAfter)), m_inStage(inStage) {}

    vexra::test::Gate hold;

protected:
    void ShowStage(std::string_view text) override {
        CVexraCompilerDlg::ShowStage(text);
        if (text != m_holdAfter) return;
        if (m_inStage) {
            m_stageShown = true;
        } else {
            hold.Arrive();
        }
    }
    void ShowPosition(int32_t displayed) override {
        CVexraCompilerDlg::ShowPosition(displayed);
        if (m_stageShown.exchange(false)) hold.Arrive();
    }

private:
    std::string m_holdAfter;
    bool m_inStage;
    std::atomic<bool> m_stageShown{false};
};

}  // namespace

class CompileTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void sampleLevelRunsToDone();
    void secondRunReplacesFirstRunsLines();
    void exitDuringRunAnsweredNoKeepsRunning();
    void lightTableBesideTheMapIsUsedAndNamed();
    void stopDuringStageKeepsOldOutput_data();
    void stopDuringStageKeepsOldOutput();
    void leakWritesPointFileAndShowsLinesWhole();
    void asDesignedAndStartGiveTheCommandLinesBytes();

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

    QCOMPARE(Lines(dialog).value(1), QStringLiteral("Loaded: 23 world brushes read; flood start: 0 0 0"));
    QCOMPARE(WithoutSummary(Lines(dialog)), QStringList{TableLine(SAMPLE_RAD)} + FULL_RUN);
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
    QCOMPARE(WithoutSummary(Lines(dialog)), QStringList{TableLine(BOX_RAD)} + FULL_RUN);

    Type(dialog, "inputEdit", m_folder.filePath(QStringLiteral("missing.map")));
    Click(dialog, "compileButton");
    QVERIFY(finished.wait(RUN_WAIT_MS));
    const QString missing = m_folder.filePath(QStringLiteral("missing.map"));
    QCOMPARE(Lines(dialog),
             (QStringList{TableLine(BOX_RAD), "Could not open file.", missing + ": No such file or directory"}));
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
    QCOMPARE(WithoutSummary(Lines(dialog)), QStringList{TableLine(BOX_RAD)} + FULL_RUN.mid(0, FULL_RUN.indexOf("<Radiocity>") + 1));

    dialog.hold.Open();
    QVERIFY(finished.wait(RUN_WAIT_MS));
    QCOMPARE(WithoutSummary(Lines(dialog)), QStringList{TableLine(BOX_RAD)} + FULL_RUN);
    QCOMPARE(FileText(output.toStdString()).substr(0, 4), std::string("VXPJ"));
    QVERIFY(!dialog.AbandonedRun());
}

void CompileTest::lightTableBesideTheMapIsUsedAndNamed() {
    // The log beside the output, as vexra-gui writes it.
    App().SetLogPath({});
    const std::filesystem::path folder(m_folder.path().toStdString());
    const std::filesystem::path map = folder / "level.map";
    const std::filesystem::path table = folder / "level.rad";
    std::filesystem::copy_file(BOX_MAP.toStdString(), map);
    std::filesystem::copy_file(BOX_RAD.toStdString(), table);
    const QString mapPath = QString::fromStdString(map.string());
    const QString tablePath = QString::fromStdString(table.string());

    CVexraCompilerDlg dialog(App().MakeCompileJob());
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    auto compile = [&](const QString& rad, const char* output) {
        Type(dialog, "inputEdit", mapPath);
        Type(dialog, "outputEdit", QString::fromStdString((folder / output).string()));
        Type(dialog, "radEdit", rad);
        Click(dialog, "compileButton");
        if (!finished.wait(RUN_WAIT_MS)) return QStringList{"no end"};
        return Lines(dialog);
    };

    // The field empty: the table beside the map, and the list says so.
    QStringList lines = compile({}, "beside.vxm");
    QCOMPARE(lines.front(), TableLine(tablePath) + QStringLiteral(" (beside the map)"));
    QCOMPARE(WithoutSummary(lines.mid(1)), FULL_RUN);
    // The same table typed into the field gives the same file.
    lines = compile(tablePath, "typed.vxm");
    QCOMPARE(lines.front(), TableLine(tablePath));
    QCOMPARE(WithoutSummary(lines.mid(1)), FULL_RUN);
    // No table beside the map: none, and the level is unlit.
    std::filesystem::remove(table);
    lines = compile({}, "none.vxm");
    QCOMPARE(lines.front(), QStringLiteral("Light table: none (no ") + tablePath + QStringLiteral(" beside the map)"));
    QCOMPARE(WithoutSummary(lines.mid(1)), FULL_RUN);
    // A table typed into the field that is not there is said; the compile
    // goes on unlit, as on the command line.
    lines = compile(tablePath, "missing.vxm");
    QCOMPARE(lines.front(), TableLine(tablePath) + QStringLiteral(": No such file or directory; compiling without lights."));
    QCOMPARE(WithoutSummary(lines.mid(1)), FULL_RUN);

    const std::string beside = FileText(folder / "beside.vxm");
    QVERIFY(beside.starts_with("VXPJ"));
    QCOMPARE(beside, FileText(folder / "typed.vxm"));
    QVERIFY(beside != FileText(folder / "none.vxm"));
    QCOMPARE(FileText(folder / "missing.vxm"), FileText(folder / "none.vxm"));
    // The log beside the output names the table the run read.
    const std::string log = FileText(folder / "beside.log");
    QVERIFY2(log.find("light table \"" + table.string() + "\"") != std::string::npos, log.c_str());
}

void CompileTest::stopDuringStageKeepsOldOutput_data() {
    QTest::addColumn<QString>("stage");     // Stop is pressed at this stage's first progress
    QTest::addColumn<QString>("lastLine");  // the run's last stage line before the stop line
    QTest::addColumn<QString>("mode");      // the visible-set radio
    QTest::newRow("portals") << "     Creating Portals" << "     Setting Visibility" << "exactRadio";
    QTest::newRow("exact sets") << "<Portal Visibility Skeleton>" << "<Portal Visibility Skeleton>" << "exactRadio";
    QTest::newRow("beam sets") << "<Portal Visibility Skeleton>" << "<Portal Visibility Skeleton>" << "beamRadio";
    QTest::newRow("fast sets") << "<Portal Visibility Skeleton>" << "<Portal Visibility Skeleton>" << "fastRadio";
    QTest::newRow("direct lighting") << "     Direct lighting" << "     Direct lighting" << "exactRadio";
    QTest::newRow("bounce lighting") << "     Bounce lighting" << "     Bounce lighting" << "exactRadio";
}

void CompileTest::stopDuringStageKeepsOldOutput() {
    QFETCH(QString, stage);
    QFETCH(QString, lastLine);
    QFETCH(QString, mode);
    const std::filesystem::path folder = std::filesystem::path(m_folder.path().toStdString()) / QTest::currentDataTag();
    std::filesystem::create_directory(folder);
    const std::filesystem::path output = folder / "room.vxm";
    const std::string old = "the output of an earlier compile\n";
    std::ofstream(output, std::ios::binary) << old;

    HeldDialog dialog(App().MakeCompileJob(), stage.toStdString(), true);
    dialog.show();
    Type(dialog, "inputEdit", ROOM_MAP);
    Type(dialog, "outputEdit", QString::fromStdString(output.string()));
    Type(dialog, "radEdit", ROOM_RAD);
    QTest::mouseClick(Radio(dialog, mode), Qt::LeftButton);
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    QVERIFY(!Button(dialog, "stopButton")->isEnabled());
    Click(dialog, "compileButton");
    QTRY_VERIFY_WITH_TIMEOUT(dialog.hold.reached, RUN_WAIT_MS);

    QVERIFY(Button(dialog, "stopButton")->isEnabled());
    Click(dialog, "stopButton");
    QVERIFY(!Button(dialog, "stopButton")->isEnabled());
    dialog.hold.Open();
    QVERIFY(finished.wait(RUN_WAIT_MS));
    QCOMPARE(WithoutSummary(Lines(dialog)), QStringList{TableLine(ROOM_RAD)} + FULL_RUN.mid(0, FULL_RUN.indexOf(lastLine) + 1) +
                                QStringList{vexra::STOPPED_LINE});
    // Nothing written: the old output byte for byte, and no file left
    // beside it.
    QCOMPARE(FileText(output), old);
    QCOMPARE(FileNames(folder), std::set<std::string>{"room.vxm"});
    QVERIFY(Button(dialog, "compileButton")->isEnabled());
    QVERIFY(!Button(dialog, "stopButton")->isEnabled());

    // Ready for the next compile, which runs to the end.
    Click(dialog, "compileButton");
    QVERIFY(finished.wait(RUN_WAIT_MS));
    QCOMPARE(WithoutSummary(Lines(dialog)), QStringList{TableLine(ROOM_RAD)} + FULL_RUN);
    QVERIFY(FileText(output).starts_with("VXPJ"));
}

void CompileTest::leakWritesPointFileAndShowsLinesWhole() {
    const std::filesystem::path folder(m_folder.path().toStdString());
    const std::filesystem::path map = folder / "room.map";
    std::filesystem::copy_file(LEAKING_MAP.toStdString(), map);
    CVexraCompilerDlg dialog(App().MakeCompileJob());
    dialog.show();
    Type(dialog, "inputEdit", QString::fromStdString(map.string()));
    Type(dialog, "outputEdit", QString::fromStdString((folder / "room.vxm").string()));
    Type(dialog, "radEdit", {});
    QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
    Click(dialog, "compileButton");
    QVERIFY(finished.wait(RUN_WAIT_MS));

    // The point file beside the map, named by the last leak line.
    const std::filesystem::path points = folder / "room.pts";
    QVERIFY(std::filesystem::file_size(points) > 0);
    const QStringList lines = Lines(dialog);
    QCOMPARE(lines.back(), QStringLiteral("<Done>"));
    QStringList leak;
    for (const QString& line : lines) {
        if (line.startsWith(QStringLiteral("Leak:"))) leak << line;
    }
    QVERIFY(leak.size() >= 2);
    QCOMPARE(leak.back(), QStringLiteral("Leak: point file ") + QString::fromStdString(points.string()));

    // Every line shows whole: wider lines than the list wrap onto as many
    // rows as they need, within the list's width, and the tool tip holds
    // the whole line too.
    auto* list = dialog.findChild<QListWidget*>(QStringLiteral("stageList"));
    const QFontMetrics metrics(list->font());
    const int width = list->viewport()->width();
    int wrapped = 0;
    for (int row = 0; row < list->count(); ++row) {
        QListWidgetItem* item = list->item(row);
        QCOMPARE(item->toolTip(), item->text());
        const QRect rect = list->visualItemRect(item);
        QVERIFY2(rect.left() >= 0 && rect.right() < width, qPrintable(item->text()));
        const int rows = static_cast<int>(std::ceil(metrics.horizontalAdvance(item->text()) / double(width)));
        QVERIFY2(rect.height() >= rows * metrics.lineSpacing(), qPrintable(item->text()));
        if (rows > 1) ++wrapped;
    }
    QVERIFY(wrapped >= 2);
}

int main(int argc, char** argv) {
    CVexraCompilerApp application(argc, argv);
    CompileTest test;
    return QTest::qExec(&test, argc, argv);
}

// "Compile as designed" and the start choice compile a map exactly as
// --as-designed and --start-entity do on the command line: the same bytes.
void CompileTest::asDesignedAndStartGiveTheCommandLinesBytes() {
    const std::filesystem::path folder(m_folder.path().toStdString());
    // Walls only in groups: a compile of the world alone leaks.
    std::filesystem::copy_file(VEXRA_SOURCE_DIR "/tests/app/fixtures/room_sealed_by_groups.map",
                               folder / "grouped_room.map");
    struct Case {
        const char* name;
        bool asDesigned;
        const char* start;
        const char* visRadio;  // chosen by hand, or null
        std::vector<std::string> commandLine;
    } cases[] = {
        {"as designed", true, nullptr, nullptr, {"--as-designed"}},
        {"as designed, exact sets, start by class", true, "info_player_start", "exactRadio",
         {"--as-designed", "--vis", "exact", "--start-entity", "info_player_start"}},
        {"plain, auto start", false, "auto", nullptr, {"--start-entity", "auto"}},
    };
    for (const Case& c : cases) {
        CVexraCompilerDlg dialog(App().MakeCompileJob());
        QSignalSpy finished(&dialog, &CVexraCompilerDlg::RunFinished);
        Type(dialog, "inputEdit", QString::fromStdString((folder / "grouped_room.map").string()));
        Type(dialog, "outputEdit", QString::fromStdString((folder / "dialog.vxm").string()));
        Type(dialog, "radEdit", {});
        if (c.visRadio) dialog.findChild<QRadioButton*>(QString::fromLatin1(c.visRadio))->click();
        auto* start = dialog.findChild<QComboBox*>(QStringLiteral("startChoice"));
        if (c.start) {
            start->setCurrentIndex(start->findText(QString::fromLatin1(c.start)));
            emit start->activated(start->currentIndex());
        }
        if (c.asDesigned) dialog.findChild<QCheckBox*>(QStringLiteral("asDesignedBox"))->click();
        Click(dialog, "compileButton");
        QVERIFY(finished.wait(RUN_WAIT_MS));
        QCOMPARE(Lines(dialog).back(), QStringLiteral("<Done>"));

        std::vector<std::string> arguments{"compile", "grouped_room.map", "-o", "cli.vxm", "-r", "", "-q"};
        arguments.insert(arguments.end(), c.commandLine.begin(), c.commandLine.end());
        const vexra::test::CliResult cli = vexra::test::RunCli(folder, arguments);
        QVERIFY2(cli.exited && cli.status == 0, cli.err.c_str());
        QVERIFY2(FileText(folder / "dialog.vxm") == FileText(folder / "cli.vxm"), c.name);
    }
}

#include "compile_test.moc"
