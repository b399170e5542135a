// Area.mui: the base of every gadget. Owns the object's Qt widget and
// shows the frame, background, visibility and enabled state on it.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <QPointer>
#include <QWidget>

#include "mui/detail/forward.h"

namespace mui {

struct AreaState {
    QPointer<QWidget> widget;
    bool generic = false;  // a plain Area object: sized and drawn through its methods
    IPTR frame = MUIV_Frame_None;
    bool frameSet = false;
    IPTR background = MUII_WindowBack;
    bool backgroundSet = false;
    bool pressed = false;
    bool showMe = true;
    bool fillArea = true;
    bool selected = false;
    bool disabled = false;
    IPTR inputMode = MUIV_InputMode_None;
    bool cycleChain = false;
    bool cycleChainSet = false;
    MUI_RenderInfo* renderInfo = nullptr;  // set between MUIM_Setup and MUIM_Cleanup
};

AreaState* AreaOf(Object* obj);

// Gives obj its widget (made by the class below Area in its OM_NEW) and
// shows the Area attributes on it. The object owns the widget from now on.
void AttachWidget(Object* obj, QWidget* widget);
// The object's widget; a plain Area object gets its generic one here.
QWidget* WidgetOf(Object* obj);
// After the widget has a parent: shows or hides it as MUIA_ShowMe says.
void ApplyVisibility(Object* obj);

}  // namespace mui
