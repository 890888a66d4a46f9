/*
 * Finds the one-token changes that can be made in a source text, makes one of them, and draws a
 * seeded sample of indices. To find them, mutantsOf has codeLines blank out whatever is not code
 * and passes each line to one Scanner, which appends to a shared list, so the changes come out by
 * line and then by column. Blanking keeps each line's length, so a column found in the blanked
 * line also holds in the real text, where applied looks the token up again before replacing it.
 * drawn knows nothing of the text and works on indices alone.
 */
#include "mutantRules.h"

#include <cctype>
#include <random>

namespace {

// The cast matters where char is signed: a byte above 127 would be negative, and std::isalnum is
// undefined for that.
bool identifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Whether the operator at i has an operand just before it, so that it is
// binary: a name, a number, a closing bracket.
bool afterOperand(const std::string &line, std::size_t i)
{
    // Only this line is looked at, so an operator that opens a line counts as having no operand,
    // even when the expression began on the line above.
    while (i > 0 && line[i - 1] == ' ')
        i--;
    return i > 0 && (identifierChar(line[i - 1]) || line[i - 1] == ')' || line[i - 1] == ']');
}

// Holds a reference to the caller's list, which must outlive it. scan does not count lines: the
// caller raises lineNumber before each call.
struct Scanner {
    std::vector<Mutant> &out;
    std::size_t lineNumber = 0;
    void add(std::size_t at, const std::string &from, const std::string &to, const char *rule)
    {
        // at counts from 0 within the line, while a Mutant's column counts from 1.
        out.push_back({lineNumber, at + 1, from, to, rule});
    }

