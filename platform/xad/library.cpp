// The archive library's calls. Each call runs its decoding in the worker;
// what it learns of an archive stays cached for the next call on the same
// file and password: the directory here, the open reader in the worker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "dos/dos.h"
#include "posix/fd.h"
#include "posix/wipe.h"
#include "xad/detail/directory.h"
#include "xad/detail/output.h"
#include "xad/detail/protocol.h"
#include "xad/detail/take_ahead.h"
#include "xad/detail/worker_link.h"
#include "xad/xad_settings.h"
#include "xad/xadmaster.h"

namespace xad {
namespace {

constexpr int kDefaultTimeoutMs = 5000;
constexpr std::uint32_t kMagic = 0x58414449;  // "XADI"
// A directory larger than this is refused rather than held in memory.
constexpr std::uint64_t kMaxRecordBytes = std::uint64_t{1} << 31;
// The longest name of a file in a directory that the worker takes.
constexpr std::size_t kMaxFileName = 255;

// What makes an archive the same one again: the file's identity and the
// password it was read with.
struct ArchiveKey {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool hasPassword = false;
    std::string password;

    bool operator==(const ArchiveKey& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec && hasPassword == o.hasPassword && password == o.password;
    }
};

// An archive file held open, so that a new worker can be handed the same
// file.
struct ArchiveFile {
    posix::Fd fd;
    posix::Fd directory;  // where it lies: the worker may read there by name
    std::string name;     // its name there, where the worker looks for the rest of its set
    std::uint32_t volumes = 1;  // the files it was read from, as the worker found them
    ArchiveKey key;
    std::uint64_t generation = 0;

    ~ArchiveFile()
    {
        posix::Wipe(key.password);
    }
};

// The archive a caller listed to choose entries from by number: the file's
// identity when it was read, and its directory.
struct ListedArchive {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec mtime{};
    std::shared_ptr<LibraryDirectory> directory;

    bool SameFile(const ArchiveKey& key) const
    {
        return device == key.device && inode == key.inode && size == key.size && mtime.tv_sec == key.mtime.tv_sec &&
               mtime.tv_nsec == key.mtime.tv_nsec;
    }
};

struct InfoState {
    std::uint32_t magic = kMagic;
    std::shared_ptr<ArchiveFile> archive;
    std::shared_ptr<LibraryDirectory> directory;
    // The directory listed from another file at the same path, when the
    // file read now replaced it: the entries written must match it.
    std::shared_ptr<LibraryDirectory> listed;
    // Another file at the listed path, and what was listed there no longer
    // known: no entry can be matched to its row.
    bool changed = false;
};

struct Library {
    std::mutex lock;
    WorkerLink link;
    int timeoutMs = kDefaultTimeoutMs;
    std::string workerPath;
    std::uint64_t generations = 0;
    // The last archive read: only one is kept, to bound memory.
    std::shared_ptr<ArchiveFile> cachedArchive;
    std::shared_ptr<LibraryDirectory> cachedDirectory;
    // What the worker sent ahead and what of it was taken.
    TakeAhead ahead;
    ListedArchive listed;
    SpaceWatch space;
};

Library& State()
{
    static Library library;
    return library;
}

InfoState* StateOf(xadArchiveInfo* ai)
{
    if (!ai || !ai->xai_Private)
        return nullptr;
    auto* state = static_cast<InfoState*>(ai->xai_Private);
    return state->magic == kMagic ? state : nullptr;
}

ArchiveKey KeyOf(const struct stat& st, const char* password)
{
    ArchiveKey key;
    key.device = st.st_dev;
    key.inode = st.st_ino;
    key.size = st.st_size;
    key.mtime = st.st_mtim;
    key.ctime = st.st_ctim;
    key.hasPassword = password != nullptr;
    if (password)
        key.password = password;
    return key;
}

LONG OpenArchiveFile(const std::string& path, posix::Fd* fd, struct stat* st)
{
    // Non-blocking, so that a FIFO put at the path since cannot stall the open.
    fd->Reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!*fd)
        return XADERR_OPENFILE;
    if (fstat(fd->get(), st) != 0 || !S_ISREG(st->st_mode)) {
        fd->Reset();
        return XADERR_INPUT;
    }
    return XADERR_OK;
}

proto::Request MakeRequest(Library& lib, std::uint32_t op, const ArchiveFile& archive, std::uint32_t entry)
{
    proto::Request request{};
    request.op = op;
    request.seq = lib.link.NextSeq();
    request.generation = archive.generation;
    request.entry = entry;
    lib.ahead.Tell(request);
    if (archive.key.hasPassword) {
        request.flags |= proto::kHasPassword;
        request.passwordLength = static_cast<std::uint32_t>(archive.key.password.size());
    }
    return request;
}

// Sends a request about `archive` to the worker, starting one when none
// runs; a worker found to have ended between calls is replaced at once. The
// archive's descriptor goes along when the worker may not hold it (or
// always, with `withFile`).
LONG Deliver(Library& lib, proto::Request& request, const ArchiveFile& archive, bool withFile)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        LONG result = lib.link.Ensure(lib.workerPath, archive.directory.get());
        if (result != XADERR_OK)
            return result;
        bool sendFile = withFile || lib.link.Attached() != archive.generation;
        request.flags = (request.flags & ~proto::kHasFd) | (sendFile ? proto::kHasFd : 0);
        // The file's name follows the password.
        std::string trailer = archive.key.hasPassword ? archive.key.password : std::string();
        request.nameLength = sendFile ? static_cast<std::uint32_t>(archive.name.size()) : 0;
        trailer.append(archive.name, 0, request.nameLength);
        result = lib.link.Send(request, &trailer, sendFile ? archive.fd.get() : -1);
        posix::Wipe(trailer);
        if (result == XADERR_OK)
            lib.link.SetAttached(archive.generation);
        if (result != WorkerLink::kNotDelivered)
            return result;
    }
    return XADERR_WORKER;
}

