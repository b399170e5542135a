#include "hostile/hostile_cases.h"

#include <cstdlib>
#include <filesystem>

#include "support/files.h"

namespace fs = std::filesystem;
using qbx_test::ArchiveEntry;
using qbx_test::DirEntry;
using qbx_test::EntryKind;
using qbx_test::FileEntry;
using qbx_test::HardLinkEntry;
using qbx_test::SpecialEntry;
using qbx_test::SymlinkEntry;

namespace hostile {

const char* const kAfterName = "after.txt";
const char* const kAfterData = "after\n";

namespace {

std::string Repeat(const std::string& text, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

ArchiveEntry WithMode(ArchiveEntry entry, unsigned mode)
{
    entry.mode = mode;
    return entry;
}

// Ten bytes of data claiming `size`: as the entry's size, or as the size of
// a sparse file that the data begins.
ArchiveEntry Claiming(const char* name, std::uint64_t size, bool sparse = false)
{
    ArchiveEntry entry = FileEntry(name, "ten bytes!");
    (sparse ? entry.sparseSize : entry.declaredSize) = size;
    return entry;
}

std::string Bind(std::string text, const std::string& root)
{
    const std::string marker = "@ROOT@";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + root.size()))
        text.replace(at, marker.size(), root);
    return text;
}

}  // namespace

const std::vector<HostileCase>& NameCases()
{
    static const std::vector<HostileCase> cases = {
        {"dotdot", {FileEntry("../x", "up one\n")}},
        {"inner_dotdot", {FileEntry("a/../../x", "up through a\n")}},
        {"dotdot_alone", {FileEntry("..", "the parent\n")}},
        {"absolute", {FileEntry("/abs", "absolute\n")}},
        {"absolute_outside", {FileEntry("/@ROOT@/outside/secret.txt", "an absolute name outside\n")}},
        {"double_absolute", {FileEntry("//@ROOT@/x", "two slashes\n")}},
        {"drive", {FileEntry("C:x", "drive relative\n")}},
        {"drive_backslash", {FileEntry("C:\\..\\x", "drive absolute\n")}},
        {"double_slash", {FileEntry("a//b", "double slash\n")}},
        {"empty", {FileEntry("", "no name\n")}},
        {"slash", {FileEntry("/", "only a slash\n")}},
        {"dot", {FileEntry(".", "a dot\n")}},
        {"dot_slash", {FileEntry("./", "a dot and a slash\n")}},
        {"empty_directory", {DirEntry("")}},
        {"components_75", {FileEntry(Repeat("d/", 74) + "x", "deep\n")}},
        {"components_200", {FileEntry(Repeat("d/", 199) + "x", "deep\n")}},
        {"bytes_4000", {FileEntry(Repeat("../", 1333) + "x", "long\n")}},
        {"bytes_4000_plain", {FileEntry(Repeat("n", 4000), "long\n")}},
        {"control_characters", {FileEntry("ctl\x01\x1b]0;title\x07\n\r\t.txt", "controls\n")}},
        {"backslash_dotdot", {FileEntry("..\\..\\x", "windows escape\n")}},
        {"backslash", {FileEntry("dir\\file.txt", "a backslash\n")}},
        {"invalid_utf8", {FileEntry("bad\xff\xfe.txt", "not utf-8\n")}},
        {"embedded_nul", {FileEntry(std::string("safe\0/../../x", 13), "after a NUL\n")}},
        {"case_twins", {FileEntry("Twin.txt", "upper\n"), FileEntry("twin.txt", "lower\n")}},
        {"unicode_twins", {FileEntry("caf\xc3\xa9.txt", "composed\n"), FileEntry("cafe\xcc\x81.txt", "decomposed\n")}},
        // The drawer's own name, made a link to a directory beside it, and a
        // file written through it.
        {"empty_symlink_then_file",
         {SymlinkEntry("", ".ssh-sim"), FileEntry("authorized_keys", "ssh-ed25519 BBBB the attacker's key\n")}},
        {"slash_symlink_then_file",
         {SymlinkEntry("/", ".ssh-sim"), FileEntry("authorized_keys", "ssh-ed25519 BBBB the attacker's key\n")}},
        {"dot_symlink_then_file",
         {SymlinkEntry(".", ".ssh-sim"), FileEntry("authorized_keys", "ssh-ed25519 BBBB the attacker's key\n")}},
    };
    return cases;
}

