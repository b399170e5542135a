// Application.mui: owns the windows, hands out the input identifiers, and
// keeps the toolkit's settings for the application.
#pragma once

#ifndef QBX_MUI_INTERNAL
#error "mui/detail headers are private to the toolkit"
#endif

#include <deque>
#include <string>
#include <vector>

#include <QPointer>
#include <QDialog>

#include "mui/detail/forward.h"

namespace mui {

struct ApplicationState {
    std::string title;
    std::string version;
    std::string copyright;
    std::string author;
    std::string description;
    std::string base;
    std::vector<Object*> windows;  // owned
    std::deque<IPTR> returnIds;    // input identifiers not yet handed out
    int listFontSize = 0;          // points; 0: the desktop's own size
    unsigned savesDue = 0;         // stores that MUIM_Application_Save asked for, not yet written
    QPointer<QDialog> aboutToolkit;
    QPointer<QDialog> config;
};

ApplicationState* ApplicationOf(Object* obj);
// The program is about to end (the quit identifier was handed out, the
// break signal came): from here on nothing waits on the desktop's keyring,
// so that the remembered values are written at once.
void ApplicationEnding();
// Queues an input identifier for MUIM_Application_NewInput to return.
void ApplicationReturn(Object* app, IPTR id);
// The list font size chosen in the toolkit's settings window (0: default).
int ListFontSize(Object* app);
void SetListFontSize(Object* app, int points);
// The application's title as a file name of the toolkit's stores.
std::string StoreName(Object* app);

}  // namespace mui
