// Files dropped on an AppWindow from a file manager: the first local file's
// path reaches the program through the input queue, and nothing else does.
#include <string>
#include <vector>

#include "toolkit_fixture.h"

namespace toolkit_test {
namespace {

using mui_testing::DropTaken;

class Drops : public ToolkitTest {
protected:
    void SetUp() override
    {
        ToolkitTest::SetUp();
        m_ = BuildMainWindow("Drop test");
        ASSERT_NE(m_.app, nullptr);
        SetAttrs(m_.window, MUIA_Window_Open, TRUE, TAG_DONE);
        DoMethod(m_.window, MUIM_Notify, MUIA_Window_DroppedPath, MUIV_EveryTime, m_.spy, 2, MUIM_Spy_Text,
                 MUIV_TriggerValue);
    }
    void TearDown() override
    {
        MUI_DisposeObject(m_.app);
        ToolkitTest::TearDown();
    }
    MainWindow m_;
};

TEST_F(Drops, TheFirstLocalFileArrivesAsACopyThroughTheInputQueue)
{
    struct Case {
        const char* what;
        std::vector<std::string> urls;
        Object* MainWindow::*over;
        DropTaken taken;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"one file", {"file:///tmp/pack.zip"}, nullptr, DropTaken::Copy, {"/tmp/pack.zip"}},
        {"several: the first", {"file:///tmp/a.zip", "file:///tmp/b.zip"}, &MainWindow::listview, DropTaken::Copy,
         {"/tmp/a.zip"}},
        {"a web address before a file", {"https://example.org/a.zip", "file:///tmp/b.zip"}, &MainWindow::button,
         DropTaken::Copy, {"/tmp/b.zip"}},
        {"a name with a blank and an umlaut", {"file:///tmp/my%20p%C3%A4ck.zip"}, nullptr, DropTaken::Copy,
         {"/tmp/my p\xC3\xA4" "ck.zip"}},
        {"over the password field", {"file:///tmp/pack.zip"}, &MainWindow::password, DropTaken::Copy,
         {"/tmp/pack.zip"}},
        {"no local file", {"https://example.org/a.zip"}, nullptr, DropTaken::Refused, {}},
        {"over the password field, no local file", {"https://example.org/a.zip"}, &MainWindow::password,
         DropTaken::Refused, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpyTexts().clear();
        EXPECT_EQ(mui_testing::DropUrls(m_.window, c.urls, c.over ? m_.*c.over : nullptr), c.taken);
        EXPECT_TRUE(SpyTexts().empty()) << "only once the input is applied";
        DrainInput(m_.app);
        EXPECT_EQ(SpyTexts(), c.paths);
    }
    IPTR contents = 0;
    GetAttr(MUIA_String_Contents, m_.password, &contents);
    EXPECT_STREQ(reinterpret_cast<const char*>(contents), "") << "no path typed into the field";
}

TEST_F(Drops, AWindowThatIsNoAppWindowTakesNoFiles)
{
    SetAttrs(m_.about, MUIA_Window_Open, TRUE, TAG_DONE);
    EXPECT_EQ(mui_testing::DropUrls(m_.about, {"file:///tmp/pack.zip"}), DropTaken::Refused);
    DrainInput(m_.app);
    EXPECT_TRUE(SpyTexts().empty());
}

}  // namespace
}  // namespace toolkit_test
