// Area.mui: frames, backgrounds, visibility, the pressed state, and the
// generic widget of plain Area objects (custom classes), which asks the
// object's own MUIM_AskMinMax for its size and MUIM_Draw to paint.
#include "mui/detail/area.h"

#include <algorithm>

#include <QAbstractButton>
#include <QFrame>
#include <QLineEdit>
#include <QPainter>
#include <QPaintEvent>
#include <QPushButton>

#include "mui/detail/attributes.h"
#include "mui/detail/classes.h"
#include "mui/detail/runtime.h"

namespace mui {

namespace {

// Null except during GenericWidget::paintEvent, so Draw paints nothing when MUIM_Draw arrives at
// any other time.
QPainter* g_painter = nullptr;  // the painter of the generic widget being drawn

MUI_MinMax AskMinMax(Object* obj)
{
    // Starts zeroed, so limits that no class fills in read as 0.
    MUI_MinMax mm{};
    DoMethod(obj, MUIM_AskMinMax, &mm);
    return mm;
}

int Clamp(int v)
{
    // Negative limits become 0, and large ones stop at the biggest size Qt accepts for a widget.
    return std::clamp(v, 0, QWIDGETSIZE_MAX);
}

// Keeps a plain pointer to its object. Dispose deletes the widget before the object's block is
// freed, so the pointer stays valid for the widget's lifetime.
class GenericWidget : public QWidget {
public:
    explicit GenericWidget(Object* obj) : obj_(obj) {}

    QSize sizeHint() const override
    {
        // Asked anew on each call, so a change in the object's answer shows the next time Qt
        // queries the hint.
        MUI_MinMax mm = AskMinMax(obj_);
        return {Clamp(mm.DefWidth), Clamp(mm.DefHeight)};
    }
    QSize minimumSizeHint() const override
    {
        MUI_MinMax mm = AskMinMax(obj_);
        return {Clamp(mm.MinWidth), Clamp(mm.MinHeight)};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // The earlier painter is put back afterwards, so a paint that runs inside another one does
        // not leave the outer drawing without its painter.
        QPainter* previous = std::exchange(g_painter, &painter);
        DoMethod(obj_, MUIM_Draw, MADF_DRAWOBJECT);
        g_painter = previous;
    }

private:
    Object* obj_;
};

void ApplyFrame(QWidget* w, IPTR frame)
{
    // Line edits and push buttons are not QFrames and have their own frame switch, so they are
    // handled first. They can only show or drop the frame; the exact style matters for QFrames
    // alone, and other widgets are left as they are.
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        edit->setFrame(frame != MUIV_Frame_None);
        return;
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        button->setFlat(frame == MUIV_Frame_None);
        return;
    }
    auto* f = qobject_cast<QFrame*>(w);
    if (!f)
        return;
    switch (frame) {
    case MUIV_Frame_None: f->setFrameStyle(QFrame::NoFrame); break;
    case MUIV_Frame_Button:
    case MUIV_Frame_ImageButton: f->setFrameStyle(QFrame::Panel | QFrame::Raised); break;
    case MUIV_Frame_Text:
    case MUIV_Frame_Gauge: f->setFrameStyle(QFrame::Panel | QFrame::Sunken); break;
    case MUIV_Frame_Group: f->setFrameStyle(QFrame::Box | QFrame::Sunken); break;
    default: f->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken); break;
    }
}

void ApplyBackground(QWidget* w, IPTR background)
{
    // The toolkit's known backgrounds; any other value is kept and
    // reported, and the widget keeps its own.
    switch (background) {
    case MUII_WindowBack:
    case MUII_GroupBack: w->setBackgroundRole(QPalette::Window); break;
    case MUII_TextBack: w->setBackgroundRole(QPalette::Base); break;
    default: return;
    }
    // Setting the role only picks the colour; a child widget is not filled with it until auto-fill
    // is on.
    w->setAutoFillBackground(true);
}

void ApplyCycleChain(QWidget* w, bool on)
{
    // The policy is a set of bits. Turning the chain on for NoFocus (0) gives 3, tab and click;
    // turning it off for StrongFocus (11) gives 10, so a click still focuses the widget.
    Qt::FocusPolicy policy = w->focusPolicy();
    if (on)
        policy = Qt::FocusPolicy(policy | Qt::TabFocus | Qt::ClickFocus);
    else
        policy = Qt::FocusPolicy(policy & ~Qt::TabFocus);
    w->setFocusPolicy(policy);
}

