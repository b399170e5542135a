// Notify.mui: identifiers, parents, notifications and MUIM_Set.
#include "mui/detail/notify.h"

#include <algorithm>

#include "mui/detail/attributes.h"
#include "mui/detail/classes.h"
#include "mui/detail/input.h"

namespace mui {

namespace {

// A notification's method and arguments are at most this many values; a
// larger count is taken for a damaged message and refused.
constexpr IPTR kMaxNotifyArgs = 32;

struct MUIP_Notify {
    IPTR MethodID;
    IPTR attr;
    IPTR trigger;
    IPTR dest;
    IPTR count;
    IPTR message[1];  // count values follow
};
struct MUIP_Set {
    IPTR MethodID;
    IPTR attr;
    IPTR value;
};
struct MUIP_KillNotify {
    IPTR MethodID;
    IPTR attr;
};
struct MUIP_FindUData {
    IPTR MethodID;
    IPTR udata;
};

const Attribute<NotifyState> kAttributes[] = {
    {MUIA_ObjectID, kISG, [](Object*, NotifyState& s, IPTR v) { s.objectId = static_cast<ULONG>(v); },
     [](Object*, NotifyState& s) -> IPTR { return s.objectId; }},
    {MUIA_UserData, kISG,
     [](Object*, NotifyState& s, IPTR v) {
         s.userData = v;
         s.hasUserData = true;
     },
     [](Object*, NotifyState& s) -> IPTR { return s.userData; }},
    {MUIA_ApplicationObject, kGet, nullptr,
     [](Object* obj, NotifyState&) -> IPTR { return reinterpret_cast<IPTR>(_app(obj)); }},
    {MUIA_WindowObject, kGet, nullptr,
     [](Object* obj, NotifyState&) -> IPTR { return reinterpret_cast<IPTR>(_win(obj)); }},
    {MUIA_Parent, kGet, nullptr, [](Object*, NotifyState& s) -> IPTR { return reinterpret_cast<IPTR>(s.parent); }},
};

NotifyState& State(IClass* cl, Object* obj)
{
    return *Slot<NotifyState>(cl, obj);
}

bool Matches(const Notification& n, ULONG attr, IPTR value)
{
    return n.attr == attr && (n.trigger == MUIV_EveryTime || n.trigger == value);
}

Object* ResolveDest(Object* source, IPTR dest)
{
    switch (dest) {
    case MUIV_Notify_Self: return source;
    case MUIV_Notify_Window: return _win(source);
    case MUIV_Notify_Application: return _app(source);
    default: return reinterpret_cast<Object*>(dest);
    }
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj)
        return 0;
    auto* state = new NotifyState;
    Slot<NotifyState>(cl, obj) = state;
    ApplyAttributes<NotifyState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    NotifyState* state = Slot<NotifyState>(cl, obj);
    if (state) {
        *state->alive = false;
        input::Forget(obj);
        if (Object* parent = state->parent) {
            state->parent = nullptr;
            DoMethod(parent, OM_REMMEMBER, obj);
        }
        delete state;
        Slot<NotifyState>(cl, obj) = nullptr;
    }
    return DoSuperMethodA(cl, obj, msg);
}

IPTR Set(IClass* cl, Object* obj, opSet* msg)
{
    NotifyState& state = State(cl, obj);
    ApplyAttributes<NotifyState>(kAttributes, obj, state, msg->ops_AttrList, kSet);
    // Every level below has applied its value by now, so a notification
    // sees the object in its new state.
    std::shared_ptr<bool> alive = state.alive;
    TagItem* walk = msg->ops_AttrList;
    while (TagItem* tag = NextTagItem(&walk)) {
        FireNotifications(obj, tag->ti_Tag, tag->ti_Data);
        if (!*alive)
            break;
    }
    return 1;
}

IPTR AddNotify(IClass* cl, Object* obj, MUIP_Notify* msg)
{
    if (msg->count == 0 || msg->count > kMaxNotifyArgs)
        return 0;
    Notification n{static_cast<ULONG>(msg->attr), msg->trigger, msg->dest,
                   std::vector<IPTR>(msg->message, msg->message + msg->count)};
    State(cl, obj).notifications.push_back(std::move(n));
    return 1;
}

IPTR KillNotify(IClass* cl, Object* obj, MUIP_KillNotify* msg)
{
    std::erase_if(State(cl, obj).notifications,
                  [&](const Notification& n) { return n.attr == static_cast<ULONG>(msg->attr); });
    return 1;
}

IPTR SetOne(Object* obj, MUIP_Set* msg)
{
    return SetAttrs(obj, static_cast<Tag>(msg->attr), msg->value, TAG_DONE);
}

IPTR NoNotifySet(IClass* cl, Object* obj, MUIP_Set* msg)
{
    NotifyState& state = State(cl, obj);
    ++state.quiet;
    std::shared_ptr<bool> alive = state.alive;
    IPTR result = SetOne(obj, msg);
    if (*alive)
        --state.quiet;
    return result;
}

// The object itself when it carries the user value, else the first object
// below it that does, depth first.
IPTR FindUData(IClass* cl, Object* obj, MUIP_FindUData* msg)
{
    NotifyState& state = State(cl, obj);
    if (state.hasUserData && state.userData == msg->udata)
        return reinterpret_cast<IPTR>(obj);
    for (Object* child : ChildrenOf(obj))
        if (IPTR found = DoMethod(child, MUIM_FindUData, msg->udata))
            return found;
    return 0;
}

}  // namespace

