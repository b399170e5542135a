#include "xad_fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "xad/xad_settings.h"

extern char** environ;

namespace xad_test {

ScratchDir::ScratchDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/xad-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        ADD_FAILURE() << "mkdtemp failed";
    path_ = buffer.data();
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool HaveTool(const char* name)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

int Run(const std::vector<std::string>& argv, const std::string& cwd)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Python(const std::string& script, const std::vector<std::string>& args, const std::string& cwd)
{
    std::vector<std::string> argv = {"python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, cwd);
}

void WriteFile(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::uint32_t Crc32(std::string_view bytes)
{
    return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string Crc32Hex(std::string_view bytes)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(Crc32(bytes)));
    return text;
}

const char* const kMakeZip =
    "import sys, struct, zlib\n"
    "out = open(sys.argv[1], 'wb')\n"
    "cd = b''\n"
    "for item in sys.argv[2:]:\n"
    "    parts = item.split(':')\n"
    "    name, flags, data = bytes.fromhex(parts[0]), int(parts[1]), parts[2].encode()\n"
    "    made, external = 20, 0x20\n"
    "    if len(parts) > 3:\n"
    "        made, external = (3 << 8) | 20, int(parts[3], 8) << 16\n"
    "    crc, offset = zlib.crc32(data), out.tell()\n"
    "    out.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, flags, 0, 0, 0x5821, crc, len(data), len(data),\n"
    "                          len(name), 0) + name + data)\n"
    "    cd += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, made, 20, flags, 0, 0, 0x5821, crc, len(data),\n"
    "                      len(data), len(name), 0, 0, 0, 0, external, offset) + name\n"
    "start = out.tell()\n"
    "out.write(cd)\n"
    "count = len(sys.argv) - 2\n"
    "out.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(cd), start, 0))\n";

std::string Hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string SampleBytes(std::size_t size, unsigned seed)
{
    std::string out;
    out.reserve(size);
    unsigned state = seed * 2654435761u + 1;
    static const char* words[] = {"archive ", "entry ", "drawer ", "volume ", "pointer ", "\n", "42 ", "XAD "};
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        if ((state >> 16) % 5 == 0)
            out += static_cast<char>(state >> 24);
        else
            out += words[(state >> 16) % 8];
    }
    out.resize(size);
    return out;
}

std::string CorpusDir()
{
    std::string dir = std::string(QBX_SOURCE_DIR) + "/../shared/corpus/files";
    return access(dir.c_str(), R_OK | X_OK) == 0 ? dir : std::string();
}

Listing List(const std::string& archive, const char* password)
{
    Listing listing;
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    if (!ai)
        return listing;
    listing.error = xadGetInfo(ai, XAD_INFILENAME, archive.c_str(), password ? XAD_PASSWORD : TAG_IGNORE, password,
                               TAG_DONE);
    if (listing.error == XADERR_OK) {
        listing.archiveFlags = ai->xai_Flags;
        ULONG expected = 1;
        for (xadFileInfo* fi = ai->xai_FileInfo; fi; fi = fi->xfi_Next) {
            EXPECT_EQ(fi->xfi_EntryNumber, expected++);
            listing.names.push_back(fi->xfi_FileName);
            listing.flags.push_back(fi->xfi_Flags);
            listing.sizes.push_back(fi->xfi_Size);
            listing.links.push_back(fi->xfi_LinkName ? fi->xfi_LinkName : "");
        }
        xadFreeInfo(ai);
    }
    xadFreeObject(ai, TAG_DONE);
    return listing;
}

LONG Extract(const std::string& archive, ULONG entry, const std::string& out, const char* password, bool overwrite,
             bool keepPartial)
{
    xadArchiveInfo* ai = xadAllocObject(XADOBJ_ARCHIVEINFO, TAG_DONE);
    if (!ai)
        return -1;
    LONG error = xadGetInfo(ai, XAD_INFILENAME, archive.c_str(), password ? XAD_PASSWORD : TAG_IGNORE, password,
                            TAG_DONE);
    if (error == XADERR_OK) {
        error = xadFileUnArc(ai, XAD_OUTFILENAME, out.c_str(), XAD_ENTRYNUMBER, entry, XAD_NOKILLPARTIAL,
                             keepPartial ? TRUE : FALSE, XAD_OVERWRITE, overwrite ? TRUE : FALSE, TAG_DONE);
        xadFreeInfo(ai);
    }
    xadFreeObject(ai, TAG_DONE);
    return error;
}

WorkerTimeout::WorkerTimeout(int ms) : previous_(xadWorkerTimeout())
{
    xadSetWorkerTimeout(ms);
}

WorkerTimeout::~WorkerTimeout()
{
    xadSetWorkerTimeout(previous_);
}

}  // namespace xad_test
