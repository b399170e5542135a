// Listview.mui. Owns its list, decides how rows are selected, and passes
// the list's attributes and methods on to it, so that a program may set
// MUIA_List_AdjustWidth on the view.
#include "mui/detail/listview.h"

#include <utility>
#include <vector>

#include <QFrame>
#include <QTreeView>
#include <QVBoxLayout>

#include "mui/detail/area.h"
#include "mui/detail/attributes.h"
#include "mui/detail/classes.h"
#include "mui/detail/list.h"
#include "mui/detail/notify.h"

namespace mui {

namespace {

// Wraps a list in a frame and stands in for it. List methods go to the list unchanged, list
// attributes are picked out of a tag list and forwarded, and the rest goes to the superclass. New
// accepts a list or makes one and from then on owns it, so its failure paths dispose of the list,
// as Dispose does later. This function carries the selection flags over to the list, and so must
// follow the attributes that set them.
void Apply(ListviewState& s)
{
    SetListSelection(s.list, s.multiSelect, s.input);
}

const Attribute<ListviewState> kAttributes[] = {
    {MUIA_Listview_MultiSelect, kIG,
     [](Object*, ListviewState& s, IPTR v) { s.multiSelect = v != MUIV_Listview_MultiSelect_None; },
     [](Object*, ListviewState& s) -> IPTR { return s.multiSelect; }},
    {MUIA_Listview_Input, kIG, [](Object*, ListviewState& s, IPTR v) { s.input = v != 0; },
     [](Object*, ListviewState& s) -> IPTR { return s.input; }},
    {MUIA_Listview_List, kIG, nullptr,
     [](Object*, ListviewState& s) -> IPTR { return reinterpret_cast<IPTR>(s.list); }},
};

ListviewState& State(IClass* cl, Object* obj)
{
    return *Slot<ListviewState>(cl, obj);
}

// The tags of the list that the list view passes on.
std::vector<TagItem> ListTags(TagItem* tags)
{
    std::vector<TagItem> out;
    TagItem* walk = tags;
    while (TagItem* tag = NextTagItem(&walk))
        if (IsListAttribute(tag->ti_Tag))
            out.push_back(*tag);
    // The end tag is always added, so a size of 1 means there is nothing to forward, which is what
    // Set tests for.
    out.push_back(TagItem{TAG_DONE, 0});
    return out;
}

IPTR New(IClass* cl, Object* trueClass, opSet* msg)
{
    TagItem* listTag = FindTagItem(MUIA_Listview_List, msg->ops_AttrList);
    auto* list = listTag ? reinterpret_cast<Object*>(listTag->ti_Data) : nullptr;
    // A tag that is present but holds null counts as a failed list and fails the view. Only a
    // missing tag leads to an empty list being made.
    if (listTag && !IsA(list, ClassKind::List)) {
        // A list that could not be made fails the view, which takes it along.
        if (list)
            DisposeObject(list);
        return 0;
    }
    // Without a list of its own the view makes an empty one.
    if (!list && !(list = NewObject(ToolkitClass(ClassKind::List), nullptr, TAG_DONE)))
        return 0;
    auto* obj = reinterpret_cast<Object*>(DoSuperMethodA(cl, trueClass, reinterpret_cast<Msg>(msg)));
    if (!obj) {
        // The object that would have owned the list does not exist, so the list is disposed of
        // here.
        DisposeObject(list);
        return 0;
    }
    auto* state = new ListviewState;
    Slot<ListviewState>(cl, obj) = state;
    // Stored by hand, since MUIA_Listview_List has no setter in the table.
    state->list = list;
    SetParent(list, obj);
    ApplyAttributes<ListviewState>(kAttributes, obj, *state, msg->ops_AttrList, kInit);

    state->frame = new QFrame;
    auto* layout = new QVBoxLayout(state->frame);
    layout->setContentsMargins(0, 0, 0, 0);
    if (QWidget* view = WidgetOf(list)) {
        layout->addWidget(view);
        // Focus given to the frame goes on to the list's widget.
        state->frame->setFocusProxy(view);
        ApplyVisibility(list);
    }
    state->frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    AttachWidget(obj, state->frame);
    Apply(*state);
    // Comes after Apply because setting the active row depends on multiSelect. The other way
    // round, an initial MUIA_List_Active would follow the wrong selection rule.
    InitListAttributes(list, msg->ops_AttrList);
    return reinterpret_cast<IPTR>(obj);
}

IPTR Dispose(IClass* cl, Object* obj, Msg msg)
{
    if (ListviewState* state = Slot<ListviewState>(cl, obj)) {
        // The pointer is cleared and the parent link cut before the list is disposed of, so
        // neither side can find the other halfway through.
        if (Object* list = std::exchange(state->list, nullptr)) {
            SetParent(list, nullptr);
            DisposeObject(list);
        }
        delete state;
        Slot<ListviewState>(cl, obj) = nullptr;
    }
    return DoSuperMethodA(cl, obj, msg);
}

IPTR Set(IClass* cl, Object* obj, opSet* msg)
{
    ListviewState& s = State(cl, obj);
    std::vector<TagItem> forwarded = ListTags(msg->ops_AttrList);
    if (forwarded.size() > 1)
        SetAttrsA(s.list, forwarded.data());
    // The superclass gets the complete tag list, forwarded tags included, and its result is the
    // one returned.
    return DoSuperMethodA(cl, obj, reinterpret_cast<Msg>(msg));
}

// Looks in the view's own table first, then in the list's, then in the superclass. The message
// goes to the list as it is, so the list writes straight into the caller's storage.
IPTR Get(IClass* cl, Object* obj, opGet* msg)
{
    ListviewState& s = State(cl, obj);
    if (GetAttribute<ListviewState>(kAttributes, obj, s, msg))
        return TRUE;
    if (IsListAttribute(static_cast<ULONG>(msg->opg_AttrID)))
        return DoMethodA(s.list, reinterpret_cast<Msg>(msg));
    return DoSuperMethodA(cl, obj, reinterpret_cast<Msg>(msg));
}

// Lets go of the list without disposing of it, so ownership passes to the caller and Dispose will
// no longer free it. Any other object is refused with 0.
IPTR RemMember(IClass* cl, Object* obj, opMember* msg)
{
    ListviewState& s = State(cl, obj);
    if (msg->opam_Object != s.list)
        return 0;
    s.list = nullptr;
    return 1;
}

IPTR Setup(IClass* cl, Object* obj, Msg msg)
{
    if (!DoSuperMethodA(cl, obj, msg))
        return FALSE;
    if (!DoMethodA(State(cl, obj).list, msg)) {
        IPTR cleanup[] = {MUIM_Cleanup};
        // The superclass is already set up when the list fails, so that half is undone. The
        // message goes to the superclass directly, because this class's own Cleanup would also
        // clean up the list that never got set up.
        DoSuperMethodA(cl, obj, reinterpret_cast<Msg>(cleanup));
        return FALSE;
    }
    return TRUE;
}

IPTR Cleanup(IClass* cl, Object* obj, Msg msg)
{
    // The list is cleaned up first, in the reverse order of Setup.
    DoMethodA(State(cl, obj).list, msg);
    return DoSuperMethodA(cl, obj, msg);
}

IPTR Children(IClass* cl, Object* obj, MUIP_Toolkit_Children* msg)
{
    if (Object* list = State(cl, obj).list)
        static_cast<std::vector<Object*>*>(msg->children)->push_back(list);
    return 0;
}

}  // namespace

ListviewState* ListviewOf(Object* obj)
{
    return StateOf<ListviewState>(ClassKind::Listview, obj);
}

IPTR ListviewDispatcher(IClass* cl, Object* obj, Msg msg)
{
    // Tested ahead of the switch, so these methods never reach the superclass of the view.
    if (IsListMethod(static_cast<ULONG>(msg->MethodID)))
        return DoMethodA(State(cl, obj).list, msg);
    switch (msg->MethodID) {
    case OM_NEW: return New(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_DISPOSE: return Dispose(cl, obj, msg);
    case OM_SET: return Set(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_GET: return Get(cl, obj, reinterpret_cast<opGet*>(msg));
    case OM_REMMEMBER: return RemMember(cl, obj, reinterpret_cast<opMember*>(msg));
    case MUIM_Setup: return Setup(cl, obj, msg);
    case MUIM_Cleanup: return Cleanup(cl, obj, msg);
    case MUIM_Toolkit_Children: return Children(cl, obj, reinterpret_cast<MUIP_Toolkit_Children*>(msg));
    default: return DoSuperMethodA(cl, obj, msg);
    }
}

}  // namespace mui