    // One line's code, comments and literals blanked out already.
    void scan(const std::string &line)
    {
        for (std::size_t i = 0; i < line.size(); i++) {
            char c = line[i];
            char next = i + 1 < line.size() ? line[i + 1] : '\0';
            char before = i > 0 ? line[i - 1] : '\0';
            // A word is taken whole from its first character, so the digits inside u32 or x2 are
            // never met as a constant. 0x10 and 1u are words too, and fail the digits-only test
            // below.
            if (identifierChar(c) && (i == 0 || !identifierChar(before))) {
                std::size_t end = i;
                while (end < line.size() && identifierChar(line[end]))
                    end++;
                std::string word = line.substr(i, end - i);
                if (word == "true")
                    add(i, word, "false", "boolean");
                else if (word == "false")
                    add(i, word, "true", "boolean");
                else if (std::isdigit(static_cast<unsigned char>(word[0])) != 0 &&
                         word.find_first_not_of("0123456789") == std::string::npos && word.size() < 9) {
                    // At most eight digits get here, so the value fits an unsigned long of 32 bits
                    // and std::stoul can't throw. 1 becomes 0 and any other value goes up by one:
                    // 0 gives 1, 7 gives 8.
                    unsigned long value = std::stoul(word);
                    add(i, word, value == 1 ? "0" : std::to_string(value + 1), "constant");
                }
                // The loop's own step then lands on the first character after the word.
                i = end - 1;
                continue;
            }
            // Pairs are tried before single characters, so the < of <= is not taken for a plain
            // comparison. At the last character the pair is one character long and matches none of
            // them.
            std::string two = line.substr(i, 2);
            if (two == "==" || two == "!=") {
                add(i, two, two == "==" ? "!=" : "==", "comparison");
                i++;
            } else if (two == "&&" || two == "||") {
                add(i, two, two == "&&" ? "||" : "&&", "logical");
                i++;
            } else if (two == "<=" || two == ">=") {
                if (afterOperand(line, i))
                    add(i, two, two.substr(0, 1), "comparison");
                i++;
            } else if (two == "<<" || two == ">>" || two == "->" || two == "++" || two == "--" || two == "::") {
                // These give no change, but both characters are passed over, so <= is not read out
                // of the middle of <<=.
                i++;
            } else if ((c == '<' || c == '>') && before == ' ' && next == ' ' && afterOperand(line, i)) {
                // Only a comparison spaced as one, not a template's brackets.
                add(i, std::string(1, c), std::string(1, c) + "=", "comparison");
            } else if ((c == '+' || c == '-') && next == ' ' && before == ' ' && afterOperand(line, i)) {
                // The spaces on both sides rule out i++, y += 3 and x = -1; the operand test rules
                // out a spaced sign, as in x = - y.
                add(i, std::string(1, c), c == '+' ? "-" : "+", "arithmetic");
            } else if (c == '!' && next != '=') {
                // An empty replacement deletes the token: !ok becomes ok.
                add(i, "!", "", "negation");
            }
        }
    }
};

// The text with comments, string and character literals blanked, and
// preprocessor lines emptied, kept the same length line by line.
std::vector<std::string> codeLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string line;
    bool inBlock = false;
    // Runs one step past the end so that a last line without a newline is stored too. A text that
    // ends in a newline gets one more, empty line, which yields no changes.
    for (std::size_t i = 0; i <= text.size(); i++) {
        if (i == text.size() || text[i] == '\n') {
            // Tested on the blanked line, so a # inside a comment or a literal does not make it a
            // preprocessor line.
            std::size_t first = line.find_first_not_of(' ');
            if (first != std::string::npos && line[first] == '#')
                line.assign(line.size(), ' ');
            lines.push_back(line);
            line.clear();
            continue;
        }
        char c = text[i];
        char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (inBlock) {
            if (c == '*' && next == '/') {
                // inBlock lives across newlines, so a comment over several lines blanks each of
                // them while the lines are still counted.
                inBlock = false;
                line += "  ";
                i++;
            } else {
                line += ' ';
            }
        } else if (c == '/' && next == '*') {
            inBlock = true;
            line += "  ";
            i++;
        } else if (c == '/' && next == '/') {
            while (i < text.size() && text[i] != '\n') {
                line += ' ';
                i++;
            }
            // Back to the character before the newline, so that the loop's step meets the newline
            // and stores the line. Otherwise two lines would merge and later line numbers would be
            // one short.
            i--;
        } else if (c == '"' || c == '\'') {
            line += ' ';
            for (i++; i < text.size() && text[i] != c && text[i] != '\n'; i++) {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the literal.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    line += ' ';
                    i++;
                }
                line += ' ';
            }
            if (i < text.size() && text[i] == c)
                line += ' ';
            else
                i--;
        } else {
            line += c;
        }
    }
    return lines;
}

} // namespace

std::vector<Mutant> mutantsOf(const std::string &text)
{
    std::vector<Mutant> out;
    Scanner scanner{out};
    for (const std::string &line : codeLines(text)) {
        scanner.lineNumber++;
        scanner.scan(line);
    }
    return out;
}

std::string applied(const std::string &text, const Mutant &mutant)
{
    std::size_t at = 0;
    for (std::size_t line = 1; line < mutant.line; line++) {
        at = text.find('\n', at);
        if (at == std::string::npos)
            return {};
        at++;
    }
    at += mutant.column - 1;
    if (text.compare(at, mutant.from.size(), mutant.from) != 0)
        return {};
    return text.substr(0, at) + mutant.to + text.substr(at + mutant.from.size());
}

std::vector<std::size_t> drawn(std::size_t total, std::size_t count, std::uint64_t seed)
{
    std::vector<std::size_t> all(total);
    for (std::size_t i = 0; i < total; i++)
        all[i] = i;
    std::mt19937_64 engine(seed);
    // Position i - 1 is swapped with one from 0 to i - 1, itself included. The remainder is used
    // because the standard leaves the algorithm of its distributions to each library. The whole
    // list is shuffled before the cut, so with one seed and total a smaller count gives the start
    // of a larger draw.
    for (std::size_t i = total; i > 1; i--) {
        std::size_t j = static_cast<std::size_t>(engine() % i);
        std::swap(all[i - 1], all[j]);
    }
    if (count < total)
        all.resize(count);
    return all;
}
