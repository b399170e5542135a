// The QApplication behind the toolkit, exec's Wait run inside Qt's event
// dispatcher, and the 8-bit texts.
#include "mui/detail/runtime.h"

#include <cerrno>
#include <optional>
#include <string>

#include <QApplication>
#include <QSocketNotifier>

#include "exec/exec.h"
#include "mui/detail/application.h"
#include "mui/detail/busy.h"
#include "mui/detail/display.h"
#include "mui/detail/window.h"

namespace mui {

namespace {

// Qt keeps argc and argv for the life of the application.
int g_argc = 1;
char g_argv0[] = "quillobrandex";
char g_platformOption[] = "-platform";
std::string g_platform;
char* g_argv[] = {g_argv0, nullptr, nullptr, nullptr};

// Blocks in Qt's dispatcher until one of the signals in mask is raised. A
// signal raised from anywhere (another thread, the SIGINT handler) makes
// exec's wake descriptor readable, which ends the dispatcher's wait.
void WaitInQt(ULONG mask)
{
    while ((SetSignal(0, 0) & mask) == 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // The break stops the program's work, and the program ends.
    if (SetSignal(0, 0) & mask & SIGBREAKF_CTRL_C)
        ApplicationEnding();
}

// Without a display Qt would end the process; a toolkit that cannot show
// a window fails the object's creation instead. The platform that answers
// is named to Qt, so that it tries no other.
bool ChooseDisplay()
{
    std::optional<std::string> platform = display::PlatformForThisProcess();
    if (!platform)
        return false;
    g_platform = std::move(*platform);
    if (!g_platform.empty()) {
        g_argv[1] = g_platformOption;
        g_argv[2] = g_platform.data();
        g_argc = 3;
    }
    return true;
}

void HookIntoExec()
{
    // Closing a window is the program's decision (MUIA_Window_CloseRequest);
    // Qt must not end its loops when the last window goes.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    auto* notifier = new QSocketNotifier(ExecWakeFd(), QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { ExecDrainWakeFd(); });
    SetWaitHandler(WaitInQt);
    SetBusyHook(busy::Hook);
    InstallBusyPointer();
}

}  // namespace

bool EnsureQt()
{
    if (QCoreApplication* existing = QCoreApplication::instance()) {
        static bool hooked = false;
        if (!qobject_cast<QApplication*>(existing))
            return false;
        if (!hooked) {
            hooked = true;
            HookIntoExec();
        }
        return true;
    }
    if (!ChooseDisplay())
        return false;
    // Lives as long as the process: widgets may outlive any one
    // application object.
    new QApplication(g_argc, g_argv);
    return EnsureQt();
}

bool IsValidUtf8(std::string_view bytes)
{
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned min;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(bytes[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

QString FromBytes(std::string_view bytes)
{
    const auto size = static_cast<qsizetype>(bytes.size());
    if (IsValidUtf8(bytes))
        return QString::fromUtf8(bytes.data(), size);
    return QString::fromLatin1(bytes.data(), size);
}

QString FromBytes(const char* bytes)
{
    return bytes ? FromBytes(std::string_view(bytes)) : QString();
}

std::string ToBytes(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

}  // namespace mui
