// Long work of the program's, as a library reports it to exec (ExecBusy):
// the toolkit paints the text set for it before it begins, keeps the
// windows alive, fills a long entry's gauge, holds what the user does
// until the work has ended, and asks the work to stop on a quit.
#include <chrono>
#include <functional>
#include <thread>

#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include "exec/exec.h"
#include "mui/detail/text.h"
#include "mui/detail/window.h"
#include "toolkit_fixture.h"

namespace toolkit_test {
namespace {

// What a widget showed each time it was painted.
class PaintLog : public QObject {
public:
    explicit PaintLog(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    std::vector<QString> texts;
    std::vector<QSize> sizes;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            auto* label = qobject_cast<QLabel*>(widget_);
            texts.push_back(label ? label->text() : QString());
            sizes.push_back(widget_->size());
        }
        return false;
    }

private:
    QWidget* widget_;
};

class Busy : public ToolkitTest {
protected:
    void SetUp() override
    {
        ToolkitTest::SetUp();
        m_ = BuildMainWindow();
        ASSERT_NE(m_.app, nullptr);
        DoMethod(m_.window, MUIM_Notify, MUIA_Window_CloseRequest, TRUE, m_.app, 2, MUIM_Application_ReturnID,
                 MUIV_Application_ReturnID_Quit);
        SetAttrs(m_.window, MUIA_Window_Open, TRUE, TAG_DONE);
        mui_testing::ProcessEvents(50);
    }
    void TearDown() override
    {
        MUI_DisposeObject(m_.app);
        ToolkitTest::TearDown();
    }

    QWidget* Main() { return mui::WindowWidgetOf(m_.window); }

    // Work that reports itself, with `during` run by Qt inside its first
    // report; the answer of the last report.
    BOOL Work(std::function<void()> during, int reports = 2)
    {
        QTimer::singleShot(0, Main(), std::move(during));
        BOOL stop = FALSE;
        for (int i = 0; i < reports; ++i)
            stop = ExecBusy(0, 0, BUSYF_BEGIN);
        return stop;
    }

    MainWindow m_;
};

QLabel* LabelShowing(QWidget* root, const QString& text)
{
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == text)
            return label;
    return nullptr;
}

TEST_F(Busy, ATextSetWithinAFrameIsPaintedBeforeTheWorkBegins)
{
    SetAttrs(m_.status, MUIA_Text_Contents, "Unpack to quick...", TAG_DONE);
    QLabel* status = LabelShowing(Main(), "Unpack to quick...");
    ASSERT_NE(status, nullptr);
    PaintLog log(status);
    // Set right after the last paint: its paint is due with the next frame.
    SetAttrs(m_.status, MUIA_Text_Contents, "Unpack to long...", TAG_DONE);
    ASSERT_TRUE(log.texts.empty());
    EXPECT_FALSE(ExecBusy(0, 1000, BUSYF_BEGIN));
    ASSERT_FALSE(log.texts.empty()) << "nothing painted before the work went on";
    EXPECT_EQ(log.texts.front(), "Unpack to long...");
}

TEST_F(Busy, ALongEntrysProgressFillsTheGaugeBehindItsText)
{
    SetAttrs(m_.status, MUIA_Text_Contents, "Unpack to long...", TAG_DONE);
    ExecBusy(0, 1000, BUSYF_BEGIN);
    ExecBusy(100, 1000, BUSYF_BEGIN);
    EXPECT_LT(mui::TextGauge(m_.status), 0) << "work shorter than half a second shows none";
    std::this_thread::sleep_for(std::chrono::milliseconds(520));
    ExecBusy(250, 1000, 0);
    EXPECT_DOUBLE_EQ(mui::TextGauge(m_.status), 0.25);
    EXPECT_EQ(mui_testing::ShownText(m_.status), "Unpack to long...");
    std::this_thread::sleep_for(std::chrono::milliseconds(17));
    ExecBusy(750, 1000, 0);
    EXPECT_DOUBLE_EQ(mui::TextGauge(m_.status), 0.75);

    // The next text is another piece of work's; the loop's return ends it.
    SetAttrs(m_.status, MUIA_Text_Contents, "", TAG_DONE);
    EXPECT_LT(mui::TextGauge(m_.status), 0);
    SetAttrs(m_.status, MUIA_Text_Contents, "Unpack to other...", TAG_DONE);
    ExecBusy(0, 1000, BUSYF_BEGIN);
    std::this_thread::sleep_for(std::chrono::milliseconds(520));
    ExecBusy(500, 1000, 0);
    EXPECT_DOUBLE_EQ(mui::TextGauge(m_.status), 0.5);
    DrainInput(m_.app);
    EXPECT_LT(mui::TextGauge(m_.status), 0);
}

