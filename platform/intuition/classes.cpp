/*
 * Implements an object system with single inheritance, where a class is a record with a dispatcher
 * function and an object is one zeroed block holding a header and the data of its class levels. A
 * method call reads the class from the header and enters that class's dispatcher. Dispatchers pass
 * messages upward with DoSuperMethodA, and the root class finally allocates or frees the block.
 * Named classes are found through a registry guarded by a mutex. MakeClass leaves the dispatcher
 * null, so the caller must set it before NewObjectA can succeed.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "intuition/intuition.h"

namespace {

// Every object starts with this header; the instance data of each class
// level follows it at that level's cl_InstOffset.
struct alignas(std::max_align_t) ObjectHeader {
    IClass* oclass;
};

constexpr ULONG kDataAlign = alignof(std::max_align_t);

ULONG AlignUp(ULONG n)
{
    // With an alignment of 16, 20 gives 35 / 16 * 16 = 32, while 32 stays 32.
    return (n + kDataAlign - 1) / kDataAlign * kDataAlign;
}

ObjectHeader* HeaderOf(Object* obj)
{
    // An Object pointer addresses the first byte after the header, so stepping back one header
    // reaches it; obj must not be null.
    return reinterpret_cast<ObjectHeader*>(obj) - 1;
}

IPTR RootNew(IClass* trueClass)
{
    // The true class's offset already covers the levels above it, so adding its own size gives the
    // whole data area.
    const std::size_t dataSize = trueClass->cl_InstOffset + trueClass->cl_InstSize;
    void* block = ::operator new(sizeof(ObjectHeader) + dataSize, std::align_val_t{kDataAlign}, std::nothrow);
    if (!block)
        return 0;
    std::memset(block, 0, sizeof(ObjectHeader) + dataSize);
    auto* header = static_cast<ObjectHeader*>(block);
    header->oclass = trueClass;
    // The object counts against its class and all ancestors, which makes FreeClass refuse any
    // class in the chain while it lives.
    for (IClass* cl = trueClass; cl; cl = cl->cl_Super)
        ++cl->cl_ObjectCount;
    return reinterpret_cast<IPTR>(header + 1);
}

void RootDispose(Object* obj)
{
    ObjectHeader* header = HeaderOf(obj);
    for (IClass* cl = header->oclass; cl; cl = cl->cl_Super)
        --cl->cl_ObjectCount;
    ::operator delete(header, std::align_val_t{kDataAlign});
}

IPTR RootDispatcher(IClass*, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW:
        return RootNew(reinterpret_cast<IClass*>(obj));
    case OM_DISPOSE:
        RootDispose(obj);
        return 0;
    case OM_SET:
    case OM_UPDATE:
        return 0;  // the root class has no attributes
    case OM_GET:
        return 0;  // unknown attribute
    default:
        return 0;
    }
}

IClass& RootClass()
{
    static IClass root{nullptr, RootDispatcher, 0, 0, ROOTCLASS, 0, 0, 0, 0};
    return root;
}

struct Registry {
    std::mutex lock;
    std::vector<IClass*> publicClasses;
};

Registry& Classes()
{
    static Registry registry;
    return registry;
}

}  // namespace

IClass* OCLASS(Object* obj)
{
    return obj ? HeaderOf(obj)->oclass : nullptr;
}

IClass* FindClass(CONST_STRPTR classID)
{
    if (!classID)
        return nullptr;
    // The root class is not in the registry, so its name is matched separately.
    if (std::strcmp(classID, ROOTCLASS) == 0)
        return &RootClass();
    Registry& registry = Classes();
    std::lock_guard guard(registry.lock);
    for (IClass* cl : registry.publicClasses) {
        if (cl->cl_ID && std::strcmp(cl->cl_ID, classID) == 0)
            return cl;
    }
    return nullptr;
}

IClass* MakeClass(CONST_STRPTR classID, CONST_STRPTR superClassID, IClass* superClassPtr, ULONG instanceSize,
                  ULONG flags)
{
    IClass* super = superClassPtr ? superClassPtr : FindClass(superClassID);
    if (!super)
        return nullptr;
    auto* cl = new (std::nothrow) IClass{};
    if (!cl)
        return nullptr;
    cl->cl_Super = super;
    cl->cl_Dispatcher = nullptr;
    // With an alignment of 16, a superclass at offset 16 with size 20 ends at 36, so this level
    // starts at 48.
    cl->cl_InstOffset = AlignUp(super->cl_InstOffset + super->cl_InstSize);
    cl->cl_InstSize = instanceSize;
    cl->cl_ID = classID ? strdup(classID) : nullptr;
    cl->cl_Flags = flags;
    ++super->cl_SubclassCount;
    return cl;
}

void AddClass(IClass* cl)
{
    if (!cl || !cl->cl_ID)
        return;
    Registry& registry = Classes();
    std::lock_guard guard(registry.lock);
    registry.publicClasses.push_back(cl);
}

void RemoveClass(IClass* cl)
{
    Registry& registry = Classes();
    std::lock_guard guard(registry.lock);
    // Does nothing for a class that was never added, so FreeClass can call this for private
    // classes too.
    std::erase(registry.publicClasses, cl);
}

BOOL FreeClass(IClass* cl)
{
    if (!cl || cl == &RootClass())
        return FALSE;
    if (cl->cl_ObjectCount != 0 || cl->cl_SubclassCount != 0)
        return FALSE;
    RemoveClass(cl);
    if (cl->cl_Super)
        --cl->cl_Super->cl_SubclassCount;
    std::free(const_cast<char*>(cl->cl_ID));
    delete cl;
    return TRUE;
}

Object* NewObjectA(IClass* cl, CONST_STRPTR classID, TagItem* tagList)
{
    IClass* trueClass = cl ? cl : FindClass(classID);
    if (!trueClass || !trueClass->cl_Dispatcher)
        return nullptr;
    opSet msg{OM_NEW, tagList, nullptr};
    // OM_NEW travels with the true class in the object's place; the root
    // class allocates the object for it.
    IPTR result = trueClass->cl_Dispatcher(trueClass, reinterpret_cast<Object*>(trueClass), reinterpret_cast<Msg>(&msg));
    return reinterpret_cast<Object*>(result);
}

void DisposeObject(Object* obj)
{
    IPTR msg[] = {OM_DISPOSE};
    DoMethodA(obj, reinterpret_cast<Msg>(msg));
}

ULONG SetAttrsA(Object* obj, TagItem* tagList)
{
    opSet msg{OM_SET, tagList, nullptr};
    return static_cast<ULONG>(DoMethodA(obj, reinterpret_cast<Msg>(&msg)));
}

ULONG GetAttr(ULONG attrID, Object* obj, IPTR* storage)
{
    opGet msg{OM_GET, attrID, storage};
    return static_cast<ULONG>(DoMethodA(obj, reinterpret_cast<Msg>(&msg)));
}

IPTR DoMethodA(Object* obj, Msg msg)
{
    if (!obj || !msg)
        return 0;
    // Dispatch starts at the object's true class, so a subclass sees the message before its
    // ancestors.
    IClass* cl = OCLASS(obj);
    return cl->cl_Dispatcher(cl, obj, msg);
}

IPTR DoSuperMethodA(IClass* cl, Object* obj, Msg msg)
{
    if (!cl || !obj || !msg || !cl->cl_Super)
        return 0;
    // Goes up from the calling dispatcher's class, not the object's: starting from the object's
    // class could enter the same dispatcher again without end.
    IClass* super = cl->cl_Super;
    return super->cl_Dispatcher(super, obj, msg);
}

IPTR CoerceMethodA(IClass* cl, Object* obj, Msg msg)
{
    if (!cl || !obj || !msg)
        return 0;
    return cl->cl_Dispatcher(cl, obj, msg);
}
