#include "archive/entry_layout.h"

#include <cstring>

#include "dos/dos.h"

namespace quillobrandex {

namespace {

bool IsDotDot(const char* component, std::size_t length)
{
    return length == 2 && component[0] == '.' && component[1] == '.';
}

// Length of the component that starts at `text`, up to the next "/" or the end.
std::size_t ComponentLength(const char* text)
{
    return std::strcspn(text, "/");
}

bool DestinationIsDirectory(const char* destination, std::size_t length)
{
    // The first component follows the destination directly, so anything but
    // a drawer ending in "/" or ":" would put directories beside it.
    return length == 0 || destination[length - 1] == '/' || destination[length - 1] == ':';
}

// Copies the name's components into the table and ends each one in the
// name's buffer with a NUL in place of the "/" that follows it. Runs of
// "/" separate like a single one.
LONG SplitEntryName(STRPTR name, char (&components)[kMaxComponents][kEntryNameSize])
{
    LONG count = 0;
    char* cursor = name;
    while (*cursor) {
        while (*cursor == '/')
            ++cursor;
        if (!*cursor)
            break;
        const std::size_t length = ComponentLength(cursor);
        std::memcpy(components[count], cursor, length);
        components[count][length] = '\0';
        ++count;
        cursor += length;
        if (*cursor == '/')
            *cursor++ = '\0';
    }
    return count;
}

}  // namespace

bool EntryNameIsContained(CONST_STRPTR name)
{
    const char* rest = name[0] == '/' ? name + 1 : name;
    // An empty rest would make the destination itself the output path.
    if (!rest[0] || rest[0] == '/' || std::strstr(rest, "//") || std::strchr(rest, ':'))
        return false;
    for (const char* component = rest;; ) {
        const std::size_t length = ComponentLength(component);
        if (IsDotDot(component, length))
            return false;
        if (!component[length])
            return true;
        component += length + 1;
    }
}

bool EntryFitsDestination(CONST_STRPTR destination, CONST_STRPTR name)
{
    const std::size_t destinationLength = strnlen(destination, kEntryNameSize);
    const std::size_t nameLength = strnlen(name, kEntryNameSize);
    if (destinationLength >= kEntryNameSize || nameLength >= kEntryNameSize)
        return false;
    if (!DestinationIsDirectory(destination, destinationLength))
        return false;
    const std::size_t restLength = name[0] == '/' ? nameLength - 1 : nameLength;
    if (destinationLength + restLength >= kEntryNameSize)
        return false;
    // Every component is shorter than the name, and every directory path is
    // a leading part of the output path, so only the table's slots are left
    // to check.
    std::size_t count = 0;
    for (const char* cursor = name; *cursor; ) {
        cursor += std::strspn(cursor, "/");
        if (!*cursor)
            break;
        if (++count > kMaxComponents)
            return false;
        cursor += ComponentLength(cursor);
    }
    return true;
}

LONG CreateEntryDirs(CONST_STRPTR destination, STRPTR name)
{
    if (!EntryNameIsContained(name) || !EntryFitsDestination(destination, name))
        return 0;
    char prefix[kDirPathSize] = {};
    char components[kMaxComponents][kEntryNameSize] = {};
    std::strcpy(prefix, destination);
    const std::size_t destinationLength = std::strlen(destination);
    const LONG count = SplitEntryName(name, components);
    // The directories are made beneath the destination as it is locked now,
    // through no link below it. A destination that cannot be locked makes
    // every creation fail, as a missing one always did.
    const BPTR drawer = Lock(destination, SHARED_LOCK);
    // The last component is the entry itself, which XAD writes.
    for (LONG j = 0; j < count - 1; ++j) {
        if (j > 0)
            std::strcat(prefix, "/");
        std::strcat(prefix, components[j]);
        // A directory that exists already, most often one that an earlier
        // entry shares, cannot be created; the deeper ones are still tried.
        UnLock(CreateDirBeneath(drawer, prefix + destinationLength));
    }
    UnLock(drawer);
    return count;
}

void FormOutputPath(char (&outputPath)[kEntryNameSize], CONST_STRPTR destination, CONST_STRPTR name)
{
    std::strcpy(outputPath, destination);
    if (name[0] == '/')
        ++name;
    // The name was checked to fit beside the destination, so the join
    // cannot fail.
    (void)AddPart(outputPath, name, kEntryNameSize);
}

}  // namespace quillobrandex
