// The controller class: its dispatcher table against a scripted superclass,
// and its three commands on the real toolkit with the requesters answered
// as a person would.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui_driver.h"
#include "mui/mui.h"
#include "mui/mui_testing.h"
#include "ui/controller.h"
#include "ui/objects.h"
#include "ui/requesters.h"
#include "ui/status_text.h"
#include "xad/xadmaster.h"
#include "xad_spy.h"

using namespace quillobrandex;
using qbx_test::RequesterAnswer;

namespace {

const std::string DataDir = QBX_TEST_DATA;

// ---- The dispatcher table, against a superclass that answers as told --------

struct ScriptedSuper {
    static inline IPTR answer = 0;
    static inline std::vector<std::pair<ULONG, Msg>> calls;

    static IPTR Dispatch(IClass* cl, Object* obj, Msg msg)
    {
        if (msg->MethodID == OM_NEW || msg->MethodID == OM_DISPOSE)
            return DoSuperMethodA(cl, obj, msg);
        calls.emplace_back(static_cast<ULONG>(msg->MethodID), msg);
        if (msg->MethodID == MUIM_AskMinMax) {
            MUI_MinMax* mm = reinterpret_cast<MUIP_AskMinMax*>(msg)->MinMaxInfo;
            *mm = MUI_MinMax{10, 20, 30, 40, 50, 60};
        }
        return answer;
    }
};

class ControllerDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        super_ = MakeClass(nullptr, ROOTCLASS, nullptr, 0, 0);
        super_->cl_Dispatcher = &ScriptedSuper::Dispatch;
        class_ = MakeClass(nullptr, nullptr, super_, sizeof(ControllerData), 0);
        class_->cl_Dispatcher = ControllerDispatcher;
        object_ = NewObject(class_, nullptr, TAG_DONE);
        ASSERT_NE(object_, nullptr);
        ScriptedSuper::calls.clear();
    }
    void TearDown() override
    {
        DisposeObject(object_);
        FreeClass(class_);
        FreeClass(super_);
    }
    IClass* super_ = nullptr;
    IClass* class_ = nullptr;
    Object* object_ = nullptr;
};

struct DispatchCase {
    const char* what;
    ULONG method;
    IPTR superAnswer;
    IPTR expected;
};

TEST_F(ControllerDispatch, AnswersEachMethodFromTheSuperclassAsItsTableSays)
{
    TagItem tags[] = {{MUIA_Background, 1}, {TAG_IGNORE, 0}, {MUIA_ShowMe, 0}, {TAG_DONE, 0}};
    const DispatchCase cases[] = {
        {"OM_SET passes the answer", OM_SET, 42, 42},
        {"OM_GET passes the answer", OM_GET, 42, 42},
        {"MUIM_Draw answers 0", MUIM_Draw, 42, 0},
        {"MUIM_Setup turns non-zero into 1", MUIM_Setup, 42, 1},
        {"MUIM_Setup keeps 0", MUIM_Setup, 0, 0},
        {"MUIM_Cleanup passes the answer", MUIM_Cleanup, 42, 42},
        {"an unknown method goes to the superclass", 0x80001234, 42, 42},
        {"SetArchive answers as the superclass", MUIM_Controller_SetArchive, 42, 42},
        {"DropArchive answers as the superclass", MUIM_Controller_DropArchive, 42, 42},
        {"Relist answers as the superclass", MUIM_Controller_Relist, 42, 42},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSuper::calls.clear();
        ScriptedSuper::answer = c.superAnswer;
        // Room for every message layout used here.
        IPTR msg[4] = {c.method, 0, 0, 0};
        if (c.method == OM_SET)
            msg[1] = reinterpret_cast<IPTR>(tags);
        if (c.method == MUIM_Controller_SetArchive || c.method == MUIM_Controller_DropArchive)
            msg[1] = reinterpret_cast<IPTR>("no-such-archive.zip");
        EXPECT_EQ(DoMethodA(object_, reinterpret_cast<Msg>(msg)), c.expected);
        ASSERT_EQ(ScriptedSuper::calls.size(), 1u);
        EXPECT_EQ(ScriptedSuper::calls[0].first, c.method);
        EXPECT_EQ(ScriptedSuper::calls[0].second, reinterpret_cast<Msg>(msg)) << "the unchanged message";
    }
}