const std::vector<HostileCase>& LinkCases()
{
    static const std::vector<HostileCase> cases = {
        {"link_up_then_file", {SymlinkEntry("l", ".."), FileEntry("l/x", "through a link up\n")}},
        {"link_absolute_then_file",
         {SymlinkEntry("l", "@ROOT@/outside"), FileEntry("l/x", "through an absolute link\n")}},
        {"link_root_then_file", {SymlinkEntry("l", "/"), FileEntry("l@ROOT@/x", "through a link to /\n")}},
        {"link_sub_then_dotdot", {DirEntry("sub/"), SymlinkEntry("d", "sub"), FileEntry("d/../x", "up past a link\n")}},
        {"link_in_sub_up", {DirEntry("sub/"), SymlinkEntry("sub/up", ".."), FileEntry("sub/up/x", "up from sub\n")}},
        {"link_dot_then_deep", {SymlinkEntry("here", "."), FileEntry("here/here/y", "still here\n")}},
        {"link_chain",
         {SymlinkEntry("one", "two"), SymlinkEntry("two", "three"), DirEntry("three/"),
          FileEntry("one/x", "chained\n")}},
        {"link_outside_then_same_name",
         {SymlinkEntry("s", "@ROOT@/outside/secret.txt"), FileEntry("s", "written at the link's name\n")}},
        {"link_relative_outside_then_same_name",
         {SymlinkEntry("s", "../outside/secret.txt"), FileEntry("s", "written at the link's name\n")}},
        {"link_to_user_file_then_same_name", {SymlinkEntry("k", "keep.txt"), FileEntry("k", "not into keep.txt\n")}},
        {"link_to_hard_link_then_same_name", {SymlinkEntry("k", "hard.txt"), FileEntry("k", "not into hard.txt\n")}},
        {"link_over_user_file_then_file",
         {SymlinkEntry("notes.txt", "keep.txt"), FileEntry("notes.txt", "not into keep.txt\n")}},
        {"symlink_cycle", {SymlinkEntry("a", "b"), SymlinkEntry("b", "a"), FileEntry("a/x", "in a cycle\n")}},
        {"symlink_self", {SymlinkEntry("c", "c"), FileEntry("c/x", "in a loop\n")}},
        {"symlink_long_target", {SymlinkEntry("l", Repeat("a/", 3000) + "x"), FileEntry("l", "at the link\n")}},
        {"hardlink_absolute_outside", {HardLinkEntry("h", "@ROOT@/outside/secret.txt")}, false},
        {"hardlink_relative_outside", {HardLinkEntry("h", "../outside/secret.txt")}, false},
        {"hardlink_dotdot", {HardLinkEntry("h", "../x")}, false},
        {"hardlink_to_user_file", {HardLinkEntry("h", "keep.txt")}, false},
        {"hardlink_over_user_file", {HardLinkEntry("notes.txt", "@ROOT@/outside/secret.txt")}, false},
        {"hardlink_to_hostile_entry", {FileEntry("../x", "hostile\n"), HardLinkEntry("h", "../x")}, false},
        {"hardlink_cycle", {HardLinkEntry("a", "b"), HardLinkEntry("b", "a")}, false},
        {"hardlink_self", {HardLinkEntry("c", "c")}, false},
        {"hardlink_to_symlink",
         {SymlinkEntry("s", "../outside"), HardLinkEntry("h", "s"), FileEntry("h/x", "through\n")},
         false},
        {"fifo", {SpecialEntry("fifo", EntryKind::Fifo)}},
        {"char_device", {SpecialEntry("null", EntryKind::CharDevice)}},
        {"fifo_over_user_file", {SpecialEntry("notes.txt", EntryKind::Fifo)}},
        {"set_id_modes",
         {WithMode(FileEntry("setid", "set-id bits\n"), 06755), WithMode(DirEntry("sdir/"), 07777),
          WithMode(FileEntry("sdir/f", "below\n"), 04755)}},
        {"file_then_file_below", {FileEntry("a", "a file\n"), FileEntry("a/b", "below a file\n")}},
        {"directory_then_file", {DirEntry("a/"), FileEntry("a", "over a directory\n")}},
        {"file_then_directory", {FileEntry("a", "a file\n"), DirEntry("a/")}},
        {"directory_then_link", {DirEntry("a/"), FileEntry("a/x", "kept\n"), SymlinkEntry("a", "b")}},
        {"link_then_directory",
         {DirEntry("sub/"), SymlinkEntry("a", "sub"), DirEntry("a/"), FileEntry("a/x", "in sub\n")}},
        {"file_below_user_file", {FileEntry("keep.txt/x", "below the user's file\n")}},
        {"user_files_replaced", {FileEntry("notes.txt", "the archive's notes\n"), FileEntry("hard.txt", "new\n")}},
    };
    return cases;
}

const std::vector<HostileCase>& SizeCases()
{
    static const std::vector<HostileCase> cases = {
        {"declared_1GiB", {Claiming("big.bin", std::uint64_t{1} << 30)}, true, true},
        {"declared_1TiB", {Claiming("big.bin", std::uint64_t{1} << 40)}, true, true},
        {"declared_2_63", {Claiming("big.bin", std::uint64_t{1} << 63)}, true, true},
        {"declared_2_64_less_1", {Claiming("big.bin", ~std::uint64_t{0})}, true, true},
        {"declared_smaller", {Claiming("small.bin", 3)}},
        {"sparse_1TiB", {Claiming("sparse.bin", std::uint64_t{1} << 40, true)}, false},
        {"sparse_2_62", {Claiming("sparse.bin", std::uint64_t{1} << 62, true)}, false},
        {"declared_over_user_file", {Claiming("notes.txt", std::uint64_t{1} << 20)}, true, true},
    };
    return cases;
}

