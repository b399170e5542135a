// Drives the real file requester from a test: waits for the dialog to
// become the active modal widget, records what it shows and answers it.
#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace asl_test {

// Makes the application object the requesters run in, once per process.
void EnsureApplication();

// What a requester showed when it opened.
struct Shown {
    QString title;
    QString acceptLabel;
    QString rejectLabel;
    QStringList buttonTexts;  // the texts of the dialog's buttons
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptOpen;
    bool dirsOnly = false;
    QString directory;  // absolute and clean
    QString fileName;   // the file name field's text
    bool hasPatternField = false;
    QString pattern;
};

using Answer = std::function<void(QFileDialog&)>;

// Chooses `path` (a file, or a directory in a drawers-only requester) and
// confirms with the positive button.
Answer Choose(const QString& path);
// Presses the negative button.
Answer Cancel();

// Answers the next requester that opens while it lives. An answer that does
// not close the dialog, or a message box the dialog raises, is recorded as
// a failure and the dialog is cancelled, so a test never hangs.
class RequesterDriver {
public:
    explicit RequesterDriver(Answer answer);
    ~RequesterDriver();
    RequesterDriver(const RequesterDriver&) = delete;
    RequesterDriver& operator=(const RequesterDriver&) = delete;

    bool opened() const { return opened_; }
    const Shown& shown() const { return shown_; }
    // Empty unless something went wrong while answering.
    const QString& trouble() const { return trouble_; }

private:
    void Poll();

    Answer answer_;
    std::unique_ptr<QTimer> timer_;
    bool opened_ = false;
    bool answering_ = false;
    Shown shown_;
    QString trouble_;
};

// Processes events until `done` holds or a few seconds have passed.
bool WaitFor(const std::function<bool()>& done);

}  // namespace asl_test
