// The about box, the toolkit's own windows, the busy pointer, the status
// text drawn at once but at most once a frame, and files dropped on an
// AppWindow from a file manager.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPaintEvent>

#include "mui/detail/area.h"
#include "mui/detail/window.h"
#include "toolkit_fixture.h"

namespace toolkit_test {
namespace {

class Windows : public ToolkitTest {
protected:
    void SetUp() override
    {
        ToolkitTest::SetUp();
        m_ = BuildMainWindow("Windows test");
        ASSERT_NE(m_.app, nullptr);
        SetAttrs(m_.window, MUIA_Window_Open, TRUE, TAG_DONE);
    }
    void TearDown() override
    {
        MUI_DisposeObject(m_.app);
        ToolkitTest::TearDown();
    }
    MainWindow m_;
};

std::vector<QString> LabelTexts(QWidget* w)
{
    std::vector<QString> texts;
    for (QLabel* label : w->findChildren<QLabel*>())
        texts.push_back(label->text());
    return texts;
}

TEST_F(Windows, TheAboutBoxShowsTheApplicationAndClosesItself)
{
    DoMethod(m_.about, MUIM_Set, MUIA_Window_Open, TRUE);
    QWidget* about = mui::WindowWidgetOf(m_.about);
    ASSERT_TRUE(about->isVisible());
    EXPECT_EQ(LabelTexts(about), (std::vector<QString>{"Windows test", "1.1 (27.06.14) Toolkit test 2014 A. Author",
                                                       "(c) 2014 A. Author", "A. Author", "A toolkit under test"}));
    EXPECT_EQ(about->windowTitle(), "About Windows test");
    // Asked again while open: the same window, raised.
    DoMethod(m_.about, MUIM_Set, MUIA_Window_Open, TRUE);
    ASSERT_TRUE(mui_testing::CloseWindow(m_.about));
    DrainInput(m_.app);
    EXPECT_FALSE(about->isVisible());
}

int VisibleToplevels()
{
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        n += w->isVisible() ? 1 : 0;
    return n;
}

TEST_F(Windows, AboutMuiOpensTheToolkitsOwnWindowOnce)
{
    const int before = VisibleToplevels();
    EXPECT_TRUE(DoMethod(m_.app, MUIM_Application_AboutMUI, m_.window));
    EXPECT_TRUE(DoMethod(m_.app, MUIM_Application_AboutMUI, m_.window));
    EXPECT_EQ(VisibleToplevels(), before + 1);
    QDialog* about = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible())
            about = d;
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "About the toolkit");
    bool namesQt = false;
    for (const QString& text : LabelTexts(about))
        namesQt = namesQt || text.contains(QString::fromLatin1(qVersion()));
    EXPECT_TRUE(namesQt);
}

TEST_F(Windows, TheBusyPointerComesAndGoesAtOnce)
{
    Window* win = _window(m_.spy);
    ASSERT_NE(win, nullptr);
    EXPECT_FALSE(mui_testing::IsBusy(m_.window));
    SetWindowPointer(win, WA_BusyPointer, 1, TAG_DONE);
    EXPECT_TRUE(mui_testing::IsBusy(m_.window));
    SetWindowPointer(win, WA_BusyPointer, 1, TAG_DONE);  // twice is once
    SetWindowPointer(win, WA_BusyPointer, 0, TAG_DONE);
    EXPECT_FALSE(mui_testing::IsBusy(m_.window));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    // A window that closes while busy gives the pointer back.
    SetWindowPointer(win, WA_BusyPointer, 1, TAG_DONE);
    SetAttrs(m_.window, MUIA_Window_Open, FALSE, TAG_DONE);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

TEST_F(Windows, AStatusTextIsDrawnAtOnceAndAtMostOnceAFrame)
{
    auto* label = qobject_cast<QLabel*>(mui::AreaOf(m_.status)->widget.data());
    ASSERT_NE(label, nullptr);
    mui_testing::ProcessEvents(20);
    PaintCounter counter;
    label->installEventFilter(&counter);

    // After a quiet moment a new text is painted inside the set itself.
    SetAttrs(m_.status, MUIA_Text_Contents, "Unpack to Ram:out/a...", TAG_DONE);
    EXPECT_EQ(label->text(), "Unpack to Ram:out/a...");
    EXPECT_EQ(counter.paints, 1);

    // A long run of texts without the event loop paints about once a frame.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int sets = 0;
    char text[64];
    while (Clock::now() - start < std::chrono::milliseconds(100)) {
        std::snprintf(text, sizeof text, "Unpack to Ram:out/%d...", sets++);
        SetAttrs(m_.status, MUIA_Text_Contents, text, TAG_DONE);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GT(sets, 50);
    EXPECT_LE(counter.paints, 1 + elapsed / 16 + 2);
    // The newest is on screen within a frame once events flow.
    mui_testing::ProcessEvents(20);
    EXPECT_EQ(label->text(), QString::fromLatin1(text));
    IPTR got = 0;
    GetAttr(MUIA_Text_Contents, m_.status, &got);
    EXPECT_STREQ(reinterpret_cast<const char*>(got), text);
    label->removeEventFilter(&counter);
}

// The first local file's path reaches the program through the input
// queue, and nothing else does.
TEST_F(Windows, TheFirstLocalFileArrivesAsACopyThroughTheInputQueue)
{
    struct Case {
        const char* what;
        std::vector<std::string> urls;
        Object* MainWindow::*over;
        mui_testing::DropTaken taken;
        std::vector<std::string> paths;
    };
    using mui_testing::DropTaken;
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
    DoMethod(m_.window, MUIM_Notify, MUIA_Window_DroppedPath, MUIV_EveryTime, m_.spy, 2, MUIM_Spy_Text,
             MUIV_TriggerValue);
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

TEST_F(Windows, AWindowThatIsNoAppWindowTakesNoFiles)
{
    DoMethod(m_.about, MUIM_Notify, MUIA_Window_DroppedPath, MUIV_EveryTime, m_.spy, 2, MUIM_Spy_Text,
             MUIV_TriggerValue);
    SetAttrs(m_.about, MUIA_Window_Open, TRUE, TAG_DONE);
    EXPECT_EQ(mui_testing::DropUrls(m_.about, {"file:///tmp/pack.zip"}), mui_testing::DropTaken::Refused);
    DrainInput(m_.app);
    EXPECT_TRUE(SpyTexts().empty());
}

}  // namespace
}  // namespace toolkit_test
