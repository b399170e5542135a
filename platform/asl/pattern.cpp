// AmigaDOS-style pattern matching.
//
// A pattern compiles to a small tree. Matching works on sets of positions:
// for a node and a start position in the name, the set of positions at
// which that node can end. Sets make "~" (the complement of what the rest
// of its sequence matches) and "#" over groups exact without backtracking,
// and keep the work polynomial whatever a user types into the pattern field.
#include <QChar>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "asl/asl.h"
#include "asl/detail/pattern.h"

namespace asl_detail {

namespace {

// Longer patterns are refused as malformed and longer names never match;
// both keep the position sets small.
constexpr std::size_t kMaxPatternLength = 256;
constexpr std::size_t kMaxNameLength = 1024;

bool DecodeUtf8(std::string_view text, std::u32string& out)
{
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        char32_t minimum;
        if ((b0 & 0xE0) == 0xC0) {
            extra = 1, cp = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2, cp = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3, cp = b0 & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(extra) >= text.size())
            return false;
        for (int k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back(cp);
        i += extra + 1;
    }
    return true;
}

// The system's texts are UTF-8 where they are valid UTF-8 and ISO 8859-1
// otherwise.
std::u32string Decode(std::string_view text)
{
    std::u32string out;
    if (DecodeUtf8(text, out))
        return out;
    out.clear();
    for (char c : text)
        out.push_back(static_cast<unsigned char>(c));
    return out;
}

char32_t Fold(char32_t c)
{
    return QChar::toCaseFolded(c);
}

Pattern::Node NodeOf(Pattern::Kind kind)
{
    Pattern::Node node;
    node.kind = kind;
    return node;
}

}  // namespace

class PatternParser {
public:
    PatternParser(Pattern& pattern, std::u32string text) : p_(pattern), text_(std::move(text)) {}

    bool Parse()
    {
        std::vector<Pattern::Sequence> alternatives;
        if (!ParseAlternatives(alternatives) || pos_ != text_.size())
            return false;
        if (alternatives.size() == 1) {
            p_.top_ = std::move(alternatives.front());
        } else {
            Pattern::Node group = NodeOf(Pattern::Kind::Group);
            group.alternatives = std::move(alternatives);
            p_.top_ = {Add(std::move(group))};
        }
        return true;
    }

private:
    Pattern& p_;
    std::u32string text_;
    std::size_t pos_ = 0;

    bool AtEnd() const { return pos_ >= text_.size(); }
    char32_t Peek() const { return text_[pos_]; }

    int Add(Pattern::Node node)
    {
        p_.nodes_.push_back(std::move(node));
        return static_cast<int>(p_.nodes_.size() - 1);
    }

    // Sequences separated by "|", up to a ")" or the end (both left unread).
    bool ParseAlternatives(std::vector<Pattern::Sequence>& out)
    {
        for (;;) {
            Pattern::Sequence sequence;
            if (!ParseSequence(sequence))
                return false;
            out.push_back(std::move(sequence));
            if (AtEnd() || Peek() != U'|')
                return true;
            ++pos_;
        }
    }

    bool ParseSequence(Pattern::Sequence& out)
    {
        while (!AtEnd() && Peek() != U'|' && Peek() != U')') {
            if (Peek() == U'~') {
                // The negation takes the rest of its sequence, so that
                // "~#?.info" means every name not ending in ".info".
                ++pos_;
                Pattern::Node negation = NodeOf(Pattern::Kind::Not);
                negation.alternatives.emplace_back();
                if (!ParseSequence(negation.alternatives.front()))
                    return false;
                out.push_back(Add(std::move(negation)));
                return true;
            }
            const int item = ParseItem();
            if (item < 0)
                return false;
            out.push_back(item);
        }
        return true;
    }

    int ParseItem()
    {
        if (Peek() != U'#')
            return ParseAtom();
        ++pos_;
        if (AtEnd() || Peek() == U'|' || Peek() == U')' || Peek() == U'~')
            return -1;
        const int child = ParseItem();
        if (child < 0)
            return -1;
        Pattern::Node repeat = NodeOf(Pattern::Kind::Repeat);
        repeat.child = child;
        return Add(std::move(repeat));
    }

