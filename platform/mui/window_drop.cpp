#include "mui/detail/window_drop.h"

#include <string>
#include <utility>

#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include "mui/detail/input.h"

namespace mui {

namespace {

bool CarriesAddresses(const QDropEvent* event)
{
    return event->mimeData() && event->mimeData()->hasUrls();
}

// The first local file among the drop's URLs, as the bytes the file system
// knows it by; empty when there is none.
std::string FirstLocalFile(const QMimeData* data)
{
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        if (!path.isEmpty())
            return QFile::encodeName(path).toStdString();
    }
    return {};
}

// The file is only read: the drop is taken as a copy (or a link), never as
// a move, after which the file manager would delete it.
bool TakeAsCopy(QDropEvent* event)
{
    const Qt::DropActions possible = event->possibleActions();
    if (possible & Qt::CopyAction)
        event->setDropAction(Qt::CopyAction);
    else if (possible & Qt::LinkAction)
        event->setDropAction(Qt::LinkAction);
    else
        return false;
    event->accept();
    return true;
}

class FileDropFilter : public QObject {
public:
    FileDropFilter(Object* window, QObject* parent) : QObject(parent), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: return Offer(static_cast<QDropEvent*>(event));
        case QEvent::Drop: return Drop(static_cast<QDropEvent*>(event));
        default: return QObject::eventFilter(watched, event);
        }
    }

private:
    // A drag that carries addresses is the window's: it takes a local file
    // among them and refuses anything else, so that no gadget takes the
    // addresses as typing. Text alone goes on to the gadget under it.
    static bool Offer(QDropEvent* event)
    {
        if (!CarriesAddresses(event))
            return false;
        if (FirstLocalFile(event->mimeData()).empty() || !TakeAsCopy(event))
            event->ignore();
        return true;
    }

    bool Drop(QDropEvent* event) const
    {
        if (!CarriesAddresses(event))
            return false;
        std::string path = FirstLocalFile(event->mimeData());
        if (path.empty() || !TakeAsCopy(event))
            event->ignore();
        else
            input::PostText(window_, MUIA_Window_DroppedPath, std::move(path));
        return true;
    }

    Object* window_;
};

}  // namespace

void AcceptFileDrops(Object* window, QWidget* widget)
{
    auto* filter = new FileDropFilter(window, widget);
    widget->setAcceptDrops(true);
    widget->installEventFilter(filter);
    for (QWidget* child : widget->findChildren<QWidget*>())
        child->installEventFilter(filter);
}

}  // namespace mui
