// The argument parser: a command line matched against a template such as
// "FROM/M/A,TO/A,QUIET/S,BUF=BUFFERS/K/N".
//
// Template items are separated by ","; an item is one or more names joined
// by "=" (aliases), followed by modifiers:
//   /A  required       /K  only after its keyword    /S  switch
//   /N  decimal number /M  any number of texts       /F  the rest of the line
// A plain argument fills the first item not yet filled that takes plain
// arguments; a /M item takes every plain argument from there on, giving
// back its last ones to required items that follow it.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "dos/dos.h"
#include "exec/exec.h"

namespace {

struct Item {
    std::vector<std::string> names;
    bool required = false;
    bool keyOnly = false;
    bool isSwitch = false;
    bool numeric = false;
    bool multiple = false;
    bool rest = false;
};

struct Token {
    std::string text;
    bool quoted = false;
    bool glued = false;  // a quoted value written right after "KEYWORD="
};

// What one parse allocated; every text and array handed out lives here
// until FreeArgs.
struct Storage {
    std::deque<std::string> texts;
    std::deque<LONG> numbers;
    std::deque<std::vector<STRPTR>> textLists;
    std::deque<std::vector<LONG*>> numberLists;
    bool ownsRecord = false;
};

std::mutex g_commandLineLock;
std::vector<std::string> g_commandLine;

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<std::vector<Item>> parseTemplate(std::string_view text)
{
    std::vector<Item> items;
    bool seenMultiple = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        std::string_view itemText = text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - start);
        Item item;
        std::size_t slash = itemText.find('/');
        std::string_view names = itemText.substr(0, slash);
        for (std::size_t s = 0; s <= names.size();) {
            std::size_t eq = names.find('=', s);
            std::string_view name = names.substr(s, eq == std::string_view::npos ? std::string_view::npos : eq - s);
            if (name.empty())
                return std::nullopt;
            item.names.emplace_back(name);
            if (eq == std::string_view::npos)
                break;
            s = eq + 1;
        }
        while (slash != std::string_view::npos) {
            if (slash + 1 >= itemText.size())
                return std::nullopt;
            switch (std::toupper(static_cast<unsigned char>(itemText[slash + 1]))) {
            case 'A': item.required = true; break;
            case 'K': item.keyOnly = true; break;
            case 'S': item.isSwitch = true; break;
            case 'N': item.numeric = true; break;
            case 'M': item.multiple = true; break;
            case 'F': item.rest = true; break;
            default: return std::nullopt;
            }
            if (slash + 2 < itemText.size() && itemText[slash + 2] != '/')
                return std::nullopt;
            slash = itemText.find('/', slash + 1);
        }
        if (item.multiple) {
            if (seenMultiple || item.isSwitch || item.rest)
                return std::nullopt;
            seenMultiple = true;
        }
        items.push_back(std::move(item));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return items;
}

