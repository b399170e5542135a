// The file request: its settings, its answer and its lifetime.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "asl/asl.h"
#include "asl/asl_testing.h"
#include "asl/detail/file_dialog.h"

namespace {

struct FileRequest {
    FileRequester shown{};  // what the caller sees; its address is the handle
    asl_detail::FileRequestSettings settings;
    std::string file;
    std::string drawer;
    std::string pattern;

    // The public texts point into this request's own storage.
    void Publish()
    {
        shown.fr_File = file.data();
        shown.fr_Drawer = drawer.data();
        shown.fr_Pattern = pattern.data();
    }
};

struct Registry {
    std::unordered_map<const void*, std::unique_ptr<FileRequest>> live;
    bool failNextAllocation = false;
    std::vector<TagItem> lastAllocationTags;
};

Registry& registry()
{
    static Registry r;
    return r;
}

FileRequest* Find(APTR handle)
{
    auto& live = registry().live;
    auto found = live.find(handle);
    return found == live.end() ? nullptr : found->second.get();
}

void TakeText(IPTR data, std::string& into)
{
    // A missing text leaves the setting as it was.
    if (const auto* text = reinterpret_cast<const char*>(data))
        into = text;
}

// Applies a tag list to the settings; returns the items read, in order.
std::vector<TagItem> Apply(TagItem* tagList, asl_detail::FileRequestSettings& s)
{
    std::vector<TagItem> read;
    TagItem* state = tagList;
    while (TagItem* item = NextTagItem(&state)) {
        read.push_back(*item);
        switch (item->ti_Tag) {
        case ASLFR_TitleText:
            if (item->ti_Data)
                s.title = reinterpret_cast<const char*>(item->ti_Data);
            break;
        case ASLFR_PositiveText:
            TakeText(item->ti_Data, s.positiveText);
            break;
        case ASLFR_NegativeText:
            TakeText(item->ti_Data, s.negativeText);
            break;
        case ASLFR_InitialFile:
            TakeText(item->ti_Data, s.initialFile);
            break;
        case ASLFR_InitialDrawer:
            TakeText(item->ti_Data, s.initialDrawer);
            break;
        case ASLFR_InitialPattern:
            TakeText(item->ti_Data, s.initialPattern);
            break;
        case ASLFR_DoSaveMode:
            s.saveMode = item->ti_Data != 0;
            break;
        case ASLFR_DoPatterns:
            s.doPatterns = item->ti_Data != 0;
            break;
        case ASLFR_DrawersOnly:
            s.drawersOnly = item->ti_Data != 0;
            break;
        default:
            break;  // tags of other requester features are not ours to act on
        }
    }
    return read;
}

}  // namespace

APTR AllocAslRequest(ULONG reqType, TagItem* tagList)
{
    Registry& r = registry();
    if (r.failNextAllocation) {
        r.failNextAllocation = false;
        return nullptr;
    }
    if (reqType != ASL_FileRequest)
        return nullptr;

    auto request = std::make_unique<FileRequest>();
    r.lastAllocationTags = Apply(tagList, request->settings);
    // Until the user answers, the request holds what it starts with.
    request->file = request->settings.initialFile;
    request->drawer = request->settings.initialDrawer;
    request->pattern = request->settings.initialPattern;
    request->Publish();

    APTR handle = &request->shown;
    r.live.emplace(handle, std::move(request));
    return handle;
}

BOOL AslRequest(APTR requester, TagItem* tagList)
{
    FileRequest* request = Find(requester);
    if (!request)
        return FALSE;

    asl_detail::FileRequestSettings settings = request->settings;
    Apply(tagList, settings);
    asl_detail::FileAnswer answer;
    if (!asl_detail::RunFileDialog(settings, answer))
        return FALSE;

    request->file = std::move(answer.file);
    request->drawer = std::move(answer.drawer);
    request->pattern = std::move(answer.pattern);
    request->Publish();
    return TRUE;
}

void FreeAslRequest(APTR requester)
{
    // A handle this library did not give out is left alone.
    registry().live.erase(requester);
}

void AslTestFailNextAllocation()
{
    registry().failNextAllocation = true;
}

LONG AslTestLiveRequests()
{
    return static_cast<LONG>(registry().live.size());
}

std::vector<TagItem> AslTestLastAllocationTags()
{
    return registry().lastAllocationTags;
}
