#include "app/gui/vexracompilerdlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QThread>

#include <filesystem>
#include <fstream>

#include "app/as_designed.h"
#include "app/paths.h"
#include "mapinput/map_entities.h"

namespace {

// Paths cross to the compile as the bytes the file system uses.
std::string ToPath(const QString& text) { return QFile::encodeName(text).toStdString(); }
QString FromPath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// The dialog template's size in dialog units.
constexpr int TEMPLATE_WIDTH = 227;
constexpr int TEMPLATE_HEIGHT = 253;
// The template's font size; the family is the desktop's.
constexpr int TEMPLATE_POINT_SIZE = 8;

// How a control follows the window's edges when the window grows: it moves
// with the right or the bottom edge, or it stretches to them. Without any,
// it keeps its place relative to the top left corner.
constexpr unsigned MOVE_RIGHT = 1;
constexpr unsigned MOVE_DOWN = 2;
constexpr unsigned STRETCH_RIGHT = 4;
constexpr unsigned STRETCH_DOWN = 8;

}  // namespace

CVexraCompilerDlg::CVexraCompilerDlg(Job job, QWidget* parent)
    : QDialog(parent),
      m_job(std::move(job)),
      m_chooseFile(&CVexraCompilerDlg::BrowseForFile),
      m_confirmExit(&CVexraCompilerDlg::ConfirmAbandon) {
    // Caption, system menu and close button; no minimise, maximise or help box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Vexra Compiler"));
    QFont templateFont = font();
    templateFont.setPointSize(TEMPLATE_POINT_SIZE);
    setFont(templateFont);
    CreateControls();
}

CVexraCompilerDlg::~CVexraCompilerDlg() {
    StopForwarding();
    m_worker.Join();
    // Stages of a later run must not find a destroyed dialog as their sink.
    if (&vexra::CurrentSink() == this) vexra::PublishCurrentSink(nullptr);
}

QRect CVexraCompilerDlg::DialogUnits(int x, int y, int width, int height) const {
    // A dialog unit is a quarter of the font's average character width and
    // an eighth of its height, the average taken over the Latin letters.
    const QFontMetrics metrics(font());
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = metrics.height();
    const auto horizontal = [baseX](int units) { return (units * baseX + 2) / 4; };
    const auto vertical = [baseY](int units) { return (units * baseY + 4) / 8; };
    return QRect(horizontal(x), vertical(y), horizontal(width), vertical(height));
}

void CVexraCompilerDlg::Place(QWidget* widget, QRect rect, unsigned anchors) {
    widget->setGeometry(rect);
    m_placed.push_back({widget, rect, anchors});
}