// Asks the worker for the directory of `archive`; `reuse` is the directory
// it replaces, whose memory may serve again.
LONG ReadDirectory(Library& lib, const std::shared_ptr<ArchiveFile>& archive,
                   std::shared_ptr<LibraryDirectory> reuse, std::shared_ptr<LibraryDirectory>* out)
{
    // Streams of the archive read before are no answer to anything now.
    lib.link.DropInbox();
    lib.ahead.Reset();
    proto::Request request = MakeRequest(lib, proto::kOpen, *archive, 0);
    LONG result = Deliver(lib, request, *archive, true);
    lib.link.SetAttached(0);  // until the directory has come
    if (result != XADERR_OK)
        return result;

    DirectoryBuilder builder;
    bool started = false;
    for (;;) {
        WorkerLink::Piece piece;
        result = lib.link.Peek(&piece, lib.timeoutMs, true);
        if (result != XADERR_OK)
            return result;
        lib.link.Consume();
        proto::DirectoryHeader header;
        if (piece.type != proto::kDirectory)
            continue;  // stale: a stream from before this request
        std::memcpy(&header, piece.bytes, sizeof header);
        if (header.seq != request.seq)
            continue;
        if (!started) {
            if (!(header.flags & proto::kDirFirst))
                continue;
            if (header.status != XADERR_OK)
                return header.status;
            if (header.recordBytes > kMaxRecordBytes)
                return XADERR_NOMEMORY;
            if (!builder.Start(header, std::move(reuse)))
                return XADERR_NOMEMORY;
            archive->volumes = header.volumes;
            started = true;
        }
        // The records are taken as they come, while the worker sends on.
        if (!builder.Feed(piece.data, piece.length - sizeof header))
            break;
        if (header.flags & proto::kDirLast)
            break;
    }
    auto directory = builder.Finish();
    if (!directory) {
        lib.link.Stop();
        return XADERR_WORKER;
    }
    lib.link.SetAttached(archive->generation);
    *out = std::move(directory);
    return XADERR_OK;
}

struct UnArcOptions {
    const char* output = nullptr;
    const char* drawer = nullptr;
    std::uint32_t entry = 0;
    bool overwrite = false;
    bool keepPartial = false;
};

