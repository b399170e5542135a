// Window.mui. The close gadget does not close the window: it sets
// MUIA_Window_CloseRequest through the input queue, and the program closes
// the window by setting MUIA_Window_Open FALSE. Opening a window sets up
// its objects (MUIM_Setup), puts its gadgets in the order of the object
// tree for the Tab key, and puts it where it was last time; closing it
// writes the settings stores that are due.
#include "mui/detail/window.h"

#include <utility>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "mui/detail/application.h"
#include "mui/detail/area.h"
#include "mui/detail/attributes.h"
#include "mui/detail/classes.h"
#include "mui/detail/input.h"
#include "mui/detail/menustrip.h"
#include "mui/detail/notify.h"
#include "mui/detail/places.h"
#include "mui/detail/runtime.h"
#include "mui/detail/settings.h"
#include "mui/detail/window_drop.h"

namespace mui {

namespace {

class WindowWidget : public QWidget {
public:
    explicit WindowWidget(Object* obj) : obj_(obj) {}

protected:
    void closeEvent(QCloseEvent* event) override
    {
        event->ignore();
        input::PostSet(obj_, MUIA_Window_CloseRequest, TRUE);
    }

private:
    Object* obj_;
};

std::string Text(IPTR v)
{
    auto* text = reinterpret_cast<const char*>(v);
    return text ? text : "";
}

void ApplyFlags(WindowState& s)
{
    QWidget* w = s.handle.widget;
    if (!w || s.open)
        return;
    Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                            Qt::WindowMinimizeButtonHint;
    if (s.closeGadget)
        flags |= Qt::WindowCloseButtonHint;
    if (s.sizeGadget)
        flags |= Qt::WindowMaximizeButtonHint;
    if (!s.dragBar)
        flags |= Qt::FramelessWindowHint;
    w->setWindowFlags(flags);
}

// Gadgets take the keyboard focus in the order of the object tree.
void OrderTabs(WindowState& s)
{
    std::vector<QWidget*> chain;
    ForEachInTree(s.root, [&](Object* obj) {
        AreaState* area = AreaOf(obj);
        if (area && area->widget && !area->widget->focusProxy() && (area->widget->focusPolicy() & Qt::TabFocus))
            chain.push_back(area->widget);
    });
    for (std::size_t i = 1; i < chain.size(); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    if (!chain.empty() && !s.handle.widget->focusWidget())
        chain.front()->setFocus(Qt::TabFocusReason);
}

QRect DefaultPlace(QWidget* w)
{
    QSize size = w->sizeHint().expandedTo(w->minimumSizeHint()).expandedTo(QSize(160, 60));
    QRect area(0, 0, 1024, 768);
    if (QScreen* screen = QApplication::primaryScreen())
        area = screen->availableGeometry();
    size = size.boundedTo(area.size());
    QRect place(QPoint(0, 0), size);
    place.moveCenter(area.center());
    return place;
}

// A remembered place is used only while it is still on a screen.
bool OnScreen(const QRect& place)
{
    for (QScreen* screen : QApplication::screens())
        if (screen->availableGeometry().intersects(place))
            return true;
    return false;
}

void Place(Object* obj, WindowState& s)
{
    QWidget* w = s.handle.widget;
    QRect place = DefaultPlace(w);
    if (std::optional<QRect> remembered = places::Recall(_app(obj), s.id))
        if (OnScreen(*remembered))
            place = *remembered;
    w->resize(place.size());
    w->move(place.topLeft());
    if (!s.sizeGadget)
        w->setFixedSize(place.size());
}

void RememberPlace(Object* obj, WindowState& s)
{
    QWidget* w = s.handle.widget;
    if (w && !s.id.empty())
        places::Remember(_app(obj), s.id, QRect(w->pos(), w->size()));
}

void ClearBusy(WindowState& s)
{
    if (s.handle.busy) {
        s.handle.busy = false;
        QApplication::restoreOverrideCursor();
    }
}

bool Open(Object* obj, WindowState& s)
{
    QWidget* w = s.handle.widget;
    if (s.open) {
        w->raise();
        w->activateWindow();
        return true;
    }
    if (s.root && !DoMethod(s.root, MUIM_Setup, &s.renderInfo))
        return false;
    s.open = true;
    ApplyFlags(s);
    Place(obj, s);
    w->show();
    w->raise();
    w->activateWindow();
    OrderTabs(s);
    return true;
}

// The keyboard goes back to another open window of the application, as a
// person expects when an about or settings window goes away; some window
// managers leave no window active then.
void ActivateAnother(Object* obj)
{
    for (Object* other : ChildrenOf(_app(obj))) {
        WindowState* o = WindowOf(other);
        if (other != obj && o && o->open) {
            o->handle.widget->activateWindow();
            return;
        }
    }
}

void Close(Object* obj, WindowState& s)
{
    if (!s.open)
        return;
    // The values typed last reach the stores before the window goes,
    // whichever way the program ends.
    settings::SaveDue(_app(obj));
    RememberPlace(obj, s);
    ClearBusy(s);
    const bool wasActive = s.handle.widget->isActiveWindow();
    s.handle.widget->hide();
    s.open = false;
    DoMethod(s.root, MUIM_Cleanup);
    if (wasActive)
        ActivateAnother(obj);
}

void SetOpen(Object* obj, WindowState& s, IPTR v)
{
    if (v)
        Open(obj, s);
    else
        Close(obj, s);
}

void SetTitle(Object*, WindowState& s, IPTR v)
{
    s.title = Text(v);
    s.handle.widget->setWindowTitle(FromBytes(s.title));
}

void SetActiveObject(Object*, WindowState& s, IPTR v)
{
    s.activeObject = reinterpret_cast<Object*>(v);
    if (AreaState* area = AreaOf(s.activeObject); area && area->widget)
        area->widget->setFocus(Qt::OtherFocusReason);
}

template <bool WindowState::*Field>
void SetFlag(Object*, WindowState& s, IPTR v)
{
    s.*Field = v != 0;
    ApplyFlags(s);
}
template <bool WindowState::*Field>
IPTR GetFlag(Object*, WindowState& s)
{
    return s.*Field;
}

const Attribute<WindowState> kAttributes[] = {
    {MUIA_Window_Title, kISG, SetTitle,
     [](Object*, WindowState& s) -> IPTR { return reinterpret_cast<IPTR>(s.title.c_str()); }},
    {MUIA_Window_ID, kIG, [](Object*, WindowState& s, IPTR v) { s.id = Text(v); },
     [](Object*, WindowState& s) -> IPTR { return reinterpret_cast<IPTR>(s.id.c_str()); }},
    {MUIA_Window_Menustrip, kIG, nullptr,
     [](Object*, WindowState& s) -> IPTR { return reinterpret_cast<IPTR>(s.menustrip); }},
    {MUIA_Window_RootObject, kIG, nullptr,
     [](Object*, WindowState& s) -> IPTR { return reinterpret_cast<IPTR>(s.root); }},
    {MUIA_Window_Open, kISG, SetOpen, [](Object*, WindowState& s) -> IPTR { return s.open; }},
    {MUIA_Window_CloseRequest, kSG, [](Object*, WindowState& s, IPTR v) { s.closeRequest = v != 0; },
     [](Object*, WindowState& s) -> IPTR { return s.closeRequest; }},
    {MUIA_Window_SizeGadget, kIG, SetFlag<&WindowState::sizeGadget>, GetFlag<&WindowState::sizeGadget>},
    {MUIA_Window_AppWindow, kIG, SetFlag<&WindowState::appWindow>, GetFlag<&WindowState::appWindow>},
    {MUIA_Window_DragBar, kIG, SetFlag<&WindowState::dragBar>, GetFlag<&WindowState::dragBar>},
    {MUIA_Window_DepthGadget, kIG, SetFlag<&WindowState::depthGadget>, GetFlag<&WindowState::depthGadget>},
    {MUIA_Window_CloseGadget, kIG, SetFlag<&WindowState::closeGadget>, GetFlag<&WindowState::closeGadget>},
    {MUIA_Window_UseBottomBorderScroller, kIG, SetFlag<&WindowState::bottomScroller>,
     GetFlag<&WindowState::bottomScroller>},
    {MUIA_Window_UseRightBorderScroller, kIG, SetFlag<&WindowState::rightScroller>,
     GetFlag<&WindowState::rightScroller>},
    {MUIA_Window_Window, kGet, nullptr,
     [](Object*, WindowState& s) -> IPTR { return s.open ? reinterpret_cast<IPTR>(&s.handle) : 0; }},
    {MUIA_Window_ActiveObject, kSG, SetActiveObject,
     [](Object*, WindowState& s) -> IPTR { return reinterpret_cast<IPTR>(s.activeObject); }},
    {MUIA_Window_DroppedPath, kSG, [](Object*, WindowState& s, IPTR v) { s.droppedPath = Text(v); },
     [](Object*, WindowState& s) -> IPTR { return reinterpret_cast<IPTR>(s.droppedPath.c_str()); }},
};

WindowState& State(IClass* cl, Object* obj)
{
    return *Slot<WindowState>(cl, obj);
}

void DisposeGiven(TagItem* tags)
{
    DisposeTagged(tags, MUIA_Window_RootObject);
    DisposeTagged(tags, MUIA_Window_Menustrip);
}

// F10 opens the first menu, so that the menus can be reached without a
// mouse as well as through their command keys.
void AttachMenustrip(WindowState& s, Object* window, Object* strip)
{
    s.menustrip = strip;
    SetParent(strip, window);
    QMenuBar* bar = MenuBarOf(strip);
    if (!bar)
        return;
    s.layout->setMenuBar(bar);
    for (QAction* action : MenuActionsOf(strip)) {
        // The window's own actions: it answers their command keys.
        action->setParent(s.handle.widget);
        s.handle.widget->addAction(action);
    }
    auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), s.handle.widget);
    QObject::connect(f10, &QShortcut::activated, [bar] {
        const QList<QAction*> menus = bar->actions();
        if (!menus.isEmpty()) {
            bar->setFocus(Qt::ShortcutFocusReason);
            bar->setActiveAction(menus.front());
        }
    });
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    TagItem* rootTag = FindTagItem(MUIA_Window_RootObject, msg->ops_AttrList);
    TagItem* stripTag = FindTagItem(MUIA_Window_Menustrip, msg->ops_AttrList);
    bool rootBad = rootTag && !IsA(reinterpret_cast<Object*>(rootTag->ti_Data), ClassKind::Area);
    bool stripBad = stripTag && stripTag->ti_Data && !IsA(reinterpret_cast<Object*>(stripTag->ti_Data), ClassKind::Menustrip);
    if (rootBad || stripBad || !EnsureQt()) {
        DisposeGiven(msg->ops_AttrList);
        return 0;
    }
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj) {
        DisposeGiven(msg->ops_AttrList);
        return 0;
    }
    auto* state = new WindowState;
    Slot<WindowState>(cl, obj) = state;
    state->handle.object = obj;
    state->handle.widget = new WindowWidget(obj);
    state->renderInfo = MUI_RenderInfo{obj, &state->handle};
    state->layout = new QVBoxLayout(state->handle.widget);
    state->layout->setContentsMargins(6, 6, 6, 6);
    ApplyAttributes<WindowState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);
    if (stripTag && stripTag->ti_Data)
        AttachMenustrip(*state, obj, reinterpret_cast<Object*>(stripTag->ti_Data));
    if (rootTag) {
        state->root = reinterpret_cast<Object*>(rootTag->ti_Data);
        SetParent(state->root, obj);
        state->layout->addWidget(WidgetOf(state->root));
        ApplyVisibility(state->root);
    }
    if (state->appWindow)
        AcceptFileDrops(obj, state->handle.widget);
    ApplyFlags(*state);
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    if (WindowState* state = Slot<WindowState>(cl, obj)) {
        Close(obj, *state);
        for (Object* child : {std::exchange(state->root, nullptr), std::exchange(state->menustrip, nullptr)}) {
            SetParent(child, nullptr);
            DisposeObject(child);
        }
        delete state->handle.widget.data();
        delete state;
        Slot<WindowState>(cl, obj) = nullptr;
    }
    return DoSuperMethodA(cl, obj, msg);
}