void CVexraCompilerDlg::CreateControls() {
    // Created in template order, which is also the tab order. The list
    // takes the room the window gains; the buttons keep to the top right,
    // the file rows and the bar to the bottom, the edits and the bar
    // stretching with the width.
    m_stageList = new QListWidget(this);
    m_stageList->setObjectName(QStringLiteral("stageList"));
    Place(m_stageList, DialogUnits(5, 5, 145, 155), STRETCH_RIGHT | STRETCH_DOWN);
    // Long lines (a leak's, a path with its reason) wrap to the list's
    // width instead of ending in "...", and show whole in their tool tips.
    m_stageList->setWordWrap(true);
    m_stageList->setTextElideMode(Qt::ElideNone);
    m_stageList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_stageList->setResizeMode(QListView::Adjust);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    Place(m_progress, DialogUnits(5, 232, 215, 20), MOVE_DOWN | STRETCH_RIGHT);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);

    const auto makeButton = [this](const char* name, const QString& text, QRect place, unsigned anchors) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(QString::fromLatin1(name));
        Place(button, place, anchors);
        // No default button: Enter presses nothing.
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    };
    const auto makeEdit = [this](const char* name, QRect place) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        Place(edit, place, MOVE_DOWN | STRETCH_RIGHT);
        return edit;
    };
    const auto makeLabel = [this](const QString& text, QRect place) {
        auto* label = new QLabel(text, this);
        Place(label, place, MOVE_DOWN);
        return label;
    };

    m_compileButton =
        makeButton("compileButton", QStringLiteral("&Compile Map"), DialogUnits(155, 10, 65, 15), MOVE_RIGHT);
    m_exitButton = makeButton("exitButton", QStringLiteral("&Exit"), DialogUnits(155, 30, 65, 15), MOVE_RIGHT);
    // Enabled only while a compile runs.
    m_stopButton = makeButton("stopButton", QStringLiteral("&Stop"), DialogUnits(155, 50, 65, 15), MOVE_RIGHT);
    m_stopButton->setEnabled(false);

    auto* group = new QGroupBox(this);
    Place(group, DialogUnits(5, 160, 215, 67), MOVE_DOWN | STRETCH_RIGHT);

    const unsigned browseAnchors = MOVE_RIGHT | MOVE_DOWN;
    makeLabel(QStringLiteral("Input File:"), DialogUnits(10, 170, 35, 10));
    makeLabel(QStringLiteral("Output File:"), DialogUnits(10, 180, 40, 10));
    m_inputEdit = makeEdit("inputEdit", DialogUnits(50, 170, 125, 10));
    m_outputEdit = makeEdit("outputEdit", DialogUnits(50, 180, 125, 10));
    QPushButton* browseInput =
        makeButton("browseInputButton", QStringLiteral("Browse..."), DialogUnits(180, 170, 35, 10), browseAnchors);
    QPushButton* browseOutput =
        makeButton("browseOutputButton", QStringLiteral("Browse..."), DialogUnits(180, 180, 35, 10), browseAnchors);
    makeLabel(QStringLiteral("Rad File:"), DialogUnits(10, 190, 35, 10));
    m_radEdit = makeEdit("radEdit", DialogUnits(50, 190, 125, 10));
    QPushButton* browseRad =
        makeButton("browseRadButton", QStringLiteral("Browse..."), DialogUnits(180, 190, 35, 10), browseAnchors);
    // The three modes side by side under the edits; one parent makes them
    // exclusive, and the arrow keys move between them.
    makeLabel(QStringLiteral("Visible sets:"), DialogUnits(10, 200, 40, 10));
    const auto makeRadio = [this](const char* name, const QString& text, QRect place) {
        auto* radio = new QRadioButton(text, this);
        radio->setObjectName(QString::fromLatin1(name));
        Place(radio, place, MOVE_DOWN);
        return radio;
    };
    m_exactButton = makeRadio("exactRadio", QStringLiteral("Exact"), DialogUnits(50, 200, 40, 10));
    m_beamButton = makeRadio("beamRadio", QStringLiteral("Beam"), DialogUnits(92, 200, 40, 10));
    m_fastButton = makeRadio("fastRadio", QStringLiteral("Fast"), DialogUnits(134, 200, 40, 10));
    m_exactButton->setChecked(true);
    // The start of the flood and the one box for real levels, as on the
    // command line (--start-entity, --as-designed).
    makeLabel(QStringLiteral("Start:"), DialogUnits(10, 212, 35, 10));
    m_startChoice = new QComboBox(this);
    m_startChoice->setObjectName(QStringLiteral("startChoice"));
    m_startChoice->setEditable(true);
    m_startChoice->setInsertPolicy(QComboBox::NoInsert);
    m_startChoice->setToolTip(QStringLiteral(
        "Where the flood starts: the origin, the player's start (auto), or the first entity of a class"));
    m_startChoice->addItem(QString::fromLatin1(ORIGIN_START));
    m_startChoice->addItem(QString::fromLatin1(vexra::AUTO_START_CLASS.data(), vexra::AUTO_START_CLASS.size()));
    for (const std::string_view name : vexra::PLAYER_START_CLASSES)
        m_startChoice->addItem(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
    Place(m_startChoice, DialogUnits(50, 210, 82, 13), MOVE_DOWN);
    m_asDesignedBox = new QCheckBox(QStringLiteral("Compile as &designed"), this);
    m_asDesignedBox->setObjectName(QStringLiteral("asDesignedBox"));
    m_asDesignedBox->setToolTip(QString::fromStdString(
        "What an editor means by a level, as --as-designed: " + vexra::AsDesignedSummary()));
    Place(m_asDesignedBox, DialogUnits(138, 211, 80, 10), MOVE_DOWN);

    // The template's size is the first size and the smallest.
    const QRect whole = DialogUnits(0, 0, TEMPLATE_WIDTH, TEMPLATE_HEIGHT);
    m_templateSize = whole.size();
    setMinimumSize(m_templateSize);
    resize(m_templateSize);

    connect(browseInput, &QPushButton::clicked, this, &CVexraCompilerDlg::OnBrowseInput);
    connect(browseOutput, &QPushButton::clicked, this, &CVexraCompilerDlg::OnBrowseOutput);
    connect(m_compileButton, &QPushButton::clicked, this, &CVexraCompilerDlg::OnCompile);
    connect(m_exitButton, &QPushButton::clicked, this, &CVexraCompilerDlg::OnExit);
    connect(browseRad, &QPushButton::clicked, this, &CVexraCompilerDlg::OnBrowseRad);
    connect(m_stopButton, &QPushButton::clicked, this, &CVexraCompilerDlg::OnStop);
    // textEdited: the user's own changes only, not the dialog's setText.
    connect(m_inputEdit, &QLineEdit::textEdited, this, &CVexraCompilerDlg::OnInputEdited);
    connect(m_outputEdit, &QLineEdit::textEdited, this, &CVexraCompilerDlg::OnOutputEdited);
    connect(m_asDesignedBox, &QCheckBox::toggled, this, &CVexraCompilerDlg::OnAsDesignedToggled);
    // The user's own choices, which the check box leaves alone.
    for (QRadioButton* radio : {m_exactButton, m_beamButton, m_fastButton})
        connect(radio, &QRadioButton::clicked, this, [this] { m_visChosen = true; });
    connect(m_startChoice, &QComboBox::activated, this, [this] { m_startChosen = true; });
    connect(m_startChoice, &QComboBox::editTextChanged, this, [this](const QString&) {
        if (m_startChoice->lineEdit() && m_startChoice->lineEdit()->isModified()) m_startChosen = true;
    });
}

