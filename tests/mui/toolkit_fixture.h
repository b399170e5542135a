// Shared setting for the toolkit's tests: private store folders per test,
// a spy class that logs the methods it receives, and a window laid out as
// a program would lay out its main window.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mui/mui.h"
#include "mui/mui_testing.h"

namespace toolkit_test {

// Methods of the spy class; each is logged with its first argument.
constexpr ULONG MUIM_Spy_Hit = 0xFED6A001;
constexpr ULONG MUIM_Spy_Other = 0xFED6A002;
constexpr ULONG MUIM_Spy_Text = 0xFED6A003;  // text: logged as a copy

struct Call {
    ULONG method;
    IPTR arg;
    bool operator==(const Call&) const = default;
};

std::vector<Call>& SpyLog();
std::vector<std::string>& SpyTexts();
MUI_CustomClass* SpyClass();
// A spy object (hidden Area subclass) that logs MUIM_Spy_* calls.
Object* NewSpy();

// The parts of a main window as a program builds it.
struct MainWindow {
    Object* app = nullptr;
    Object* window = nullptr;
    Object* about = nullptr;
    Object* strip = nullptr;
    Object* password = nullptr;
    Object* list = nullptr;
    Object* listview = nullptr;
    Object* button = nullptr;
    Object* status = nullptr;
    Object* spy = nullptr;
};

extern const NewMenu kMenu[];
constexpr IPTR kAbout = 1, kAboutToolkit = 2, kSettings = 3, kOpen = 5;

// Builds the tree; with `failChild` one gadget is left null, as when its
// creation fails.
MainWindow BuildMainWindow(const char* title = "Toolkit test", bool failChild = false);

// Sends MUIM_Application_NewInput until the queued input is used up;
// returns every non-zero input identifier, in order.
std::vector<IPTR> DrainInput(Object* app);

class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path root_;
    std::filesystem::path envDir_;     // what "ENV:" resolves to
    std::filesystem::path envarcDir_;  // what "ENVARC:" resolves to
};

// Object counts of the toolkit's classes, to check that nothing leaks.
ULONG LiveObjects();

}  // namespace toolkit_test
