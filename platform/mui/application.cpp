// Application.mui. Owns its windows; MUIM_Application_NewInput applies the
// queued input (the notifications, and the program's methods with them,
// run there) and returns the next input identifier.
#include "mui/detail/application.h"

#include <algorithm>
#include <utility>

#include <QApplication>

#include "mui/detail/attributes.h"
#include "mui/detail/busy.h"
#include "mui/detail/classes.h"
#include "mui/detail/input.h"
#include "mui/detail/notify.h"
#include "mui/detail/places.h"
#include "mui/detail/runtime.h"
#include "mui/detail/settings.h"
#include "mui/detail/text_buffer.h"
#include "mui/detail/toolkit_windows.h"
#include "mui/detail/window.h"

#if QBX_MUI_HAVE_SEAL
#include "mui/seal/seal.h"
#endif

namespace mui {

namespace {

struct MUIP_NewInput {
    IPTR MethodID;
    ULONG* signal;
};
struct MUIP_OneArg {
    IPTR MethodID;
    IPTR arg;
};
struct MUIP_OpenConfigWindow {
    IPTR MethodID;
    IPTR flags;
    IPTR classid;
};

std::string Text(IPTR v)
{
    auto* text = reinterpret_cast<const char*>(v);
    return text ? text : "";
}

template <std::string ApplicationState::*Field>
void SetText(Object*, ApplicationState& s, IPTR v)
{
    s.*Field = Text(v);
}
template <std::string ApplicationState::*Field>
IPTR GetText(Object*, ApplicationState& s)
{
    return reinterpret_cast<IPTR>((s.*Field).c_str());
}

const Attribute<ApplicationState> kAttributes[] = {
    {MUIA_Application_Title, kIG, SetText<&ApplicationState::title>, GetText<&ApplicationState::title>},
    {MUIA_Application_Version, kIG, SetText<&ApplicationState::version>, GetText<&ApplicationState::version>},
    {MUIA_Application_Copyright, kIG, SetText<&ApplicationState::copyright>,
     GetText<&ApplicationState::copyright>},
    {MUIA_Application_Author, kIG, SetText<&ApplicationState::author>, GetText<&ApplicationState::author>},
    {MUIA_Application_Description, kIG, SetText<&ApplicationState::description>,
     GetText<&ApplicationState::description>},
    {MUIA_Application_Base, kIG, SetText<&ApplicationState::base>, GetText<&ApplicationState::base>},
};

// The remembered values are sealed under a key that the desktop's keyring
// may hold: its answer is asked for as the application starts, so that the
// first use finds it, and it may be waited for until the application ends.
void KeyringAnswerEarly()
{
#if QBX_MUI_HAVE_SEAL
    mui_seal::AllowWaiting(true);
    mui_seal::Prefetch();
#endif
}

ApplicationState& State(IClass* cl, Object* obj)
{
    return *Slot<ApplicationState>(cl, obj);
}

bool WindowsValid(TagItem* tags)
{
    TagItem* walk = tags;
    while (TagItem* tag = NextTagItem(&walk))
        if (tag->ti_Tag == MUIA_Application_Window && !IsA(reinterpret_cast<Object*>(tag->ti_Data), ClassKind::Window))
            return false;
    return true;
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    // Any window that could not be made fails the application, which then
    // releases every window it was given.
    if (!WindowsValid(msg->ops_AttrList) || !EnsureQt()) {
        DisposeTagged(msg->ops_AttrList, MUIA_Application_Window);
        return 0;
    }
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj) {
        DisposeTagged(msg->ops_AttrList, MUIA_Application_Window);
        return 0;
    }
    auto* state = new ApplicationState;
    Slot<ApplicationState>(cl, obj) = state;
    ApplyAttributes<ApplicationState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);
    TagItem* walk = msg->ops_AttrList;
    while (TagItem* tag = NextTagItem(&walk)) {
        if (tag->ti_Tag == MUIA_Application_Window) {
            auto* win = reinterpret_cast<Object*>(tag->ti_Data);
            state->windows.push_back(win);
            SetParent(win, obj);
        }
    }
    state->listFontSize = settings::LoadListFontSize(obj);
    (void)input::SignalMask();  // allocated now, while signals are free
    KeyringAnswerEarly();
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    if (ApplicationState* state = Slot<ApplicationState>(cl, obj)) {
        // While every object is still there to give its value, and without
        // waiting on a keyring that does not answer.
        ApplicationEnding();
        settings::SaveDue(obj);
        // Closed while they still know their application, so that their
        // places are remembered under it.
        for (Object* win : state->windows)
            SetAttrs(win, MUIA_Window_Open, FALSE, TAG_DONE);
        std::vector<Object*> windows = std::exchange(state->windows, {});
        for (Object* win : windows) {
            SetParent(win, nullptr);
            DisposeObject(win);
        }
        delete state->aboutToolkit.data();
        delete state->config.data();
        delete state;
        Slot<ApplicationState>(cl, obj) = nullptr;
    }
    return DoSuperMethodA(cl, obj, msg);
}

