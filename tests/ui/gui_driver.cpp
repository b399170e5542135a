#include "gui_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <fstream>
#include <memory>
#include <sstream>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "exec/exec.h"
#include "utility/utility.h"

namespace qbx_test {

namespace fs = std::filesystem;

QApplication& Qt()
{
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *app;
    static int argc = 1;
    static char name[] = "ui_app_test";
    static char* argv[] = {name, nullptr};
    auto* app = new QApplication(argc, argv);  // kept for the process
    app->setQuitOnLastWindowClosed(false);
    return *app;
}

namespace {
const char* const SandboxedVariables[] = {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HOME",
                                          "DBUS_SESSION_BUS_ADDRESS"};
}

SettingsSandbox::SettingsSandbox()
{
    for (const char* name : SandboxedVariables) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name, value ? std::string(1, '=') + value : std::string());
    }
    fs::create_directories(runtimeDir());
    fs::permissions(runtimeDir(), fs::perms::owner_all);
    fs::create_directories(configDir());
    fs::create_directories(root() / "data");
    fs::create_directories(root() / "home");
    setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
    setenv("XDG_CONFIG_HOME", configDir().c_str(), 1);
    setenv("XDG_DATA_HOME", (root() / "data").c_str(), 1);
    setenv("HOME", (root() / "home").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

SettingsSandbox::~SettingsSandbox()
{
    for (const auto& [name, value] : saved_) {
        if (value.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str() + 1, 1);
    }
}

std::vector<std::string> FilesBelow(const fs::path& dir)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file())
            files.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

RequesterAnswer::RequesterAnswer(Action action) : timer_(new QTimer(&Qt()))
{
    // A requester left open would block the test for good: after this
    // long it is cancelled and the test fails.
    auto deadline = std::make_shared<QDeadlineTimer>(15000);
    timer_->setInterval(20);
    QObject::connect(timer_, &QTimer::timeout, [this, action, deadline] {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            ADD_FAILURE() << "the requester complained: " << box->text().toStdString();
            box->reject();
            return;
        }
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog && deadline->hasExpired()) {
            ADD_FAILURE() << "the requester \"" << dialog->windowTitle().toStdString() << "\" stayed open";
            dialog->reject();
            return;
        }
        if (answered_ || !dialog || !dialog->isVisible())
            return;
        answered_ = true;
        title_ = dialog->windowTitle().toStdString();
        action(*dialog);
    });
    timer_->start();
}

RequesterAnswer::~RequesterAnswer()
{
    delete timer_;
}

RequesterAnswer::Action RequesterAnswer::TypePath(std::string path)
{
    return [path](QFileDialog& dialog) {
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        QPushButton* ok = buttons ? buttons->button(dialog.acceptMode() == QFileDialog::AcceptSave
                                                        ? QDialogButtonBox::Save
                                                        : QDialogButtonBox::Open)
                                  : nullptr;
        if (!name || !ok) {
            ADD_FAILURE() << "the requester has no name field or no OK button";
            dialog.reject();
            return;
        }
        // As a person: wait for the dialog to have the keyboard in its name
        // field, type, wait until the dialog takes the name (it looks names
        // up in the background), close the list of completions that the
        // field offers, press Enter.
        auto* steps = new QTimer(&dialog);
        auto typed = std::make_shared<bool>(false);
        steps->setInterval(20);
        QObject::connect(steps, &QTimer::timeout, [steps, typed, path, name, ok, &dialog] {
            if (!*typed) {
                if (!dialog.isActiveWindow() || !name->hasFocus()) {
                    dialog.activateWindow();
                    name->setFocus(Qt::OtherFocusReason);
                    return;
                }
                name->clear();
                QTest::keyClicks(name, QString::fromStdString(path));
                *typed = true;
                return;
            }
            if (!ok->isEnabled())
                return;
            if (QCompleter* completer = name->completer())
                if (QWidget* popup = completer->popup(); popup && popup->isVisible()) {
                    QTest::keyClick(popup, Qt::Key_Escape);
                    return;
                }
            steps->stop();
            QTest::keyClick(name, Qt::Key_Return);
        });
        steps->start();
    };
}

RequesterAnswer::Action RequesterAnswer::Cancel()
{
    return [](QFileDialog& dialog) { QTest::keyClick(&dialog, Qt::Key_Escape); };
}