TEST_F(ControllerDispatch, AskMinMaxWidensWhatTheSuperclassFilled)
{
    ScriptedSuper::answer = 7;
    MUI_MinMax mm{};
    MUIP_AskMinMax msg{MUIM_AskMinMax, &mm};
    EXPECT_EQ(DoMethodA(object_, reinterpret_cast<Msg>(&msg)), 0u);
    ASSERT_EQ(ScriptedSuper::calls.size(), 1u);
    EXPECT_EQ(mm.MinWidth, 10 + 1);
    EXPECT_EQ(mm.MinHeight, 20 + 1);
    EXPECT_EQ(mm.MaxWidth, 30 + 1280);
    EXPECT_EQ(mm.MaxHeight, 40 + 1024);
    EXPECT_EQ(mm.DefWidth, 50 + 100);
    EXPECT_EQ(mm.DefHeight, 60 + 100);
}

TEST_F(ControllerDispatch, WithoutClassOrObjectAnswersZeroAndAsksNoSuperclass)
{
    ScriptedSuper::answer = 42;
    const ULONG methods[] = {0x80001234, OM_GET, MUIM_Setup, MUIM_Cleanup, OM_DISPOSE};
    for (ULONG method : methods) {
        SCOPED_TRACE(method);
        IPTR msg[3] = {method, 0, 0};
        EXPECT_EQ(ControllerDispatcher(nullptr, object_, reinterpret_cast<Msg>(msg)), 0u);
        EXPECT_EQ(ControllerDispatcher(class_, nullptr, reinterpret_cast<Msg>(msg)), 0u);
    }
    EXPECT_TRUE(ScriptedSuper::calls.empty());
}

// ---- The commands, on the real toolkit ---------------------------------------

// The entry list is a List that notes, for every row it is given, whether
// the busy pointer is up over the main window meanwhile.
struct ListSpy {
    static inline std::vector<bool> busyAtInsert;

    static IPTR Dispatch(IClass* cl, Object* obj, Msg msg)
    {
        if (msg->MethodID == MUIM_List_InsertSingle)
            busyAtInsert.push_back(mui_testing::IsBusy(MainWindow));
        return DoSuperMethodA(cl, obj, msg);
    }
};

class ControllerCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        qbx_test::Qt();
        ControllerClassPtr = MUI_CreateCustomClass(nullptr, MUIC_Area, nullptr, sizeof(ControllerData),
                                                   ControllerDispatcher);
        ASSERT_NE(ControllerClassPtr, nullptr);
        PasswordField = MUI_NewObject(MUIC_String, MUIA_String_Secret, TRUE, TAG_DONE);
        listClass_ = MUI_CreateCustomClass(nullptr, MUIC_List, nullptr, 0, &ListSpy::Dispatch);
        ASSERT_NE(listClass_, nullptr);
        ListSpy::busyAtInsert.clear();
        EntryList = NewObject(listClass_->mcc_Class, nullptr,
            MUIA_List_ConstructHook, MUIV_List_ConstructHook_String,
            MUIA_List_DestructHook, MUIV_List_DestructHook_String,
            TAG_DONE);
        Object* listView = MUI_NewObject(MUIC_Listview,
            MUIA_Listview_MultiSelect, MUIV_Listview_MultiSelect_Default,
            MUIA_Listview_Input, TRUE,
            MUIA_Listview_List, EntryList,
            TAG_DONE);
        StatusLine = MUI_NewObject(MUIC_Text, TAG_DONE);
        ControllerObject = NewObject(ControllerClassPtr->mcc_Class, nullptr, MUIA_ShowMe, FALSE, TAG_DONE);
        Object* root = MUI_NewObject(MUIC_Group,
            MUIA_Group_Child, PasswordField,
            MUIA_Group_Child, listView,
            MUIA_Group_Child, StatusLine,
            MUIA_Group_Child, ControllerObject,
            TAG_DONE);
        MainWindow = MUI_NewObject(MUIC_Window,
            MUIA_Window_Title, "Controller under test",
            MUIA_Window_RootObject, root,
            TAG_DONE);
        AppObject = MUI_NewObject(MUIC_Application,
            MUIA_Application_Title, "ControllerTest",
            MUIA_Application_Window, MainWindow,
            TAG_DONE);
        ASSERT_NE(AppObject, nullptr);
        DoMethod(StatusLine, MUIM_Notify, MUIA_Text_Contents, MUIV_EveryTime,
                 status_.object(), 2, qbx_test::SpyMethod, MUIV_TriggerValue);
    }

    void TearDown() override
    {
        MUI_DisposeObject(AppObject);
        MUI_DeleteCustomClass(ControllerClassPtr);
        MUI_DeleteCustomClass(listClass_);
        ControllerClassPtr = nullptr;
        AppObject = MainWindow = PasswordField = EntryList = StatusLine = ControllerObject = nullptr;
    }

    static std::string ArchivePath()
    {
        auto* data = static_cast<ControllerData*>(INST_DATA(ControllerClassPtr->mcc_Class, ControllerObject));
        return data->archivePath;
    }

    static std::vector<std::string> Rows()
    {
        IPTR count = 0;
        GetAttr(MUIA_List_Entries, EntryList, &count);
        std::vector<std::string> rows;
        for (LONG i = 0; i < static_cast<LONG>(count); ++i) {
            IPTR entry = 0;
            DoMethod(EntryList, MUIM_List_GetEntry, i, &entry);
            rows.push_back(entry ? reinterpret_cast<const char*>(entry) : "<null>");
        }
        return rows;
    }

    static void Select(std::initializer_list<LONG> positions)
    {
        for (LONG p : positions)
            DoMethod(EntryList, MUIM_List_Select, p, MUIV_List_Select_On, nullptr);
    }

    static std::string StatusText()
    {
        IPTR text = 0;
        GetAttr(MUIA_Text_Contents, StatusLine, &text);
        return text ? reinterpret_cast<const char*>(text) : "<null>";
    }

    // Sends MUIM_Controller_Unpack with the status line showing something,
    // so that its emptying shows.
    void Unpack(RequesterAnswer::Action action)
    {
        SetAttrs(StatusLine, MUIA_Text_Contents, "before", TAG_DONE);
        status_.clear();
        RequesterAnswer answer(std::move(action));
        DoMethod(ControllerObject, MUIM_Controller_Unpack);
        EXPECT_TRUE(answer.answered());
        EXPECT_EQ(answer.title(), "Unpack dir...");
    }

    std::vector<std::string> UnpackLines() const
    {
        std::vector<std::string> lines;
        for (const std::string& text : status_.texts())
            if (text.rfind("Unpack to ", 0) == 0)
                lines.push_back(text);
        return lines;
    }

    qbx_test::SettingsSandbox sandbox_;
    MUI_CustomClass* listClass_ = nullptr;
    qbx_test::MethodSpy status_;
    qbx_test::ScratchDir out_;
};

TEST_F(ControllerCommands, SetArchiveMakesThePathCurrentAndListsIt)
{
    const std::string path = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, path.c_str());
    EXPECT_EQ(ArchivePath(), path);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"a.txt", "docs/b.txt", "c.txt"}));
}

TEST_F(ControllerCommands, SetArchiveKeepsAPathThatCannotBeReadAsCurrent)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    const std::string missing = DataDir + "/no-such-archive.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, missing.c_str());
    EXPECT_EQ(ArchivePath(), missing);
    EXPECT_EQ(Rows().size(), 3u) << "a listing that fails leaves the rows";
    EXPECT_EQ(StatusText(), "Cannot read no-such-archive.zip: missing or not readable");
}

TEST_F(ControllerCommands, SetArchiveRefusesAPathLongerThanItsBufferWhole)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    // 152 characters: one more than archivePath holds. Cut, it would name
    // another file; listed while archivePath kept the old one, the rows
    // would not be what "Unpack" reads.
    std::string overlong = DataDir + "/";
    overlong += std::string(152 - overlong.size() - 4, 'x') + ".zip";
    ASSERT_EQ(overlong.size(), 152u);
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, overlong.c_str());
    EXPECT_EQ(ArchivePath(), plain);
    EXPECT_EQ(Rows().size(), 3u);
    EXPECT_EQ(StatusText(), "Cannot read " + overlong.substr(DataDir.size() + 1) + ": name or path too long");
}

TEST_F(ControllerCommands, OpenArchiveCancelledChangesNeitherListNorPath)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    RequesterAnswer answer(RequesterAnswer::Cancel());
    DoMethod(ControllerObject, MUIM_Controller_OpenArchive);
    EXPECT_TRUE(answer.answered());
    EXPECT_EQ(answer.title(), "Open archive...");
    EXPECT_EQ(ArchivePath(), plain);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"a.txt", "docs/b.txt", "c.txt"}));
    EXPECT_STREQ(ChosenPath, "0");
}

