// The cabinet client: libmspack reads the cabinets, a set of them included.
// Each header names the cabinets before and after it; opening any one joins
// the whole set, and a cabinet that is missing fails the files that reach
// into it while the others unpack. A cabinet libmspack refuses outright is
// left to libarchive's reader, which steps over some damage.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "xad/detail/cab_fiber.h"
#include "xad/detail/cab_system.h"
#include "xad/detail/clients.h"
#include "xad/detail/header_times.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

// Headers of thousands of files in each of many cabinets and the largest
// LZX window fit well within this.
constexpr std::size_t kMemoryBudget = 256u << 20;
// Cabinets beyond this many are not looked for: each holds a descriptor.
constexpr std::size_t kMaxCabinets = 512;
// Cabinets missing in a row that a guessed name still reaches past.
constexpr int kMaxGap = 8;
constexpr unsigned kReadOnly = 0x01;

struct DecompressorDeleter {
    void operator()(mscab_decompressor* d) const { mspack_destroy_cab_decompressor(d); }
};
using Decompressor = std::unique_ptr<mscab_decompressor, DecompressorDeleter>;

std::string Lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string Upper(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

// The name with its last number moved by `delta` (disk2.cab, disk3.cab),
// keeping its digits' width; empty where it has no number or it would fall
// below zero.
std::string Stepped(std::string_view name, int delta)
{
    std::size_t end = name.size();
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(name[end - 1])))
        --end;
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(name[begin - 1])))
        --begin;
    if (begin == end || end - begin > 9)
        return {};
    const long n = std::stol(std::string(name.substr(begin, end - begin))) + delta;
    if (n < 0)
        return {};
    std::string digits = std::to_string(n);
    if (digits.size() < end - begin)
        digits.insert(0, end - begin - digits.size(), '0');
    return std::string(name.substr(0, begin)) + digits + std::string(name.substr(end));
}

bool SameName(const char* a, std::string_view b)
{
    return a && Lower(a) == Lower(b);
}

// Cabinet paths separate with '\'. As libarchive's reader does, a '\' after
// a byte of a legacy multi-byte name may be part of its character, and from
// there on the name is kept as it is.
std::string Separated(std::string name, bool utf8)
{
    bool multiByte = false;
    for (char& c : name) {
        if (c == '\\') {
            if (multiByte)
                break;
            c = '/';
        }
        multiByte = !utf8 && (static_cast<unsigned char>(c) & 0x80) != 0;
    }
    return name;
}

// A run of cabinets that libmspack joined: their files are one list, and
// closing one closes them all.
struct Chain {
    mscabd_cabinet* first = nullptr;
    mscabd_cabinet* last = nullptr;
    bool gapBefore = false;  // the cabinet before `first` is missing
    bool gapAfter = false;
};

mscabd_folder* LastFolder(const Chain& chain)
{
    mscabd_folder* folder = chain.first->folders;
    while (folder && folder->next)
        folder = folder->next;
    return folder;
}

LONG ErrorOf(int mspackError)
{
    switch (mspackError) {
    case MSPACK_ERR_CHECKSUM:
        return XADERR_CHECKSUM;
    case MSPACK_ERR_DECRUNCH:
        return XADERR_DECRUNCH;
    case MSPACK_ERR_NOMEMORY:
        return XADERR_NOMEMORY;
    case MSPACK_ERR_OPEN:
        return XADERR_OPENFILE;
    case MSPACK_ERR_READ:
    case MSPACK_ERR_SEEK:
        return XADERR_INPUT;
    default:
        return XADERR_ILLEGALDATA;
    }
}

class CabReader final : public ArchiveReader {
public:
    explicit CabReader(Source& source) : chosen_(source), system_(kMemoryBudget) {}

    ~CabReader() override
    {
        CabSystem::Scope scope(system_);
        Abandon();
        extractor_.reset();
        for (Chain& chain : chains_)
            lister_->close(lister_.get(), chain.first);
    }

    // XADERR_OK with the set's directory; XADERR_FILETYPE where libmspack
    // takes the chosen cabinet for none.
    LONG Open()
    {
        CabSystem::Scope scope(system_);
        int selftest = MSPACK_ERR_OK;
        MSPACK_SYS_SELFTEST(selftest);
        lister_.reset(mspack_create_cab_decompressor(system_.System()));
        if (selftest != MSPACK_ERR_OK || !lister_)
            return XADERR_NOMEMORY;
        mscabd_cabinet* cab = lister_->open(lister_.get(), system_.Add(chosen_));
        if (!cab)
            return system_.OutOfMemory() ? XADERR_NOMEMORY : XADERR_FILETYPE;
        setId_ = cab->set_id;
        if (!chosen_.Name().empty())
            visited_.insert(Lower(chosen_.Name()));
        chains_.push_back({cab, cab});
        Grow(chains_.front());
        while (chains_.front().gapBefore && Bridge(true)) {
        }
        while (chains_.back().gapAfter && Bridge(false)) {
        }
        if (system_.OutOfMemory())
            return XADERR_NOMEMORY;
        return List();
    }

