#include "asl/requester_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QThread>

namespace asl_test {

void EnsureApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "requester-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

Answer Choose(const QString& path)
{
    return [path](QFileDialog& dialog) {
        if (dialog.fileMode() == QFileDialog::Directory)
            dialog.setDirectory(path);
        else
            dialog.selectFile(path);
        static_cast<QDialog&>(dialog).accept();  // virtual: QFileDialog checks the choice
    };
}

Answer Cancel()
{
    return [](QFileDialog& dialog) { dialog.reject(); };
}

RequesterDriver::RequesterDriver(Answer answer) : answer_(std::move(answer)), timer_(std::make_unique<QTimer>())
{
    timer_->setInterval(5);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { Poll(); });
    timer_->start();
}

RequesterDriver::~RequesterDriver() = default;

void RequesterDriver::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        trouble_ = QStringLiteral("message box: ") + box->text();
        box->reject();
        return;
    }
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    if (!dialog || opened_ || answering_)
        return;
    opened_ = true;
    answering_ = true;

    shown_.title = dialog->windowTitle();
    shown_.acceptLabel = dialog->labelText(QFileDialog::Accept);
    shown_.rejectLabel = dialog->labelText(QFileDialog::Reject);
    if (auto* box = dialog->findChild<QDialogButtonBox*>())
        for (QAbstractButton* button : box->buttons())
            shown_.buttonTexts << button->text();
    shown_.fileMode = dialog->fileMode();
    shown_.acceptMode = dialog->acceptMode();
    shown_.dirsOnly = dialog->testOption(QFileDialog::ShowDirsOnly);
    shown_.directory = QDir::cleanPath(dialog->directory().absolutePath());
    if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        shown_.fileName = name->text();
    if (auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("aslPatternField"))) {
        shown_.hasPatternField = true;
        shown_.pattern = field->text();
    }

    answer_(*dialog);
    if (dialog->isVisible()) {
        trouble_ = QStringLiteral("the answer did not close the requester");
        dialog->reject();
    }
    timer_->stop();
    answering_ = false;
}

bool WaitFor(const std::function<bool()>& done)
{
    QDeadlineTimer deadline(10000);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

}  // namespace asl_test

// fontconfig keeps a cache that Qt's font setup never releases; it is no
// leak of ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
