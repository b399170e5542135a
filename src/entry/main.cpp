#include "entry/main.h"

#include "dos/dos.h"
#include "entry/libraries.h"
#include "exec/exec.h"
#include "ui/application.h"

namespace quillobrandex {

extern const ULONG MinimumStack = 2000000;

extern const StartupTexts ProgramTexts = {
    "Usage: quillobrandex ARCHIVE     the window with the entries of ARCHIVE\n"
    "       quillobrandex \"\"          the window with no archive\n"
    "       quillobrandex ?           asks for the arguments (template INPUT/A)\n"
    "       quillobrandex --version   prints the version\n"
    "Select entries, press \"Unpack\" and choose a drawer to unpack them.\n"
    "A file named --help or --version opens as ./--help.\n",
    "Quillobrandex 1.1 (27.06.14)\n",
};

namespace {

// The exit code when the application object cannot be made.
constexpr int AppFailedExit = 20;

struct SystemLibrary {
    Library** handle;
    CONST_STRPTR name;
    ULONG version;
};

// In the order of opening; closed the other way round.
const SystemLibrary SystemLibraries[] = {
    {&DOSBase, "dos.library", 39},
    {&GfxBase, "graphics.library", 0},
    {&CyberGfxBase, "cybergraphics.library", 0},
    {&IntuitionBase, "intuition.library", 39},
    {&MUIMasterBase, "muimaster.library", 19},
    {&UtilityBase, "utility.library", 0},
};
constexpr int SystemLibraryCount = sizeof SystemLibraries / sizeof SystemLibraries[0];

// Closes the first `count` libraries, the last opened first.
void CloseSystemLibraries(int count)
{
    for (int i = count - 1; i >= 0; --i) {
        CloseLibrary(*SystemLibraries[i].handle);
        *SystemLibraries[i].handle = nullptr;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // The parser reads the command line itself.
    (void)argc;
    (void)argv;

    for (int i = 0; i < SystemLibraryCount; ++i) {
        const SystemLibrary& library = SystemLibraries[i];
        *library.handle = OpenLibrary(library.name, library.version);
        if (!*library.handle) {
            CloseSystemLibraries(i);
            return 0;
        }
    }

    int result = 0;
    IPTR args[1] = {0};
    if (RDArgs* parse = ReadArgs("INPUT/A", args, nullptr)) {
        // An application that could not be made (no display, say) is a
        // failure the caller of the program must see; every other end is a
        // normal one.
        if (RunApplication(args) == 0)
            result = AppFailedExit;
        FreeArgs(parse);
    } else {
        Printf("No Args declared!\n");
    }

    CloseSystemLibraries(SystemLibraryCount);
    return result;
}

}  // namespace quillobrandex
