// Toolkit objects used after the interface is built: set once while the
// object tree is made, valid until the application object is disposed.
#pragma once

#include "mui/mui.h"

namespace quillobrandex {

extern MUI_CustomClass* ControllerClassPtr;  // the controller's custom class
extern Object* AppObject;
extern Object* MainWindow;
extern Object* AboutWindow;
extern Object* MenuStrip;
extern Object* AboutItem;        // "About..."
extern Object* AboutMuiItem;     // "About MUI..."
extern Object* MuiSettingsItem;  // "MUI..."
extern Object* OpenItem;         // "Open..."
extern Object* PasswordField;
extern Object* EntryList;
extern Object* UnpackButton;
extern Object* StatusLine;
extern Object* ControllerObject;

}  // namespace quillobrandex