NotifyState* NotifyOf(Object* obj)
{
    return StateOf<NotifyState>(ClassKind::Notify, obj);
}

Object* ParentOf(Object* obj)
{
    NotifyState* state = NotifyOf(obj);
    return state ? state->parent : nullptr;
}

void SetParent(Object* obj, Object* parent)
{
    if (NotifyState* state = NotifyOf(obj))
        state->parent = parent;
}

bool WouldQuit(Object* obj, ULONG attr, IPTR value)
{
    NotifyState* state = NotifyOf(obj);
    if (!state)
        return false;
    for (const Notification& n : state->notifications)
        if (Matches(n, attr, value) && n.message.size() >= 2 && n.message[0] == MUIM_Application_ReturnID &&
            static_cast<SIPTR>(n.message[1]) == MUIV_Application_ReturnID_Quit)
            return true;
    return false;
}

void FireNotifications(Object* obj, ULONG attr, IPTR value)
{
    NotifyState* state = NotifyOf(obj);
    if (!state || state->quiet > 0 || state->notifications.empty())
        return;
    // A notification may add or remove notifications of this object, or
    // dispose of it: run over a copy of the matching ones.
    std::vector<Notification> matching;
    for (const Notification& n : state->notifications)
        if (Matches(n, attr, value))
            matching.push_back(n);
    std::shared_ptr<bool> alive = state->alive;
    for (Notification& n : matching) {
        if (!*alive)
            return;
        Object* dest = ResolveDest(obj, n.dest);
        for (std::size_t i = 1; i < n.message.size(); ++i) {
            if (n.message[i] == MUIV_TriggerValue)
                n.message[i] = value;
            else if (n.message[i] == MUIV_NotTriggerValue)
                n.message[i] = value ? 0 : 1;
        }
        DoMethodA(dest, reinterpret_cast<Msg>(n.message.data()));
    }
}

IPTR NotifyDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_SET: return Set(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_GET: return GetFromTable<NotifyState>(kAttributes, cl, obj, reinterpret_cast<opGet*>(msg));
    case MUIM_Notify: return AddNotify(cl, obj, reinterpret_cast<MUIP_Notify*>(msg));
    case MUIM_KillNotify: return KillNotify(cl, obj, reinterpret_cast<MUIP_KillNotify*>(msg));
    case MUIM_Set: return SetOne(obj, reinterpret_cast<MUIP_Set*>(msg));
    case MUIM_NoNotifySet: return NoNotifySet(cl, obj, reinterpret_cast<MUIP_Set*>(msg));
    case MUIM_FindUData: return FindUData(cl, obj, reinterpret_cast<MUIP_FindUData*>(msg));
    case MUIM_Toolkit_Children: return 0;  // a plain object has none
    case MUIM_Toolkit_Export:
    case MUIM_Toolkit_Import: return 0;    // and remembers nothing
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui

Object* _win(Object* obj)
{
    for (Object* o = obj; o; o = mui::ParentOf(o))
        if (mui::IsA(o, mui::ClassKind::Window))
            return o;
    return nullptr;
}

Object* _app(Object* obj)
{
    for (Object* o = obj; o; o = mui::ParentOf(o))
        if (mui::IsA(o, mui::ClassKind::Application))
            return o;
    return nullptr;
}
