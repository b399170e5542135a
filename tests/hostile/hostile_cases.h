// The hostile archives of the suite, as tables of entries that the zip and
// tar writers turn into archives, and the archives real tools make.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "support/archive_writer.h"

namespace hostile {

enum class Format { Zip, Tar };

// Entries may name "@ROOT@", the scratch root of the stage the archive is
// made for, to point at absolute paths outside the drawer.
struct HostileCase {
    std::string label;  // letters, digits and "_": part of the test's name
    std::vector<qbx_test::ArchiveEntry> entries;
    bool zip = true;  // zip has no hard links
    // A tar entry claiming more data than there is takes in what follows
    // as its data: nothing after it is listed.
    bool tarSwallowsRest = false;
};

// Names: escapes, empty and overlong names, controls, twins.
const std::vector<HostileCase>& NameCases();
// Symbolic and hard links and what comes through them; FIFOs, devices and
// set-id modes; directory and file collisions; entries over the user's files.
const std::vector<HostileCase>& LinkCases();
// Sizes the headers claim but the data lacks.
const std::vector<HostileCase>& SizeCases();

// The case's archive for a stage root, with a last entry "after.txt"
// ("after\n") that every unpack should still write.
std::string ArchiveOf(const HostileCase& c, Format format, const std::string& root);
extern const char* const kAfterName;
extern const char* const kAfterData;

// A zip whose further central records, "bomb-1" to "bomb-<aliases>", all
// point at the local header of "bomb", `dataBytes` of deflated "A".
std::string OverlapZip(std::size_t dataBytes, unsigned aliases);
// A one-entry zip under ZipCrypto, made by Info-ZIP; "" without it.
std::string ZipCryptoOf(const std::string& name, const std::string& data, const std::string& password);

// An archive made by a real archiver from a small tree: files, a
// directory, a link.
struct ToolRecipe {
    std::string label;
    std::string tool;     // the program that must be on PATH
    std::string command;  // run in the tree; writes "out"
    std::string password;  // "" for none
};
const std::vector<ToolRecipe>& ToolRecipes();
// The archive's bytes, or "" when the tool is missing or fails.
std::string MadeByTool(const ToolRecipe& recipe);

// The archives committed under tests/*/data.
struct Fixture {
    std::string label;
    std::string path;  // below the source tree
    std::string password;
};
const std::vector<Fixture>& Fixtures();

// Test parameters print as their labels.
void PrintTo(const HostileCase& c, std::ostream* out);
void PrintTo(const ToolRecipe& recipe, std::ostream* out);
void PrintTo(const Fixture& fixture, std::ostream* out);

}  // namespace hostile