IPTR RemMember(IClass* cl, Object* obj, opMember* msg)
{
    WindowState& s = State(cl, obj);
    if (msg->opam_Object == s.root)
        s.root = nullptr;
    else if (msg->opam_Object == s.menustrip)
        s.menustrip = nullptr;
    else
        return 0;
    return 1;
}

IPTR Children(IClass* cl, Object* obj, MUIP_Toolkit_Children* msg)
{
    WindowState& s = State(cl, obj);
    auto* out = static_cast<std::vector<Object*>*>(msg->children);
    for (Object* child : {s.menustrip, s.root})
        if (child)
            out->push_back(child);
    return 0;
}

// SetWindowPointer: WA_BusyPointer 1 shows the busy pointer over the window
// at once, 0 brings the normal one back.
void BusyPointer(Window* win, TagItem* tags)
{
    TagItem* busy = FindTagItem(WA_BusyPointer, tags);
    if (!busy || !win->widget)
        return;
    bool on = busy->ti_Data != 0;
    if (on == win->busy)
        return;
    win->busy = on;
    if (on)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
    // Hand the change to the display now: the program goes on working
    // without returning to the event loop. User input stays queued.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace

WindowState* WindowOf(Object* obj)
{
    return StateOf<WindowState>(ClassKind::Window, obj);
}

QWidget* WindowWidgetOf(Object* obj)
{
    WindowState* s = WindowOf(obj);
    return s ? s->handle.widget.data() : nullptr;
}

void SetWindowContent(Object* win, QWidget* content)
{
    WindowState* s = WindowOf(win);
    if (!s)
        return;
    s->content = content;
    s->layout->addWidget(content);
}

void ResetWindowPlace(Object* win)
{
    WindowState* s = WindowOf(win);
    if (!s || !s->open)
        return;
    QRect place = DefaultPlace(s->handle.widget);
    s->handle.widget->resize(place.size());
    s->handle.widget->move(place.topLeft());
}

void InstallBusyPointer()
{
    SetWindowPointerHandler(BusyPointer);
}

IPTR WindowDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_SET: return SetFromTable<WindowState>(kAttributes, cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_GET: return GetFromTable<WindowState>(kAttributes, cl, obj, reinterpret_cast<opGet*>(msg));
    case OM_REMMEMBER: return RemMember(cl, obj, reinterpret_cast<opMember*>(msg));
    case MUIM_Toolkit_Children: return Children(cl, obj, reinterpret_cast<MUIP_Toolkit_Children*>(msg));
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui

Window* _window(Object* obj)
{
    if (mui::AreaState* area = mui::AreaOf(obj))
        return area->renderInfo ? area->renderInfo->mri_Window : nullptr;
    if (mui::WindowState* win = mui::WindowOf(obj))
        return win->open ? &win->handle : nullptr;
    return nullptr;
}
