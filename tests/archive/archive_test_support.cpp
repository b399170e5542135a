#include "archive_test_support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "dos/dos.h"
#include "mui/mui.h"
#include "ui/objects.h"

namespace fs = std::filesystem;

namespace archive_test {

namespace {

std::string MakeTempDirIn(const fs::path& parent)
{
    std::string pattern = (parent / "qbx-archive-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        ADD_FAILURE() << "cannot make a scratch directory in " << parent;
    return pattern;
}

// "Ram:" lives in the runtime directory; the tests give it one of their own
// before anything resolves a volume name. The toolkit's objects need no
// screen.
struct RuntimeDirRedirect {
    std::string dir = MakeTempDirIn(fs::temp_directory_path());
    RuntimeDirRedirect()
    {
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    }
    ~RuntimeDirRedirect()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};
const RuntimeDirRedirect gRuntimeDir;

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

std::string FreshRam()
{
    const std::string ram = ResolvePath("Ram:");
    EXPECT_FALSE(ram.empty());
    EXPECT_EQ(ram.rfind(gRuntimeDir.dir, 0), 0u) << ram;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(ram, ignored))
        fs::remove_all(entry.path(), ignored);
    return ram;
}

int RunIn(const std::string& dir, const std::string& command)
{
    const std::string line = "cd '" + dir + "' && " + command + " >/dev/null 2>&1";
    return std::system(line.c_str());
}

bool MakeZip(const std::string& path, const Entries& entries)
{
    std::vector<ZipEntry> plain;
    for (const auto& [name, bytes] : entries)
        plain.push_back({name, bytes, 0});
    return MakeZipWithModes(path, plain);
}

bool MakeZipWithModes(const std::string& path, const std::vector<ZipEntry>& entries)
{
    if (!HaveTool("python3"))
        return false;
    std::ostringstream script;
    script << "import warnings, zipfile\n"
              "warnings.simplefilter('ignore')\n"
              "def entry(name, mode):\n"
              "    if not mode:\n"
              "        return name\n"
              "    info = zipfile.ZipInfo(name)\n"
              "    info.create_system = 3\n"
              "    info.external_attr = mode << 16\n"
              "    return info\n"
              "with zipfile.ZipFile(bytes.fromhex('"
           << Hex(path) << "').decode(), 'w', zipfile.ZIP_DEFLATED) as z:\n";
    for (const ZipEntry& e : entries)
        script << "    z.writestr(entry(bytes.fromhex('" << Hex(e.name) << "').decode(), " << e.mode
               << "), bytes.fromhex('" << Hex(e.bytes) << "'))\n";
    script << "    pass\n";
    const std::string scriptPath = path + ".py";
    WriteFile(scriptPath, script.str());
    const int status = std::system(("python3 '" + scriptPath + "'").c_str());
    fs::remove(scriptPath);
    return status == 0;
}

void MakeTree(const std::string& dir, const Entries& entries)
{
    for (const auto& [name, bytes] : entries) {
        const fs::path path = fs::path(dir) / name;
        if (!name.empty() && name.back() == '/') {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(path.parent_path());
        WriteFile(path.string(), bytes);
    }
}

std::string MakeLocked7z(const std::string& dir)
{
    const std::string plain = (fs::path(dir) / "plain").string();
    MakeTree(plain, {{"hidden.txt", "hidden"}});
    const std::string locked = (fs::path(dir) / "locked.7z").string();
    EXPECT_EQ(RunIn(plain, "7zz a -mhe=on -psecret '" + locked + "' hidden.txt"), 0);
    return locked;
}

std::string ExtractRow(const std::string& archive, const char* password, LONG position,
                       const std::string& destination, const std::string& name, LONG* result)
{
    char buffer[150] = {};
    std::strncpy(buffer, name.c_str(), sizeof buffer - 1);
    const LONG answer = quillobrandex::ExtractEntry(archive.c_str(), password, position, destination.c_str(), buffer);
    if (result)
        *result = answer;
    return buffer;
}

std::vector<std::string> ListRows(const std::string& archive)
{
    using quillobrandex::EntryList;
    Object* const previous = EntryList;
    EntryList = NewEntryListSpy();
    quillobrandex::ListArchive(archive.c_str());
    std::vector<std::string> rows = RowsOf(EntryList);
    DisposeSpy(EntryList);
    EntryList = previous;
    return rows;
}

void UnpackRows(const std::string& archive, const std::vector<std::string>& rows, const std::string& destination)
{
    for (std::size_t position = 0; position < rows.size(); ++position)
        ExtractRow(archive, nullptr, static_cast<LONG>(position), destination, rows[position]);
}

std::string CorpusDir()
{
    const fs::path corpus = fs::path(QBX_SOURCE_DIR) / ".." / "shared" / "corpus" / "files";
    std::error_code error;
    return fs::is_directory(corpus, error) ? corpus.string() : std::string();
}

// ---- The toolkit's list and text, recording what they are sent --------------

namespace {

struct ListSpyData {
    std::vector<ListCall>* calls;
};

struct TextSpyData {
    std::vector<std::string>* sets;
};

MUI_CustomClass* gListSpyClass = nullptr;
MUI_CustomClass* gTextSpyClass = nullptr;

template <typename Data>
Data* DataOf(MUI_CustomClass* mcc, Object* obj)
{
    return static_cast<Data*>(INST_DATA(mcc->mcc_Class, obj));
}

IPTR ListSpyDispatcher(IClass* cl, Object* obj, Msg msg)
{
    const IPTR* args = reinterpret_cast<IPTR*>(msg);
    switch (msg->MethodID) {
    case OM_NEW: {
        auto* created = reinterpret_cast<Object*>(DoSuperMethodA(cl, obj, msg));
        if (created)
            static_cast<ListSpyData*>(INST_DATA(cl, created))->calls = new std::vector<ListCall>;
        return reinterpret_cast<IPTR>(created);
    }
    case OM_DISPOSE:
        delete static_cast<ListSpyData*>(INST_DATA(cl, obj))->calls;
        return DoSuperMethodA(cl, obj, msg);
    case MUIM_List_Clear:
        static_cast<ListSpyData*>(INST_DATA(cl, obj))->calls->push_back({MUIM_List_Clear, 0});
        return DoSuperMethodA(cl, obj, msg);
    case MUIM_List_InsertSingle:
        static_cast<ListSpyData*>(INST_DATA(cl, obj))->calls->push_back({MUIM_List_InsertSingle, args[2]});
        return DoSuperMethodA(cl, obj, msg);
    default:
        return DoSuperMethodA(cl, obj, msg);
    }
}

void RecordTextSets(std::vector<std::string>& sets, TagItem* tags)
{
    while (TagItem* tag = NextTagItem(&tags)) {
        if (tag->ti_Tag != MUIA_Text_Contents)
            continue;
        const char* text = reinterpret_cast<const char*>(tag->ti_Data);
        sets.emplace_back(text ? text : "");
    }
}

IPTR TextSpyDispatcher(IClass* cl, Object* obj, Msg msg)
{
    switch (msg->MethodID) {
    case OM_NEW: {
        auto* created = reinterpret_cast<Object*>(DoSuperMethodA(cl, obj, msg));
        if (created)
            static_cast<TextSpyData*>(INST_DATA(cl, created))->sets = new std::vector<std::string>;
        return reinterpret_cast<IPTR>(created);
    }
    case OM_DISPOSE:
        delete static_cast<TextSpyData*>(INST_DATA(cl, obj))->sets;
        return DoSuperMethodA(cl, obj, msg);
    case OM_SET:
        RecordTextSets(*static_cast<TextSpyData*>(INST_DATA(cl, obj))->sets,
                       reinterpret_cast<opSet*>(msg)->ops_AttrList);
        return DoSuperMethodA(cl, obj, msg);
    default:
        return DoSuperMethodA(cl, obj, msg);
    }
}

MUI_CustomClass* SpyClass(MUI_CustomClass*& mcc, CONST_STRPTR super, LONG size, ClassDispatcher dispatcher)
{
    if (!mcc)
        mcc = MUI_CreateCustomClass(nullptr, super, nullptr, size, dispatcher);
    EXPECT_NE(mcc, nullptr);
    return mcc;
}

}  // namespace

Object* NewEntryListSpy()
{
    // The window's list copies every text it is given, as this one does.
    MUI_CustomClass* mcc = SpyClass(gListSpyClass, MUIC_List, sizeof(ListSpyData), ListSpyDispatcher);
    return NewObject(mcc->mcc_Class, nullptr, MUIA_List_ConstructHook, MUIV_List_ConstructHook_String,
                     MUIA_List_DestructHook, MUIV_List_DestructHook_String, TAG_DONE);
}

std::vector<std::string> RowsOf(Object* list)
{
    IPTR entries = 0;
    GetAttr(MUIA_List_Entries, list, &entries);
    std::vector<std::string> rows;
    for (LONG position = 0; position < static_cast<LONG>(entries); ++position) {
        char* text = nullptr;
        DoMethod(list, MUIM_List_GetEntry, position, &text);
        rows.emplace_back(text ? text : "(null)");
    }
    return rows;
}

std::vector<ListCall>& ListCallsOf(Object* list)
{
    return *DataOf<ListSpyData>(gListSpyClass, list)->calls;
}

Object* NewStatusLineSpy()
{
    MUI_CustomClass* mcc = SpyClass(gTextSpyClass, MUIC_Text, sizeof(TextSpyData), TextSpyDispatcher);
    return NewObject(mcc->mcc_Class, nullptr, MUIA_Text_Contents, "", TAG_DONE);
}

std::vector<std::string>& StatusTextsOf(Object* text)
{
    return *DataOf<TextSpyData>(gTextSpyClass, text)->sets;
}

std::string StatusTextOf(Object* text)
{
    IPTR contents = 0;
    GetAttr(MUIA_Text_Contents, text, &contents);
    return contents ? reinterpret_cast<const char*>(contents) : "";
}

void DisposeSpy(Object* obj)
{
    MUI_DisposeObject(obj);
}

}  // namespace archive_test
