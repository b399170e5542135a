/*
 * Forwards window pointer changes to one replaceable handler held in an atomic; with none
 * installed, requests are dropped.
 */
#include <atomic>

#include "intuition/intuition.h"

namespace {
std::atomic<WindowPointerHandler> pointerHandler{nullptr};
}

void SetWindowPointerHandler(WindowPointerHandler handler)
{
    pointerHandler.store(handler);
}

void SetWindowPointerA(Window* win, TagItem* tags)
{
    if (!win)
        return;
    if (WindowPointerHandler handler = pointerHandler.load())
        handler(win, tags);
}