    int ParseAtom()
    {
        const char32_t c = text_[pos_++];
        switch (c) {
        case U'?':
            return Add(NodeOf(Pattern::Kind::Any));
        case U'%':
            return Add(NodeOf(Pattern::Kind::Empty));
        case U'*': {
            Pattern::Node repeat = NodeOf(Pattern::Kind::Repeat);
            repeat.child = Add(NodeOf(Pattern::Kind::Any));
            return Add(std::move(repeat));
        }
        case U'(': {
            Pattern::Node group = NodeOf(Pattern::Kind::Group);
            if (!ParseAlternatives(group.alternatives) || AtEnd() || Peek() != U')')
                return -1;
            ++pos_;
            return Add(std::move(group));
        }
        case U'[':
            return ParseClass();
        case U'\'':
            if (AtEnd())
                return -1;
            return AddChar(text_[pos_++]);
        default:
            return AddChar(c);
        }
    }

    int AddChar(char32_t c)
    {
        Pattern::Node node = NodeOf(Pattern::Kind::Char);
        node.ch = Fold(c);
        return Add(std::move(node));
    }

    // After the "[": an optional "~", then characters and ranges up to "]".
    int ParseClass()
    {
        Pattern::Node node = NodeOf(Pattern::Kind::Class);
        if (!AtEnd() && Peek() == U'~') {
            node.negated = true;
            ++pos_;
        }
        for (;;) {
            if (AtEnd())
                return -1;
            if (Peek() == U']') {
                ++pos_;
                return Add(std::move(node));
            }
            char32_t low;
            if (!ClassChar(low))
                return -1;
            char32_t high = low;
            if (pos_ + 1 < text_.size() && Peek() == U'-' && text_[pos_ + 1] != U']') {
                ++pos_;
                if (!ClassChar(high))
                    return -1;
            }
            if (high < low)
                std::swap(low, high);
            node.ranges.push_back({low, high});
        }
    }

    bool ClassChar(char32_t& c)
    {
        if (Peek() == U'\'') {
            ++pos_;
            if (AtEnd())
                return false;
        }
        c = text_[pos_++];
        return true;
    }
};

std::optional<Pattern> Pattern::Compile(std::string_view pattern)
{
    std::u32string text = Decode(pattern);
    if (text.size() > kMaxPatternLength)
        return std::nullopt;
    Pattern compiled;
    PatternParser parser(compiled, std::move(text));
    if (!parser.Parse())
        return std::nullopt;
    return compiled;
}

class PatternMatcher {
public:
    PatternMatcher(const Pattern& pattern, std::u32string name)
        : p_(pattern), name_(std::move(name)), n_(name_.size()), words_((n_ + 1 + 63) / 64)
    {
        folded_.reserve(n_);
        for (char32_t c : name_)
            folded_.push_back(Fold(c));
    }

    bool Matches()
    {
        Bits start = Empty();
        Set(start, 0);
        const Bits ends = SequenceEnds(p_.top_, std::move(start));
        return Test(ends, n_);
    }

private:
    using Bits = std::vector<std::uint64_t>;

    const Pattern& p_;
    std::u32string name_;
    std::u32string folded_;
    std::size_t n_;
    std::size_t words_;
    std::unordered_map<std::size_t, Bits> memo_;  // (node, start) -> end positions

    Bits Empty() const { return Bits(words_, 0); }
    static void Set(Bits& b, std::size_t i) { b[i / 64] |= std::uint64_t{1} << (i % 64); }
    static bool Test(const Bits& b, std::size_t i) { return (b[i / 64] >> (i % 64)) & 1; }
    static bool None(const Bits& b)
    {
        return std::all_of(b.begin(), b.end(), [](std::uint64_t w) { return w == 0; });
    }
    static void Unite(Bits& into, const Bits& from)
    {
        for (std::size_t w = 0; w < into.size(); ++w)
            into[w] |= from[w];
    }

    bool InClass(const Pattern::Node& node, std::size_t i) const
    {
        const char32_t c = name_[i];
        const char32_t variants[] = {c, folded_[i], QChar::toLower(c), QChar::toUpper(c)};
        bool inside = false;
        for (const Pattern::Range& r : node.ranges)
            for (char32_t v : variants)
                inside = inside || (v >= r.low && v <= r.high);
        return inside != node.negated;
    }