void CVexraCompilerDlg::OnAsDesignedToggled(bool checked) {
    if (!m_visChosen) (checked ? m_beamButton : m_exactButton)->setChecked(true);
    if (!m_startChosen)
        m_startChoice->setCurrentText(checked ? QString::fromLatin1(vexra::AUTO_START_CLASS.data(),
                                                                    vexra::AUTO_START_CLASS.size())
                                              : QString::fromLatin1(ORIGIN_START));
}

void CVexraCompilerDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    const int grownX = width() - m_templateSize.width();
    const int grownY = height() - m_templateSize.height();
    for (const Placed& placed : m_placed) {
        QRect rect = placed.rect;
        if (placed.anchors & MOVE_RIGHT) rect.translate(grownX, 0);
        if (placed.anchors & MOVE_DOWN) rect.translate(0, grownY);
        if (placed.anchors & STRETCH_RIGHT) rect.setWidth(rect.width() + grownX);
        if (placed.anchors & STRETCH_DOWN) rect.setHeight(rect.height() + grownY);
        placed.widget->setGeometry(rect);
    }
}

QString CVexraCompilerDlg::BrowseForFile(QWidget* parent, const QString& extension) {
    const QString pattern = QStringLiteral("*.") + extension;
    QFileDialog dialog(parent, QStringLiteral("Browse File Path"), QDir::homePath(), pattern);
    // An open dialog that also takes a name that does not exist yet, as an
    // output file needs; the widget dialog does this on every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(extension);
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.front();
}

bool CVexraCompilerDlg::ConfirmAbandon(QWidget* parent) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("WARNING!"),
                    QStringLiteral("This can cause a huge memory leak.\nExit anyway?"),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

void CVexraCompilerDlg::UpdateData(bool saveAndValidate) {
    std::lock_guard lock(m_pathMutex);
    if (saveAndValidate) {
        m_outputPath = ToPath(m_outputEdit->text());
        m_inputPath = ToPath(m_inputEdit->text());
        m_radPath = ToPath(m_radEdit->text());
    } else {
        m_outputEdit->setText(FromPath(m_outputPath));
        m_inputEdit->setText(FromPath(m_inputPath));
        m_radEdit->setText(FromPath(m_radPath));
    }
}

