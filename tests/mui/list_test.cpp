// List.mui and Listview.mui: rows that are the list's own copies, fast with
// many rows, and the selection reported in list order.
#include <cstdio>
#include <cstring>

#include <QTreeView>

#include "mui/detail/list.h"
#include "toolkit_fixture.h"

namespace toolkit_test {
namespace {

// Runs each test against an open main window whose list starts empty, and reads the results back
// through the list's own methods. Fill puts rows in, the test acts on the list or its view, then
// Selected and Entry report what the list holds, as plain values that compare directly. Some tests
// also look at the Qt view behind the list, to show that what the program is told and what the
// user sees agree. The object tree in m_ is shared by the helpers and is valid from SetUp to
// TearDown.
class Lists : public ToolkitTest {
protected:
    void SetUp() override
    {
        // The base fixture comes up first and goes down last, so the window and its objects live
        // wholly inside it.
        ToolkitTest::SetUp();
        m_ = BuildMainWindow();
        // A failed assertion here ends SetUp and keeps the test body from running, so tests may
        // use m_ without checking it again.
        ASSERT_NE(m_.app, nullptr);
        SetAttrs(m_.window, MUIA_Window_Open, TRUE, TAG_DONE);
    }
    void TearDown() override
    {
        // One call is enough, as the window, the listview and the list are released along with the
        // application that owns them.
        MUI_DisposeObject(m_.app);
        ToolkitTest::TearDown();
    }

    std::vector<LONG> Selected()
    {
        std::vector<LONG> rows;
        // The cursor is both input and output: each call reads the last position and stores the
        // next selected row. With rows 1, 4 and 6 selected it goes from Start to 1, 4, 6 and then
        // End, which is tested before it could be stored as a row.
        LONG pos = MUIV_List_NextSelected_Start;
        for (;;) {
            DoMethod(m_.list, MUIM_List_NextSelected, &pos);
            if (pos == MUIV_List_NextSelected_End)
                return rows;
            rows.push_back(pos);
        }
    }

    std::string Entry(LONG pos)
    {
        IPTR entry = 0;
        DoMethod(m_.list, MUIM_List_GetEntry, pos, &entry);
        // A position without a row yields zero, turned into a marker text so that a missing row
        // can be compared like any other.
        return entry ? reinterpret_cast<const char*>(entry) : "(none)";
    }

    void Fill(std::initializer_list<const char*> rows)
    {
        // Rows are appended one at a time, so in an empty list the position in the braces is the
        // row number.
        for (const char* row : rows)
            DoMethod(m_.list, MUIM_List_InsertSingle, row, MUIV_List_Insert_Bottom);
    }