    // Whether a one-character node matches at position i.
    bool MatchesOne(const Pattern::Node& node, std::size_t i) const
    {
        if (i >= n_)
            return false;
        switch (node.kind) {
        case Pattern::Kind::Char:
            return folded_[i] == node.ch;
        case Pattern::Kind::Any:
            return true;
        case Pattern::Kind::Class:
            return InClass(node, i);
        default:
            return false;
        }
    }

    // Calls fn for each position in the set, in ascending order.
    template <typename Fn>
    static void ForEach(const Bits& b, Fn fn)
    {
        for (std::size_t w = 0; w < b.size(); ++w)
            for (std::uint64_t word = b[w]; word != 0; word &= word - 1)
                fn(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
    }

    Bits SequenceEnds(const Pattern::Sequence& sequence, Bits starts)
    {
        for (int index : sequence) {
            const Pattern::Node& node = p_.nodes_[index];
            Bits next = Empty();
            ForEach(starts, [&](std::size_t i) {
                switch (node.kind) {
                case Pattern::Kind::Char:
                case Pattern::Kind::Any:
                case Pattern::Kind::Class:
                    if (MatchesOne(node, i))
                        Set(next, i + 1);
                    break;
                case Pattern::Kind::Empty:
                    Set(next, i);
                    break;
                default:
                    Unite(next, Ends(index, i));
                    break;
                }
            });
            if (None(next))
                return next;
            starts = std::move(next);
        }
        return starts;
    }

    Bits Single(std::size_t i) const
    {
        Bits b = Empty();
        Set(b, i);
        return b;
    }

    // End positions of a group, repetition or negation started at i.
    const Bits& Ends(int index, std::size_t start)
    {
        const std::size_t key = static_cast<std::size_t>(index) * (n_ + 1) + start;
        if (auto found = memo_.find(key); found != memo_.end())
            return found->second;

        const Pattern::Node& node = p_.nodes_[index];
        Bits result = Empty();
        switch (node.kind) {
        case Pattern::Kind::Group:
            for (const Pattern::Sequence& alternative : node.alternatives)
                Unite(result, SequenceEnds(alternative, Single(start)));
            break;
        case Pattern::Kind::Repeat: {
            // Grow the set one more repetition at a time from the positions
            // that the last round reached first.
            Set(result, start);
            const Pattern::Node& one = p_.nodes_[node.child];
            if (one.kind == Pattern::Kind::Char || one.kind == Pattern::Kind::Any ||
                one.kind == Pattern::Kind::Class) {
                // One character at a time: the run of matching characters.
                for (std::size_t i = start; MatchesOne(one, i); ++i)
                    Set(result, i + 1);
                break;
            }
            const Pattern::Sequence child{node.child};
            Bits frontier = Single(start);
            for (;;) {
                Bits reached = SequenceEnds(child, std::move(frontier));
                bool grew = false;
                for (std::size_t w = 0; w < reached.size(); ++w) {
                    reached[w] &= ~result[w];
                    result[w] |= reached[w];
                    grew = grew || reached[w] != 0;
                }
                if (!grew)
                    break;
                frontier = std::move(reached);
            }
            break;
        }
        case Pattern::Kind::Not: {
            const Bits inner = SequenceEnds(node.alternatives.front(), Single(start));
            for (std::size_t i = start; i <= n_; ++i)
                if (!Test(inner, i))
                    Set(result, i);
            break;
        }
        default:
            break;
        }
        return memo_.emplace(key, std::move(result)).first->second;
    }
};

bool Pattern::Matches(std::string_view name) const
{
    std::u32string text = Decode(name);
    if (text.size() > kMaxNameLength)
        return false;
    PatternMatcher matcher(*this, std::move(text));
    return matcher.Matches();
}

}  // namespace asl_detail

LONG MatchAslPattern(CONST_STRPTR pattern, CONST_STRPTR name)
{
    if (!pattern)
        return -1;
    const std::optional<asl_detail::Pattern> compiled = asl_detail::Pattern::Compile(pattern);
    if (!compiled)
        return -1;
    return compiled->Matches(name ? std::string_view(name) : std::string_view()) ? 1 : 0;
}