    LONG Seek(std::uint32_t number) override
    {
        CabSystem::Scope scope(system_);
        Abandon();
        if (number == 0 || number > files_.size())
            return XADERR_ENTRYNUMBER;
        if (!extractor_)
            extractor_.reset(mspack_create_cab_decompressor(system_.System()));
        if (!extractor_)
            return XADERR_NOMEMORY;
        const Placed& placed = files_[number - 1];
        const char* output = system_.Output([this](const void* data, std::size_t size) { return Hand(data, size); });
        abandon_ = false;
        offset_ = 0;
        result_ = MSPACK_ERR_OK;
        if (!fiber_.Start([this, file = placed.file, output] {
                result_ = extractor_->extract(extractor_.get(), file, output);
            }))
            return XADERR_NOMEMORY;
        current_ = number;
        return XADERR_OK;
    }

    int ReadBlock(const void** data, std::size_t* size, std::uint64_t* offset, LONG* error) override
    {
        if (current_ == 0) {
            *error = XADERR_ILLEGALDATA;
            return -1;
        }
        CabSystem::Scope scope(system_);
        offset_ += block_.size;
        block_ = {};
        if (fiber_.Resume()) {
            *data = block_.data;
            *size = block_.size;
            *offset = offset_;
            return 1;
        }
        const std::uint32_t number = current_;
        current_ = 0;
        // The decoder reads ahead of what it hands out: a failure past the
        // file's last byte, in a cabinet that is missing, say, is no failure
        // of the file. The extraction is not taken up again all the same.
        const bool whole = offset_ == files_[number - 1].file->length;
        if (result_ == MSPACK_ERR_OK || whole) {
            if (result_ != MSPACK_ERR_OK)
                extractor_.reset();
            return 0;
        }
        // Whatever fails near a missing cabinet fails for want of it.
        *error = files_[number - 1].nearGap ? XADERR_OPENFILE
                 : system_.OutOfMemory()    ? XADERR_NOMEMORY
                                            : ErrorOf(result_);
        // The decoder's state after a failure is no start for the next file.
        extractor_.reset();
        return -1;
    }

private:
    struct Placed {
        mscabd_file* file;
        bool nearGap;  // in a folder that reaches a missing cabinet
    };
    struct Block {
        const void* data = nullptr;
        std::size_t size = 0;
    };

    // libmspack's write: the block goes out through ReadBlock.
    bool Hand(const void* data, std::size_t size)
    {
        if (abandon_)
            return false;
        block_ = {data, size};
        chosen_.NoteOutput();
        fiber_.Yield();
        return !abandon_;
    }

    // Ends an extraction left before its end; libmspack's state after it is
    // thrown away.
    void Abandon()
    {
        if (!fiber_.Running())
            return;
        abandon_ = true;
        while (fiber_.Resume()) {
        }
        extractor_.reset();
        current_ = 0;
        block_ = {};
    }

    // The cabinet of that name beside the chosen one, if it is a cabinet of
    // this set and not one seen before.
    mscabd_cabinet* OpenNamed(const char* name)
    {
        if (!name || !PlainName(name) || visited_.size() >= kMaxCabinets || !visited_.insert(Lower(name)).second)
            return nullptr;
        for (const std::string& spelling : {std::string(name), Lower(name), Upper(name)}) {
            std::unique_ptr<Source> file = chosen_.OpenSibling(spelling);
            if (!file)
                continue;
            Source& source = *file;
            mscabd_cabinet* cab = lister_->open(lister_.get(), system_.Add(source, std::move(file)));
            if (cab && cab->set_id != setId_) {
                lister_->close(lister_.get(), cab);
                cab = nullptr;
            }
            return cab;
        }
        return nullptr;
    }

    // Joins the cabinet that the chain's first names before it (`before`)
    // or its last after it; false where there is none, or it is not there.
    bool Join(Chain& chain, bool before)
    {
        mscabd_cabinet*& end = before ? chain.first : chain.last;
        if (!(end->flags & (before ? MSCAB_HDR_PREVCAB : MSCAB_HDR_NEXTCAB)))
            return false;
        mscabd_cabinet* cab = OpenNamed(before ? end->prevname : end->nextname);
        const int joined = !cab    ? MSPACK_ERR_OPEN
                           : before ? lister_->prepend(lister_.get(), end, cab)
                                    : lister_->append(lister_.get(), end, cab);
        if (joined != MSPACK_ERR_OK) {
            if (cab)
                lister_->close(lister_.get(), cab);
            (before ? chain.gapBefore : chain.gapAfter) = true;
            return false;
        }
        end = cab;
        return true;
    }

    // Joins the cabinets each end of the chain names, as far as they are there.
    void Grow(Chain& chain)
    {
        while (Join(chain, true)) {
        }
        while (Join(chain, false)) {
        }
    }