// Brings a newly attached widget in line with attributes that were set before it existed. The
// "Set" flags keep attributes nobody gave from overriding the widget's own defaults.
void ApplyAll(AreaState& s)
{
    QWidget* w = s.widget;
    if (!w)
        return;
    if (s.frameSet)
        ApplyFrame(w, s.frame);
    if (s.backgroundSet)
        ApplyBackground(w, s.background);
    if (s.cycleChainSet)
        ApplyCycleChain(w, s.cycleChain);
    w->setEnabled(!s.disabled);
    // Only hides here; showing is left to ApplyVisibility.
    if (!s.showMe)
        w->hide();
}

void SetShowMe(Object* obj, AreaState& s, IPTR v)
{
    s.showMe = v != 0;
    // A widget without a parent would become a window of its own when shown;
    // it is shown when it joins its parent (ApplyVisibility).
    if (s.widget && (!s.showMe || s.widget->parentWidget()))
        ApplyVisibility(obj);
}

void SetSelected(Object*, AreaState& s, IPTR v)
{
    // Kept even when the widget is not a checkable button, so OM_GET still returns what was set.
    s.selected = v != 0;
    if (auto* button = qobject_cast<QAbstractButton*>(s.widget.data()); button && button->isCheckable())
        button->setChecked(s.selected);
}

// Creation, OM_SET and OM_GET share this table. Setters can run before a widget is attached, so
// they store the value first and touch the widget only if there is one; ApplyAll makes up for the
// rest.
const Attribute<AreaState> kAttributes[] = {
    {MUIA_Background, kISG,
     [](Object*, AreaState& s, IPTR v) {
         s.background = v;
         s.backgroundSet = true;
         if (s.widget)
             ApplyBackground(s.widget, v);
     },
     [](Object*, AreaState& s) -> IPTR { return s.background; }},
    {MUIA_Frame, kIG,
     [](Object*, AreaState& s, IPTR v) {
         // Unlike the background, a frame is only recorded here and reaches the widget when
         // AttachWidget calls ApplyAll.
         s.frame = v;
         s.frameSet = true;
     },
     [](Object*, AreaState& s) -> IPTR { return s.frame; }},
    {MUIA_Pressed, kSG, [](Object*, AreaState& s, IPTR v) { s.pressed = v != 0; },
     [](Object*, AreaState& s) -> IPTR { return s.pressed; }},
    {MUIA_ShowMe, kISG, SetShowMe, [](Object*, AreaState& s) -> IPTR { return s.showMe; }},
    {MUIA_FillArea, kISG, [](Object*, AreaState& s, IPTR v) { s.fillArea = v != 0; },
     [](Object*, AreaState& s) -> IPTR { return s.fillArea; }},
    {MUIA_Selected, kISG, SetSelected, [](Object*, AreaState& s) -> IPTR { return s.selected; }},
    {MUIA_Disabled, kISG,
     [](Object*, AreaState& s, IPTR v) {
         s.disabled = v != 0;
         if (s.widget)
             s.widget->setEnabled(!s.disabled);
     },
     [](Object*, AreaState& s) -> IPTR { return s.disabled; }},
    {MUIA_InputMode, kIG, [](Object*, AreaState& s, IPTR v) { s.inputMode = v; },
     [](Object*, AreaState& s) -> IPTR { return s.inputMode; }},
    {MUIA_CycleChain, kISG,
     [](Object*, AreaState& s, IPTR v) {
         s.cycleChain = v != 0;
         s.cycleChainSet = true;
         if (s.widget)
             ApplyCycleChain(s.widget, s.cycleChain);
     },
     [](Object*, AreaState& s) -> IPTR { return s.cycleChain; }},
};

AreaState& State(IClass* cl, Object* obj)
{
    return *Slot<AreaState>(cl, obj);
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    // Checked before the object is made, so a failure leaves nothing to release.
    if (!EnsureQt())
        return 0;
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj)
        return 0;
    auto* state = new AreaState;
    Slot<AreaState>(cl, obj) = state;
    ApplyAttributes<AreaState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    if (AreaState* state = Slot<AreaState>(cl, obj)) {
        // The widget goes first, while the object and state it refers to still exist; the
        // superclass call comes last because it leads to the block being freed.
        delete state->widget.data();
        delete state;
        Slot<AreaState>(cl, obj) = nullptr;
    }
    return DoSuperMethodA(cl, obj, msg);
}

