// Reading an archive through one format client, as the worker does, for the
// tests that hold a client against libarchive's own reading.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <clocale>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "xad/detail/clients.h"
#include "xad/detail/crypto.h"
#include "xad/xadmaster.h"

namespace client_test {

struct Opened {
    std::unique_ptr<xad::Source> source;
    std::unique_ptr<xad::ArchiveReader> reader;
    LONG error = -1;
};

inline xad::Password PasswordOf(const char* password)
{
    xad::Password p;
    if (password) {
        p.given = true;
        p.text = password;
    }
    return p;
}

inline std::unique_ptr<xad::Source> SourceOf(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return std::make_unique<xad::Source>(fd, nullptr);
}

// Numbers as archive headers store them: little-endian, 2, 4 or 8 bytes.
inline std::string Le(std::uint64_t v, int bytes)
{
    std::string s;
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
inline std::string Le16(std::uint64_t v) { return Le(v, 2); }
inline std::string Le32(std::uint64_t v) { return Le(v, 4); }
inline std::string Le64(std::uint64_t v) { return Le(v, 8); }

// The bytes of `s` as the crypto layer takes them.
inline xad::crypto::ByteView View(const std::string& s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A source whose bytes in [from, to) fail to read, as a missing volume of a
// set does: a read that runs into the stretch gives what lies before it.
class Holed : public xad::Source {
public:
    Holed(xad::Source& under, std::uint64_t from, std::uint64_t to)
        : Source(under.Size(), under), under_(under), from_(from), to_(to)
    {
    }

protected:
    ssize_t Produce(void* buffer, std::size_t length, std::uint64_t offset) override
    {
        if (offset >= from_ && offset < to_)
            return -1;
        if (offset < from_ && length > from_ - offset)
            length = static_cast<std::size_t>(from_ - offset);
        return under_.ReadAt(buffer, length, offset);
    }

private:
    xad::Source& under_;
    std::uint64_t from_, to_;
};

// An entry's data as a reader yields it, or the error it ends in.
struct Data {
    LONG error = XADERR_OK;
    std::string bytes;
    bool operator==(const Data&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Data& d)
{
    return out << "error " << d.error << ", " << d.bytes.size() << " bytes";
}

// The entry's bytes, or its first `limit` and a few more.
inline Data ReadEntry(xad::ArchiveReader& reader, std::uint32_t number, std::size_t limit = SIZE_MAX)
{
    Data d;
    d.error = reader.Seek(number);
    while (d.error == XADERR_OK && d.bytes.size() < limit) {
        const void* block = nullptr;
        std::size_t size = 0;
        std::uint64_t offset = 0;
        int r = reader.ReadBlock(&block, &size, &offset, &d.error);
        if (r <= 0)
            break;
        if (d.bytes.size() < offset)
            d.bytes.resize(offset, '\0');
        d.bytes.replace(offset, size, static_cast<const char*>(block), size);
    }
    return d;
}

// libarchive converts names to the locale's character set; the worker
// runs in a UTF-8 locale.
class Utf8Locale {
public:
    Utf8Locale() : previous_(std::setlocale(LC_CTYPE, nullptr))
    {
        if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
            std::setlocale(LC_CTYPE, "C.utf8");
    }
    ~Utf8Locale() { std::setlocale(LC_CTYPE, previous_.c_str()); }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    std::string previous_;
};

}  // namespace client_test