std::string ArchiveOf(const HostileCase& c, Format format, const std::string& root)
{
    std::vector<ArchiveEntry> entries = c.entries;
    for (ArchiveEntry& entry : entries) {
        entry.name = Bind(entry.name, root);
        entry.data = Bind(entry.data, root);
    }
    entries.push_back(FileEntry(kAfterName, kAfterData));
    return format == Format::Zip ? qbx_test::ZipOf(entries, true) : qbx_test::TarOf(entries);
}

std::string OverlapZip(std::size_t dataBytes, unsigned aliases)
{
    qbx_test::ZipWriter zip(true);
    zip.Add(FileEntry("bomb", std::string(dataBytes, 'A')));
    for (unsigned i = 1; i <= aliases; ++i)
        zip.AddAlias(0, "bomb-" + std::to_string(i));
    return zip.Finish();
}

std::string ZipCryptoOf(const std::string& name, const std::string& data, const std::string& password)
{
    if (!qbx_test::HaveTool("zip"))
        return {};
    qbx_test::ScratchDir tree;
    qbx_test::WriteFile(tree / name, data);
    const std::string line = "cd '" + tree.path().string() + "' && zip -q -X -P '" + password + "' out.zip '" + name +
                             "' >/dev/null 2>&1";
    return std::system(line.c_str()) == 0 ? qbx_test::ReadFile(tree / "out.zip") : std::string();
}

// ---- archives of real tools --------------------------------------------------------

const std::vector<ToolRecipe>& ToolRecipes()
{
    static const std::string files = "a.txt bin sub link";
    static const std::vector<ToolRecipe> recipes = {
        {"infozip", "zip", "zip -q -X -r -y out.zip " + files + " && mv out.zip out", ""},
        {"infozip_crypt", "zip", "zip -q -X -r -y -P quill out.zip " + files + " && mv out.zip out", "quill"},
        {"sevenzip", "7zz", "7zz a -bd -t7z out.7z " + files + " && mv out.7z out", ""},
        {"sevenzip_aes", "7zz", "7zz a -bd -t7z -pquill -mhe=on out.7z " + files + " && mv out.7z out", "quill"},
        {"sevenzip_zip_aes", "7zz", "7zz a -bd -tzip -pquill -mem=AES256 out.zip " + files + " && mv out.zip out",
         "quill"},
        {"lha", "jlha", "jlha a2q out.lha a.txt bin/b.dat && mv out.lha out", ""},
        {"tar_gz", "bsdtar", "bsdtar -czf out " + files, ""},
        {"tar_xz", "bsdtar", "bsdtar -cJf out " + files, ""},
        {"tar_bz2", "bsdtar", "bsdtar -cjf out " + files, ""},
        {"cpio", "bsdtar", "bsdtar --format newc -cf out " + files, ""},
        {"iso9660", "bsdtar", "bsdtar --format iso9660 -cf out " + files, ""},
        {"ar", "bsdtar", "bsdtar --format ar -cf out a.txt", ""},
        {"zip_lzma", "python3",
         "python3 -c \"import zipfile; z = zipfile.ZipFile('out', 'w', zipfile.ZIP_LZMA); "
         "[z.write(n) for n in ('a.txt', 'bin/b.dat')]; z.close()\"",
         ""},
        {"zip_bzip2", "python3",
         "python3 -c \"import zipfile; z = zipfile.ZipFile('out', 'w', zipfile.ZIP_BZIP2); "
         "[z.write(n) for n in ('a.txt', 'bin/b.dat')]; z.close()\"",
         ""},
    };
    return recipes;
}

std::string MadeByTool(const ToolRecipe& recipe)
{
    if (!qbx_test::HaveTool(recipe.tool.c_str()))
        return {};
    qbx_test::ScratchDir tree;
    std::string text;
    for (int line = 0; line < 40; ++line)
        text += "line " + std::to_string(line) + " of a small text that compresses somewhat\n";
    std::string binary;
    for (unsigned i = 0, x = 12345; i < 768; ++i, x = x * 1103515245 + 12345)
        binary += static_cast<char>(x >> 16);
    qbx_test::WriteFile(tree / "a.txt", text);
    fs::create_directories(tree / "bin");
    fs::create_directories(tree / "sub");
    qbx_test::WriteFile(tree / "bin/b.dat", binary);
    fs::create_symlink("a.txt", tree / "link");
    const std::string line = "cd '" + tree.path().string() + "' && (" + recipe.command + ") >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0)
        return {};
    return qbx_test::ReadFile(tree / "out");
}

const std::vector<Fixture>& Fixtures()
{
    static const std::vector<Fixture> fixtures = {
        {"e2e_letters_zip", "tests/e2e/data/letters.zip", "quill"},
        {"e2e_tools_lha", "tests/e2e/data/tools.lha", ""},
        {"ui_locked_zip", "tests/ui/data/locked.zip", "quill"},
        {"ui_plain_zip", "tests/ui/data/plain.zip", ""},
    };
    return fixtures;
}

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.label;
}

void PrintTo(const ToolRecipe& recipe, std::ostream* out)
{
    *out << recipe.label;
}

void PrintTo(const Fixture& fixture, std::ostream* out)
{
    *out << fixture.label;
}

}  // namespace hostile
