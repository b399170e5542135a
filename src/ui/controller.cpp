#include "ui/controller.h"

#include <cstring>
#include <string>

#include "archive/archive.h"
#include "dos/dos.h"
#include "posix/wipe.h"
#include "ui/objects.h"
#include "ui/requesters.h"
#include "ui/status_text.h"
#include "xad/xadmaster.h"

namespace quillobrandex {

namespace {

// Every call of the superclass goes through here: without a class or an
// object there is no superclass to ask, and the answer counts as 0.
IPTR Super(IClass* cl, Object* obj, Msg msg)
{
    if (!cl || !obj)
        return 0;
    return DoSuperMethodA(cl, obj, msg);
}

ControllerData* Data(IClass* cl, Object* obj)
{
    if (!cl || !obj)
        return nullptr;
    return static_cast<ControllerData*>(INST_DATA(cl, obj));
}

// Copies text into a buffer of `size` bytes. A text that does not fit is
// refused and the buffer left as it was: a shortened path would name a
// different file.
bool CopyText(char* buffer, std::size_t size, CONST_STRPTR text)
{
    if (!text)
        return false;
    std::size_t length = std::strlen(text);
    if (length >= size)
        return false;
    std::memcpy(buffer, text, length + 1);
    return true;
}

// The busy pointer over the controller's window; left out while the object
// is not shown in an open window.
void ShowBusy(Object* obj, bool busy)
{
    if (Window* win = _window(obj))
        SetWindowPointer(win, WA_BusyPointer, busy ? 1 : 0, TAG_DONE);
}

void ShowStatus(CONST_STRPTR text)
{
    SetAttrs(StatusLine, MUIA_Text_Contents, text, TAG_DONE);
}

void ShowListingFailure(CONST_STRPTR path, LONG error)
{
    char text[StatusTextSize] = {};
    FormatListingFailure(text, path, error);
    ShowStatus(text);
}

// The password field's text as it is now, for one command. The field
// answers with its own text, which changes (or moves) with the field: the
// command works with this copy, wiped when it is dropped, being a secret.
class FieldPassword {
public:
    FieldPassword()
    {
        IPTR field = 0;
        GetAttr(MUIA_String_Contents, PasswordField, &field);
        given_ = field != 0;
        if (given_)
            text_ = reinterpret_cast<CONST_STRPTR>(field);
    }
    ~FieldPassword() { posix::Wipe(text_); }
    FieldPassword(const FieldPassword&) = delete;
    FieldPassword& operator=(const FieldPassword&) = delete;