CVexraCompilerDlg::RunChoices CVexraCompilerDlg::Choices() const {
    RunChoices choices;
    choices.visMode = ChosenVisMode();
    choices.asDesigned = m_asDesignedBox->isChecked();
    const std::string start = m_startChoice->currentText().trimmed().toStdString();
    choices.start = start.empty() ? std::string(ORIGIN_START) : start;
    return choices;
}

vexra::VisMode CVexraCompilerDlg::ChosenVisMode() const {
    if (m_beamButton->isChecked()) return vexra::VisMode::Beam;
    if (m_fastButton->isChecked()) return vexra::VisMode::Fast;
    return vexra::VisMode::Exact;
}

void CVexraCompilerDlg::OnBrowseInput() {
    const QString path = m_chooseFile(this, QStringLiteral("map"));
    if (path.isEmpty()) return;
    UpdateData(true);
    {
        std::lock_guard lock(m_pathMutex);
        m_inputPath = ToPath(path);
        m_outputPath = vexra::ProposeOutputPath(m_inputPath);
    }
    UpdateData(false);
    // A map chosen anew: its output is proposed, and follows the input
    // field again from here.
    m_outputEdited = false;
}

void CVexraCompilerDlg::OnBrowseOutput() {
    const QString path = m_chooseFile(this, QStringLiteral("vxm"));
    if (path.isEmpty()) return;
    UpdateData(true);
    {
        std::lock_guard lock(m_pathMutex);
        m_outputPath = ToPath(path);
    }
    UpdateData(false);
    m_outputEdited = true;
}

void CVexraCompilerDlg::OnInputEdited(const QString& text) {
    if (!m_outputEdited) m_outputEdit->setText(FromPath(vexra::ProposeOutputPath(ToPath(text))));
}

void CVexraCompilerDlg::OnOutputEdited(const QString& text) {
    // An output field the user empties follows the input again, from the
    // input's next change (not at once, which would fill the field he is
    // about to type into).
    m_outputEdited = !text.isEmpty();
}

void CVexraCompilerDlg::OnBrowseRad() {
    const QString path = m_chooseFile(this, QStringLiteral("rad"));
    if (path.isEmpty()) return;
    UpdateData(true);
    {
        std::lock_guard lock(m_pathMutex);
        m_radPath = ToPath(path);
    }
    UpdateData(false);
}

bool CVexraCompilerDlg::IsRunning() const {
    std::lock_guard lock(m_stateMutex);
    return m_running;
}

void CVexraCompilerDlg::OnCompile() {
    // One run at a time: the button is disabled during a run, and a press
    // that still gets here (a queued click) is ignored.
    if (IsRunning() || m_abandoned) return;
    // The last run called Finish; its thread has at most its return left.
    m_worker.Join();

    m_stageList->clear();
    m_progress->setValue(0);
    UpdateData(true);
    // The run's paths; an empty light table field reads the table beside
    // the map, as the command line does. The list says which one.
    const std::string table =
        m_radPath.empty() && !m_inputPath.empty() ? vexra::LightTableBeside(m_inputPath) : m_radPath;
    {
        std::lock_guard lock(m_pathMutex);
        m_runInputPath = m_inputPath;
        m_runOutputPath = m_outputPath;
        m_runRadPath = table;
    }
    AddLine(FromPath(LightTableLine(m_inputPath, m_radPath, table)));

    {
        // Set before the worker starts, so its Finish always finds it set.
        std::lock_guard lock(m_stateMutex);
        m_running = true;
    }
    ClearStopRequest();
    m_compileButton->setEnabled(false);
    m_stopButton->setEnabled(true);
    if (!m_worker.Start([this, choices = Choices()] { m_job(*this, choices); })) {
        {
            std::lock_guard lock(m_stateMutex);
            m_running = false;
        }
        m_compileButton->setEnabled(true);
        m_stopButton->setEnabled(false);
    }
}

