#include "app/gui/vexracompilerdlg.h"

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
#include <QThread>

#include "app/paths.h"

namespace {

// Paths cross to the compile as the bytes the file system uses.
std::string ToPath(const QString& text) { return QFile::encodeName(text).toStdString(); }
QString FromPath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }

// The dialog template's size in dialog units.
constexpr int TEMPLATE_WIDTH = 227;
constexpr int TEMPLATE_HEIGHT = 241;
// The template's font size; the family is the desktop's.
constexpr int TEMPLATE_POINT_SIZE = 8;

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

void CVexraCompilerDlg::CreateControls() {
    // Created in template order, which is also the tab order.
    m_stageList = new QListWidget(this);
    m_stageList->setObjectName(QStringLiteral("stageList"));
    m_stageList->setGeometry(DialogUnits(5, 5, 145, 155));
    m_stageList->setUniformItemSizes(true);

    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setGeometry(DialogUnits(5, 220, 215, 20));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);

    const auto makeButton = [this](const char* name, const QString& text, QRect place) {
        auto* button = new QPushButton(text, this);
        button->setObjectName(QString::fromLatin1(name));
        button->setGeometry(place);
        // No default button: Enter presses nothing.
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    };
    const auto makeEdit = [this](const char* name, QRect place) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setGeometry(place);
        return edit;
    };
    const auto makeLabel = [this](const QString& text, QRect place) {
        auto* label = new QLabel(text, this);
        label->setGeometry(place);
        return label;
    };

    m_compileButton = makeButton("compileButton", QStringLiteral("&Compile Map"), DialogUnits(155, 10, 65, 15));
    m_exitButton = makeButton("exitButton", QStringLiteral("&Exit"), DialogUnits(155, 30, 65, 15));

    auto* group = new QGroupBox(this);
    group->setGeometry(DialogUnits(5, 160, 215, 55));

    makeLabel(QStringLiteral("Input File:"), DialogUnits(10, 170, 35, 10));
    makeLabel(QStringLiteral("Output File:"), DialogUnits(10, 180, 40, 10));
    m_inputEdit = makeEdit("inputEdit", DialogUnits(50, 170, 125, 10));
    m_outputEdit = makeEdit("outputEdit", DialogUnits(50, 180, 125, 10));
    QPushButton* browseInput = makeButton("browseInputButton", QStringLiteral("Browse..."), DialogUnits(180, 170, 35, 10));
    QPushButton* browseOutput = makeButton("browseOutputButton", QStringLiteral("Browse..."), DialogUnits(180, 180, 35, 10));
    makeLabel(QStringLiteral("Rad File:"), DialogUnits(10, 190, 35, 10));
    m_radEdit = makeEdit("radEdit", DialogUnits(50, 190, 125, 10));
    QPushButton* browseRad = makeButton("browseRadButton", QStringLiteral("Browse..."), DialogUnits(180, 190, 35, 10));
    // The three modes side by side under the edits; one parent makes them
    // exclusive, and the arrow keys move between them.
    makeLabel(QStringLiteral("Visible sets:"), DialogUnits(10, 200, 40, 10));
    const auto makeRadio = [this](const char* name, const QString& text, QRect place) {
        auto* radio = new QRadioButton(text, this);
        radio->setObjectName(QString::fromLatin1(name));
        radio->setGeometry(place);
        return radio;
    };
    m_exactButton = makeRadio("exactRadio", QStringLiteral("Exact"), DialogUnits(50, 200, 40, 10));
    m_beamButton = makeRadio("beamRadio", QStringLiteral("Beam"), DialogUnits(92, 200, 40, 10));
    m_fastButton = makeRadio("fastRadio", QStringLiteral("Fast"), DialogUnits(134, 200, 40, 10));
    m_exactButton->setChecked(true);

    const QRect whole = DialogUnits(0, 0, TEMPLATE_WIDTH, TEMPLATE_HEIGHT);
    setFixedSize(whole.width(), whole.height());

    connect(browseInput, &QPushButton::clicked, this, &CVexraCompilerDlg::OnBrowseInput);
    connect(browseOutput, &QPushButton::clicked, this, &CVexraCompilerDlg::OnBrowseOutput);
    connect(m_compileButton, &QPushButton::clicked, this, &CVexraCompilerDlg::OnCompile);
    connect(m_exitButton, &QPushButton::clicked, this, &CVexraCompilerDlg::OnExit);
    connect(browseRad, &QPushButton::clicked, this, &CVexraCompilerDlg::OnBrowseRad);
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

    {
        // Set before the worker starts, so its Finish always finds it set.
        std::lock_guard lock(m_stateMutex);
        m_running = true;
    }
    m_compileButton->setEnabled(false);
    if (!m_worker.Start([this, visMode = ChosenVisMode()] { m_job(*this, visMode); })) {
        {
            std::lock_guard lock(m_stateMutex);
            m_running = false;
        }
        m_compileButton->setEnabled(true);
    }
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

void CVexraCompilerDlg::ShowStage(std::string_view text) {
    Forward([this, line = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))] {
        m_stageList->addItem(line);
    });
}

void CVexraCompilerDlg::ShowPosition(int32_t displayed) {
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
    if (!IsRunning()) m_compileButton->setEnabled(true);
    emit RunFinished();
}

std::string CVexraCompilerDlg::InputPath() {
    std::lock_guard lock(m_pathMutex);
    return m_inputPath;
}

std::string CVexraCompilerDlg::OutputPath() {
    std::lock_guard lock(m_pathMutex);
    return m_outputPath;
}

std::string CVexraCompilerDlg::RadPath() {
    std::lock_guard lock(m_pathMutex);
    return m_radPath;
}
