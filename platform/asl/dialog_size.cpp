// The requester's size: remembered in a settings file of ours, or fitted
// to the columns of the file list when it first shows.
#include "asl/detail/dialog_size.h"

#include <algorithm>
#include <optional>

#include <QApplication>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLocale>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTreeView>
#include <QUrl>

#include "dos/dos.h"

namespace asl_detail {

namespace {

// Texts as wide as what each column of the detailed file list shows:
// a long name, a size, a type and a date.
constexpr int kNameChars = 40;
constexpr int kTypeChars = 14;
constexpr int kRows = 20;  // file list rows shown at first

QString SizesFile()
{
    const std::string dir = StateDir();
    return dir.empty() ? QString() : QFile::decodeName(QByteArray::fromStdString(dir + "/requesters.conf"));
}

QString SizeKey(const QString& title)
{
    // A title may hold the separators of settings keys.
    return QStringLiteral("Sizes/") + QString::fromLatin1(QUrl::toPercentEncoding(title));
}

QSize WithinScreen(QSize size, const QWidget& widget)
{
    const QScreen* screen = widget.screen() ? widget.screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return size;
    return size.boundedTo(screen->availableGeometry().size());
}

// Widths the file list's columns need: what the header says and what the
// contents need, whichever is more.
int ColumnsWidth(QTreeView& tree)
{
    const QFontMetrics fm = tree.fontMetrics();
    const int padding = fm.horizontalAdvance(QStringLiteral("xx"));
    const QString date = QLocale::system().toString(QDateTime(QDate(2026, 12, 28), QTime(23, 58, 58)),
                                                     QLocale::ShortFormat);
    const int content[] = {
        fm.horizontalAdvance(QString(kNameChars, QLatin1Char('x'))),
        fm.horizontalAdvance(QStringLiteral("1023.9 KiB")),
        fm.horizontalAdvance(QString(kTypeChars, QLatin1Char('x'))),
        fm.horizontalAdvance(date),
    };
    QHeaderView* header = tree.header();
    int total = 0;
    for (int i = 0; i < header->count(); ++i) {
        if (header->isSectionHidden(i))
            continue;
        const int wanted = std::max(header->sectionSizeHint(i), (i < 4 ? content[i] : 0) + padding);
        header->resizeSection(i, wanted);
        total += wanted;
    }
    return total;
}

// Once the dialog shows and its layout is done, widens it until every
// column fits beside the scroll bar, and makes room for some rows.
class ColumnFitter final : public QObject {
public:
    explicit ColumnFitter(QFileDialog& dialog) : QObject(&dialog), dialog_(&dialog) { dialog.installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == dialog_ && event->type() == QEvent::Show) {
            dialog_->removeEventFilter(this);
            Fit();
        }
        return false;
    }

private:
    void Fit()
    {
        auto* tree = dialog_->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (!tree)
            return;
        const QWidget* viewport = tree->viewport();
        const int scrollBar = tree->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, tree);
        const int width = dialog_->width() - viewport->width() + ColumnsWidth(*tree) + scrollBar;
        const int rowHeight = tree->fontMetrics().height() + 4;
        const int height = dialog_->height() - viewport->height() + kRows * rowHeight;
        dialog_->resize(WithinScreen(dialog_->size().expandedTo(QSize(width, height)), *dialog_));
    }

    QPointer<QFileDialog> dialog_;
};

std::optional<QSize> RememberedSize(const QString& title)
{
    const QString file = SizesFile();
    if (file.isEmpty())
        return std::nullopt;
    const QSize size = QSettings(file, QSettings::IniFormat).value(SizeKey(title)).toSize();
    if (!size.isValid() || size.isEmpty())
        return std::nullopt;
    return size;
}

}  // namespace

std::string StateDir()
{
    for (const char* volume : {"ENVARC:", "ENV:"}) {
        const std::string base = ResolvePath(volume);
        if (base.empty() || base == volume)
            continue;
        const std::string dir = base + "/asl";
        if (EnsurePrivateDir(dir))
            return dir;
    }
    return {};
}

void KeepQtStateInStore()
{
    const std::string dir = StateDir();
    if (!dir.empty())
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QFile::decodeName(QByteArray::fromStdString(dir)));
}

void PrepareSize(QFileDialog& dialog)
{
    if (std::optional<QSize> size = RememberedSize(dialog.windowTitle()))
        dialog.resize(WithinScreen(*size, dialog));
    else
        new ColumnFitter(dialog);  // the dialog owns it
}

void RememberSize(const QFileDialog& dialog)
{
    const QString file = SizesFile();
    if (file.isEmpty())
        return;
    QSettings sizes(file, QSettings::IniFormat);
    sizes.setValue(SizeKey(dialog.windowTitle()), dialog.size());
}

}  // namespace asl_detail
