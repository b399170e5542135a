// While a library waits on work of its own the task does not return to its
// event loop, so the toolkit does its part here: the windows repaint when
// exposed or resized, the window manager's ping is answered, and the text
// that names the work is on show before the work writes anything.
//
// The program's commands still run one at a time. What the user does to a
// window during the work (keys, clicks, the wheel) is held here and handed
// to the window when the work has ended, as if it had come then; what Qt
// makes into the toolkit's own input (command keys, the close gadget) waits
// in the toolkit's queue as always. A quit in that queue asks the work to
// stop, and ends the loop once it is applied.
#include "mui/detail/busy.h"

#include <chrono>
#include <deque>
#include <memory>

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include "mui/detail/input.h"
#include "mui/detail/text.h"

namespace mui::busy {

namespace {

using Clock = std::chrono::steady_clock;
// Shorter work shows no gauge: it would only flicker.
constexpr auto kGaugeAfter = std::chrono::milliseconds(500);

struct Held {
    QPointer<QObject> receiver;
    std::unique_ptr<QEvent> event;
};

std::deque<Held>& HeldInput()
{
    static std::deque<Held> held;
    return held;
}

Clock::time_point g_begun{};

bool IsDrag(QEvent::Type type)
{
    return type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::DragLeave ||
           type == QEvent::Drop;
}

// What the window system delivers to a window for the user's hands.
bool IsUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::Enter:
    case QEvent::Leave: return true;
    default: return false;
    }
}

// Installed on the application while Qt handles events inside the hook.
class InputHold : public QObject {
protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        // A menu item's key queues the item as the toolkit's input; every
        // other key sequence (opening a menu, moving the focus) waits.
        const bool shortcut = type == QEvent::Shortcut && !qobject_cast<QAction*>(receiver);
        const bool input = receiver->isWindowType() && (IsUserInput(type) || IsDrag(type));
        if (!shortcut && !input)
            return false;
        // Nothing is dropped onto a busy window: the drag is refused.
        if (!IsDrag(type))
            HeldInput().push_back(Held{receiver, std::unique_ptr<QEvent>(event->clone())});
        return true;
    }
};

}  // namespace

BOOL Hook(const BusyReport* report)
{
    const Clock::time_point now = Clock::now();
    if (report->flags & BUSYF_BEGIN) {
        g_begun = now;
        BeginTextProgress();
    } else if (report->total > 0 && now - g_begun >= kGaugeAfter) {
        ShowTextProgress(report->done, report->total);
    }
    PaintDeferredTexts();
    {
        InputHold hold;
        QCoreApplication::instance()->installEventFilter(&hold);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::instance()->removeEventFilter(&hold);
    }
    return input::QuitPending() ? TRUE : FALSE;
}

void Settle()
{
    EndTextProgress();
    // Handed on one at a time: an event may start a nested loop (a context
    // menu) in which the hook holds more.
    while (!HeldInput().empty()) {
        Held held = std::move(HeldInput().front());
        HeldInput().pop_front();
        if (held.receiver)
            QCoreApplication::sendEvent(held.receiver, held.event.get());
    }
}

}  // namespace mui::busy