WORD ToWord(int v)
{
    // Clamped before the cast because WORD has 16 bits: Qt's default maximum of 16777215 would not
    // fit.
    return static_cast<WORD>(std::clamp(v, 0, static_cast<int>(MUI_MAXMAX)));
}

// A class's widget reports its own size hints; a plain Area object has no
// contents of its own, so its limits start at nothing and the class above
// widens them.
IPTR AskMinMaxOf(IClass* cl, Object* obj, MUIP_AskMinMax* msg)
{
    MUI_MinMax* mm = msg->MinMaxInfo;
    if (!mm)
        return 0;
    AreaState& s = State(cl, obj);
    // The generic test also prevents endless recursion: GenericWidget's size hints send
    // MUIM_AskMinMax, so asking that widget for its hints here would lead straight back.
    if (s.generic || !s.widget) {
        *mm = MUI_MinMax{0, 0, MUI_MAXMAX, MUI_MAXMAX, 0, 0};
        return 0;
    }
    // Each dimension takes the larger value. A minimum hint of 50x25 with a set minimum of 100x10
    // gives 100x25, and a size hint of 80x30 then gives a default of 100x30, never below the
    // minimum.
    QSize min = s.widget->minimumSizeHint().expandedTo(s.widget->minimumSize());
    QSize def = s.widget->sizeHint().expandedTo(min);
    QSize max = s.widget->maximumSize();
    *mm = MUI_MinMax{ToWord(min.width()), ToWord(min.height()), ToWord(max.width()),
                     ToWord(max.height()),  ToWord(def.width()), ToWord(def.height())};
    return 0;
}

IPTR Draw(IClass* cl, Object* obj, Msg)
{
    AreaState& s = State(cl, obj);
    // Uses the role chosen by ApplyBackground. A subclass that wants this fill under its own
    // drawing must call its superclass before it paints.
    if (g_painter && s.fillArea && s.widget)
        g_painter->fillRect(s.widget->rect(), s.widget->palette().brush(s.widget->backgroundRole()));
    return 0;
}

IPTR Setup(IClass* cl, Object* obj, MUIP_Setup* msg)
{
    // The pointer is held only from MUIM_Setup until MUIM_Cleanup clears it.
    State(cl, obj).renderInfo = msg->RenderInfo;
    return TRUE;
}

IPTR Cleanup(IClass* cl, Object* obj)
{
    State(cl, obj).renderInfo = nullptr;
    return TRUE;
}

}  // namespace

AreaState* AreaOf(Object* obj)
{
    return StateOf<AreaState>(ClassKind::Area, obj);
}

void AttachWidget(Object* obj, QWidget* widget)
{
    AreaState* s = AreaOf(obj);
    if (!s)
        return;
    // From here on the object's Dispose deletes the widget. It is stored before ApplyAll, which
    // reads it from the state.
    s->widget = widget;
    ApplyAll(*s);
}

QWidget* WidgetOf(Object* obj)
{
    AreaState* s = AreaOf(obj);
    if (!s)
        return nullptr;
    if (!s->widget) {
        // Marked generic before attaching, so that a size query made during the attachment already
        // takes the early return in AskMinMaxOf.
        s->generic = true;
        AttachWidget(obj, new GenericWidget(obj));
    }
    return s->widget;
}

void ApplyVisibility(Object* obj)
{
    AreaState* s = AreaOf(obj);
    // Does nothing until a widget is attached; the caller makes sure it has a parent before it is
    // shown.
    if (s && s->widget)
        s->widget->setVisible(s->showMe);
}

IPTR AreaDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_SET: return SetFromTable<AreaState>(kAttributes, cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_GET: return GetFromTable<AreaState>(kAttributes, cl, obj, reinterpret_cast<opGet*>(msg));
    case MUIM_AskMinMax: return AskMinMaxOf(cl, obj, reinterpret_cast<MUIP_AskMinMax*>(msg));
    case MUIM_Draw: return Draw(cl, obj, msg);
    case MUIM_Setup: return Setup(cl, obj, reinterpret_cast<MUIP_Setup*>(msg));
    case MUIM_Cleanup: return Cleanup(cl, obj);
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
