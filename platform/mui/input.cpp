// The input queue between Qt's signals and MUIM_Application_NewInput.
#include "mui/detail/input.h"

#include <deque>
#include <utility>

#include "mui/detail/application.h"
#include "mui/detail/classes.h"
#include "mui/detail/notify.h"

namespace mui::input {

namespace {

// Holds what the widgets report until the application asks for it, one event at a time and oldest
// first. The Post functions append an event and raise the signal from SignalMask, so a waiting
// task wakes. ApplyNext takes the front event and turns it into a method call on its target, and
// meanwhile ApplyingTo names that target. Events hold bare object pointers, so Forget must run
// before a queued target goes away.
enum class Kind { Set, SetQuiet, Menu };

struct Event {
    Object* target;
    Kind kind;
    ULONG attr;
    IPTR value;
    bool hasText;
    // Owned by the event, because Apply hands out a pointer into it.
    std::string text;
};

std::deque<Event>& Queue()
{
    static std::deque<Event> queue;
    return queue;
}

Object* g_applying = nullptr;

void Post(Event event)
{
    if (!event.target)
        return;
    Queue().push_back(std::move(event));
    Signal(FindTask(nullptr), SignalMask());
}

class ApplyingScope {
public:
    explicit ApplyingScope(Object* obj) : previous_(std::exchange(g_applying, obj)) {}
    ~ApplyingScope() { g_applying = previous_; }
    ApplyingScope(const ApplyingScope&) = delete;
    ApplyingScope& operator=(const ApplyingScope&) = delete;

private:
    Object* previous_;
};

void Apply(Object* app, Event& event)
{
    // Restores the previous target rather than null, so a nested ApplyNext leaves the outer one
    // named.
    ApplyingScope scope(event.target);
    switch (event.kind) {
    case Kind::Set: {
        IPTR value = event.hasText ? reinterpret_cast<IPTR>(event.text.c_str()) : event.value;
        SetAttrs(event.target, event.attr, value, TAG_DONE);
        break;
    }
    case Kind::SetQuiet: DoMethod(event.target, MUIM_NoNotifySet, event.attr, event.value); break;
    case Kind::Menu: {
        NotifyState* state = NotifyOf(event.target);
        // Read before the trigger, so nothing the trigger sets off can change the id returned.
        IPTR udata = state ? state->userData : 0;
        SetAttrs(event.target, MUIA_Menuitem_Trigger, event.target, TAG_DONE);
        ApplicationReturn(app, udata);
        break;
    }
    }
}

}  // namespace

void PostSet(Object* target, ULONG attr, IPTR value)
{
    Post(Event{target, Kind::Set, attr, value, false, {}});
}

void PostText(Object* target, ULONG attr, std::string text)
{
    Post(Event{target, Kind::Set, attr, 0, true, std::move(text)});
}

void PostMenu(Object* item)
{
    Post(Event{item, Kind::Menu, MUIA_Menuitem_Trigger, 0, false, {}});
}

void PostRelease(Object* button)
{
    Post(Event{button, Kind::SetQuiet, MUIA_Pressed, FALSE, false, {}});
}

void ConfirmClick(Object* button)
{
    auto& queue = Queue();
    // Qt reports the release just before the click it completes.
    if (!queue.empty()) {
        Event& last = queue.back();
        if (last.target == button && last.kind == Kind::SetQuiet && last.attr == MUIA_Pressed) {
            // The queued quiet release becomes a notifying one, so a click leaves one event, not
            // two. If it was already taken, a new event is posted.
            last.kind = Kind::Set;
            return;
        }
    }
    PostSet(button, MUIA_Pressed, FALSE);
}

bool ApplyNext(Object* app)
{
    auto& queue = Queue();
    if (queue.empty())
        return false;
    // Popped before it is applied, since the target's reactions may post or forget events.
    Event event = std::move(queue.front());
    queue.pop_front();
    Apply(app, event);
    return true;
}

bool Pending()
{
    return !Queue().empty();
}

bool QuitPending()
{
    for (const Event& e : Queue()) {
        if (e.kind == Kind::Menu) {
            NotifyState* state = NotifyOf(e.target);
            if (state && static_cast<SIPTR>(state->userData) == MUIV_Application_ReturnID_Quit)
                return true;
        } else if (e.kind == Kind::Set && !e.hasText && WouldQuit(e.target, e.attr, e.value)) {
            return true;
        }
    }
    return false;
}

void Forget(Object* obj)
{
    std::erase_if(Queue(), [obj](const Event& e) { return e.target == obj; });
}

Object* ApplyingTo()
{
    return g_applying;
}

ULONG SignalMask()
{
    static const ULONG mask = [] {
        BYTE bit = AllocSignal(-1);
        // Bit 20, say, gives 0x100000. A failed allocation gives 0, and posts then wake nobody.
        return bit < 0 ? 0u : 1u << bit;
    }();
    return mask;
}

}  // namespace mui::input
