// Notify.mui: the base of every toolkit class. Keeps the object's parent,
// its identifiers and its notifications.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <memory>
#include <vector>

#include "mui/detail/forward.h"

namespace mui {

struct Notification {
    ULONG attr;
    IPTR trigger;              // a value, or MUIV_EveryTime
    IPTR dest;                 // an object, or one of MUIV_Notify_Self/Window/Application
    std::vector<IPTR> message; // the method and its arguments
};

struct NotifyState {
    Object* parent = nullptr;
    std::vector<Notification> notifications;
    ULONG objectId = 0;
    IPTR userData = 0;
    bool hasUserData = false;
    int quiet = 0;  // > 0 inside MUIM_NoNotifySet: no notification fires
    // Cleared when the object is disposed, so that a notification that
    // disposes its own source stops the rest of the run.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

NotifyState* NotifyOf(Object* obj);
Object* ParentOf(Object* obj);
// Records the container that owns obj (nullptr: none).
void SetParent(Object* obj, Object* parent);

// Fires obj's notifications on attr that match value, in the order of
// installation. Called inside every set of the attribute.
void FireNotifications(Object* obj, ULONG attr, IPTR value);
// Whether setting attr to value on obj would end the application's loop: a
// notification that returns the quit identifier matches it.
bool WouldQuit(Object* obj, ULONG attr, IPTR value);

}  // namespace mui
