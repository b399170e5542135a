// The process's entry: the start-up code around the program's own main.
#include "startup/startup.h"

namespace quillobrandex {
int main(int argc, char** argv);
extern const ULONG MinimumStack;
extern const StartupTexts ProgramTexts;
}  // namespace quillobrandex

int main(int argc, char** argv)
{
    return StartupRun(argc, argv, quillobrandex::main, quillobrandex::MinimumStack, &quillobrandex::ProgramTexts);
}