TEST_F(Busy, TheWindowRepaintsWhenResizedDuringTheWork)
{
    PaintLog log(Main());
    const QSize grown = Main()->size() + QSize(40, 30);
    Work([&] { Main()->resize(grown); });
    ASSERT_FALSE(log.sizes.empty()) << "no paint during the work";
    EXPECT_EQ(log.sizes.back(), grown);
}

TEST_F(Busy, WhatTheUserDoesWaitsForTheWorkToEnd)
{
    DoMethod(m_.button, MUIM_Notify, MUIA_Pressed, FALSE, m_.spy, 2, MUIM_Spy_Hit, 0);
    QWindow* window = Main()->windowHandle();
    ASSERT_NE(window, nullptr);
    auto* edit = Main()->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    edit->setFocus(Qt::OtherFocusReason);
    QWidget* button = Main()->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    const QPoint onButton = button->mapTo(Main(), button->rect().center());
    // As the window system delivers them: to the window.
    EXPECT_FALSE(Work([&] {
        QTest::keyClick(window, 'a');
        QTest::keyClick(window, 'b');
        QTest::mouseClick(window, Qt::LeftButton, {}, onButton);
    }));
    EXPECT_EQ(edit->text(), "") << "typed into the field during the work";
    EXPECT_TRUE(SpyLog().empty()) << "a command ran inside the work";

    DrainInput(m_.app);
    EXPECT_EQ(edit->text(), "ab");
    EXPECT_EQ(SpyLog(), (std::vector<Call>{{MUIM_Spy_Hit, 0}}));
}

struct QuitCase {
    const char* name;
    std::function<void(const MainWindow&)> act;
    bool quits;
};

void PrintTo(const QuitCase& c, std::ostream* os)
{
    *os << c.name;
}

class QuitDuringWork : public Busy, public testing::WithParamInterface<QuitCase> {};

TEST_P(QuitDuringWork, StopsTheWorkAndEndsTheLoopWhenItIsDone)
{
    const QuitCase& c = GetParam();
    SetAttrs(m_.about, MUIA_Window_Open, TRUE, TAG_DONE);
    mui_testing::ProcessEvents(20);
    EXPECT_EQ(Work([&] { c.act(m_); }), c.quits ? TRUE : FALSE);
    const std::vector<IPTR> quit{static_cast<IPTR>(MUIV_Application_ReturnID_Quit)};
    EXPECT_EQ(DrainInput(m_.app) == quit, c.quits);
}

INSTANTIATE_TEST_SUITE_P(
    Busy, QuitDuringWork,
    testing::Values(
        QuitCase{"CtrlQ",
                 [](const MainWindow& m) {
                     QWidget* w = mui::WindowWidgetOf(m.window);
                     w->activateWindow();
                     QTest::keyClick(w->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
                 },
                 true},
        QuitCase{"CloseGadget", [](const MainWindow& m) { mui_testing::CloseWindow(m.window); }, true},
        QuitCase{"AnotherWindowsCloseGadget", [](const MainWindow& m) { mui_testing::CloseWindow(m.about); },
                 false}),
    [](const testing::TestParamInfo<QuitCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace toolkit_test
