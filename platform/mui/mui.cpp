// muimaster's entry points: objects by class name, the made-up objects of
// MUI_MakeObject, custom classes.
#include "mui/mui.h"

#include <atomic>

#include "mui/detail/classes.h"
#include "mui/detail/menustrip.h"
#include "mui/detail/text.h"

namespace {

// Set by tests: the next custom class cannot be made, as when memory runs out.
std::atomic<bool> failNextCustomClass{false};

Object* MakeLabel(IPTR* params)
{
    auto* text = reinterpret_cast<CONST_STRPTR>(params[0]);
    return MUI_NewObject(MUIC_Text, MUIA_Text_Contents, text, mui::MUIA_Toolkit_Label, TRUE, TAG_DONE);
}

Object* MakeButton(IPTR* params)
{
    auto* text = reinterpret_cast<CONST_STRPTR>(params[0]);
    return MUI_NewObject(MUIC_Text, MUIA_Frame, MUIV_Frame_Button, MUIA_InputMode, MUIV_InputMode_RelVerify,
                         MUIA_Text_PreParse, "\033c", MUIA_Text_Contents, text, MUIA_CycleChain, TRUE, TAG_DONE);
}

}  // namespace

Object* MUI_NewObjectA(CONST_STRPTR classname, TagItem* tags)
{
    mui::EnsureClasses();
    IClass* cl = FindClass(classname);
    if (!cl)
        return nullptr;
    return NewObjectA(cl, nullptr, tags);
}

Object* MUI_MakeObjectA(LONG type, IPTR* params)
{
    mui::EnsureClasses();
    if (!params)
        return nullptr;
    switch (type) {
    case MUIO_Label: return MakeLabel(params);
    case MUIO_Button: return MakeButton(params);
    case MUIO_MenustripNM: return mui::MakeMenustrip(reinterpret_cast<const NewMenu*>(params[0]), params[1]);
    default: return nullptr;
    }
}

void MUI_DisposeObject(Object* obj)
{
    DisposeObject(obj);
}

MUI_CustomClass* MUI_CreateCustomClass(Library* base, CONST_STRPTR supername, MUI_CustomClass* supermcc,
                                       LONG datasize, ClassDispatcher dispatcher)
{
    (void)base;  // the toolkit's classes are all built in
    mui::EnsureClasses();
    if (failNextCustomClass.exchange(false))
        return nullptr;
    if (!dispatcher || datasize < 0)
        return nullptr;
    IClass* super = supermcc ? supermcc->mcc_Class : FindClass(supername);
    // Only toolkit classes, or custom classes made from them, qualify.
    bool toolkit = false;
    for (IClass* c = super; c; c = c->cl_Super)
        toolkit = toolkit || c == mui::ToolkitClass(mui::ClassKind::Notify);
    if (!toolkit)
        return nullptr;
    IClass* cl = MakeClass(nullptr, nullptr, super, static_cast<ULONG>(datasize), 0);
    if (!cl)
        return nullptr;
    cl->cl_Dispatcher = dispatcher;
    auto* mcc = new MUI_CustomClass{};
    mcc->mcc_Super = super;
    mcc->mcc_Class = cl;
    cl->cl_UserData = reinterpret_cast<IPTR>(mcc);
    return mcc;
}

BOOL MUI_DeleteCustomClass(MUI_CustomClass* mcc)
{
    if (!mcc)
        return FALSE;
    // A class that still has objects (or subclasses) stays.
    if (!FreeClass(mcc->mcc_Class))
        return FALSE;
    delete mcc;
    return TRUE;
}

namespace mui_testing {

void FailNextCustomClass()
{
    failNextCustomClass = true;
}

}  // namespace mui_testing
