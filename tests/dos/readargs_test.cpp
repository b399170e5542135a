#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "dos/dos.h"

namespace {

// Renders the filled array item by item, "|" between them: a text as it
// is, a switch as "on", a number in decimal, a list as "[a,b]", an item not
// given as "-". A failed parse is "FAIL".
std::string Render(const std::string& argTemplate, const IPTR* array, bool ok)
{
    if (!ok)
        return "FAIL";
    std::string out;
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
        std::size_t comma = argTemplate.find(',', start);
        std::string item = argTemplate.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        for (char& c : item)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        bool isSwitch = item.find("/S") != std::string::npos;
        bool numeric = item.find("/N") != std::string::npos;
        bool multiple = item.find("/M") != std::string::npos;
        if (i > 0)
            out += "|";
        IPTR value = array[i];
        if (!value) {
            out += "-";
        } else if (isSwitch) {
            out += static_cast<SIPTR>(value) == DOSTRUE ? "on" : "?";
        } else if (multiple) {
            out += "[";
            if (numeric) {
                auto** list = reinterpret_cast<LONG**>(value);
                for (int n = 0; list[n]; ++n)
                    out += (n ? "," : "") + std::to_string(*list[n]);
            } else {
                auto** list = reinterpret_cast<STRPTR*>(value);
                for (int n = 0; list[n]; ++n)
                    out += std::string(n ? "," : "") + list[n];
            }
            out += "]";
        } else if (numeric) {
            out += std::to_string(*reinterpret_cast<LONG*>(value));
        } else {
            out += reinterpret_cast<const char*>(value);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

std::string ParseLine(const std::string& argTemplate, const std::string& line)
{
    IPTR array[8] = {};
    RDArgs record{};
    record.RDA_Source = {line.c_str(), static_cast<LONG>(line.size()), 0};
    RDArgs* parse = ReadArgs(argTemplate.c_str(), array, &record);
    std::string rendered = Render(argTemplate, array, parse != nullptr);
    FreeArgs(parse);
    return rendered;
}

struct Case {
    const char* argTemplate;
    const char* line;
    const char* expected;
};

const Case kCases[] = {
    // The program's own template.
    {"INPUT/A", "pack.lha", "pack.lha"},
    {"INPUT/A", "", "FAIL"},
    {"INPUT/A", "   \n", "FAIL"},
    {"INPUT/A", "a.lha b.lha", "FAIL"},
    {"INPUT/A", "INPUT pack.lha", "pack.lha"},
    {"INPUT/A", "input=pack.lha", "pack.lha"},
    {"INPUT/A", "Input = pack.lha", "pack.lha"},
    {"INPUT/A", "INPUT= pack.lha", "pack.lha"},
    {"INPUT/A", "INPUT", "FAIL"},
    {"INPUT/A", "INPUT a INPUT b", "FAIL"},
    {"INPUT/A", "\"my pack.lha\"", "my pack.lha"},
    {"INPUT/A", "INPUT=\"my pack.lha\"", "my pack.lha"},
    {"INPUT/A", "\"INPUT\"", "INPUT"},
    {"INPUT/A", "\"say *\"hi*\"*n**\"", "say \"hi\"\n*"},
    {"INPUT/A", "\"open", "FAIL"},
    {"INPUT/A", "a=b.lha", "a=b.lha"},
    {"INPUT/A", "pack.lha\nignored", "pack.lha"},
    // Keywords, switches, aliases.
    {"NAME/K,QUIET/S", "", "-|-"},
    {"NAME/K,QUIET/S", "quiet", "-|on"},
    {"NAME/K,QUIET/S", "x", "FAIL"},
    {"NAME/K,QUIET/S", "QUIET name x", "x|on"},
    {"NAME/K,QUIET/S", "QUIET=yes", "FAIL"},
    {"F=FILE/A", "file x", "x"},
    {"F=FILE/A", "f=y", "y"},
    {"A,B", "x", "x|-"},
    {"A,B", "B=y x", "x|y"},
    // Numbers.
    {"COUNT/N", "42", "42"},
    {"COUNT/N", "-7", "-7"},
    {"COUNT/N", "4x", "FAIL"},
    {"COUNT/N", "99999999999", "FAIL"},
    // Lists, and the required items after them.
    {"FROM/M/A,TO/A", "a b c", "[a,b]|c"},
    {"FROM/M/A,TO/A", "a", "FAIL"},
    {"FROM/M,TO/K", "a b TO c", "[a,b]|c"},
    {"FROM/M,TO/K", "", "-|-"},
    {"NUMS/M/N", "1 2 3", "[1,2,3]"},
    {"NUMS/M/N", "1 two", "FAIL"},
    // The rest of the line.
    {"CMD/A,TEXT/F", "echo a  b \"c d\"", "echo|a b c d"},
    // Broken templates.
    {"X/Q", "x", "FAIL"},
    {"A/M,B/M", "x", "FAIL"},
    {"A,,B", "x", "FAIL"},
};

TEST(ReadArgs, TemplateGrammar)
{
    for (const Case& c : kCases)
        EXPECT_EQ(ParseLine(c.argTemplate, c.line), c.expected)
            << "template " << c.argTemplate << ", line [" << c.line << "]";
}

TEST(ReadArgs, LeavesTheArrayAloneOnFailureAndForItemsNotGiven)
{
    IPTR array[2] = {111, 222};
    RDArgs record{};
    const char* line = "a b c";
    record.RDA_Source = {line, static_cast<LONG>(std::strlen(line)), 0};
    EXPECT_EQ(ReadArgs("X,Y", array, &record), nullptr);
    EXPECT_EQ(array[0], 111u);
    EXPECT_EQ(array[1], 222u);

    line = "only";
    record.RDA_Source = {line, static_cast<LONG>(std::strlen(line)), 0};
    RDArgs* parse = ReadArgs("X,Y", array, &record);
    ASSERT_EQ(parse, &record);  // the caller's record is used and kept
    EXPECT_STREQ(reinterpret_cast<const char*>(array[0]), "only");
    EXPECT_EQ(array[1], 222u);
    FreeArgs(parse);
    FreeArgs(nullptr);
}

class ProcessCommandLine : public ::testing::Test {
protected:
    void TearDown() override { SetCommandLine(0, nullptr); }

    std::string Parse(std::vector<const char*> argv)
    {
        SetCommandLine(static_cast<int>(argv.size()), argv.data());
        IPTR array[1] = {};
        RDArgs* parse = ReadArgs("INPUT/A", array, nullptr);
        std::string result = "FAIL";
        if (parse)
            result = reinterpret_cast<const char*>(array[0]);
        FreeArgs(parse);
        return result;
    }
};

TEST_F(ProcessCommandLine, EachArgumentStaysOneAsTheShellGaveIt)
{
    EXPECT_EQ(Parse({"quillobrandex"}), "FAIL");
    EXPECT_EQ(Parse({"quillobrandex", "a.lha", "b.lha"}), "FAIL");
    EXPECT_EQ(Parse({"quillobrandex", "my pack.lha"}), "my pack.lha");
    EXPECT_EQ(Parse({"quillobrandex", "\"quoted*n\""}), "\"quoted*n\"");
    EXPECT_EQ(Parse({"quillobrandex", "INPUT", "x y.lha"}), "x y.lha");
    EXPECT_EQ(Parse({"quillobrandex", "input=x y.lha"}), "x y.lha");
    EXPECT_EQ(Parse({"quillobrandex", ""}), "");
}

TEST_F(ProcessCommandLine, WithoutOneTheParseFails)
{
    SetCommandLine(0, nullptr);
    IPTR array[1] = {};
    EXPECT_EQ(ReadArgs("INPUT/A", array, nullptr), nullptr);
    RDArgs* optional = ReadArgs("INPUT", array, nullptr);
    EXPECT_NE(optional, nullptr);
    EXPECT_EQ(array[0], 0u);
    FreeArgs(optional);
}

// Standard input replaced by a pipe that holds `text` and then ends.
class InputFrom {
public:
    explicit InputFrom(const std::string& text) : saved_(dup(STDIN_FILENO))
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        (void)!write(fds[1], text.data(), text.size());
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        close(fds[0]);
    }
    ~InputFrom()
    {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    InputFrom(const InputFrom&) = delete;
    InputFrom& operator=(const InputFrom&) = delete;

private:
    int saved_;
};

// "?" asks for the arguments as the shell's commands do: the template and
// ": ", then the next line of input parsed as a command line.
TEST_F(ProcessCommandLine, AQuestionMarkPrintsTheTemplateAndReadsTheNextLine)
{
    const std::pair<const char*, const char*> cases[] = {
        {"pack.lha\n", "pack.lha"},
        {"\"my pack.lha\"\n", "my pack.lha"},
        {"INPUT=x.lha", "x.lha"},  // the input ends without a line end
        {"first.lha\nsecond.lha\n", "first.lha"},
        {"a.lha b.lha\n", "FAIL"},
        {"", "FAIL"},  // at the end of input, as without arguments
    };
    for (const auto& [input, parsed] : cases) {
        SCOPED_TRACE(input);
        InputFrom in(input);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Parse({"quillobrandex", "?"}), parsed);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "INPUT/A: ");
    }
    // Anywhere but alone, "?" is a plain argument.
    InputFrom in("ignored\n");
    EXPECT_EQ(Parse({"quillobrandex", "INPUT", "?"}), "?");
}

}  // namespace
