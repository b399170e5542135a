// Aboutbox.mcc. It closes itself on its close gadget, its "OK" button and
// Escape; the program only opens it.
#include "mui/detail/aboutbox.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "mui/detail/application.h"
#include "mui/detail/classes.h"
#include "mui/detail/input.h"
#include "mui/detail/runtime.h"
#include "mui/detail/window.h"

namespace mui {

namespace {

AboutboxState& State(IClass* cl, Object* obj)
{
    // Valid only between New storing the state and Dispose deleting it.
    return *Slot<AboutboxState>(cl, obj);
}

QLabel* AddLabel(QVBoxLayout* layout)
{
    auto* label = new QLabel;
    // Plain text keeps Qt from reading markup into the application's strings.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    return label;
}

// Builds the widgets once, with empty labels; Fill sets their texts each time the box is opened.
QWidget* MakeContents(Object* obj, AboutboxState& s)
{
    auto* contents = new QWidget;
    contents->setMinimumWidth(320);
    auto* layout = new QVBoxLayout(contents);
    s.title = AddLabel(layout);
    QFont big = s.title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.4);
    s.title->setFont(big);
    s.version = AddLabel(layout);
    s.copyright = AddLabel(layout);
    s.author = AddLabel(layout);
    s.description = AddLabel(layout);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    layout->addWidget(buttons);
    // The button and Escape only post a close request; Set does the closing when that request
    // reaches it.
    auto close = [obj] { input::PostSet(obj, MUIA_Window_CloseRequest, TRUE); };
    QObject::connect(buttons, &QDialogButtonBox::accepted, close);
    QObject::connect(new QShortcut(QKeySequence(Qt::Key_Escape), contents), &QShortcut::activated, close);
    if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
        ok->setAutoDefault(true);
    return contents;
}

// What the box shows comes from its application when it opens.
void Fill(Object* obj, AboutboxState& s)
{
    // Without an application the labels keep the texts they had.
    ApplicationState* app = ApplicationOf(_app(obj));
    if (!app)
        return;
    s.title->setText(FromBytes(app->title));
    s.version->setText(FromBytes(ShownVersion(app->version)));
    s.copyright->setText(FromBytes(app->copyright));
    s.author->setText(FromBytes(app->author));
    s.description->setText(FromBytes(app->description));
    if (!s.ownTitle)
        WindowWidgetOf(obj)->setWindowTitle(QStringLiteral("About %1").arg(FromBytes(app->title)));
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    // The superclass call comes first because the object does not exist until the root class has
    // allocated it.
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj)
        return 0;
    auto* state = new AboutboxState;
    Slot<AboutboxState>(cl, obj) = state;
    // The presence of the tag decides, not its value.
    state->ownTitle = FindTagItem(MUIA_Window_Title, msg->ops_AttrList) != nullptr;
    SetWindowContent(obj, MakeContents(obj, *state));
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    // The state goes before the superclass call, since that call leads to the root class freeing
    // the block that holds the slot.
    delete Slot<AboutboxState>(cl, obj);
    Slot<AboutboxState>(cl, obj) = nullptr;
    return DoSuperMethodA(cl, obj, msg);
}

IPTR Set(IClass* cl, Object* obj, opSet* msg)
{
    AboutboxState& s = State(cl, obj);
    // Filled before the superclass sees the tag, so the texts are in place when it handles the
    // opening.
    if (GetTagData(MUIA_Window_Open, FALSE, msg->ops_AttrList))
        Fill(obj, s);
    // From here on, later openings leave the window title alone.
    if (FindTagItem(MUIA_Window_Title, msg->ops_AttrList))
        s.ownTitle = true;
    IPTR result = DoSuperMethodA(cl, obj, reinterpret_cast<Msg>(msg));
    // Closing waits until the superclass has handled the request. The nested OM_SET comes back
    // through this method with MUIA_Window_Open FALSE, so it does not fill the box again.
    if (GetTagData(MUIA_Window_CloseRequest, FALSE, msg->ops_AttrList))
        SetAttrs(obj, MUIA_Window_Open, FALSE, TAG_DONE);
    return result;
}

}  // namespace

AboutboxState* AboutboxOf(Object* obj)
{
    return StateOf<AboutboxState>(ClassKind::Aboutbox, obj);
}

std::string ShownVersion(const std::string& version)
{
    // Only a leading marker is dropped: "$VER: Tool 1.2" becomes "Tool 1.2", and a string without
    // it is returned whole.
    static const std::string kMarker = "$VER: ";
    if (version.compare(0, kMarker.size(), kMarker) == 0)
        return version.substr(kMarker.size());
    return version;
}

IPTR AboutboxDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_SET: return Set(cl, obj, reinterpret_cast<opSet*>(msg));
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