    MainWindow m_;
};

TEST_F(Lists, AHundredThousandRowsAreCopiedShownAndSelected)
{
    constexpr int kRows = 100000;
    // One buffer serves all the insertions. A list that kept the pointer instead of the text would
    // end up with the same content in each row.
    char name[64];
    for (int i = 0; i < kRows; ++i) {
        std::snprintf(name, sizeof name, "dir%03d/file%06d.txt", i % 1000, i);
        DoMethod(m_.list, MUIM_List_InsertSingle, name, MUIV_List_Insert_Bottom);
    }
    std::memset(name, 'x', sizeof name - 1);  // the caller's buffer is gone

    IPTR entries = 0;
    GetAttr(MUIA_List_Entries, m_.list, &entries);
    EXPECT_EQ(entries, static_cast<IPTR>(kRows));
    IPTR entry = 0;
    // Row 54321 was made with 54321 % 1000 = 321 and the number padded to six digits, hence
    // dir321/file054321.txt.
    DoMethod(m_.list, MUIM_List_GetEntry, 54321, &entry);
    EXPECT_STREQ(reinterpret_cast<const char*>(entry), "dir321/file054321.txt");
    EXPECT_NE(reinterpret_cast<const char*>(entry), name);
    // Rows count from 0, so kRows is the first position past the end.
    EXPECT_EQ(Entry(kRows), "(none)");

    mui_testing::ProcessEvents();
    EXPECT_EQ(mui::ListViewOf(m_.list)->model()->rowCount(), kRows);
    ASSERT_TRUE(mui_testing::SelectAll(m_.list));
    std::vector<LONG> selected = Selected();
    // The size is asserted before the loop, which indexes up to kRows - 1 and would otherwise run
    // past a shorter result.
    ASSERT_EQ(selected.size(), static_cast<std::size_t>(kRows));
    for (int i = 0; i < kRows; ++i)
        ASSERT_EQ(selected[static_cast<std::size_t>(i)], i);

    DoMethod(m_.list, MUIM_List_Clear);
    GetAttr(MUIA_List_Entries, m_.list, &entries);
    EXPECT_EQ(entries, 0u);
    // Clearing takes the selection away with the rows; no stale positions are reported.
    EXPECT_TRUE(Selected().empty());
}

TEST_F(Lists, SelectionComesInListOrderWhateverTheClickOrder)
{
    Fill({"a", "b", "c", "d", "e", "f", "g", "h"});
    ASSERT_TRUE(mui_testing::SelectRows(m_.list, {6, 1, 4}));
    EXPECT_EQ(Selected(), (std::vector<LONG>{1, 4, 6}));
    EXPECT_EQ(Entry(4), "e");
    // From a cursor in the middle, the rows after it.
    LONG pos = 2;
    // The cursor's own row need not be selected: from 2 the search passes 3 and stops at 4.
    DoMethod(m_.list, MUIM_List_NextSelected, &pos);
    EXPECT_EQ(pos, 4);
}

TEST_F(Lists, RowsGoWhereTheyAreInserted)
{
    Fill({"m", "t"});
    // The list grows from m t to a m t, then p is sorted in between m and t, z goes last, and b at
    // position 1 pushes m and what follows down by one.
    DoMethod(m_.list, MUIM_List_InsertSingle, "a", MUIV_List_Insert_Top);
    DoMethod(m_.list, MUIM_List_InsertSingle, "p", MUIV_List_Insert_Sorted);
    DoMethod(m_.list, MUIM_List_InsertSingle, "z", MUIV_List_Insert_Bottom);
    DoMethod(m_.list, MUIM_List_InsertSingle, "b", 1);
    EXPECT_EQ(mui_testing::ShownRows(m_.list), (std::vector<std::string>{"a", "b", "m", "p", "t", "z"}));
}

TEST_F(Lists, TheActiveRowAndSelectByMethod)
{
    Fill({"a", "b", "c"});
    SetAttrs(m_.list, MUIA_List_Active, 2, TAG_DONE);
    IPTR active = 0;
    GetAttr(MUIA_List_Active, m_.list, &active);
    // Attributes travel as unsigned IPTR values, so the result is brought back to LONG before it
    // is compared with a row or a special value.
    EXPECT_EQ(static_cast<LONG>(active), 2);
    EXPECT_EQ(Entry(MUIV_List_GetEntry_Active), "c");
    SetAttrs(m_.list, MUIA_List_Active, MUIV_List_Active_Off, TAG_DONE);
    GetAttr(MUIA_List_Active, m_.list, &active);
    EXPECT_EQ(static_cast<LONG>(active), MUIV_List_Active_Off);

    DoMethod(m_.list, MUIM_List_Select, MUIV_List_Select_All, MUIV_List_Select_On, nullptr);
    // All three rows are on at this point; toggling row 1 turns just that one off and leaves 0 and
    // 2.
    DoMethod(m_.list, MUIM_List_Select, 1, MUIV_List_Select_Toggle, nullptr);
    EXPECT_EQ(Selected(), (std::vector<LONG>{0, 2}));
    // The start value is no valid answer, so the query has to write the state itself.
    LONG state = -5;
    DoMethod(m_.list, MUIM_List_Select, 1, MUIV_List_Select_Ask, &state);
    EXPECT_EQ(state, MUIV_List_Select_Off);
}

TEST_F(Lists, TheListviewPassesListAttributesAndMethodsOn)
{
    DoMethod(m_.listview, MUIM_List_InsertSingle, "through the view", MUIV_List_Insert_Bottom);
    IPTR entries = 0;
    GetAttr(MUIA_List_Entries, m_.listview, &entries);
    EXPECT_EQ(entries, 1u);
    IPTR adjust = 0;
    // The attribute is read from the list and not from the view, to show where it ended up.
    GetAttr(MUIA_List_AdjustWidth, m_.list, &adjust);
    EXPECT_EQ(adjust, static_cast<IPTR>(TRUE)) << "given to the view, kept by the list";
    EXPECT_EQ(mui::ListViewOf(m_.list)->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(Entry(0), "through the view");
}

TEST_F(Lists, ATitleRowAndAQuietList)
{
    QTreeView* view = mui::ListViewOf(m_.list);
    EXPECT_TRUE(view->isHeaderHidden()) << "no title given";
    SetAttrs(m_.list, MUIA_List_Title, "Entries", TAG_DONE);
    EXPECT_FALSE(view->isHeaderHidden());
    EXPECT_EQ(view->model()->headerData(0, Qt::Horizontal).toString(), "Entries");

    // While the list is quiet it takes rows and answers for them, but its view still counts none.
    // Ending the quiet state brings the view up to date.
    SetAttrs(m_.list, MUIA_List_Quiet, TRUE, TAG_DONE);
    Fill({"a", "b"});
    EXPECT_EQ(view->model()->rowCount(), 0) << "the view hears of them later";
    EXPECT_EQ(Entry(1), "b");
    SetAttrs(m_.list, MUIA_List_Quiet, FALSE, TAG_DONE);
    EXPECT_EQ(view->model()->rowCount(), 2);
}

TEST_F(Lists, WithoutAConstructHookRowsAreTheGivenTexts)
{
    Object* list = MUI_NewObject(MUIC_List, TAG_DONE);
    // This list keeps the pointer it is given, so the text must outlive the row; a static array
    // does. The check below compares addresses, not contents.
    static const char kRow[] = "kept by the caller";
    DoMethod(list, MUIM_List_InsertSingle, kRow, MUIV_List_Insert_Bottom);
    IPTR entry = 0;
    DoMethod(list, MUIM_List_GetEntry, 0, &entry);
    EXPECT_EQ(reinterpret_cast<const char*>(entry), kRow);
    MUI_DisposeObject(list);
}

TEST_F(Lists, RowsShowTheirEightBitTexts)
{
    // The byte E9 alone is not valid UTF-8 and is shown as Latin-1, while C3 A9 is the UTF-8 form
    // of the same letter. Both rows therefore look alike, though their stored bytes differ.
    Fill({"plain.txt", "caf\xE9.txt", "caf\xC3\xA9.txt"});
    EXPECT_EQ(mui_testing::ShownRows(m_.list),
              (std::vector<std::string>{"plain.txt", "caf\xC3\xA9.txt", "caf\xC3\xA9.txt"}));
    EXPECT_EQ(Entry(1), "caf\xE9.txt") << "handed back as given";
}

}  // namespace
}  // namespace toolkit_test
