// The main dialog: three paths, the visible-set mode, the stage list and the
// progress bar of a compile that runs on a worker thread, which Stop ends.
// The dialog is the compile's ProgressSink.
#pragma once

#include <QDialog>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress_sink.h"
#include "base/worker_thread.h"
#include "bsp/visible_sets.h"

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QResizeEvent;

class CVexraCompilerDlg : public QDialog, public vexra::ProgressSink {
    Q_OBJECT

public:
    // What the user chose for a run besides the paths, read at the Compile
    // press.
    struct RunChoices {
        vexra::VisMode visMode = vexra::VisMode::Exact;
        // "Compile as designed": the parts of --as-designed the dialog has
        // no control of; the visible sets and the start come from their own
        // controls, which the check box moves to the designed choice.
        bool asDesigned = false;
        // The start choice: ORIGIN_START, or an entity class ("auto" among
        // them), as --start-entity takes it.
        std::string start = ORIGIN_START;
    };
    // The start choice that floods from the origin.
    static constexpr const char* ORIGIN_START = "origin";
    // What a Compile press runs on the worker thread, with the dialog as sink
    // and the choices of the press. It must end with sink.Finish() on every
    // path.
    using Job = std::function<void(vexra::ProgressSink& sink, const RunChoices& choices)>;
    // Asks for a file with the given extension ("map", "vxm", "rad"); an empty
    // text when the user cancels.
    using FileChooser = std::function<QString(QWidget* parent, const QString& extension)>;
    // Asks whether a running compile may be abandoned; true for Yes.
    using ExitConfirmer = std::function<bool(QWidget* parent)>;

    explicit CVexraCompilerDlg(Job job, QWidget* parent = nullptr);
    // Waits for a worker that is still running; the dialog stops showing its
    // reports first, so the wait never depends on this thread.
    ~CVexraCompilerDlg() override;

    // The "Browse File Path" file dialog and the "WARNING!" message box.
    static QString BrowseForFile(QWidget* parent, const QString& extension);
    static bool ConfirmAbandon(QWidget* parent);

    void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
    void SetExitConfirmer(ExitConfirmer confirmer) { m_confirmExit = std::move(confirmer); }

    // True from a Compile press until the job's Finish.
    bool IsRunning() const;
    // The line the dialog puts before a run's lines: which light table the
    // run reads. `radField` is the Rad File field, `table` the table used
    // (the field, or the one beside the map when the field is empty).
    static std::string LightTableLine(const std::string& mapPath, const std::string& radField,
                                      const std::string& table);
    // True when the user ended the dialog during a run: the worker is still
    // going and reports nothing more. The application then ends the process.
    bool AbandonedRun() const { return m_abandoned; }

    // ProgressSink: called on the worker thread. The paths are those of
    // the Compile press, the light table resolved as LightTableLine says.
    void Finish() override;
    std::string InputPath() override;
    std::string OutputPath() override;
    std::string RadPath() override;

signals:
    // Emitted on the interface thread after the job's Finish.
    void RunFinished();

protected:
    void ShowStage(std::string_view text) override;
    void ShowPosition(int32_t displayed) override;
    // Esc and the window's close command ask first during a run, as Exit does.
    void reject() override;
    // The list and the edits take the room the window gains.
    void resizeEvent(QResizeEvent* event) override;

private slots:
    void OnBrowseInput();
    void OnBrowseOutput();
    void OnCompile();
    void OnExit();
    void OnBrowseRad();
    void OnStop();
    void OnInputEdited(const QString& text);
    void OnOutputEdited(const QString& text);
    // The check box moves the visible-set and start choices the user has
    // not made himself to the designed ones, and back.
    void OnAsDesignedToggled(bool checked);

private:
    void CreateControls();
    QRect DialogUnits(int x, int y, int width, int height) const;
    // Places a control at its template rectangle and keeps it there
    // relative to the edges named by `anchors` (see resizeEvent).
    void Place(QWidget* widget, QRect rect, unsigned anchors);
    // A line of the stage list, whole in its tool tip too.
    void AddLine(const QString& text);
    // true: edit texts to the path members; false: members to the edits.
    void UpdateData(bool saveAndValidate);
    // The choices of the controls, read at the press and handed to the job
    // by value, so a change during the run does not reach it.
    vexra::VisMode ChosenVisMode() const;
    RunChoices Choices() const;
    // Whether the dialog may end now; abandons a running compile on Yes.
    bool ConfirmEnd();
    // Runs show on the interface thread and waits for it, unless the dialog
    // stops forwarding, which releases every waiting worker at once.
    void Forward(std::function<void()> show);
    void StopForwarding();
    void OnRunFinished();

    Job m_job;
    FileChooser m_chooseFile;
    ExitConfirmer m_confirmExit;

    QListWidget* m_stageList = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_compileButton = nullptr;
    QPushButton* m_exitButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QLineEdit* m_inputEdit = nullptr;
    QLineEdit* m_outputEdit = nullptr;
    QLineEdit* m_radEdit = nullptr;
    QRadioButton* m_exactButton = nullptr;
    QRadioButton* m_beamButton = nullptr;
    QRadioButton* m_fastButton = nullptr;
    QCheckBox* m_asDesignedBox = nullptr;
    QComboBox* m_startChoice = nullptr;
    // Interface thread only: whether the user chose the visible sets or the
    // start himself, which the check box then leaves as they are.
    bool m_visChosen = false;
    bool m_startChosen = false;

    // The texts of the edits, updated by UpdateData(true) on a Compile or
    // Browse press, and the paths of the run, fixed at the Compile press:
    // a Browse during a run must not send its output elsewhere than where
    // the run checked it. The worker gets copies under the lock.
    mutable std::mutex m_pathMutex;
    std::string m_outputPath;
    std::string m_inputPath;
    std::string m_radPath;
    std::string m_runOutputPath;
    std::string m_runInputPath;
    std::string m_runRadPath;

    // Interface thread only: whether the user gave the output path himself
    // (typed it or chose it); until then it follows the input path.
    bool m_outputEdited = false;
    // Every control with its template rectangle and anchors, and the
    // template's size, for resizeEvent.
    struct Placed {
        QWidget* widget;
        QRect rect;
        unsigned anchors;
    };
    std::vector<Placed> m_placed;
    QSize m_templateSize;

    // Shared with the worker: whether a run is active, whether reports still
    // reach the widgets, and the hand-shake of forwarded reports.
    mutable std::mutex m_stateMutex;
    std::condition_variable m_shown;
    bool m_running = false;
    bool m_closing = false;
    uint64_t m_postedReports = 0;
    uint64_t m_shownReports = 0;

    // Interface thread only. The thread of the last run is joined before the
    // next one starts, or when the dialog is destroyed.
    vexra::WorkerThread m_worker;
    bool m_abandoned = false;
};
