// Helpers shared by the archive tests: scratch directories, file trees,
// archives made by real tools, and the entry list and status line as
// recording subclasses of the toolkit's own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "exec/types.h"
#include "intuition/intuition.h"
#include "support/files.h"

namespace archive_test {

using qbx_test::HaveTool;
using qbx_test::ReadFile;
using qbx_test::ScratchDir;
using qbx_test::TreeOf;
using qbx_test::WriteFile;

// The Linux directory behind "Ram:", emptied; the process's runtime
// directory points into a scratch directory of the test binary's own.
std::string FreshRam();

// Runs a shell command in `dir`; its exit status.
int RunIn(const std::string& dir, const std::string& command);

// Writes a zip with exactly these entries, in this order (names as given,
// duplicates allowed), through python3's zipfile. FALSE without python3.
using Entries = std::vector<std::pair<std::string, std::string>>;
bool MakeZip(const std::string& path, const Entries& entries);
// The same with a Unix mode per entry (0: a plain file), such as 0120777
// for a symbolic link whose target is the entry's bytes.
struct ZipEntry {
    std::string name;
    std::string bytes;
    unsigned mode = 0;
};
bool MakeZipWithModes(const std::string& path, const std::vector<ZipEntry>& entries);
// Writes the entries as files below `dir` (names ending in "/" as
// directories).
void MakeTree(const std::string& dir, const Entries& entries);
// A 7z of one entry, hidden.txt, whose directory is encrypted with the
// password "secret" (7zz -mhe=on), made in `dir` (7zz is needed).
std::string MakeLocked7z(const std::string& dir);

// The controller's road for one row: the row's text copied into a 150-byte
// buffer of the caller's, then ExtractEntry. What the buffer holds after;
// ExtractEntry's answer in `result` when given.
std::string ExtractRow(const std::string& archive, const char* password, LONG position,
                       const std::string& destination, const std::string& name, LONG* result = nullptr);
// The rows ListArchive shows for the archive, listed into a list of their
// own; and every row of a listing unpacked in order, without a password.
std::vector<std::string> ListRows(const std::string& archive);
void UnpackRows(const std::string& archive, const std::vector<std::string>& rows, const std::string& destination);

// The corpus of third-party archives, or "" when it is not there.
std::string CorpusDir();

// The toolkit's list (copying each text, as the window's list does), made
// from a subclass that logs the list methods it receives.
struct ListCall {
    IPTR method;
    IPTR position;  // MUIM_List_InsertSingle only
};
Object* NewEntryListSpy();
std::vector<std::string> RowsOf(Object* list);
std::vector<ListCall>& ListCallsOf(Object* list);

// The toolkit's text, made from a subclass that records every text it is
// set to.
Object* NewStatusLineSpy();
std::vector<std::string>& StatusTextsOf(Object* text);
std::string StatusTextOf(Object* text);

void DisposeSpy(Object* obj);

}  // namespace archive_test