    // Past a missing cabinet, the set goes on in a cabinet found by the
    // missing one's name with its number moved on, whose header names the
    // same neighbour and whose place in the set follows: a new chain before
    // (`backward`) or after the others. False where there is none.
    bool Bridge(bool backward)
    {
        const Chain& edge = backward ? chains_.front() : chains_.back();
        const char* missing = backward ? edge.first->prevname : edge.last->nextname;
        const int index = backward ? edge.first->set_index : edge.last->set_index;
        if (!missing || !PlainName(missing))
            return false;
        for (int k = 1; k <= kMaxGap; ++k) {
            const int step = backward ? -k : k;
            const std::string name = Stepped(missing, step);
            if (name.empty())
                return false;
            mscabd_cabinet* cab = OpenNamed(name.c_str());
            if (!cab)
                continue;
            const std::string neighbour = Stepped(missing, backward ? -(k - 1) : k - 1);
            const bool fits = backward ? (cab->flags & MSCAB_HDR_NEXTCAB) && SameName(cab->nextname, neighbour) &&
                                             cab->set_index + k + 1 == index
                                       : (cab->flags & MSCAB_HDR_PREVCAB) && SameName(cab->prevname, neighbour) &&
                                             cab->set_index == index + k + 1;
            if (!fits) {
                lister_->close(lister_.get(), cab);
                return false;
            }
            Chain chain{cab, cab};
            Grow(chain);
            // The side toward the chains already there is the gap bridged.
            (backward ? chain.gapAfter : chain.gapBefore) = true;
            if (backward)
                chains_.insert(chains_.begin(), chain);
            else
                chains_.push_back(chain);
            return true;
        }
        return false;
    }

    // Every file of the set once: a file that runs across a missing cabinet
    // is listed by the cabinets on both sides of it.
    LONG List()
    {
        DosTimes times;
        using Key = std::tuple<std::string, unsigned, unsigned>;
        std::set<Key> before;  // files of the last folder of the chain before a gap
        for (const Chain& chain : chains_) {
            mscabd_folder* last = LastFolder(chain);
            std::set<Key> reaching;
            for (mscabd_file* f = chain.first->files; f; f = f->next) {
                Key key{f->filename ? f->filename : "", f->length, f->offset};
                const bool first = f->folder == chain.first->folders;
                if (chain.gapBefore && first && before.count(key))
                    continue;
                if (chain.gapAfter && f->folder == last)
                    reaching.insert(key);
                if (files_.size() >= kMaxEntries)
                    return XADERR_NOMEMORY;
                files_.push_back({f, (chain.gapBefore && first) || (chain.gapAfter && f->folder == last)});
                Add(*f, times);
            }
            before = std::move(reaching);
        }
        return XADERR_OK;
    }

    void Add(const mscabd_file& f, DosTimes& times)
    {
        WorkerEntry entry;
        entry.size = f.length;
        entry.sizeKnown = true;
        const auto date = static_cast<std::uint16_t>(((f.date_y - 1980) << 9) | (f.date_m << 5) | f.date_d);
        const auto time = static_cast<std::uint16_t>((f.time_h << 11) | (f.time_m << 5) | (f.time_s >> 1));
        entry.mtime = times.Convert(date, time);
        // As libarchive's reader gives them.
        entry.mode = (f.attribs & kReadOnly) ? 0555 : 0666;
        const bool utf8 = (f.attribs & MSCAB_ATTRIB_UTF_NAME) != 0;
        const std::string name = Separated(f.filename ? f.filename : "", utf8);
        directory_.Add(entry, name, LegacyCodePage::Cp437, name);
    }

    Source& chosen_;
    CabSystem system_;
    Decompressor lister_;     // reads the headers and holds the cabinets
    Decompressor extractor_;  // decodes the data; made afresh after a failure
    std::vector<Chain> chains_;
    std::set<std::string> visited_;  // names of the cabinets looked for, in lower case
    unsigned setId_ = 0;
    std::vector<Placed> files_;
    Fiber fiber_;
    Block block_;
    std::uint64_t offset_ = 0;
    std::uint32_t current_ = 0;
    int result_ = MSPACK_ERR_OK;
    bool abandon_ = false;
};

bool RecogniseCab(const unsigned char* head, std::size_t length, std::uint64_t)
{
    return length >= 8 && std::memcmp(head, "MSCF\0\0\0\0", 8) == 0;
}

std::unique_ptr<ArchiveReader> OpenCab(Source& source, const Password& password, LONG* error)
{
    auto reader = std::make_unique<CabReader>(source);
    *error = reader->Open();
    if (*error == XADERR_OK)
        return reader;
    reader.reset();
    if (*error != XADERR_FILETYPE)
        return nullptr;
    return OpenWithLibarchive(source, password, LibarchiveStream::Formats::Cab, {}, error);
}

}  // namespace

const FormatClient kCabClient = {"cab", &RecogniseCab, &OpenCab};

}  // namespace xad
