#include "entry/fail.h"

#include <cstdlib>

#include "dos/dos.h"
#include "entry/libraries.h"
#include "exec/exec.h"
#include "mui/mui.h"

namespace quillobrandex {

void Fail(Object* app, CONST_STRPTR message)
{
    if (app)
        MUI_DisposeObject(app);
    if (MUIMasterBase) {
        CloseLibrary(MUIMasterBase);
        MUIMasterBase = nullptr;
    }
    // The rest of main's teardown is skipped on purpose: the process ends
    // here, and with it every other open.
    if (message) {
        Printf("%s\n", message);
        std::exit(20);
    }
    std::exit(0);
}

}  // namespace quillobrandex