TEST_F(ControllerCommands, OpenArchiveListsTheChosenFile)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    const std::string locked = DataDir + "/locked.zip";
    RequesterAnswer answer(RequesterAnswer::TypePath(locked));
    DoMethod(ControllerObject, MUIM_Controller_OpenArchive);
    EXPECT_TRUE(answer.answered());
    EXPECT_EQ(ArchivePath(), locked);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"x.txt", "y.txt"}));
}

// A file that cannot be listed, chosen with "Open..." or dropped on the
// window, leaves the rows and the archive they came from; "Unpack" then
// writes what the rows show.
TEST_F(ControllerCommands, AFileThatCannotBeListedKeepsTheRowsAndTheirArchive)
{
    const std::string plain = DataDir + "/plain.zip";
    const std::string notes = out_ / "notes.zip";
    qbx_test::WriteFile(notes, "These are notes, not an archive.\n");
    // Longer than the requester's 99 characters, or than archivePath's 151.
    const std::string wide = out_ / (std::string(100, 'w') + ".zip");
    qbx_test::WriteFile(wide, "");
    const std::string overlong = out_ / (std::string(150, 'o') + ".zip");
    struct Case {
        const char* what;
        bool dropped;
        std::string path;
        std::string status;
    };
    const Case cases[] = {
        {"Open... of a text file", false, notes, "Cannot read notes.zip: not a known archive"},
        {"a drop of a text file", true, notes, "Cannot read notes.zip: not a known archive"},
        {"a drop of a missing file", true, out_ / "gone.zip",
         "Cannot read gone.zip: missing or not readable"},
        {"Open... of a path the requester cannot hold", false, wide, ChoiceTooLongText},
        {"a drop of a path archivePath cannot hold", true, overlong,
         "Cannot read " + std::string(150, 'o') + ".zip: name or path too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
        if (c.dropped) {
            DoMethod(ControllerObject, MUIM_Controller_DropArchive, c.path.c_str());
        } else {
            RequesterAnswer answer(RequesterAnswer::TypePath(c.path));
            DoMethod(ControllerObject, MUIM_Controller_OpenArchive);
            EXPECT_TRUE(answer.answered());
        }
        EXPECT_EQ(ArchivePath(), plain);
        EXPECT_EQ(Rows(), (std::vector<std::string>{"a.txt", "docs/b.txt", "c.txt"}));
        EXPECT_EQ(StatusText(), c.status);
    }
    Select({0, 2});
    qbx_test::ScratchDir dest;
    Unpack(RequesterAnswer::TypePath(dest.path().string()));
    EXPECT_EQ(qbx_test::FilesBelow(dest.path()), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(qbx_test::ReadFile(dest.path() / "c.txt"), "charlie\n");
}

TEST_F(ControllerCommands, ADroppedArchiveBecomesTheCurrentOne)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    SetAttrs(StatusLine, MUIA_Text_Contents, "Cannot read notes.zip: not a known archive", TAG_DONE);
    const std::string locked = DataDir + "/locked.zip";
    DoMethod(ControllerObject, MUIM_Controller_DropArchive, locked.c_str());
    EXPECT_EQ(ArchivePath(), locked);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"x.txt", "y.txt"}));
    EXPECT_EQ(StatusText(), "") << "the old failure is no longer true";
}