// Whether the next entry stream waiting here is entry `entry`'s, sent ahead
// in the current chain, so that it may be taken without asking. What is
// left of earlier entries of the chain is dropped on the way.
bool WaitingAhead(Library& lib, std::uint32_t entry)
{
    for (;;) {
        WorkerLink::Piece piece;
        if (lib.link.Peek(&piece, lib.timeoutMs, false) != XADERR_OK)
            return false;
        const TakeAhead::Look look = lib.ahead.Consider(piece.type, piece.entry, entry);
        if (look != TakeAhead::Look::Drop)
            return look == TakeAhead::Look::Take;
        lib.link.Consume();
    }
}

// Receives entry `entry`'s stream into `file`, or the metadata of a link:
// the answer to request `seq`, or with `unasked` the stream sent ahead that
// WaitingAhead found. A stop (XADERR_BREAK) removes what the entry made:
// it is no failure of the archive, and no part of the entry is to stay.
LONG ReceiveEntry(Library& lib, std::uint32_t seq, bool unasked, const UnArcOptions& options,
                  const OutputTarget& target, OutputFile& file)
{
    LONG result = XADERR_OK;
    bool accepting = false;
    proto::EntryMeta meta{};
    std::uint64_t size = 0;
    for (;;) {
        WorkerLink::Piece piece;
        result = lib.link.Peek(&piece, lib.timeoutMs, true);
        if (result != XADERR_OK)
            break;
        lib.link.Consume();
        const proto::EntryHeader& header = piece.entry;
        if (piece.type != proto::kEntry || header.entry != options.entry)
            continue;
        if (!accepting) {
            if (!lib.ahead.Answers(header, seq, unasked))
                continue;  // stale: from an earlier request
            lib.ahead.Accepted(header, unasked);
            meta = piece.meta;
            accepting = true;
            if (meta.kind == proto::kKindLink) {
                if (header.status != XADERR_OK)
                    return header.status;
                const auto* linkTarget = piece.bytes + sizeof header + sizeof meta;
                return MakeLink(target, std::string(reinterpret_cast<const char*>(linkTarget), meta.linkLength),
                                options.overwrite, meta.mtime);
            }
            if (meta.kind == proto::kKindDirectory)
                return header.status != XADERR_OK ? header.status : MakeDirectory(target, meta.mode);
            if (meta.kind != proto::kKindFile)
                return header.status != XADERR_OK ? header.status : XADERR_NOTSUPPORTED;
            file.SetMode(meta.mode);
            // Bytes of an encrypted entry that failed may come from a wrong
            // password that passed the format's check: they are no part of
            // the entry, and are never left under its name.
            file.SetKeepPartial(options.keepPartial && !meta.encrypted);
            // Its name is to be on show before a long entry's data is
            // written; an entry that came whole is written at once.
            if (!(header.flags & proto::kEnd) && lib.link.Report(0, meta.size, true)) {
                result = XADERR_BREAK;
                break;
            }
        }
        if (header.length > 0) {
            result = file.Write(piece.data, header.length, header.offset);
            if (result != XADERR_OK)
                break;  // the rest of the stream is dropped by the next call
        }
        if (header.flags & proto::kEnd) {
            result = header.status;
            size = header.offset + header.length;
            break;
        }
        if (lib.link.Report(header.offset + header.length, meta.size)) {
            result = XADERR_BREAK;
            break;
        }
    }
    if (result == XADERR_OK)
        return file.Commit(meta.mtime, meta.mtimeNanos, size);
    if (result == XADERR_BREAK) {
        file.Abandon();
        return result;
    }
    // A failed entry never replaces what was there; what it wrote where
    // nothing was stays only when asked, and without the entry's time, so
    // that it does not pass for the whole entry.
    file.Fail();
    return result;
}

