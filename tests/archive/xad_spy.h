// Follows the calls that the program makes of xadmaster, in order, with
// their tag lists as passed, and of exec's OpenLibrary/CloseLibrary for
// "xadmaster.library". The calls still reach the real library: the test
// binary is linked with --wrap for the five XAD entry points.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "exec/types.h"

namespace archive_test {

class XadSpy {
public:
    XadSpy();   // starts a fresh log
    ~XadSpy();  // stops logging, clears the hooks

    // Lines such as "xadGetInfoA XAD_INFILENAME=a.zip TAG_IGNORE TAG_DONE -> 0".
    const std::vector<std::string>& log() const;
    // What each xadFileUnArcA answered, in order.
    const std::vector<LONG>& unArcResults() const;
    // Runs just before xadFileUnArcA reaches the library.
    void beforeUnArc(std::function<void()> hook);
    // The next allocation answers null without reaching the library.
    void failNextAllocation();
    // The call-th xadFileUnArcA from now (counted from 1) answers `result`
    // without reaching the library, as a stopped one answers XADERR_BREAK.
    void answerUnArc(std::size_t call, LONG result);
    // From now on xadGetInfoA of `path` answers XADERR_PASSWORD without
    // reaching the library unless XAD_PASSWORD is `password`, as for an
    // archive whose directory is encrypted; with it, the file is read as
    // it is.
    void lockDirectory(std::string path, std::string password);
};

}  // namespace archive_test