// locked.zip stands for an archive whose directory is encrypted with
// "quill": the library answers XADERR_PASSWORD to any other password.
// Opened without it, it asks for one; a confirmed password lists it, and
// it becomes current only once its rows show.
TEST_F(ControllerCommands, AConfirmedPasswordListsTheArchiveThatAskedForIt)
{
    const std::string plain = DataDir + "/plain.zip";
    const std::string locked = DataDir + "/locked.zip";
    const std::vector<std::string> plainRows = {"a.txt", "docs/b.txt", "c.txt"};
    archive_test::XadSpy spy;
    spy.lockDirectory(locked, "quill");
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    status_.clear();
    struct Step {
        const char* what;
        const char* typed;  // null: dropped, not confirmed
        std::string archive;
        std::vector<std::string> rows;
        std::string status;
    };
    const Step steps[] = {
        {"dropped with the field blank", nullptr, plain, plainRows, "Cannot read locked.zip: password needed"},
        {"a wrong password", "wrong", plain, plainRows, "Cannot read locked.zip: wrong password"},
        {"the field emptied again", "", plain, plainRows, "Cannot read locked.zip: password needed"},
        {"the right one", "quill", locked, {"x.txt", "y.txt"}, ""},
        {"confirmed again: the current archive", "quill", locked, {"x.txt", "y.txt"}, ""},
        {"then a wrong one", "wrong", locked, {"x.txt", "y.txt"}, "Cannot read locked.zip: wrong password"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.typed) {
            SetAttrs(PasswordField, MUIA_String_Contents, step.typed, TAG_DONE);
            DoMethod(ControllerObject, MUIM_Controller_Relist);
        } else {
            DoMethod(ControllerObject, MUIM_Controller_DropArchive, locked.c_str());
        }
        EXPECT_EQ(ArchivePath(), step.archive);
        EXPECT_EQ(Rows(), step.rows);
        EXPECT_EQ(StatusText(), step.status);
    }
    for (const std::string& text : status_.texts())
        EXPECT_EQ(text.find("quill"), std::string::npos) << "the password is never shown";
}

TEST_F(ControllerCommands, AnArchiveGivenAtStartListsAtOnceWithTheRememberedPassword)
{
    const std::string locked = DataDir + "/locked.zip";
    archive_test::XadSpy spy;
    spy.lockDirectory(locked, "quill");
    SetAttrs(PasswordField, MUIA_String_Contents, "quill", TAG_DONE);
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, locked.c_str());
    EXPECT_EQ(Rows(), (std::vector<std::string>{"x.txt", "y.txt"}));
    EXPECT_EQ(StatusText(), "");
}

TEST_F(ControllerCommands, AnArchiveGivenAtStartIsCurrentAndListedOnceThePasswordIsConfirmed)
{
    const std::string locked = DataDir + "/locked.zip";
    archive_test::XadSpy spy;
    spy.lockDirectory(locked, "quill");
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, locked.c_str());
    EXPECT_EQ(ArchivePath(), locked);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(StatusText(), "Cannot read locked.zip: password needed");
    SetAttrs(PasswordField, MUIA_String_Contents, "quill", TAG_DONE);
    DoMethod(ControllerObject, MUIM_Controller_Relist);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"x.txt", "y.txt"}));
    EXPECT_EQ(StatusText(), "");
}

TEST_F(ControllerCommands, AConfirmedPasswordWithNoArchiveListsNothing)
{
    archive_test::XadSpy spy;
    SetAttrs(PasswordField, MUIA_String_Contents, "quill", TAG_DONE);
    SetAttrs(StatusLine, MUIA_Text_Contents, "before", TAG_DONE);
    DoMethod(ControllerObject, MUIM_Controller_Relist);
    EXPECT_TRUE(spy.log().empty()) << "XAD is not even opened";
    EXPECT_EQ(StatusText(), "before");
}

TEST_F(ControllerCommands, UnpackWithNoRowSelectedExtractsNothing)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    Unpack(RequesterAnswer::TypePath(out_.path().string()));
    EXPECT_TRUE(qbx_test::FilesBelow(out_.path()).empty());
    EXPECT_TRUE(UnpackLines().empty());
    EXPECT_EQ(StatusText(), "Nothing unpacked: no entry selected");
}

TEST_F(ControllerCommands, UnpackCancelledExtractsNothing)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    Select({0, 1, 2});
    Unpack(RequesterAnswer::Cancel());
    EXPECT_TRUE(UnpackLines().empty());
    EXPECT_EQ(StatusText(), "");
    EXPECT_STREQ(ChosenPath, "0");
}

TEST_F(ControllerCommands, UnpackExtractsEverySelectedRowInListOrder)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    Select({2, 0});  // chosen out of order: the list reports them in its own
    Unpack(RequesterAnswer::TypePath(out_.path().string()));

    const std::string dest = out_.drawer();
    EXPECT_EQ(UnpackLines(), (std::vector<std::string>{"Unpack to " + dest + "a.txt...",
                                                       "Unpack to " + dest + "c.txt..."}));
    EXPECT_EQ(qbx_test::FilesBelow(out_.path()), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(qbx_test::ReadFile(out_.path() / "a.txt"), "alpha\n");
    EXPECT_EQ(qbx_test::ReadFile(out_.path() / "c.txt"), "charlie\n");
    EXPECT_EQ(StatusText(), "");
    EXPECT_EQ(Rows(), (std::vector<std::string>{"a.txt", "docs/b.txt", "c.txt"})) << "rows stay as they were";
}