    // Null when there is no field to read; an empty text is a password.
    CONST_STRPTR text() const { return given_ ? text_.c_str() : nullptr; }
    bool empty() const { return text_.empty(); }

private:
    std::string text_;
    bool given_ = false;
};

// Lists with the password field's text, as the unpack extracts with it.
LONG ListUnderBusyPointer(Object* obj, CONST_STRPTR path)
{
    const FieldPassword password;
    ShowBusy(obj, true);
    LONG result = ListArchive(path, password.text());
    ShowBusy(obj, false);
    // With nothing typed, "wrong password" would mislead: one is needed.
    if (result == XADERR_PASSWORD && password.empty())
        result = ARCERR_NOPASSWORD;
    return result;
}

// Remembers the archive that a listing could not read for want of the
// right password, so that confirming a password lists that one.
void NoteLockedArchive(ControllerData* data, CONST_STRPTR path, LONG result)
{
    const bool locked = result == XADERR_PASSWORD || result == ARCERR_NOPASSWORD;
    if (!locked || !CopyText(data->lockedPath, sizeof data->lockedPath, path))
        data->lockedPath[0] = '\0';
}

// Makes `path` the current archive and lists it. It is sent once, at start,
// while the list is still empty, so the rows and the path agree whether or
// not the file can be read. An empty path, as the menu's launcher gives,
// lists nothing and says how to open an archive.
void SetAndList(ControllerData* data, Object* obj, CONST_STRPTR path)
{
    if (!data || !path)
        return;
    // The path is current whatever the listing says: a password confirmed
    // later lists it as the current archive.
    data->lockedPath[0] = '\0';
    if (!*path) {
        data->archivePath[0] = '\0';
        ShowStatus(OpenHintText);
        return;
    }
    // A path longer than archivePath holds is refused whole: listing it
    // while archivePath kept the old one would unpack from a different
    // archive than the list shows.
    if (!CopyText(data->archivePath, sizeof data->archivePath, path)) {
        ShowListingFailure(path, ARCERR_TOOLONG);
        return;
    }
    const LONG result = ListUnderBusyPointer(obj, data->archivePath);
    if (result != XADERR_OK)
        ShowListingFailure(path, result);
}

// Opens a file that the user chose or dropped. It is listed first and
// becomes the current archive only once its rows are shown: a file that
// cannot be listed leaves the rows and archivePath as they were, so that
// "Unpack" still unpacks what the rows show.
void OpenAndList(ControllerData* data, Object* obj, CONST_STRPTR path)
{
    if (!data || !path)
        return;
    LONG result = ARCERR_TOOLONG;
    if (std::strlen(path) < sizeof data->archivePath)
        result = ListUnderBusyPointer(obj, path);
    NoteLockedArchive(data, path, result);
    if (result != XADERR_OK) {
        ShowListingFailure(path, result);
        return;
    }
    (void)CopyText(data->archivePath, sizeof data->archivePath, path);  // it fits: measured above
    ShowStatus("");
}

// The password field was confirmed: the archive that asked for a password,
// else the current one, is listed again with the field's text. It is
// opened as "Open..." opens a file, so a password that does not read it
// leaves the rows and archivePath as they were.
void Relist(ControllerData* data, Object* obj)
{
    if (!data)
        return;
    // A copy: the opening rewrites lockedPath, which it would be reading.
    char path[ArchivePathSize] = {};
    (void)CopyText(path, sizeof path, data->lockedPath[0] ? data->lockedPath : data->archivePath);  // fits: same size
    if (path[0])
        OpenAndList(data, obj, path);
}

IPTR HandleSet(IClass* cl, Object* obj, opSet* msg)
{
    // The class has no attributes of its own: the walk acts on no tag.
    TagItem* state = msg->ops_AttrList;
    while (NextTagItem(&state)) {
    }
    return Super(cl, obj, reinterpret_cast<Msg>(msg));
}

IPTR HandleAskMinMax(IClass* cl, Object* obj, MUIP_AskMinMax* msg)
{
    (void)Super(cl, obj, reinterpret_cast<Msg>(msg));  // fills the limits we widen
    if (MUI_MinMax* mm = msg->MinMaxInfo) {
        mm->MinWidth += 1;
        mm->DefWidth += 100;
        mm->MaxWidth += 1280;
        mm->MinHeight += 1;
        mm->DefHeight += 100;
        mm->MaxHeight += 1024;
    }
    return 0;
}

IPTR HandleDraw(IClass* cl, Object* obj, Msg msg)
{
    (void)Super(cl, obj, msg);  // the object adds no drawing of its own
    return 0;
}

IPTR HandleSetup(IClass* cl, Object* obj, Msg msg)
{
    return Super(cl, obj, msg) != 0 ? 1 : 0;
}

IPTR HandleSetArchive(IClass* cl, Object* obj, MUIP_Controller_SetArchive* msg)
{
    SetAndList(Data(cl, obj), obj, msg->path);
    return Super(cl, obj, reinterpret_cast<Msg>(msg));
}

IPTR HandleOpenArchive(IClass* cl, Object* obj, Msg msg)
{
    const LONG chosen = ChooseFile("Open archive...", 0, "#?.(zip|ods|odt|odg|rar|lha|lzx)", "Ram:");
    if (chosen == 1)
        OpenAndList(Data(cl, obj), obj, ChosenPath);
    else if (chosen == -1 && ChoiceTooLong)
        ShowStatus(ChoiceTooLongText);
    return Super(cl, obj, msg);
}

IPTR HandleDropArchive(IClass* cl, Object* obj, MUIP_Controller_DropArchive* msg)
{
    OpenAndList(Data(cl, obj), obj, msg->path);
    return Super(cl, obj, reinterpret_cast<Msg>(msg));
}

IPTR HandleRelist(IClass* cl, Object* obj, Msg msg)
{
    Relist(Data(cl, obj), obj);
    return Super(cl, obj, msg);
}

// Extracts the row at `position` into the drawer in ChosenPath.
LONG ExtractRow(const ControllerData* data, CONST_STRPTR password, LONG position, char (&name)[EntryNameSize])
{
    IPTR entry = 0;
    DoMethod(EntryList, MUIM_List_GetEntry, position, &entry);
    // ExtractEntry splits the name in place, so it gets our copy, never the
    // list's own row. A name that does not fit is refused: cut, it would be
    // written under a different path.
    if (!CopyText(name, sizeof name, reinterpret_cast<CONST_STRPTR>(entry)))
        return ARCERR_TOOLONG;
    return ExtractEntry(data->archivePath, password, position, ChosenPath, name);
}

// Extracts every selected row, in the order the list reports them, and
// counts those not written. Once an entry was stopped no further one is
// started: the rest count as not written, and the stop as the reason.
UnpackTally ExtractSelected(const ControllerData* data, CONST_STRPTR password)
{
    UnpackTally tally;
    bool stopped = false;
    char name[EntryNameSize] = {};
    LONG position = MUIV_List_NextSelected_Start;
    for (;;) {
        DoMethod(EntryList, MUIM_List_NextSelected, &position);
        if (position == MUIV_List_NextSelected_End)
            break;
        ++tally.selected;
        const LONG result = stopped ? XADERR_BREAK : ExtractRow(data, password, position, name);
        if (result == XADERR_OK)
            continue;
        if (tally.failed++ == 0)
            tally.reason = result;
        stopped = stopped || result == XADERR_BREAK;
    }
    if (stopped)
        tally.reason = XADERR_BREAK;
    return tally;
}

IPTR HandleUnpack(IClass* cl, Object* obj, Msg msg)
{
    // Read once, before the requester, and handed on unchanged.
    const FieldPassword password;

    // Empty unless something was not done: a cancel says nothing.
    char status[StatusTextSize] = {};
    ControllerData* data = Data(cl, obj);
    const LONG chosen = ChooseDrawer("Unpack dir...", 1, "", "ram:");
    if (chosen == 1 && data) {
        // The drawer is found once for the whole unpack, its links followed:
        // each entry's own lock on ChosenPath shares this one, so nothing an
        // entry makes can send the later ones elsewhere.
        const BPTR drawer = Lock(ChosenPath, SHARED_LOCK);
        FormatUnpackResult(status, ExtractSelected(data, password.text()));
        UnLock(drawer);
    } else if (chosen == -1 && ChoiceTooLong) {
        (void)CopyText(status, sizeof status, ChoiceTooLongText);  // a short constant: it fits
    }
    ShowStatus(status);
    return Super(cl, obj, msg);
}

}  // namespace

IPTR ControllerDispatcher(IClass* cl, Object* obj, Msg msg)
{
    if (!msg)
        return 0;
    switch (msg->MethodID) {
    case OM_SET: return HandleSet(cl, obj, reinterpret_cast<opSet*>(msg));
    case OM_GET: return Super(cl, obj, msg);
    case MUIM_AskMinMax: return HandleAskMinMax(cl, obj, reinterpret_cast<MUIP_AskMinMax*>(msg));
    case MUIM_Draw: return HandleDraw(cl, obj, msg);
    case MUIM_Setup: return HandleSetup(cl, obj, msg);
    case MUIM_Cleanup: return Super(cl, obj, msg);
    case MUIM_Controller_SetArchive:
        return HandleSetArchive(cl, obj, reinterpret_cast<MUIP_Controller_SetArchive*>(msg));
    case MUIM_Controller_OpenArchive: return HandleOpenArchive(cl, obj, msg);
    case MUIM_Controller_Unpack: return HandleUnpack(cl, obj, msg);
    case MUIM_Controller_DropArchive:
        return HandleDropArchive(cl, obj, reinterpret_cast<MUIP_Controller_DropArchive*>(msg));
    case MUIM_Controller_Relist: return HandleRelist(cl, obj, msg);
    default: return Super(cl, obj, msg);
    }
}

}  // namespace quillobrandex