// Whether entry `entry` of `now` has the name and kind that the entry of
// that number had in the directory listed.
bool SameAsListed(const LibraryDirectory& listed, const LibraryDirectory& now, std::uint32_t entry)
{
    if (entry > listed.count || entry > now.count)
        return false;
    constexpr ULONG kKinds = XADFIF_DIRECTORY | XADFIF_LINK | XADFIF_HARDLINK | XADFIF_DEVICE;
    const xadFileInfo& was = listed.entries[entry - 1];
    const xadFileInfo& is = now.entries[entry - 1];
    return (was.xfi_Flags & kKinds) == (is.xfi_Flags & kKinds) && std::strcmp(was.xfi_FileName, is.xfi_FileName) == 0;
}

// Remembers the archive just read as the one listed, or, for a caller that
// extracts, finds whether the file at the listed path is another now.
void NoteListing(Library& lib, InfoState* state, const std::string& path, bool listing)
{
    const ArchiveKey& key = state->archive->key;
    if (listing) {
        lib.listed = ListedArchive{path, key.device, key.inode, key.size, key.mtime, state->directory};
        return;
    }
    if (lib.listed.path.empty() || lib.listed.path != path || lib.listed.SameFile(key))
        return;
    state->listed = lib.listed.directory;
    state->changed = !state->listed;
}

void ReleaseDirectory(xadArchiveInfo* ai, InfoState* state)
{
    state->directory.reset();
    state->archive.reset();
    state->listed.reset();
    state->changed = false;
    ai->xai_FileInfo = nullptr;
    ai->xai_Flags = 0;
}

}  // namespace
}  // namespace xad

using namespace xad;

xadArchiveInfo* xadAllocObjectA(LONG type, const TagItem*)
{
    if (type != XADOBJ_ARCHIVEINFO)
        return nullptr;
    auto* ai = new (std::nothrow) xadArchiveInfo{};
    if (!ai)
        return nullptr;
    ai->xai_Private = new (std::nothrow) InfoState;
    if (!ai->xai_Private) {
        delete ai;
        return nullptr;
    }
    return ai;
}

void xadFreeObjectA(APTR object, const TagItem*)
{
    auto* ai = static_cast<xadArchiveInfo*>(object);
    InfoState* state = StateOf(ai);
    if (!state)
        return;
    {
        std::lock_guard<std::mutex> guard(State().lock);
        ReleaseDirectory(ai, state);
    }
    state->magic = 0;
    delete state;
    ai->xai_Private = nullptr;
    delete ai;
}

void xadFreeInfo(xadArchiveInfo* ai)
{
    InfoState* state = StateOf(ai);
    if (!state)
        return;
    std::lock_guard<std::mutex> guard(State().lock);
    ReleaseDirectory(ai, state);
}