TEST_F(ControllerCommands, UnpackCreatesTheDirectoriesOfAnEntry)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    Select({1});
    Unpack(RequesterAnswer::TypePath(out_.path().string()));
    EXPECT_EQ(qbx_test::ReadFile(out_.path() / "docs" / "b.txt"), "bravo\n");
    EXPECT_EQ(Rows()[1], "docs/b.txt") << "the list keeps its own text of the row";
}

std::string Repeat(const std::string& line, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += line;
    return out;
}

TEST_F(ControllerCommands, UnpackHandsThePasswordReadBeforeTheRequesterToEveryEntry)
{
    const std::string locked = DataDir + "/locked.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, locked.c_str());
    SetAttrs(PasswordField, MUIA_String_Contents, "quill", TAG_DONE);
    Select({0, 1});
    const std::string dest = out_.path().string();
    // The field changes while the requester is open: what counts is the
    // text it held when "Unpack" started.
    Unpack([dest](QFileDialog& dialog) {
        SetAttrs(PasswordField, MUIA_String_Contents, "wrong", TAG_DONE);
        RequesterAnswer::TypePath(dest)(dialog);
    });
    EXPECT_EQ(qbx_test::ReadFile(out_.path() / "x.txt"), Repeat("x-ray\n", 40));
    EXPECT_EQ(qbx_test::ReadFile(out_.path() / "y.txt"), Repeat("yankee\n", 40));
}

TEST_F(ControllerCommands, UnpackWithTheWrongPasswordWritesNothing)
{
    const std::string locked = DataDir + "/locked.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, locked.c_str());
    SetAttrs(PasswordField, MUIA_String_Contents, "wrong", TAG_DONE);
    Select({0, 1});
    Unpack(RequesterAnswer::TypePath(out_.path().string()));
    EXPECT_TRUE(qbx_test::FilesBelow(out_.path()).empty());
    EXPECT_EQ(StatusText(), "2 of 2 entries not unpacked: wrong password");
}

// mixed.zip: one.txt, two.txt, secret.txt (encrypted), four.txt, five.txt.
TEST_F(ControllerCommands, AWrongPasswordAmongFiveSaysSoAndTheOtherFourAreWritten)
{
    const std::string mixed = DataDir + "/mixed.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, mixed.c_str());
    SetAttrs(PasswordField, MUIA_String_Contents, "wrong", TAG_DONE);
    Select({0, 1, 2, 3, 4});
    Unpack(RequesterAnswer::TypePath(out_.path().string()));
    EXPECT_EQ(qbx_test::FilesBelow(out_.path()),
              (std::vector<std::string>{"five.txt", "four.txt", "one.txt", "two.txt"}));
    EXPECT_EQ(qbx_test::ReadFile(out_.path() / "five.txt"), "five\n");
    EXPECT_EQ(StatusText(), "1 of 5 entries not unpacked: wrong password");
}