// Applies queued input until it yields an input identifier or runs out.
// The signal set is left empty while input is still waiting, so that the
// event loop comes back at once, and holds the toolkit's input signal
// when everything has been handled.
IPTR NewInput(IClass* cl, Object* obj, MUIP_NewInput* msg)
{
    ApplicationState& s = State(cl, obj);
    // Texts handed out before were for the work that has now ended.
    ReleaseRetiredTexts();
    busy::Settle();
    // Qt delivers what the user did here too, not only inside Wait.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::shared_ptr<bool> alive = NotifyOf(obj)->alive;
    while (s.returnIds.empty() && input::ApplyNext(obj)) {
        if (!*alive)
            return 0;
        // What the user did while that input's work ran comes next.
        busy::Settle();
    }
    IPTR id = 0;
    if (!s.returnIds.empty()) {
        id = s.returnIds.front();
        s.returnIds.pop_front();
    }
    if (id == static_cast<IPTR>(static_cast<SIPTR>(MUIV_Application_ReturnID_Quit)))
        ApplicationEnding();
    const bool idle = s.returnIds.empty() && !input::Pending();
    // Everything queued has been handled: a signal raised for it earlier
    // would only wake the next Wait for nothing.
    if (idle)
        SetSignal(0, input::SignalMask());
    if (msg->signal)
        *msg->signal = idle ? input::SignalMask() : 0;
    return id;
}

IPTR ReturnID(IClass* cl, Object* obj, MUIP_OneArg* msg)
{
    State(cl, obj).returnIds.push_back(msg->arg);
    return 0;
}

IPTR RemMember(IClass* cl, Object* obj, opMember* msg)
{
    auto& windows = State(cl, obj).windows;
    auto it = std::find(windows.begin(), windows.end(), msg->opam_Object);
    if (it == windows.end())
        return 0;
    windows.erase(it);
    return 1;
}

IPTR AddMember(IClass* cl, Object* obj, opMember* msg)
{
    if (!IsA(msg->opam_Object, ClassKind::Window))
        return 0;
    State(cl, obj).windows.push_back(msg->opam_Object);
    SetParent(msg->opam_Object, obj);
    return 1;
}

IPTR Children(IClass* cl, Object* obj, MUIP_Toolkit_Children* msg)
{
    const auto& windows = State(cl, obj).windows;
    auto* out = static_cast<std::vector<Object*>*>(msg->children);
    out->insert(out->end(), windows.begin(), windows.end());
    return 0;
}

}  // namespace

void ApplicationEnding()
{
#if QBX_MUI_HAVE_SEAL
    mui_seal::AllowWaiting(false);
#endif
}

ApplicationState* ApplicationOf(Object* obj)
{
    return StateOf<ApplicationState>(ClassKind::Application, obj);
}

void ApplicationReturn(Object* app, IPTR id)
{
    if (ApplicationState* s = ApplicationOf(app))
        s->returnIds.push_back(id);
}

int ListFontSize(Object* app)
{
    ApplicationState* s = ApplicationOf(app);
    return s ? s->listFontSize : 0;
}

void SetListFontSize(Object* app, int points)
{
    ApplicationState* s = ApplicationOf(app);
    if (!s)
        return;
    s->listFontSize = points;
    settings::SaveListFontSize(app, points);
    ForEachInTree(app, [](Object* obj) { DoMethod(obj, MUIM_Toolkit_Settings); });
}

std::string StoreName(Object* app)
{
    ApplicationState* s = ApplicationOf(app);
    std::string name = s ? (s->base.empty() ? s->title : s->base) : std::string();
    for (char& c : name) {
        auto u = static_cast<unsigned char>(c);
        bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                     u == '_' || u == '.';
        if (!plain)
            c = '_';
    }
    if (name.empty() || name.front() == '.')
        name.insert(0, "app");
    return name;
}

IPTR ApplicationDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_GET: return GetFromTable<ApplicationState>(kAttributes, cl, obj, reinterpret_cast<opGet*>(msg));
    case OM_ADDMEMBER: return AddMember(cl, obj, reinterpret_cast<opMember*>(msg));
    case OM_REMMEMBER: return RemMember(cl, obj, reinterpret_cast<opMember*>(msg));
    case MUIM_Application_NewInput: return NewInput(cl, obj, reinterpret_cast<MUIP_NewInput*>(msg));
    case MUIM_Application_ReturnID: return ReturnID(cl, obj, reinterpret_cast<MUIP_OneArg*>(msg));
    case MUIM_Application_Load: return settings::Load(obj, reinterpret_cast<MUIP_OneArg*>(msg)->arg);
    case MUIM_Application_Save: return settings::Save(obj, reinterpret_cast<MUIP_OneArg*>(msg)->arg);
    case MUIM_Application_AboutMUI:
        return OpenToolkitAbout(obj, reinterpret_cast<Object*>(reinterpret_cast<MUIP_OneArg*>(msg)->arg));
    case MUIM_Application_OpenConfigWindow: return OpenConfigWindow(obj);
    case MUIM_Toolkit_Children: return Children(cl, obj, reinterpret_cast<MUIP_Toolkit_Children*>(msg));
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
