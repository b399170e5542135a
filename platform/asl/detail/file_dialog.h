// asl: the dialog behind a file request, over Qt's widget-based file dialog.
#pragma once

#ifndef QBX_ASL_INTERNAL
#error "asl/detail/file_dialog.h is private to the asl library"
#endif

#include <optional>
#include <string>

namespace asl_detail {

// What a request was given, as 8-bit texts.
struct FileRequestSettings {
    std::optional<std::string> title;
    std::string positiveText = "OK";
    std::string negativeText = "Cancel";
    std::string initialFile;
    std::string initialDrawer;
    std::string initialPattern;
    bool saveMode = false;
    bool doPatterns = false;
    bool drawersOnly = false;
};

// What the user chose, as 8-bit texts.
struct FileAnswer {
    std::string drawer;
    std::string file;
    std::string pattern;
};

// Shows the dialog modally (making the application object when there is
// none yet); true with the answer filled when the user confirmed a choice.
bool RunFileDialog(const FileRequestSettings& settings, FileAnswer& answer);

// The drawer to answer for `chosenDir` (an absolute Linux directory): its
// shortest form, a volume name where one holds it ("Home:src", "Downloads:")
// or the Linux path. When the request started in a drawer given by volume
// name ("Ram:", "ram:sub") and the choice lies at or below the Linux
// directory `startDir` that it resolved to, that volume's spelling wins a
// tie ("ram:", "ram:sub/dir").
std::string DrawerAnswer(const std::string& initialDrawer, const std::string& startDir,
                         const std::string& chosenDir);

}  // namespace asl_detail