// Rows whose names the program refuses, as a hostile archive's would be.
TEST_F(ControllerCommands, UnpackSaysWhyARefusedRowWasNotWritten)
{
    const std::string plain = DataDir + "/plain.zip";
    struct Case {
        std::string row;
        const char* status;
    };
    const Case cases[] = {
        {std::string(150, 'n'), "1 of 1 entry not unpacked: name or path too long"},
        {"../escape.txt", "1 of 1 entry not unpacked: name leads outside the folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
        DoMethod(EntryList, MUIM_List_Clear);
        DoMethod(EntryList, MUIM_List_InsertSingle, c.row.c_str(), MUIV_List_Insert_Bottom);
        Select({0});
        Unpack(RequesterAnswer::TypePath(out_.path().string()));
        EXPECT_TRUE(qbx_test::FilesBelow(out_.path()).empty());
        EXPECT_EQ(StatusText(), c.status);
    }
}

// The library answers XADERR_BREAK when the user stops the work.
TEST_F(ControllerCommands, AStoppedEntryStartsNoFurtherOne)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    Select({0, 1, 2});
    archive_test::XadSpy spy;
    spy.answerUnArc(2, XADERR_BREAK);
    Unpack(RequesterAnswer::TypePath(out_.path().string()));
    EXPECT_EQ(qbx_test::FilesBelow(out_.path()), (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(std::count_if(spy.log().begin(), spy.log().end(),
                            [](const std::string& line) { return line.rfind("xadFileUnArcA", 0) == 0; }),
              2);
    EXPECT_EQ(StatusText(), "2 of 3 entries not unpacked: stopped");
}

TEST_F(ControllerCommands, ShowsTheBusyPointerOnlyWhileAnArchiveIsListed)
{
    SetAttrs(MainWindow, MUIA_Window_Open, TRUE, TAG_DONE);
    ASSERT_NE(_window(ControllerObject), nullptr) << "the hidden controller knows its window";

    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    EXPECT_EQ(ListSpy::busyAtInsert, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(mui_testing::IsBusy(MainWindow));

    ListSpy::busyAtInsert.clear();
    bool busyInRequester = true;
    const std::string locked = DataDir + "/locked.zip";
    {
        RequesterAnswer answer([&](QFileDialog& dialog) {
            busyInRequester = mui_testing::IsBusy(MainWindow);
            RequesterAnswer::TypePath(locked)(dialog);
        });
        DoMethod(ControllerObject, MUIM_Controller_OpenArchive);
    }
    EXPECT_FALSE(busyInRequester);
    EXPECT_EQ(ListSpy::busyAtInsert, (std::vector<bool>{true, true}));
    EXPECT_FALSE(mui_testing::IsBusy(MainWindow));

    ListSpy::busyAtInsert.clear();
    DoMethod(ControllerObject, MUIM_Controller_DropArchive, plain.c_str());
    EXPECT_EQ(ListSpy::busyAtInsert, (std::vector<bool>{true, true, true}));
    EXPECT_FALSE(mui_testing::IsBusy(MainWindow));
    DoMethod(ControllerObject, MUIM_Controller_DropArchive, locked.c_str());

    // Unpacking leaves the pointer alone, in the requester and while the
    // entries are written.
    SetAttrs(PasswordField, MUIA_String_Contents, "quill", TAG_DONE);
    Select({0});
    std::vector<bool> busyWhileWriting;
    status_.onCall([&] { busyWhileWriting.push_back(mui_testing::IsBusy(MainWindow)); });
    busyInRequester = true;
    const std::string dest = out_.path().string();
    Unpack([&](QFileDialog& dialog) {
        busyInRequester = mui_testing::IsBusy(MainWindow);
        RequesterAnswer::TypePath(dest)(dialog);
    });
    EXPECT_FALSE(busyInRequester);
    EXPECT_EQ(UnpackLines().size(), 1u);
    EXPECT_FALSE(busyWhileWriting.empty());
    EXPECT_EQ(std::count(busyWhileWriting.begin(), busyWhileWriting.end(), true), 0);
}

TEST_F(ControllerCommands, ListsWithoutTheBusyPointerWhileTheWindowIsClosed)
{
    const std::string plain = DataDir + "/plain.zip";
    DoMethod(ControllerObject, MUIM_Controller_SetArchive, plain.c_str());
    EXPECT_EQ(_window(ControllerObject), nullptr);
    EXPECT_EQ(Rows().size(), 3u);
    EXPECT_EQ(ListSpy::busyAtInsert, (std::vector<bool>{false, false, false}));
}

TEST_F(ControllerCommands, AskMinMaxAddsItsSumsToTheAreaLimits)
{
    MUI_MinMax area{};
    MUIP_AskMinMax toArea{MUIM_AskMinMax, &area};
    DoSuperMethodA(ControllerClassPtr->mcc_Class, ControllerObject, reinterpret_cast<Msg>(&toArea));
    MUI_MinMax mm{};
    MUIP_AskMinMax msg{MUIM_AskMinMax, &mm};
    EXPECT_EQ(DoMethodA(ControllerObject, reinterpret_cast<Msg>(&msg)), 0u);
    EXPECT_EQ(mm.MinWidth, area.MinWidth + 1);
    EXPECT_EQ(mm.DefWidth, area.DefWidth + 100);
    EXPECT_EQ(mm.MaxWidth, area.MaxWidth + 1280);
    EXPECT_EQ(mm.MinHeight, area.MinHeight + 1);
    EXPECT_EQ(mm.DefHeight, area.DefHeight + 100);
    EXPECT_EQ(mm.MaxHeight, area.MaxHeight + 1024);
}

}  // namespace
