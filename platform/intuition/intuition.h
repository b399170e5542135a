// intuition: the object system (classes, objects, methods) and windows.
#pragma once

#include <cstddef>

#include "exec/types.h"
#include "utility/utility.h"

struct IClass;
using Class = IClass;
struct Object;  // an instance; its data is reached with INST_DATA
struct Window;  // a window as the system shows it
struct GadgetInfo;

// A method message is a run of IPTR, the method identifier first.
struct _Msg {
    IPTR MethodID;
};
using Msg = _Msg*;

using ClassDispatcher = IPTR (*)(IClass* cl, Object* obj, Msg msg);

struct IClass {
    IClass* cl_Super;
    ClassDispatcher cl_Dispatcher;
    ULONG cl_InstOffset;  // where this level's data starts in an object
    ULONG cl_InstSize;    // size of this level's data
    CONST_STRPTR cl_ID;   // public name, or nullptr
    IPTR cl_UserData;
    ULONG cl_SubclassCount;
    ULONG cl_ObjectCount;
    ULONG cl_Flags;
};

// Root class methods.
constexpr ULONG OM_NEW = 0x101;      // opSet; sent with the true class as the object
constexpr ULONG OM_DISPOSE = 0x102;  // no arguments
constexpr ULONG OM_SET = 0x103;      // opSet
constexpr ULONG OM_GET = 0x104;      // opGet
constexpr ULONG OM_ADDTAIL = 0x105;
constexpr ULONG OM_REMOVE = 0x106;
constexpr ULONG OM_NOTIFY = 0x107;
constexpr ULONG OM_UPDATE = 0x108;
constexpr ULONG OM_ADDMEMBER = 0x109;
constexpr ULONG OM_REMMEMBER = 0x10A;

struct opSet {
    IPTR MethodID;
    TagItem* ops_AttrList;
    GadgetInfo* ops_GInfo;
};

struct opGet {
    IPTR MethodID;
    IPTR opg_AttrID;
    IPTR* opg_Storage;
};

struct opMember {
    IPTR MethodID;
    Object* opam_Object;
};

constexpr CONST_STRPTR ROOTCLASS = "rootclass";

// The data of class level `cl` inside `obj`.
inline void* INST_DATA(IClass* cl, Object* obj)
{
    return reinterpret_cast<UBYTE*>(obj) + cl->cl_InstOffset;
}
// The class an object was made from.
IClass* OCLASS(Object* obj);

// Classes. A class made here is private until AddClass makes its name public.
IClass* MakeClass(CONST_STRPTR classID, CONST_STRPTR superClassID, IClass* superClassPtr, ULONG instanceSize,
                  ULONG flags);
void AddClass(IClass* cl);
void RemoveClass(IClass* cl);
// FALSE while objects or subclasses of the class exist.
BOOL FreeClass(IClass* cl);
// The public class of that name, or nullptr.
IClass* FindClass(CONST_STRPTR classID);

// Objects. Either a class pointer or a public class name selects the class.
Object* NewObjectA(IClass* cl, CONST_STRPTR classID, TagItem* tagList);
void DisposeObject(Object* obj);
ULONG SetAttrsA(Object* obj, TagItem* tagList);
// Stores the attribute's value through storage; 0 when the object does not
// know the attribute.
ULONG GetAttr(ULONG attrID, Object* obj, IPTR* storage);

// Methods. Each yields 0 for a null object (and, for the super and coerce
// forms, a null class).
IPTR DoMethodA(Object* obj, Msg msg);
IPTR DoSuperMethodA(IClass* cl, Object* obj, Msg msg);
IPTR CoerceMethodA(IClass* cl, Object* obj, Msg msg);

// Windows: pointer shapes. WA_BusyPointer TRUE shows the busy pointer.
constexpr Tag WA_BusyPointer = 0x80000107;
void SetWindowPointerA(Window* win, TagItem* tags);
// The toolkit that shows windows supplies the pointer change.
using WindowPointerHandler = void (*)(Window* win, TagItem* tags);
void SetWindowPointerHandler(WindowPointerHandler handler);


template <typename... Args>
IPTR DoMethod(Object* obj, ULONG methodID, Args... args)
{
    IPTR msg[] = {methodID, tag_detail::ToIPTR(args)...};
    return DoMethodA(obj, reinterpret_cast<Msg>(msg));
}

template <typename... Args>
IPTR DoSuperMethod(IClass* cl, Object* obj, ULONG methodID, Args... args)
{
    IPTR msg[] = {methodID, tag_detail::ToIPTR(args)...};
    return DoSuperMethodA(cl, obj, reinterpret_cast<Msg>(msg));
}

template <typename... Args>
Object* NewObject(IClass* cl, CONST_STRPTR classID, Args... tags)
{
    auto list = tag_detail::MakeTags(tags...);
    return NewObjectA(cl, classID, list.data());
}

template <typename... Args>
ULONG SetAttrs(Object* obj, Args... tags)
{
    auto list = tag_detail::MakeTags(tags...);
    return SetAttrsA(obj, list.data());
}

template <typename... Args>
void SetWindowPointer(Window* win, Args... tags)
{
    auto list = tag_detail::MakeTags(tags...);
    SetWindowPointerA(win, list.data());
}