LONG xadGetInfoA(xadArchiveInfo* ai, const TagItem* tags)
{
    InfoState* state = StateOf(ai);
    if (!state)
        return XADERR_BADPARAMS;
    const char* name = nullptr;
    const char* password = nullptr;
    bool listing = false;
    auto* walk = const_cast<TagItem*>(tags);
    while (TagItem* tag = NextTagItem(&walk)) {
        if (tag->ti_Tag == XAD_INFILENAME)
            name = reinterpret_cast<const char*>(tag->ti_Data);
        else if (tag->ti_Tag == XAD_PASSWORD)
            password = reinterpret_cast<const char*>(tag->ti_Data);
        else if (tag->ti_Tag == XAD_LISTING)
            listing = tag->ti_Data != 0;
    }
    if (!name)
        return XADERR_BADPARAMS;

    Library& lib = State();
    std::lock_guard<std::mutex> guard(lib.lock);
    ReleaseDirectory(ai, state);
    // A break raised before, or a stop asked for now: nothing is read.
    if (lib.link.Report(0, 0))
        return XADERR_BREAK;
    std::string path = ResolvePath(name);
    if (path.empty())
        return XADERR_OPENFILE;
    // The same file and password as last time: the cached directory holds.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return XADERR_OPENFILE;
    if (!S_ISREG(st.st_mode))
        return XADERR_INPUT;
    ArchiveKey key = KeyOf(st, password);
    // A set is listed anew each time: its other volumes may have come or
    // gone, which the file opened does not show.
    bool cached = lib.cachedArchive && lib.cachedDirectory && lib.cachedArchive->key == key &&
                  !(listing && lib.cachedArchive->volumes > 1);
    posix::Wipe(key.password);
    if (!cached) {
        // The rows of the last listing stay shown when this one fails, so the
        // identity of its file is kept until the new one is read. Its
        // directory is let go first when the new file is at the same path,
        // so that its memory may serve the new one; an extraction from that
        // path then has no rows to match and refuses.
        if (listing && lib.listed.path == path)
            lib.listed.directory.reset();
        posix::Fd fd;
        LONG result = OpenArchiveFile(path, &fd, &st);
        if (result != XADERR_OK)
            return result;
        auto archive = std::make_shared<ArchiveFile>();
        archive->fd = std::move(fd);
        archive->directory = OpenArchiveDirectory(path);
        archive->name = path.substr(path.rfind('/') + 1);
        if (archive->name.size() > kMaxFileName)
            archive->name.clear();  // no file system has such names: no set is looked for
        archive->key = KeyOf(st, password);
        archive->generation = ++lib.generations;
        lib.cachedArchive.reset();
        std::shared_ptr<LibraryDirectory> directory;
        result = ReadDirectory(lib, archive, std::move(lib.cachedDirectory), &directory);
        if (result != XADERR_OK)
            return result;
        lib.cachedArchive = std::move(archive);
        lib.cachedDirectory = std::move(directory);
    }
    state->archive = lib.cachedArchive;
    state->directory = lib.cachedDirectory;
    NoteListing(lib, state, path, listing);
    ai->xai_FileInfo = state->directory->First();
    ai->xai_Flags = state->directory->archiveFlags;
    return XADERR_OK;
}

LONG xadFileUnArcA(xadArchiveInfo* ai, const TagItem* tags)
{
    InfoState* state = StateOf(ai);
    if (!state || !state->directory || !state->archive)
        return XADERR_BADPARAMS;
    UnArcOptions options;
    bool haveEntry = false;
    auto* walk = const_cast<TagItem*>(tags);
    while (TagItem* tag = NextTagItem(&walk)) {
        switch (tag->ti_Tag) {
        case XAD_OUTFILENAME:
            options.output = reinterpret_cast<const char*>(tag->ti_Data);
            break;
        case XAD_OUTDRAWER:
            options.drawer = reinterpret_cast<const char*>(tag->ti_Data);
            break;
        case XAD_ENTRYNUMBER:
            options.entry = static_cast<std::uint32_t>(tag->ti_Data);
            haveEntry = true;
            break;
        case XAD_OVERWRITE:
            options.overwrite = tag->ti_Data != 0;
            break;
        case XAD_NOKILLPARTIAL:
            options.keepPartial = tag->ti_Data != 0;
            break;
        default:
            break;
        }
    }
    if (!options.output || !haveEntry)
        return XADERR_BADPARAMS;
    const LibraryDirectory& directory = *state->directory;
    if (options.entry == 0 || options.entry > directory.count)
        return XADERR_ENTRYNUMBER;
    // Another file at the listed path: its entry must be the one listed
    // under that number, or the caller's name would go to another's data.
    if (state->changed || (state->listed && !SameAsListed(*state->listed, directory, options.entry)))
        return XADERR_CHANGED;
    const xadFileInfo& info = directory.entries[options.entry - 1];
    OutputTarget target;
    LONG result = ResolveOutput(options.output, options.drawer, &target);
    if (result != XADERR_OK)
        return result;
    if (info.xfi_Flags & XADFIF_DIRECTORY)
        return MakeDirectory(target, info.xfi_Protection);
    if (info.xfi_Flags & XADFIF_DEVICE)
        return XADERR_NOTSUPPORTED;

    Library& lib = State();
    std::lock_guard<std::mutex> guard(lib.lock);
    // A break raised before, or a stop asked for now: no entry is begun.
    if (lib.link.Report(0, 0))
        return XADERR_BREAK;
    const ArchiveFile& archive = *state->archive;
    // Refused before the worker decodes anything.
    OutputFile file;
    result = file.Prepare(std::move(target), options.overwrite, &lib.space);
    if (result != XADERR_OK)
        return result;
    // An entry already sent ahead is taken without asking; now and then a
    // request still goes, which keeps the worker sending ahead.
    const bool unasked = lib.ahead.MayTake(lib.link.Attached() == archive.generation) &&
                         WaitingAhead(lib, options.entry);
    std::uint32_t seq = 0;
    if (unasked) {
        lib.ahead.TakeUnasked();
    } else {
        proto::Request request = MakeRequest(lib, proto::kExtract, archive, options.entry);
        result = Deliver(lib, request, archive, false);
        if (result != XADERR_OK)
            return result;
        seq = request.seq;
        lib.ahead.Asked();
    }
    result = ReceiveEntry(lib, seq, unasked, options, file.Target(), file);
    // A stopped entry's stream goes on in the worker: a fresh one serves the
    // next call.
    if (result == XADERR_WORKER || result == XADERR_TIMEOUT || result == XADERR_BREAK)
        lib.link.Stop();
    else if (result != XADERR_OK)
        lib.link.SetAttached(0);  // cheap to hand over again, and safe if the worker lost the archive
    return result;
}