Script::Script() : timer_(new QTimer(&Qt())), deadline_(new QTimer(&Qt()))
{
    timer_->setInterval(15);
    QObject::connect(timer_, &QTimer::timeout, [this] { Tick(); });
    deadline_->setSingleShot(true);
    QObject::connect(deadline_, &QTimer::timeout, [this] {
        if (finished())
            return;
        gaveUp_ = true;
        timer_->stop();
        ADD_FAILURE() << "the script got stuck at step " << next_ + 1 << ": " << steps_[next_].what;
        if (QWidget* modal = QApplication::activeModalWidget())
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
        Signal(FindTask(nullptr), SIGBREAKF_CTRL_C);
    });
}

Script::~Script()
{
    delete timer_;
    delete deadline_;
}

Script& Script::Do(std::string what, std::function<void()> step)
{
    steps_.push_back({std::move(what), [step] {
                          step();
                          return true;
                      }});
    return *this;
}

Script& Script::WaitFor(std::string what, std::function<bool()> condition)
{
    steps_.push_back({std::move(what), std::move(condition)});
    return *this;
}

Script& Script::Pause(int milliseconds)
{
    auto until = std::make_shared<QDeadlineTimer>();
    auto armed = std::make_shared<bool>(false);
    steps_.push_back({"pause", [until, armed, milliseconds] {
                          if (!*armed) {
                              *until = QDeadlineTimer(milliseconds);
                              *armed = true;
                          }
                          return until->hasExpired();
                      }});
    return *this;
}

void Script::Start(int timeoutMilliseconds)
{
    timer_->start();
    deadline_->start(timeoutMilliseconds);
}

void Script::Tick()
{
    // A step may open a nested event loop (a modal dialog); the steps after
    // it run from inside that loop, never inside the step itself.
    if (running_ || gaveUp_ || finished())
        return;
    running_ = true;
    if (steps_[next_].run()) {
        // QBX_TEST_TRACE=1 in the environment follows a script step by step.
        if (std::getenv("QBX_TEST_TRACE"))
            std::fprintf(stderr, "step %zu done: %s\n", next_ + 1, steps_[next_].what.c_str());
        ++next_;
    }
    running_ = false;
    if (finished()) {
        timer_->stop();
        deadline_->stop();
    }
}

void Later(int milliseconds, std::function<void()> fn)
{
    QTimer::singleShot(milliseconds, &Qt(), std::move(fn));
}

void Pump(int milliseconds)
{
    QTest::qWait(milliseconds);
}

std::vector<QWidget*> VisibleTopLevels()
{
    std::vector<QWidget*> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isWindow())
            windows.push_back(w);
    return windows;
}

QWidget* TopLevelWindow(const std::string& title)
{
    for (QWidget* w : VisibleTopLevels())
        if (w->windowTitle().toStdString() == title)
            return w;
    return nullptr;
}

MethodSpy::MethodSpy()
{
    class_ = MakeClass(nullptr, ROOTCLASS, nullptr, 0, 0);
    class_->cl_Dispatcher = &MethodSpy::Dispatch;
    class_->cl_UserData = reinterpret_cast<IPTR>(this);
    object_ = NewObject(class_, nullptr, TAG_DONE);
}

MethodSpy::~MethodSpy()
{
    DisposeObject(object_);
    FreeClass(class_);
}

IPTR MethodSpy::Dispatch(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW:
    case OM_DISPOSE:
        return DoSuperMethodA(cl, obj, msg);
    default: {
        auto* spy = reinterpret_cast<MethodSpy*>(cl->cl_UserData);
        const char* text = nullptr;
        if (msg->MethodID == SpyMethod)
            text = reinterpret_cast<const char*>(reinterpret_cast<const IPTR*>(msg)[1]);
        spy->calls_.push_back({static_cast<ULONG>(msg->MethodID), text ? text : ""});
        if (spy->onCall_)
            spy->onCall_();
        return 0;
    }
    }
}

std::vector<std::string> MethodSpy::texts() const
{
    std::vector<std::string> out;
    for (const Call& call : calls_)
        out.push_back(call.text);
    return out;
}

}  // namespace qbx_test

// fontconfig keeps a cache that Qt's font setup never releases; it is no
// leak of ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
