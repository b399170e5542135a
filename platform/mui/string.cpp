// String.mui. What the user types reaches MUIA_String_Contents through the
// input queue, keystroke by keystroke; the field keeps its own copy of the
// bytes it was given and hands those back. Leaving the field writes the
// settings stores that its changes made due.
#include "mui/detail/string.h"

#include <algorithm>
#include <optional>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>

#include "mui/detail/area.h"
#include "mui/detail/attributes.h"
#include "mui/detail/classes.h"
#include "mui/detail/input.h"
#include "mui/detail/notify.h"
#include "mui/detail/runtime.h"
#include "mui/detail/settings.h"
#include "posix/wipe.h"

namespace mui {

namespace {

void ShowContents(Object* obj, StringState& s)
{
    // The user's own input is on screen already; putting it back would
    // move the cursor.
    if (!s.edit || input::ApplyingTo() == obj)
        return;
    QString text = FromBytes(s.contents.str());
    if (s.edit->text() != text)
        s.edit->setText(text);
}

void SetContents(Object* obj, StringState& s, IPTR v)
{
    auto* text = reinterpret_cast<const char*>(v);
    std::string_view value = text ? text : "";
    if (s.maxLen > 0 && value.size() >= static_cast<std::size_t>(s.maxLen))
        value = value.substr(0, static_cast<std::size_t>(s.maxLen - 1));
    s.contents.Set(value);
    ShowContents(obj, s);
}

void SetSecret(Object*, StringState& s, IPTR v)
{
    s.secret = v != 0;
    s.contents.SetSecret(s.secret);
    if (s.edit)
        s.edit->setEchoMode(s.secret ? QLineEdit::Password : QLineEdit::Normal);
}

void SetMaxLen(Object*, StringState& s, IPTR v)
{
    // As in the toolkit, the length counts the NUL.
    s.maxLen = static_cast<LONG>(v);
    if (s.edit)
        s.edit->setMaxLength(s.maxLen > 1 ? s.maxLen - 1 : 32767);
}

// The field was left: queued behind what was typed, so that the stores get
// the last of it.
void SetLeft(Object* obj, StringState&, IPTR)
{
    settings::SaveDue(_app(obj));
}

const Attribute<StringState> kAttributes[] = {
    {MUIA_String_Contents, kISG, SetContents,
     [](Object*, StringState& s) -> IPTR { return reinterpret_cast<IPTR>(s.contents.c_str()); }},
    {MUIA_String_Secret, kIG, SetSecret, [](Object*, StringState& s) -> IPTR { return s.secret; }},
    {MUIA_String_MaxLen, kIG, SetMaxLen, [](Object*, StringState& s) -> IPTR { return static_cast<IPTR>(s.maxLen); }},
    {MUIA_String_Acknowledge, kSG, nullptr,
     [](Object*, StringState& s) -> IPTR { return reinterpret_cast<IPTR>(s.contents.c_str()); }},
    {MUIA_Toolkit_Left, kSet, SetLeft, nullptr},
};

StringState& State(IClass* cl, Object* obj)
{
    return *Slot<StringState>(cl, obj);
}

class StringEdit : public QLineEdit {
public:
    explicit StringEdit(Object* obj) : obj_(obj) {}

protected:
    // Alt and a letter belong to the menus: one that opens no menu types
    // nothing either. AltGr, which types characters, is no Alt to Qt.
    void keyPressEvent(QKeyEvent* event) override
    {
        const Qt::KeyboardModifiers mods = event->modifiers();
        if ((mods & Qt::AltModifier) && !(mods & Qt::ControlModifier) && !event->text().isEmpty()) {
            event->ignore();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }

    void focusOutEvent(QFocusEvent* event) override
    {
        QLineEdit::focusOutEvent(event);
        input::PostSet(obj_, MUIA_Toolkit_Left, TRUE);
    }

private:
    Object* obj_;
};

QLineEdit* MakeEdit(Object* obj)
{
    auto* edit = new StringEdit(obj);
    QObject::connect(edit, &QLineEdit::textEdited,
                     [obj](const QString& text) { input::PostText(obj, MUIA_String_Contents, ToBytes(text)); });
    QObject::connect(edit, &QLineEdit::returnPressed, [obj, edit] {
        input::PostText(obj, MUIA_String_Acknowledge, ToBytes(edit->text()));
    });
    return edit;
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj)
        return 0;
    auto* state = new StringState;
    Slot<StringState>(cl, obj) = state;
    state->edit = MakeEdit(obj);
    AttachWidget(obj, state->edit);
    // The limit first, so that the contents given beside it are held to it.
    state->maxLen = static_cast<LONG>(GetTagData(MUIA_String_MaxLen, 0, msg->ops_AttrList));
    ApplyAttributes<StringState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    if (StringState* state = Slot<StringState>(cl, obj)) {
        delete state;
        Slot<StringState>(cl, obj) = nullptr;
    }
    return DoSuperMethodA(cl, obj, msg);
}

IPTR Set(IClass* cl, Object* obj, opSet* msg)
{
    StringState& s = State(cl, obj);
    ApplyAttributes<StringState>(kAttributes, obj, s, msg->ops_AttrList, kSet);
    // Acknowledge carries the contents confirmed with Enter.
    if (TagItem* ack = FindTagItem(MUIA_String_Acknowledge, msg->ops_AttrList); ack && ack->ti_Data)
        SetContents(obj, s, ack->ti_Data);
    return DoSuperMethodA(cl, obj, reinterpret_cast<Msg>(msg));
}

IPTR Export(IClass* cl, Object* obj, MUIP_Toolkit_Store* msg)
{
    StringState& s = State(cl, obj);
    if (NotifyState* n = NotifyOf(obj); n && n->objectId)
        msg->store->Put(n->objectId, s.contents.str(), s.secret);
    return 0;
}

IPTR Import(IClass* cl, Object* obj, MUIP_Toolkit_Store* msg)
{
    NotifyState* n = NotifyOf(obj);
    if (!n || !n->objectId)
        return 0;
    StringState& s = State(cl, obj);
    if (std::optional<std::string> value = msg->store->Get(n->objectId, s.secret)) {
        SetContents(obj, s, reinterpret_cast<IPTR>(value->c_str()));
        posix::Wipe(*value);
    }
    return 0;
}

}  // namespace

StringState* StringOf(Object* obj)
{
    return StateOf<StringState>(ClassKind::String, obj);
}

IPTR StringDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_SET: return Set(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_GET: return GetFromTable<StringState>(kAttributes, cl, obj, reinterpret_cast<opGet*>(msg));
    case MUIM_Toolkit_Export: return Export(cl, obj, reinterpret_cast<MUIP_Toolkit_Store*>(msg));
    case MUIM_Toolkit_Import: return Import(cl, obj, reinterpret_cast<MUIP_Toolkit_Store*>(msg));
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
