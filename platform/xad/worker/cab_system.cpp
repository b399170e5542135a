#include "xad/detail/cab_system.h"

#include <cstring>
#include <new>

namespace xad {
namespace {

constexpr const char* kOutputName = "output";

// Each block allocated carries its size and the count it is part of, since
// libmspack frees without saying whose system the block came from.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t size;
    std::size_t* used;
};

thread_local CabSystem* active = nullptr;

}  // namespace

CabSystem::Scope::Scope(CabSystem& system) : previous_(active)
{
    active = &system;
}

CabSystem::Scope::~Scope()
{
    active = previous_;
}

struct CabSystem::Handle {
    Source* source = nullptr;  // null: the output
    CabSystem* owner = nullptr;
    std::uint64_t position = 0;
};

CabSystem::CabSystem(std::size_t memoryBudget) : budget_(memoryBudget)
{
    system_ = mspack_system{&Open, &Close, &Read, &Write, &Seek, &Tell, &Message, &Alloc, &Free, &Copy, nullptr};
}

const char* CabSystem::Add(Source& source, std::unique_ptr<Source> owned)
{
    inputs_.push_back({"input " + std::to_string(inputs_.size()), &source, std::move(owned)});
    return inputs_.back().name.c_str();
}

const char* CabSystem::Output(Sink sink)
{
    output_ = std::move(sink);
    return kOutputName;
}

mspack_file* CabSystem::Open(mspack_system*, const char* name, int mode)
{
    if (!active)
        return nullptr;
    CabSystem& self = *active;
    Source* source = nullptr;
    if (mode == MSPACK_SYS_OPEN_WRITE && std::strcmp(name, kOutputName) == 0 && self.output_) {
        source = nullptr;
    } else if (mode == MSPACK_SYS_OPEN_READ) {
        for (Input& input : self.inputs_) {
            if (input.name == name)
                source = input.source;
        }
        if (!source)
            return nullptr;
    } else {
        return nullptr;
    }
    auto* handle = new (std::nothrow) Handle{source, &self, 0};
    return reinterpret_cast<mspack_file*>(handle);
}

void CabSystem::Close(mspack_file* file)
{
    delete reinterpret_cast<Handle*>(file);
}

int CabSystem::Read(mspack_file* file, void* buffer, int bytes)
{
    auto* handle = reinterpret_cast<Handle*>(file);
    if (!handle || !handle->source || bytes < 0)
        return -1;
    const ssize_t got = handle->source->ReadAt(buffer, static_cast<std::size_t>(bytes), handle->position);
    if (got < 0)
        return -1;
    handle->position += static_cast<std::uint64_t>(got);
    return static_cast<int>(got);
}

int CabSystem::Write(mspack_file* file, void* buffer, int bytes)
{
    auto* handle = reinterpret_cast<Handle*>(file);
    if (!handle || handle->source || bytes < 0)
        return -1;
    return handle->owner->output_(buffer, static_cast<std::size_t>(bytes)) ? bytes : -1;
}

int CabSystem::Seek(mspack_file* file, off_t offset, int mode)
{
    auto* handle = reinterpret_cast<Handle*>(file);
    if (!handle || !handle->source)
        return -1;
    std::int64_t base = 0;
    if (mode == MSPACK_SYS_SEEK_CUR)
        base = static_cast<std::int64_t>(handle->position);
    else if (mode == MSPACK_SYS_SEEK_END)
        base = static_cast<std::int64_t>(handle->source->Size());
    else if (mode != MSPACK_SYS_SEEK_START)
        return -1;
    // Sizes come from the file system, well below the range of off_t.
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > INT64_MAX - base))
        return -1;
    handle->position = static_cast<std::uint64_t>(base + offset);
    return 0;
}

off_t CabSystem::Tell(mspack_file* file)
{
    auto* handle = reinterpret_cast<Handle*>(file);
    return handle ? static_cast<off_t>(handle->position) : -1;
}

void CabSystem::Message(mspack_file*, const char*, ...) {}

void* CabSystem::Alloc(mspack_system*, std::size_t bytes)
{
    if (!active)
        return nullptr;
    CabSystem& self = *active;
    if (bytes > self.budget_ - self.used_ || sizeof(BlockHeader) > self.budget_ - self.used_ - bytes) {
        self.refused_ = true;
        return nullptr;
    }
    void* block = ::operator new(sizeof(BlockHeader) + bytes, std::nothrow);
    if (!block) {
        self.refused_ = true;
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(block);
    header->size = sizeof(BlockHeader) + bytes;
    header->used = &self.used_;
    self.used_ += header->size;
    return header + 1;
}

void CabSystem::Free(void* block)
{
    if (!block)
        return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    *header->used -= header->size;
    ::operator delete(header);
}

void CabSystem::Copy(void* from, void* to, std::size_t bytes)
{
    std::memmove(to, from, bytes);
}

}  // namespace xad