// Splits a command-line text into arguments. Arguments are separated by
// blanks and end at a line end. A double-quoted argument may hold blanks;
// inside it "*" escapes: *" a quote, *n a line end, *e escape, ** a star.
std::optional<std::vector<Token>> splitLine(std::string_view line)
{
    std::vector<Token> tokens;
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < line.size()) {
        while (i < line.size() && blank(line[i]))
            ++i;
        if (i >= line.size() || line[i] == '\n' || line[i] == '\0')
            break;
        Token token;
        if (line[i] == '"') {
            token.quoted = true;
            token.glued = !tokens.empty() && !tokens.back().quoted && !tokens.back().text.empty() &&
                          tokens.back().text.back() == '=' && i > 0 && line[i - 1] == '=';
            bool closed = false;
            for (++i; i < line.size() && line[i] != '\n' && line[i] != '\0'; ++i) {
                char c = line[i];
                if (c == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (c == '*' && i + 1 < line.size()) {
                    char e = line[i + 1];
                    if (e == '"' || e == '*') {
                        token.text.push_back(e);
                        ++i;
                        continue;
                    }
                    if (e == 'n' || e == 'N') {
                        token.text.push_back('\n');
                        ++i;
                        continue;
                    }
                    if (e == 'e' || e == 'E') {
                        token.text.push_back('\x1b');
                        ++i;
                        continue;
                    }
                }
                token.text.push_back(c);
            }
            if (!closed)
                return std::nullopt;
        } else {
            while (i < line.size() && !blank(line[i]) && line[i] != '\n' && line[i] != '\0') {
                // KEYWORD="value": the quote opens a value of its own.
                if (line[i] == '"' && !token.text.empty() && token.text.back() == '=')
                    break;
                token.text.push_back(line[i++]);
            }
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

int findKeyword(const std::vector<Item>& items, std::string_view word)
{
    for (std::size_t i = 0; i < items.size(); ++i)
        for (const std::string& name : items[i].names)
            if (sameName(name, word))
                return static_cast<int>(i);
    return -1;
}

bool toNumber(const std::string& text, LONG& out)
{
    if (text.empty())
        return false;
    std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size())
        return false;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9')
            return false;
    errno = 0;
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<LONG>(value);
    return true;
}

struct Value {
    bool given = false;
    std::string text;
    std::vector<std::string> list;
    std::vector<bool> listPositional;
};

std::string joinRest(const std::vector<Token>& tokens, std::size_t from, std::string first, bool haveFirst)
{
    std::string out = std::move(first);
    for (std::size_t i = from; i < tokens.size(); ++i) {
        if (haveFirst || i > from)
            out.push_back(' ');
        out += tokens[i].text;
    }
    return out;
}

// Assigns the arguments to the items; false when they do not fit.
bool assign(const std::vector<Item>& items, const std::vector<Token>& tokens, std::vector<Value>& values)
{
    values.assign(items.size(), Value{});
    std::size_t i = 0;
    while (i < tokens.size()) {
        const Token& token = tokens[i];
        int k = -1;
        std::optional<std::string> inlineValue;
        if (!token.quoted) {
            std::size_t eq = token.text.find('=');
            if (eq != std::string::npos && eq > 0) {
                k = findKeyword(items, std::string_view(token.text).substr(0, eq));
                if (k >= 0) {
                    inlineValue = token.text.substr(eq + 1);
                    if (inlineValue->empty()) {
                        if (i + 1 < tokens.size() && tokens[i + 1].glued)
                            inlineValue = tokens[++i].text;
                        else
                            inlineValue.reset();  // "KEYWORD= value"
                    }
                }
            } else {
                k = findKeyword(items, token.text);
            }
        }

        if (k >= 0) {
            const Item& item = items[static_cast<std::size_t>(k)];
            Value& value = values[static_cast<std::size_t>(k)];
            ++i;
            if (item.isSwitch) {
                if (inlineValue)
                    return false;
                value.given = true;
                continue;
            }
            if (item.rest) {
                bool have = inlineValue.has_value();
                value.text = joinRest(tokens, i, have ? *inlineValue : std::string(), have);
                value.given = true;
                i = tokens.size();
                continue;
            }
            if (!inlineValue) {
                if (i < tokens.size() && !tokens[i].quoted && tokens[i].text == "=")
                    ++i;  // "KEYWORD = value"
                if (i >= tokens.size())
                    return false;  // a keyword without its value
                inlineValue = tokens[i++].text;
            }
            if (item.multiple) {
                value.list.push_back(*inlineValue);
                value.listPositional.push_back(false);
                value.given = true;
            } else {
                if (value.given)
                    return false;  // the same item twice
                value.text = *inlineValue;
                value.given = true;
            }
            continue;
        }

        // A plain argument: the first item still open to one.
        std::size_t j = 0;
        for (; j < items.size(); ++j) {
            const Item& item = items[j];
            if (item.keyOnly || item.isSwitch)
                continue;
            if (item.multiple || !values[j].given)
                break;
        }
        if (j == items.size())
            return false;  // one argument too many
        Value& value = values[j];
        if (items[j].rest) {
            value.text = joinRest(tokens, i, std::string(), false);
            value.given = true;
            break;
        }
        if (items[j].multiple) {
            value.list.push_back(token.text);
            value.listPositional.push_back(true);
        } else {
            value.text = token.text;
        }
        value.given = true;
        ++i;
    }

    // Required items after a /M item take the last plain arguments it
    // collected: "FROM/M,TO/A" with "a b c" gives FROM a b and TO c.
    for (std::size_t m = 0; m < items.size(); ++m) {
        if (!items[m].multiple)
            continue;
        Value& multi = values[m];
        for (std::size_t j = items.size(); j-- > m + 1;) {
            const Item& item = items[j];
            if (!item.required || item.keyOnly || item.isSwitch || item.multiple || values[j].given)
                continue;
            if (multi.list.empty() || !multi.listPositional.back())
                break;
            values[j].text = multi.list.back();
            values[j].given = true;
            multi.list.pop_back();
            multi.listPositional.pop_back();
        }
        multi.given = !multi.list.empty();
    }

    for (std::size_t j = 0; j < items.size(); ++j)
        if (items[j].required && !values[j].given)
            return false;
    return true;
}

bool store(const std::vector<Item>& items, std::vector<Value>& values, Storage& storage, std::vector<IPTR>& out)
{
    out.assign(items.size(), 0);
    for (std::size_t j = 0; j < items.size(); ++j) {
        const Item& item = items[j];
        Value& value = values[j];
        if (!value.given)
            continue;
        if (item.isSwitch) {
            out[j] = static_cast<IPTR>(static_cast<SIPTR>(DOSTRUE));
        } else if (item.multiple && item.numeric) {
            std::vector<LONG*>& list = storage.numberLists.emplace_back();
            for (const std::string& text : value.list) {
                LONG number = 0;
                if (!toNumber(text, number))
                    return false;
                list.push_back(&storage.numbers.emplace_back(number));
            }
            list.push_back(nullptr);
            out[j] = reinterpret_cast<IPTR>(list.data());
        } else if (item.multiple) {
            std::vector<STRPTR>& list = storage.textLists.emplace_back();
            for (const std::string& text : value.list)
                list.push_back(storage.texts.emplace_back(text).data());
            list.push_back(nullptr);
            out[j] = reinterpret_cast<IPTR>(list.data());
        } else if (item.numeric) {
            LONG number = 0;
            if (!toNumber(value.text, number))
                return false;
            out[j] = reinterpret_cast<IPTR>(&storage.numbers.emplace_back(number));
        } else {
            out[j] = reinterpret_cast<IPTR>(storage.texts.emplace_back(value.text).data());
        }
    }
    return true;
}

// One line of standard input, without its line end; what there is at the
// end of input or when the break signal comes.
std::string readInputLine()
{
    std::string line;
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ExecWakeFd(), POLLIN, 0}};
    for (;;) {
        if (SetSignal(0, 0) & SIGBREAKF_CTRL_C)
            return line;
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return line;
        }
        if (fds[1].revents & POLLIN)
            ExecDrainWakeFd();
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char c = 0;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            return line;
        line.push_back(c);
    }
}

