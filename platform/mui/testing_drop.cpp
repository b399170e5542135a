// A file manager's drag and drop, delivered as Qt delivers one from the
// window system: to the widget under the point that takes drops.
#include "mui/mui_testing.h"

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include "mui/detail/area.h"
#include "mui/detail/window.h"

namespace mui_testing {

namespace {

// The widget under `point` of the window that takes drops, as Qt picks it.
QWidget* DropTarget(QWidget* window, QPoint point)
{
    QWidget* w = window->childAt(point);
    while (w && w != window && !w->acceptDrops())
        w = w->parentWidget();
    return w ? w : window;
}

DropTaken Taken(const QDropEvent& event)
{
    if (!event.isAccepted())
        return DropTaken::Refused;
    switch (event.dropAction()) {
    case Qt::CopyAction: return DropTaken::Copy;
    case Qt::LinkAction: return DropTaken::Link;
    case Qt::MoveAction: return DropTaken::Move;
    default: return DropTaken::Refused;
    }
}

}  // namespace

DropTaken DropUrls(Object* window, const std::vector<std::string>& urls, Object* over)
{
    QWidget* w = mui::WindowWidgetOf(window);
    if (!w || !w->isVisible())
        return DropTaken::Refused;
    QWidget* under = w;
    if (mui::AreaState* area = mui::AreaOf(over); area && area->widget)
        under = area->widget;
    const QPoint point = under->mapTo(w, under->rect().center());
    QWidget* target = DropTarget(w, point);
    if (!target->acceptDrops())
        return DropTaken::Refused;
    const QPoint at = target->mapFrom(w, point);

    // File managers send the URLs as text too, which a string gadget would
    // take as typing.
    QMimeData data;
    QList<QUrl> list;
    QStringList lines;
    for (const std::string& url : urls) {
        list.push_back(QUrl(QString::fromStdString(url)));
        lines.push_back(QString::fromStdString(url));
    }
    data.setUrls(list);
    data.setText(lines.join('\n'));
    const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;

    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    enter.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return DropTaken::Refused;
    QDragMoveEvent move(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
    move.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), offered, &data, Qt::LeftButton, Qt::NoModifier);
    drop.setDropAction(Qt::MoveAction);
    QApplication::sendEvent(target, &drop);
    return Taken(drop);
}

}  // namespace mui_testing
