// Real input events through Qt's test library, on the widgets behind the
// toolkit's objects.
#include "mui/mui_testing.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTreeView>

#include "mui/detail/area.h"
#include "mui/detail/classes.h"
#include "mui/detail/list.h"
#include "mui/detail/menuitem.h"
#include "mui/detail/runtime.h"
#include "mui/detail/window.h"

namespace mui_testing {

namespace {

QWidget* WidgetFor(Object* obj)
{
    if (QWidget* w = mui::WindowWidgetOf(obj))
        return w;
    mui::AreaState* area = mui::AreaOf(obj);
    return area ? area->widget.data() : nullptr;
}

// Keys go to the active window, as they do for a person at the keyboard.
QWidget* Focused(Object* window)
{
    QWidget* w = mui::WindowWidgetOf(window);
    if (!w || !w->isVisible())
        return nullptr;
    if (!w->isActiveWindow()) {
        w->activateWindow();
        // A window that never becomes active still gets the keys sent to it.
        (void)QTest::qWaitForWindowActive(w, 1000);
    }
    QWidget* focus = w->focusWidget();
    return focus ? focus : w;
}

Object* ObjectOfWidget(Object* window, QWidget* widget)
{
    mui::WindowState* s = mui::WindowOf(window);
    if (!s || !widget)
        return nullptr;
    Object* found = nullptr;
    mui::ForEachInTree(s->root, [&](Object* obj) {
        mui::AreaState* area = mui::AreaOf(obj);
        if (!found && area && area->widget == widget && !area->widget->focusProxy())
            found = obj;
    });
    return found;
}

}  // namespace

void ProcessEvents(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (timer.elapsed() < milliseconds);
}

bool Click(Object* button)
{
    auto* b = qobject_cast<QAbstractButton*>(WidgetFor(button));
    if (!b || !b->isVisible())
        return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

bool Press(Object* button)
{
    auto* b = qobject_cast<QAbstractButton*>(WidgetFor(button));
    if (!b || !b->isVisible())
        return false;
    QTest::mousePress(b, Qt::LeftButton);
    return true;
}

bool Release(Object* button)
{
    auto* b = qobject_cast<QAbstractButton*>(WidgetFor(button));
    if (!b || !b->isVisible())
        return false;
    QTest::mouseRelease(b, Qt::LeftButton);
    return true;
}

bool Type(Object* obj, const std::string& utf8)
{
    QWidget* w = WidgetFor(obj);
    if (!w || !w->isVisible())
        return false;
    w->setFocus(Qt::OtherFocusReason);
    const QString text = QString::fromUtf8(utf8.c_str());
    for (QChar c : text) {
        // Qt's key names are the upper-case Latin-1 letters; others go by text.
        QChar upper = c.toUpper();
        auto key = upper.unicode() < 0x100 ? static_cast<Qt::Key>(upper.unicode()) : Qt::Key_unknown;
        Qt::KeyboardModifiers mods = c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier;
        QTest::sendKeyEvent(QTest::Click, w, key, QString(c), mods);
    }
    return true;
}

bool CommandKey(Object* window, unsigned char key)
{
    QWidget* w = Focused(window);
    if (!w || !w->isVisible())
        return false;
    QString text = QString(QChar(key)).toUpper();
    int code = text.size() == 1 ? text.front().unicode() : key;
    if (key == 0xDF)
        code = Qt::Key_ssharp;
    QTest::keyClick(w, static_cast<Qt::Key>(code), Qt::ControlModifier);
    return true;
}

Object* Tab(Object* window, bool backwards)
{
    QWidget* w = Focused(window);
    if (!w)
        return nullptr;
    if (backwards)
        QTest::keyClick(w, Qt::Key_Backtab, Qt::ShiftModifier);
    else
        QTest::keyClick(w, Qt::Key_Tab);
    return FocusedObject(window);
}

Object* FocusedObject(Object* window)
{
    QWidget* w = mui::WindowWidgetOf(window);
    return w ? ObjectOfWidget(window, w->focusWidget()) : nullptr;
}

bool PressKey(Object* window, bool enter)
{
    QWidget* w = Focused(window);
    if (!w)
        return false;
    QTest::keyClick(w, enter ? Qt::Key_Return : Qt::Key_Space);
    return true;
}

bool SelectAll(Object* list)
{
    QTreeView* view = mui::ListViewOf(list);
    if (!view)
        return false;
    ProcessEvents();
    view->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    return true;
}

bool SelectRows(Object* list, const std::vector<LONG>& rows)
{
    QTreeView* view = mui::ListViewOf(list);
    if (!view || !view->isVisible())
        return false;
    ProcessEvents();
    bool first = true;
    for (LONG row : rows) {
        QModelIndex index = view->model()->index(row, 0);
        if (!index.isValid())
            return false;
        view->scrollTo(index);
        QRect rect = view->visualRect(index);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, first ? Qt::NoModifier : Qt::ControlModifier,
                          rect.center());
        first = false;
    }
    return true;
}

bool ChooseMenuItem(Object* item)
{
    QAction* action = mui::MenuitemActionOf(item);
    if (!action || !action->isEnabled())
        return false;
    action->trigger();
    return true;
}

bool CloseWindow(Object* window)
{
    QWidget* w = mui::WindowWidgetOf(window);
    if (!w)
        return false;
    // What the window manager does for the close gadget.
    QCloseEvent close;
    QApplication::sendEvent(w, &close);
    return true;
}

std::string ShownText(Object* obj)
{
    QWidget* w = WidgetFor(obj);
    if (mui::WindowWidgetOf(obj))
        return mui::ToBytes(w->windowTitle());
    if (auto* label = qobject_cast<QLabel*>(w))
        return mui::ToBytes(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return mui::ToBytes(button->text().replace(QStringLiteral("&&"), QStringLiteral("&")));
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return mui::ToBytes(edit->text());
    return {};
}

std::vector<std::string> ShownRows(Object* list)
{
    std::vector<std::string> rows;
    QTreeView* view = mui::ListViewOf(list);
    if (!view)
        return rows;
    ProcessEvents();
    QAbstractItemModel* model = view->model();
    for (int r = 0; r < model->rowCount(); ++r)
        rows.push_back(mui::ToBytes(model->index(r, 0).data().toString()));
    return rows;
}

bool IsShown(Object* obj)
{
    QWidget* w = WidgetFor(obj);
    return w && w->isVisible();
}

bool IsMasked(Object* string)
{
    auto* edit = qobject_cast<QLineEdit*>(WidgetFor(string));
    return edit && edit->echoMode() == QLineEdit::Password;
}

bool IsBusy(Object* window)
{
    mui::WindowState* s = mui::WindowOf(window);
    const QCursor* cursor = QApplication::overrideCursor();
    return s && s->handle.busy && cursor && cursor->shape() == Qt::BusyCursor;
}

}  // namespace mui_testing