// Each text reads on after "Cannot read pack.zip: " and after "2 of 5
// entries not unpacked: ", where the program shows them.
CONST_STRPTR xadGetErrorText(LONG errorCode)
{
    switch (errorCode) {
    case XADERR_OK: return "no error";
    case XADERR_UNKNOWN: return "unknown error";
    case XADERR_BADPARAMS: return "bad parameters";
    case XADERR_NOMEMORY: return "out of memory";
    case XADERR_OPENFILE: return "missing or not readable";
    case XADERR_INPUT: return "not a readable file";
    case XADERR_FILETYPE: return "not a known archive";
    case XADERR_ILLEGALDATA: return "archive damaged";
    case XADERR_DECRUNCH: return "data cannot be decoded";
    case XADERR_CHECKSUM: return "data fails its checksum";
    case XADERR_PASSWORD: return "wrong password";
    case XADERR_NOTSUPPORTED: return "not supported by this program";
    case XADERR_ENTRYNUMBER: return "entry not in the archive";
    case XADERR_OUTPUT: return "file cannot be written";
    case XADERR_FILEEXISTS: return "a file or folder is in the way";
    case XADERR_UNSAFELINK: return "link points outside the folder";
    case XADERR_TIMEOUT: return "decoder stopped: no progress";
    case XADERR_WORKER: return "decoder failed";
    case XADERR_DISKFULL: return "disk full";
    case XADERR_CHANGED: return "archive changed since it was listed";
    case XADERR_BREAK: return "stopped";
    default: return "unknown error code";
    }
}

void xadSetWorkerTimeout(int milliseconds)
{
    Library& lib = State();
    std::lock_guard<std::mutex> guard(lib.lock);
    lib.timeoutMs = milliseconds > 0 ? milliseconds : kDefaultTimeoutMs;
}

int xadWorkerTimeout()
{
    Library& lib = State();
    std::lock_guard<std::mutex> guard(lib.lock);
    return lib.timeoutMs;
}

void xadSetWorkerPath(const char* path)
{
    Library& lib = State();
    std::lock_guard<std::mutex> guard(lib.lock);
    lib.workerPath = path ? path : "";
}

void xadSetFreeSpaceMargin(long long bytes)
{
    Library& lib = State();
    std::lock_guard<std::mutex> guard(lib.lock);
    lib.space.SetMargin(bytes);
}

long long xadFreeSpaceMargin()
{
    Library& lib = State();
    std::lock_guard<std::mutex> guard(lib.lock);
    return lib.space.Margin();
}

int xadWorkerPid()
{
    Library& lib = State();
    std::lock_guard<std::mutex> guard(lib.lock);
    return static_cast<int>(lib.link.Pid());
}

void xadStopWorker()
{
    Library& lib = State();
    std::lock_guard<std::mutex> guard(lib.lock);
    lib.link.Stop();
    lib.cachedArchive.reset();
    lib.cachedDirectory.reset();
}
