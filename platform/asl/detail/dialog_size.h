// asl: the requester's window between showings. Each requester opens at
// the size it had last time (remembered under its title in the permanent
// store), or at first wide enough for every column of its file list; Qt's
// own state of its file dialog (columns, history) is kept in the same
// folder of ours, never in the user's Qt configuration.
#pragma once

#ifndef QBX_ASL_INTERNAL
#error "asl/detail/dialog_size.h is private to the asl library"
#endif

#include <string>

class QFileDialog;

namespace asl_detail {

// The folder of the requester's remembered state ("ENVARC:asl", else
// "ENV:asl"), made when missing; empty when neither can be had.
std::string StateDir();

// Points Qt's user settings at StateDir(); call before a dialog is made.
void KeepQtStateInStore();

// Sizes the dialog before it is shown: the remembered size, else one that
// fits its columns once it shows. Both stay within the screen.
void PrepareSize(QFileDialog& dialog);
// Remembers the dialog's size under its title.
void RememberSize(const QFileDialog& dialog);

}  // namespace asl_detail
