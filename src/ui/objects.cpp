#include "ui/objects.h"

namespace quillobrandex {

MUI_CustomClass* ControllerClassPtr = nullptr;
Object* AppObject = nullptr;
Object* MainWindow = nullptr;
Object* AboutWindow = nullptr;
Object* MenuStrip = nullptr;
Object* AboutItem = nullptr;
Object* AboutMuiItem = nullptr;
Object* MuiSettingsItem = nullptr;
Object* OpenItem = nullptr;
Object* PasswordField = nullptr;
Object* EntryList = nullptr;
Object* UnpackButton = nullptr;
Object* StatusLine = nullptr;
Object* ControllerObject = nullptr;

}  // namespace quillobrandex
