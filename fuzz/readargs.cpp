// ReadArgs over a template and a command line: the input up to its first
// NUL is the template, the rest the line. A line that begins with "\1" is
// split at line ends into the process's arguments instead.
#include <cstring>
#include <string>
#include <vector>

#include "dos/dos.h"
#include "fuzz_support.h"

namespace {

struct Kind {
    bool isSwitch = false;
    bool numeric = false;
    bool multiple = false;
};

// What each item of an accepted template stores, as ReadArgs documents it.
std::vector<Kind> KindsOf(const std::string& argTemplate)
{
    std::vector<Kind> kinds(1);
    for (std::size_t i = 0; i < argTemplate.size(); ++i) {
        char c = argTemplate[i];
        if (c == ',') {
            kinds.emplace_back();
        } else if (c == '/' && i + 1 < argTemplate.size()) {
            switch (argTemplate[i + 1] & ~0x20) {
            case 'S': kinds.back().isSwitch = true; break;
            case 'N': kinds.back().numeric = true; break;
            case 'M': kinds.back().multiple = true; break;
            default: break;
            }
        }
    }
    return kinds;
}

// Touches every text and number handed out, so that the sanitizers see a
// pointer into freed or foreign memory.
std::size_t Walk(const std::vector<Kind>& kinds, const std::vector<IPTR>& array)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        IPTR value = array[i];
        if (!value)
            continue;
        const Kind& k = kinds[i];
        if (k.isSwitch) {
            fuzz::Check(static_cast<SIPTR>(value) == DOSTRUE, "a switch other than DOSTRUE");
        } else if (k.multiple && k.numeric) {
            for (auto** list = reinterpret_cast<LONG**>(value); *list; ++list)
                seen += static_cast<std::size_t>(**list);
        } else if (k.multiple) {
            for (auto** list = reinterpret_cast<STRPTR*>(value); *list; ++list)
                seen += std::strlen(*list);
        } else if (k.numeric) {
            seen += static_cast<std::size_t>(*reinterpret_cast<LONG*>(value));
        } else {
            seen += std::strlen(reinterpret_cast<const char*>(value));
        }
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 4096)
        return -1;
    auto [argTemplate, line] = fuzz::SplitAtNul(data, size);
    std::vector<Kind> kinds = KindsOf(argTemplate);
    // One slot per item exactly, so that a write past them shows; a value
    // the parse leaves alone stays 0.
    std::vector<IPTR> array(kinds.size(), 0);

    RDArgs record{};
    RDArgs* rdargs = &record;
    if (!line.empty() && line[0] == '\1') {
        std::vector<std::string> args{"program"};
        for (std::size_t at = 1; at <= line.size();) {
            std::size_t end = line.find('\n', at);
            if (end == std::string::npos)
                end = line.size();
            args.push_back(line.substr(at, end - at));
            at = end + 1;
        }
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        SetCommandLine(static_cast<int>(argv.size()), argv.data());
        rdargs = nullptr;
    } else {
        record.RDA_Source = {line.c_str(), static_cast<LONG>(line.size()), 0};
    }
    RDArgs* parse = ReadArgs(argTemplate.c_str(), array.data(), rdargs);
    if (parse)
        (void)Walk(kinds, array);
    else
        for (IPTR value : array)
            fuzz::Check(value == 0, "a failed parse changed the array");
    FreeArgs(parse);
    SetCommandLine(0, nullptr);
    return 0;
}