// "?" alone on the command line asks for the arguments, as the shell's
// commands do: the template and ": " on standard output, then one line of
// standard input, parsed in place of the command line. At the end of
// input the line is empty, as a command line without arguments.
std::optional<std::vector<Token>> askForArguments(CONST_STRPTR argTemplate)
{
    Printf("%s: ", argTemplate);
    return splitLine(readInputLine());
}

std::optional<std::vector<Token>> sourceTokens(CONST_STRPTR argTemplate, const RDArgs* rdargs)
{
    if (rdargs && rdargs->RDA_Source.CS_Buffer) {
        const CSource& source = rdargs->RDA_Source;
        std::size_t length = source.CS_Length >= 0 ? static_cast<std::size_t>(source.CS_Length)
                                                   : std::strlen(source.CS_Buffer);
        std::size_t from = source.CS_CurChr > 0 ? static_cast<std::size_t>(source.CS_CurChr) : 0;
        if (from > length)
            from = length;
        return splitLine(std::string_view(source.CS_Buffer + from, length - from));
    }
    // The shell has split and unquoted the arguments already: each one is
    // taken as it stands, blanks, quotes and stars included.
    std::vector<std::string> commandLine;
    {
        std::lock_guard guard(g_commandLineLock);
        commandLine = g_commandLine;
    }
    if (commandLine.size() == 1 && commandLine.front() == "?")
        return askForArguments(argTemplate);
    std::vector<Token> tokens;
    for (const std::string& arg : commandLine)
        tokens.push_back(Token{arg, false, false});
    return tokens;
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv)
{
    std::lock_guard guard(g_commandLineLock);
    g_commandLine.clear();
    for (int i = 1; argv && i < argc; ++i)
        if (argv[i])
            g_commandLine.emplace_back(argv[i]);
}

RDArgs* ReadArgs(CONST_STRPTR argTemplate, IPTR* array, RDArgs* rdargs)
{
    if (!argTemplate || !array)
        return nullptr;
    std::optional<std::vector<Item>> items = parseTemplate(argTemplate);
    if (!items)
        return nullptr;
    std::optional<std::vector<Token>> tokens = sourceTokens(argTemplate, rdargs);
    if (!tokens)
        return nullptr;

    std::vector<Value> values;
    if (!assign(*items, *tokens, values))
        return nullptr;
    auto storage = std::make_unique<Storage>();
    std::vector<IPTR> filled;
    if (!store(*items, values, *storage, filled))
        return nullptr;

    for (std::size_t j = 0; j < items->size(); ++j)
        if (values[j].given)
            array[j] = filled[j];
    if (!rdargs) {
        rdargs = new RDArgs{};
        storage->ownsRecord = true;
    }
    rdargs->RDA_Private = storage.release();
    return rdargs;
}

void FreeArgs(RDArgs* rdargs)
{
    if (!rdargs)
        return;
    auto* storage = static_cast<Storage*>(rdargs->RDA_Private);
    rdargs->RDA_Private = nullptr;
    bool owns = storage && storage->ownsRecord;
    delete storage;
    if (owns)
        delete rdargs;
}
