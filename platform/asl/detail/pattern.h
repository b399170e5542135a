// asl: the pattern matcher, compiled once for many names.
#pragma once

#ifndef QBX_ASL_INTERNAL
#error "asl/detail/pattern.h is private to the asl library"
#endif

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace asl_detail {

class Pattern {
public:
    // nullopt when the pattern is malformed.
    static std::optional<Pattern> Compile(std::string_view pattern);
    bool Matches(std::string_view name) const;

    enum class Kind : std::uint8_t { Char, Any, Empty, Class, Group, Repeat, Not };
    using Sequence = std::vector<int>;  // node indices, matched one after the other
    struct Range {
        char32_t low;
        char32_t high;
    };
    struct Node {
        Kind kind = Kind::Empty;
        char32_t ch = 0;                    // Char
        bool negated = false;               // Class
        std::vector<Range> ranges;          // Class
        std::vector<Sequence> alternatives; // Group; Not holds its one sequence here
        int child = -1;                     // Repeat
    };

private:
    std::vector<Node> nodes_;
    Sequence top_;

    friend class PatternParser;
    friend class PatternMatcher;
};

}  // namespace asl_detail
