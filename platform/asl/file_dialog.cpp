// The file request's dialog: Qt's widget-based file dialog, so that it looks
// and behaves the same on every desktop and stays an ordinary modal window
// of the application, plus a pattern field that filters the files shown.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QStringDecoder>

#include <optional>
#include <string>

#include "asl/detail/dialog_size.h"
#include "asl/detail/file_dialog.h"
#include "asl/detail/pattern.h"
#include "dos/dos.h"

namespace asl_detail {

namespace {

// The toolkit normally makes the application object; a requester called
// before it (or without it) makes its own, which then serves the process.
bool EnsureApplication()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "quillobrandex";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // kept for the rest of the process
    }
    // A console-only application object cannot show widgets.
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

// 8-bit texts show as UTF-8 where they are valid UTF-8, else as ISO 8859-1.
QString FromSystemText(const std::string& text)
{
    const QByteArray bytes = QByteArray::fromStdString(text);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder(bytes);
    if (!decoder.hasError())
        return decoded;
    return QString::fromLatin1(bytes);
}

std::string FromLinuxPath(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

QString CleanAbsolute(const QString& path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool IsVolumeForm(const std::string& path)
{
    const std::size_t colon = path.find(':');
    return colon != std::string::npos && colon > 0 && path.find('/') > colon;
}

// Shows only the files whose names match the pattern; drawers always show,
// so that the user can still move about.
class PatternFilter final : public QSortFilterProxyModel {
public:
    void SetPattern(const QString& text)
    {
        // An empty or malformed pattern filters nothing, as "#?" would.
        pattern_.reset();
        if (!text.isEmpty())
            pattern_ = Pattern::Compile(text.toUtf8().toStdString());
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (!pattern_ || !files)
            return true;
        const QModelIndex index = files->index(row, 0, parent);
        if (files->isDir(index))
            return true;
        return pattern_->Matches(files->fileName(index).toUtf8().toStdString());
    }

private:
    std::optional<Pattern> pattern_;
};

// Puts a "Pattern" field below the dialog's own rows; returns it.
QLineEdit* AddPatternField(QFileDialog& dialog, const QString& initial)
{
    auto* filter = new PatternFilter;
    filter->SetPattern(initial);
    dialog.setProxyModel(filter);  // the dialog owns the filter

    auto* field = new QLineEdit(initial, &dialog);
    field->setObjectName(QStringLiteral("aslPatternField"));
    QObject::connect(field, &QLineEdit::textChanged, filter, [filter](const QString& text) { filter->SetPattern(text); });
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        const int row = grid->rowCount();
        auto* label = new QLabel(QStringLiteral("Pattern:"), &dialog);
        label->setBuddy(field);
        grid->addWidget(label, row, 0);
        grid->addWidget(field, row, 1, 1, grid->columnCount() - 1);
    }
    return field;
}

}  // namespace

namespace {

// The choice in the terms of the drawer the request started in, where it
// was given by volume name and the choice lies inside it.
std::string InStartingVolume(const std::string& initialDrawer, const std::string& startDir,
                             const std::string& chosenDir)
{
    if (!IsVolumeForm(initialDrawer) || startDir.empty())
        return chosenDir;
    if (chosenDir == startDir)
        return initialDrawer;
    const std::string prefix = startDir == "/" ? startDir : startDir + "/";
    if (chosenDir.compare(0, prefix.size(), prefix) != 0)
        return chosenDir;
    const char last = initialDrawer.back();
    const std::string separator = (last == ':' || last == '/') ? "" : "/";
    return initialDrawer + separator + chosenDir.substr(prefix.size());
}

}  // namespace

std::string DrawerAnswer(const std::string& initialDrawer, const std::string& startDir, const std::string& chosenDir)
{
    // Linux paths are long and the answer goes into short buffers.
    const std::string started = InStartingVolume(initialDrawer, startDir, chosenDir);
    const std::string shortest = ShortestPath(chosenDir);
    return started.size() <= shortest.size() ? started : shortest;
}

bool RunFileDialog(const FileRequestSettings& settings, FileAnswer& answer)
{
    if (!EnsureApplication())
        return false;

    KeepQtStateInStore();
    QFileDialog dialog;
    dialog.setObjectName(QStringLiteral("aslFileRequester"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Whether to replace a file is the caller's decision, as with any
    // requester that only answers a name.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setAcceptMode(settings.saveMode ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    if (settings.drawersOnly) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog.setFileMode(settings.saveMode ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    }
    if (settings.title)
        dialog.setWindowTitle(FromSystemText(*settings.title));
    dialog.setLabelText(QFileDialog::Accept, FromSystemText(settings.positiveText));
    dialog.setLabelText(QFileDialog::Reject, FromSystemText(settings.negativeText));

    QString startDir;
    if (!settings.initialDrawer.empty()) {
        const std::string resolved = ResolvePath(settings.initialDrawer.c_str());
        if (!resolved.empty()) {
            startDir = CleanAbsolute(QFile::decodeName(QByteArray::fromStdString(resolved)));
            dialog.setDirectory(startDir);
        }
    }
    if (!settings.drawersOnly && !settings.initialFile.empty())
        dialog.selectFile(FromSystemText(settings.initialFile));

    const QString initialPattern = FromSystemText(settings.initialPattern);
    QLineEdit* patternField = nullptr;
    if (settings.doPatterns && !settings.drawersOnly)
        patternField = AddPatternField(dialog, initialPattern);

    PrepareSize(dialog);
    const int result = dialog.exec();
    RememberSize(dialog);
    if (result != QDialog::Accepted)
        return false;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return false;

    QString chosenDir;
    if (settings.drawersOnly) {
        chosenDir = CleanAbsolute(chosen.first());
        answer.file.clear();
    } else {
        const QFileInfo info(chosen.first());
        chosenDir = QDir::cleanPath(info.absolutePath());
        answer.file = FromLinuxPath(info.fileName());
    }
    answer.drawer = DrawerAnswer(settings.initialDrawer, FromLinuxPath(startDir), FromLinuxPath(chosenDir));
    if (patternField && patternField->text() != initialPattern)
        answer.pattern = patternField->text().toUtf8().toStdString();
    else
        answer.pattern = settings.initialPattern;
    return true;
}

}  // namespace asl_detail
