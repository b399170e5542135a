// Drives the real toolkit offscreen as a person would: answers the file
// requester, presses keys and buttons, and keeps the settings stores in a
// scratch folder of the test's own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "intuition/intuition.h"
#include "support/files.h"

class QApplication;
class QFileDialog;
class QTimer;
class QWidget;

namespace qbx_test {

// The process's QApplication (the toolkit takes it over).
QApplication& Qt();

// Points the user's runtime, configuration and data directories into a
// scratch folder and hides the session bus, so that the settings stores and
// the sealing key never touch the user's own.
class SettingsSandbox {
public:
    SettingsSandbox();
    ~SettingsSandbox();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path runtimeDir() const { return root() / "runtime"; }
    std::filesystem::path configDir() const { return root() / "config"; }

private:
    ScratchDir dir_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

// Every regular file below dir, as paths relative to it, sorted.
std::vector<std::string> FilesBelow(const std::filesystem::path& dir);

// Answers the next file requester when it opens, as a person would.
class RequesterAnswer {
public:
    using Action = std::function<void(QFileDialog&)>;
    explicit RequesterAnswer(Action action);
    ~RequesterAnswer();
    RequesterAnswer(const RequesterAnswer&) = delete;
    RequesterAnswer& operator=(const RequesterAnswer&) = delete;

    bool answered() const { return answered_; }
    const std::string& title() const { return title_; }

    // Types the path into the requester's name field and presses Enter.
    static Action TypePath(std::string path);
    // Presses Escape.
    static Action Cancel();

private:
    QTimer* timer_;
    bool answered_ = false;
    std::string title_;
};

// A run of steps carried out while the code under test drives Qt's event
// loop (its own event loop, a requester's). Each step is tried every few
// milliseconds until it answers true; a script that gets stuck fails the
// test, rejects any open dialog and sends the break signal, so that the run
// under test ends.
class Script {
public:
    Script();
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    Script& Do(std::string what, std::function<void()> step);
    Script& WaitFor(std::string what, std::function<bool()> condition);
    // Lets `milliseconds` pass before the next step.
    Script& Pause(int milliseconds);
    void Start(int timeoutMilliseconds = 20000);
    bool finished() const { return next_ == steps_.size(); }

private:
    void Tick();
    struct Step {
        std::string what;
        std::function<bool()> run;
    };
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    bool running_ = false;
    bool gaveUp_ = false;
    QTimer* timer_;
    QTimer* deadline_;
};

// Runs fn once the event loop that the code under test drives is running
// (from inside Wait or a requester's own loop).
void Later(int milliseconds, std::function<void()> fn);
// Processes Qt's pending events for about `milliseconds`.
void Pump(int milliseconds);

// A visible top-level window with that title, or nullptr.
QWidget* TopLevelWindow(const std::string& title);
std::vector<QWidget*> VisibleTopLevels();

// An object that records every method it receives, with the method's first
// argument read as a text (for notifications that pass MUIV_TriggerValue).
class MethodSpy {
public:
    MethodSpy();
    ~MethodSpy();
    MethodSpy(const MethodSpy&) = delete;
    MethodSpy& operator=(const MethodSpy&) = delete;
    Object* object() const { return object_; }
    struct Call {
        ULONG method;
        std::string text;
    };
    const std::vector<Call>& calls() const { return calls_; }
    std::vector<std::string> texts() const;
    void clear() { calls_.clear(); }
    // Runs on every method received, after it is recorded.
    void onCall(std::function<void()> fn) { onCall_ = std::move(fn); }

private:
    static IPTR Dispatch(IClass* cl, Object* obj, Msg msg);
    IClass* class_ = nullptr;
    Object* object_ = nullptr;
    std::vector<Call> calls_;
    std::function<void()> onCall_;
};

constexpr ULONG SpyMethod = 0x7E570001;  // the method a spy is sent

}  // namespace qbx_test
