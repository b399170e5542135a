// Text output on standard output, with the break check of the console.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "dos/dos.h"
#include "exec/exec.h"

namespace {

// Ctrl-C pending while the program writes ends it, as the console would.
void checkBreak()
{
    if (!(SetSignal(0, 0) & SIGBREAKF_CTRL_C))
        return;
    std::fflush(stdout);
    static const char message[] = "***Break\n";
    ssize_t n = write(STDERR_FILENO, message, sizeof message - 1);
    (void)n;  // nothing is left to tell if standard error is gone
    std::exit(20);
}

LONG writeOut(const char* text, std::size_t length)
{
    if (length > 0 && std::fwrite(text, 1, length, stdout) != length)
        return -1;
    if (std::fflush(stdout) != 0)
        return -1;
    return static_cast<LONG>(length);
}

void pad(std::string& out, std::size_t width, std::size_t length, char fill)
{
    if (width > length)
        out.append(width - length, fill);
}

void appendField(std::string& out, const char* text, std::size_t length, bool left, std::size_t width, char fill)
{
    if (left) {
        out.append(text, length);
        pad(out, width, length, ' ');
        return;
    }
    // Zero padding goes after a sign.
    if (fill == '0' && length > 0 && text[0] == '-') {
        out.push_back('-');
        pad(out, width, length, '0');
        out.append(text + 1, length - 1);
        return;
    }
    pad(out, width, length, fill);
    out.append(text, length);
}

std::string format(const char* fmt, std::va_list args)
{
    std::string out;
    for (const char* p = fmt; *p; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        const char* start = p++;
        bool left = false;
        char fill = ' ';
        for (; *p == '-' || *p == '0'; ++p) {
            if (*p == '-')
                left = true;
            else
                fill = '0';
        }
        std::size_t width = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            width = width * 10 + static_cast<std::size_t>(*p - '0');
        std::size_t limit = static_cast<std::size_t>(-1);
        if (*p == '.') {
            limit = 0;
            for (++p; *p >= '0' && *p <= '9'; ++p)
                limit = limit * 10 + static_cast<std::size_t>(*p - '0');
        }
        if (*p == 'l')
            ++p;
        if (width > 4096)  // a width nobody means; keep the output bounded
            width = 4096;
        if (left)
            fill = ' ';

        char number[16];
        switch (*p) {
        case '%':
            out.push_back('%');
            break;
        case 's': {
            const char* s = va_arg(args, const char*);
            if (!s)
                s = "";
            std::size_t length = strnlen(s, limit);
            appendField(out, s, length, left, width, ' ');
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            appendField(out, &c, 1, left, width, ' ');
            break;
        }
        case 'd':
        case 'u':
        case 'x':
        case 'X': {
            const char* conversion = *p == 'd' ? "%d" : *p == 'u' ? "%u" : *p == 'x' ? "%x" : "%X";
            int length = *p == 'd' ? std::snprintf(number, sizeof number, conversion, va_arg(args, int))
                                   : std::snprintf(number, sizeof number, conversion, va_arg(args, unsigned));
            appendField(out, number, static_cast<std::size_t>(length), left, width, fill);
            break;
        }
        default:
            // Not a conversion this formatter knows: shown as written.
            if (!*p) {
                out.append(start);
                return out;
            }
            out.append(start, static_cast<std::size_t>(p - start + 1));
            break;
        }
    }
    return out;
}

}  // namespace

LONG Printf(CONST_STRPTR fmt, ...)
{
    checkBreak();
    if (!fmt)
        return 0;
    std::va_list args;
    va_start(args, fmt);
    std::string text = format(fmt, args);
    va_end(args);
    return writeOut(text.data(), text.size());
}

LONG PutStr(CONST_STRPTR text)
{
    checkBreak();
    if (!text)
        return 0;
    return writeOut(text, std::strlen(text));
}
