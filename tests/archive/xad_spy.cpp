#include "xad_spy.h"

#include <cstring>

#include "exec/resident.h"
#include "xad/xadmaster.h"

// The real entry points, as the linker's --wrap renames them.
// The names are the linker's for the declarations in xadmaster.h; the
// --wrap options in CMakeLists.txt name the same five.
#define QBX_XAD_SYMBOL_ALLOC _Z15xadAllocObjectAiPK7TagItem
#define QBX_XAD_SYMBOL_GETINFO _Z11xadGetInfoAP14xadArchiveInfoPK7TagItem
#define QBX_XAD_SYMBOL_FREEINFO _Z11xadFreeInfoP14xadArchiveInfo
#define QBX_XAD_SYMBOL_UNARC _Z13xadFileUnArcAP14xadArchiveInfoPK7TagItem
#define QBX_XAD_SYMBOL_FREEOBJECT _Z14xadFreeObjectAPvPK7TagItem

#define QBX_CAT(a, b) a##b
#define QBX_REAL(sym) QBX_CAT(__real_, sym)
#define QBX_WRAP(sym) QBX_CAT(__wrap_, sym)

namespace archive_test {

namespace {

struct SpyState {
    bool active = false;
    bool failAllocation = false;
    std::vector<std::string> log;
    std::vector<LONG> unArcResults;
    std::function<void()> beforeUnArc;
    std::size_t unArcCalls = 0;
    std::size_t answeredCall = 0;  // 0: none
    LONG answer = 0;
    std::string lockedPath;  // empty: none
    std::string lockedPassword;
};
SpyState gSpy;

const char* TagName(Tag tag)
{
    switch (tag) {
    case TAG_DONE: return "TAG_DONE";
    case TAG_IGNORE: return "TAG_IGNORE";
    case XAD_INFILENAME: return "XAD_INFILENAME";
    case XAD_OUTFILENAME: return "XAD_OUTFILENAME";
    case XAD_PASSWORD: return "XAD_PASSWORD";
    case XAD_ENTRYNUMBER: return "XAD_ENTRYNUMBER";
    case XAD_OVERWRITE: return "XAD_OVERWRITE";
    case XAD_NOKILLPARTIAL: return "XAD_NOKILLPARTIAL";
    case XAD_OUTDRAWER: return "XAD_OUTDRAWER";
    case XAD_LISTING: return "XAD_LISTING";
    default: return nullptr;
    }
}

bool TakesText(Tag tag)
{
    return tag == XAD_INFILENAME || tag == XAD_OUTFILENAME || tag == XAD_OUTDRAWER || tag == XAD_PASSWORD;
}

// The list exactly as passed, markers included; TAG_IGNORE's value is left
// out, as the library skips it.
std::string DescribeTags(const TagItem* tags)
{
    std::string text;
    for (const TagItem* item = tags;; ++item) {
        const char* name = TagName(item->ti_Tag);
        text += " ";
        text += name ? std::string(name) : std::to_string(item->ti_Tag);
        if (item->ti_Tag == TAG_DONE)
            return text;
        if (item->ti_Tag == TAG_IGNORE)
            continue;
        text += "=";
        if (TakesText(item->ti_Tag)) {
            const char* value = reinterpret_cast<const char*>(item->ti_Data);
            text += value ? "\"" + std::string(value) + "\"" : "(null)";
        } else {
            text += std::to_string(item->ti_Data);
        }
    }
}

// The text value of `tag` in the list, or null.
const char* TextOf(const TagItem* tags, Tag tag)
{
    for (const TagItem* item = tags; item->ti_Tag != TAG_DONE; ++item)
        if (item->ti_Tag == tag)
            return reinterpret_cast<const char*>(item->ti_Data);
    return nullptr;
}

// Whether the list asks for the locked directory without its password.
bool LacksPassword(const TagItem* tags)
{
    const char* path = TextOf(tags, XAD_INFILENAME);
    if (gSpy.lockedPath.empty() || !path || path != gSpy.lockedPath)
        return false;
    const char* password = TextOf(tags, XAD_PASSWORD);
    return !password || password != gSpy.lockedPassword;
}

void Log(std::string line)
{
    if (gSpy.active)
        gSpy.log.push_back(std::move(line));
}

void TraceLibrary(CONST_STRPTR line)
{
    if (std::strstr(line, "xadmaster.library"))
        Log(line);
}

}  // namespace

XadSpy::XadSpy()
{
    gSpy = SpyState{};
    gSpy.active = true;
    SetLibraryTrace(TraceLibrary);
}

XadSpy::~XadSpy()
{
    SetLibraryTrace(nullptr);
    gSpy = SpyState{};
}

const std::vector<std::string>& XadSpy::log() const
{
    return gSpy.log;
}

const std::vector<LONG>& XadSpy::unArcResults() const
{
    return gSpy.unArcResults;
}

void XadSpy::beforeUnArc(std::function<void()> hook)
{
    gSpy.beforeUnArc = std::move(hook);
}

void XadSpy::failNextAllocation()
{
    gSpy.failAllocation = true;
}

void XadSpy::answerUnArc(std::size_t call, LONG result)
{
    gSpy.answeredCall = gSpy.unArcCalls + call;
    gSpy.answer = result;
}

void XadSpy::lockDirectory(std::string path, std::string password)
{
    gSpy.lockedPath = std::move(path);
    gSpy.lockedPassword = std::move(password);
}

}  // namespace archive_test

