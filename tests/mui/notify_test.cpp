// MUIM_Notify: what fires, with which values, in which order, on which
// target.
#include "toolkit_fixture.h"

namespace toolkit_test {
namespace {

using Notifications = ToolkitTest;

// Three notifications watch one attribute and a fourth watches another, so the log shows which of
// them fired, in which order and with which value.
TEST_F(Notifications, FireInsideTheSetInOrderOfInstallation)
{
    Object* spy = NewSpy();
    Object* area = MUI_NewObject(MUIC_Area, TAG_DONE);
    ASSERT_TRUE(spy && area);
    // The number after the target counts the method and its arguments, here 2. The trigger
    // placeholder is replaced by the new value when the notification fires.
    DoMethod(area, MUIM_Notify, MUIA_Selected, MUIV_EveryTime, spy, 2, MUIM_Spy_Hit, MUIV_TriggerValue);
    // This one fires just when the value becomes TRUE, and passes its negation: a set to TRUE logs
    // 0.
    DoMethod(area, MUIM_Notify, MUIA_Selected, TRUE, spy, 2, MUIM_Spy_Other, MUIV_NotTriggerValue);
    DoMethod(area, MUIM_Notify, MUIA_Selected, MUIV_EveryTime, spy, 2, MUIM_Spy_Hit, 42);
    DoMethod(area, MUIM_Notify, MUIA_Disabled, MUIV_EveryTime, spy, 2, MUIM_Spy_Other, 7);

    SetAttrs(area, MUIA_Selected, TRUE, TAG_DONE);
    EXPECT_EQ(SpyLog(), (std::vector<Call>{{MUIM_Spy_Hit, 1}, {MUIM_Spy_Other, 0}, {MUIM_Spy_Hit, 42}}));
    SpyLog().clear();
    // Setting by method notifies as SetAttrs does. With FALSE the TRUE-only notification stays
    // silent, so two calls remain of the three.
    DoMethod(area, MUIM_Set, MUIA_Selected, FALSE);
    EXPECT_EQ(SpyLog(), (std::vector<Call>{{MUIM_Spy_Hit, 0}, {MUIM_Spy_Hit, 42}}));

    // One set of two attributes fires in the order of the tag list.
    SpyLog().clear();
    SetAttrs(area, MUIA_Disabled, TRUE, MUIA_Selected, TRUE, TAG_DONE);
    EXPECT_EQ(SpyLog(), (std::vector<Call>{{MUIM_Spy_Other, 7}, {MUIM_Spy_Hit, 1}, {MUIM_Spy_Other, 0},
                                           {MUIM_Spy_Hit, 42}}));

    SpyLog().clear();
    DoMethod(area, MUIM_NoNotifySet, MUIA_Selected, FALSE);
    EXPECT_TRUE(SpyLog().empty());
    // Starts at 1 so that a 0 afterwards must have come from the object.
    IPTR selected = 1;
    GetAttr(MUIA_Selected, area, &selected);
    EXPECT_EQ(selected, 0u) << "the value is set all the same";

    // Removes the three notifications on this attribute together, whatever value they wait for.
    DoMethod(area, MUIM_KillNotify, MUIA_Selected);
    SetAttrs(area, MUIA_Selected, TRUE, TAG_DONE);
    EXPECT_TRUE(SpyLog().empty());
    // The source goes before the spy, so no notification is left naming a disposed target.
    MUI_DisposeObject(area);
    MUI_DisposeObject(spy);
}

TEST_F(Notifications, TargetSeesTheNewValue)
{
    Object* source = MUI_NewObject(MUIC_String, TAG_DONE);
    Object* mirror = MUI_NewObject(MUIC_Text, TAG_DONE);
    ASSERT_TRUE(source && mirror);
    // Three parameters follow: the method, the attribute to set and the value. For a string
    // attribute the trigger value is the text pointer, which the mirror receives as its contents.
    DoMethod(source, MUIM_Notify, MUIA_String_Contents, MUIV_EveryTime, mirror, 3, MUIM_Set, MUIA_Text_Contents,
             MUIV_TriggerValue);
    SetAttrs(source, MUIA_String_Contents, "copied on", TAG_DONE);
    IPTR text = 0;
    GetAttr(MUIA_Text_Contents, mirror, &text);
    EXPECT_STREQ(reinterpret_cast<const char*>(text), "copied on");
    MUI_DisposeObject(source);
    MUI_DisposeObject(mirror);
}

TEST_F(Notifications, SelfWindowAndApplicationAreResolved)
{
    MainWindow m = BuildMainWindow();
    ASSERT_NE(m.app, nullptr);
    // The special targets stand for objects found from the button's place in the tree, so they
    // need not be known at this point. The ID passed to the application comes out later, when its
    // input is drained.
    DoMethod(m.button, MUIM_Notify, MUIA_Selected, TRUE, MUIV_Notify_Application, 2, MUIM_Application_ReturnID, 77);
    DoMethod(m.button, MUIM_Notify, MUIA_Selected, TRUE, MUIV_Notify_Window, 3, MUIM_Set, MUIA_Window_Title,
             "from the button");
    // Here the button is source and target at once: its own set of one attribute leads to a set of
    // another on the same object.
    DoMethod(m.button, MUIM_Notify, MUIA_Selected, TRUE, MUIV_Notify_Self, 3, MUIM_Set, MUIA_Disabled, TRUE);
    SetAttrs(m.button, MUIA_Selected, TRUE, TAG_DONE);

    IPTR title = 0;
    GetAttr(MUIA_Window_Title, m.window, &title);
    EXPECT_STREQ(reinterpret_cast<const char*>(title), "from the button");
    IPTR disabled = 0;
    GetAttr(MUIA_Disabled, m.button, &disabled);
    EXPECT_EQ(disabled, static_cast<IPTR>(TRUE));
    EXPECT_EQ(DrainInput(m.app), (std::vector<IPTR>{77}));
    MUI_DisposeObject(m.app);
}

TEST_F(Notifications, ANotificationMayRemoveNotificationsOfItsSource)
{
    Object* spy = NewSpy();
    Object* area = MUI_NewObject(MUIC_Area, TAG_DONE);
    // Installed first, so it removes itself and the spy's notification while the set is still
    // working through them. Whoever walks the notifications must not depend on the stored ones
    // staying in place.
    DoMethod(area, MUIM_Notify, MUIA_Selected, MUIV_EveryTime, area, 2, MUIM_KillNotify, MUIA_Selected);
    DoMethod(area, MUIM_Notify, MUIA_Selected, MUIV_EveryTime, spy, 2, MUIM_Spy_Hit, 1);
    SetAttrs(area, MUIA_Selected, TRUE, TAG_DONE);
    // The run that was under way finishes; the next set finds none.
    EXPECT_EQ(SpyLog().size(), 1u);
    SetAttrs(area, MUIA_Selected, FALSE, TAG_DONE);
    EXPECT_EQ(SpyLog().size(), 1u);
    MUI_DisposeObject(area);
    MUI_DisposeObject(spy);
}

}  // namespace
}  // namespace toolkit_test