void CVexraCompilerDlg::OnStop() {
    if (!IsRunning()) return;
    // The stages skip what is left of their work, and the run ends at the
    // next stage boundary with its "Stopped" line, writing nothing.
    RequestStop();
    m_stopButton->setEnabled(false);
}

std::string CVexraCompilerDlg::LightTableLine(const std::string& mapPath, const std::string& radField,
                                              const std::string& table) {
    if (table.empty()) {
        if (mapPath.empty()) return "Light table: none";
        std::filesystem::path beside(mapPath);
        beside.replace_extension("rad");
        return "Light table: none (no " + beside.string() + " beside the map)";
    }
    if (radField.empty()) return "Light table: " + table + " (beside the map)";
    std::error_code error;
    if (std::filesystem::is_regular_file(table, error) && std::ifstream(table, std::ios::binary).good())
        return "Light table: " + table;
    return "Light table: " + table + ": " + vexra::ReadProblem(table) + "; compiling without lights.";
}

bool CVexraCompilerDlg::ConfirmEnd() {
    if (!IsRunning()) return true;
    if (!m_confirmExit(this)) return false;
    // The run may have finished while the question was open.
    if (IsRunning()) {
        StopForwarding();
        m_abandoned = true;
    }
    return true;
}

void CVexraCompilerDlg::OnExit() {
    if (ConfirmEnd()) done(0);
}

void CVexraCompilerDlg::reject() {
    if (ConfirmEnd()) QDialog::reject();
}

void CVexraCompilerDlg::Forward(std::function<void()> show) {
    if (QThread::currentThread() == thread()) {
        show();
        return;
    }
    std::unique_lock lock(m_stateMutex);
    if (m_closing) return;
    const uint64_t ticket = ++m_postedReports;
    // Queued rather than blocking: a blocked worker must be releasable by the
    // interface thread without running its event loop (StopForwarding).
    QMetaObject::invokeMethod(
        this,
        [this, show = std::move(show), ticket] {
            // Interface thread: m_closing only changes here, so no lock is
            // needed to read it.
            if (m_closing) return;
            show();
            std::lock_guard shownLock(m_stateMutex);
            m_shownReports = ticket;
            m_shown.notify_all();
        },
        Qt::QueuedConnection);
    m_shown.wait(lock, [this, ticket] { return m_closing || m_shownReports >= ticket; });
}

void CVexraCompilerDlg::StopForwarding() {
    std::lock_guard lock(m_stateMutex);
    m_closing = true;
    m_shown.notify_all();
}

void CVexraCompilerDlg::AddLine(const QString& text) {
    auto* item = new QListWidgetItem(text, m_stageList);
    item->setToolTip(text);
}

void CVexraCompilerDlg::ShowStage(std::string_view text) {
    Forward([this, line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))] { AddLine(line); });
}

void CVexraCompilerDlg::ShowPosition(int32_t displayed) {
    // After Stop the stages step through what they skip; the bar stays
    // where it was, and the worker does not wait for this thread for it.
    if (StopRequested()) return;
    Forward([this, displayed] { m_progress->setValue(displayed); });
}

void CVexraCompilerDlg::Finish() {
    bool closing;
    {
        std::lock_guard lock(m_stateMutex);
        m_running = false;
        closing = m_closing;
    }
    // Not waited for: after Finish the worker only returns, and the next
    // Compile press joins it.
    if (!closing) QMetaObject::invokeMethod(this, &CVexraCompilerDlg::OnRunFinished, Qt::QueuedConnection);
}

void CVexraCompilerDlg::OnRunFinished() {
    if (!IsRunning()) {
        m_compileButton->setEnabled(true);
        m_stopButton->setEnabled(false);
    }
    emit RunFinished();
}

std::string CVexraCompilerDlg::InputPath() {
    std::lock_guard lock(m_pathMutex);
    return m_runInputPath;
}

std::string CVexraCompilerDlg::OutputPath() {
    std::lock_guard lock(m_pathMutex);
    return m_runOutputPath;
}

std::string CVexraCompilerDlg::RadPath() {
    std::lock_guard lock(m_pathMutex);
    return m_runRadPath;
}