using archive_test::DescribeTags;
using archive_test::gSpy;
using archive_test::LacksPassword;
using archive_test::Log;

extern "C" {

xadArchiveInfo* QBX_REAL(QBX_XAD_SYMBOL_ALLOC)(LONG type, const TagItem* tags);
LONG QBX_REAL(QBX_XAD_SYMBOL_GETINFO)(xadArchiveInfo* ai, const TagItem* tags);
void QBX_REAL(QBX_XAD_SYMBOL_FREEINFO)(xadArchiveInfo* ai);
LONG QBX_REAL(QBX_XAD_SYMBOL_UNARC)(xadArchiveInfo* ai, const TagItem* tags);
void QBX_REAL(QBX_XAD_SYMBOL_FREEOBJECT)(APTR object, const TagItem* tags);

xadArchiveInfo* QBX_WRAP(QBX_XAD_SYMBOL_ALLOC)(LONG type, const TagItem* tags)
{
    const bool fail = gSpy.failAllocation;
    gSpy.failAllocation = false;
    xadArchiveInfo* object = fail ? nullptr : QBX_REAL(QBX_XAD_SYMBOL_ALLOC)(type, tags);
    Log("xadAllocObject " + std::to_string(type) + DescribeTags(tags) + (object ? " -> object" : " -> null"));
    return object;
}

LONG QBX_WRAP(QBX_XAD_SYMBOL_GETINFO)(xadArchiveInfo* ai, const TagItem* tags)
{
    const std::string described = DescribeTags(tags);
    const LONG result = LacksPassword(tags) ? XADERR_PASSWORD : QBX_REAL(QBX_XAD_SYMBOL_GETINFO)(ai, tags);
    Log("xadGetInfoA" + described + (result == 0 ? " -> 0" : " -> error"));
    return result;
}

void QBX_WRAP(QBX_XAD_SYMBOL_FREEINFO)(xadArchiveInfo* ai)
{
    Log("xadFreeInfo");
    QBX_REAL(QBX_XAD_SYMBOL_FREEINFO)(ai);
}

LONG QBX_WRAP(QBX_XAD_SYMBOL_UNARC)(xadArchiveInfo* ai, const TagItem* tags)
{
    Log("xadFileUnArcA" + DescribeTags(tags));
    if (gSpy.beforeUnArc)
        gSpy.beforeUnArc();
    if (++gSpy.unArcCalls == gSpy.answeredCall)
        return gSpy.answer;
    const LONG result = QBX_REAL(QBX_XAD_SYMBOL_UNARC)(ai, tags);
    if (gSpy.active)
        gSpy.unArcResults.push_back(result);
    return result;
}

void QBX_WRAP(QBX_XAD_SYMBOL_FREEOBJECT)(APTR object, const TagItem* tags)
{
    Log("xadFreeObject" + DescribeTags(tags));
    QBX_REAL(QBX_XAD_SYMBOL_FREEOBJECT)(object, tags);
}

}  // extern "C"
