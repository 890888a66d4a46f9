// The mutation run's rules, on lines of code: each change they make, and
// none in comments, literals, preprocessor lines, templates or shifts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mutantRules.h"

namespace {

// Puts the whole list in one string, one change a line as line:column rule from>to, so a single
// comparison checks places, order and number. A deletion shows nothing after the last >, as in
// "1:8 negation !>".
std::string listed(const std::string &text)
{
    std::string out;
    for (const Mutant &m : mutantsOf(text))
        out += std::to_string(m.line) + ":" + std::to_string(m.column) + " " + m.rule + " " + m.from + ">" + m.to + "\n";
    return out;
}

TEST(MutantRules, EachRuleOnALineOfCode)
{
    struct Row {
        const char *code;
        const char *mutants;
    } rows[] = {
        {"if (a == b && c != 0)", "1:7 comparison ==>!=\n1:12 logical &&>||\n1:17 comparison !=>==\n1:20 constant 0>1\n"},
        {"x = y < z || w >= 7;", "1:7 comparison <><=\n1:11 logical ||>&&\n1:16 comparison >=>>\n1:19 constant 7>8\n"},
        {"return !ok ? n - 1 : n + 2;", "1:8 negation !>\n1:16 arithmetic ->+\n1:18 constant 1>0\n1:24 arithmetic +>-\n1:26 constant 2>3\n"},
        {"bool b = true, c = false;", "1:10 boolean true>false\n1:20 boolean false>true\n"},
        {"std::vector<int> v; a << 2; p->q; i++; x = -1; y += 3;", "1:26 constant 2>3\n1:45 constant 1>0\n1:53 constant 3>4\n"},
        {"f(\"a == b\", 'x'); // c == d", ""},
        {"#include <a.h>\n/* x == y\n z || w */ k = 10;", "3:16 constant 10>11\n"},
        {"int u32 = x2, h = 0x10, s = 1u;", ""},
    };
    for (const Row &row : rows) {
        // A failed EXPECT_EQ does not stop the loop, so the trace tells which row it came from.
        SCOPED_TRACE(row.code);
        EXPECT_EQ(listed(row.code), row.mutants);
    }
}

TEST(MutantRules, AChangeIsMadeOnlyWhereItStands)
{
    const std::string text = "a\nif (x == 1)\n";
    EXPECT_EQ(applied(text, {2, 7, "==", "!=", ""}), "a\nif (x != 1)\n");
    EXPECT_EQ(applied(text, {2, 10, "1", "", ""}), "a\nif (x == )\n");
    EXPECT_EQ(applied(text, {2, 6, "==", "!=", ""}), "");
    EXPECT_EQ(applied(text, {9, 1, "a", "b", ""}), "");
}

TEST(MutantRules, TheDrawIsTheSeedsAndRepeatsNothing)
{
    std::vector<std::size_t> first = drawn(1000, 150, 1), again = drawn(1000, 150, 1), other = drawn(1000, 150, 2);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    std::vector<bool> seen(1000, false);
    for (std::size_t i : first) {
        // An ASSERT, as the index is used on seen next and one out of range must not get there.
        ASSERT_LT(i, 1000u);
        EXPECT_FALSE(seen[i]) << i;
        seen[i] = true;
    }
    EXPECT_EQ(first.size(), 150u);
    // Asking for 10 of 3 gives the 3 there are.
    EXPECT_EQ(drawn(3, 10, 5).size(), 3u);
    // std::mt19937_64 is the standard's own: the draw is the same everywhere.
    EXPECT_EQ(drawn(10, 3, 1), (std::vector<std::size_t>{1, 7, 3}));
}

} // namespace
