// mutants: the seeded sample of one-token changes the mutation run makes in
// the tool's sources, and each made in turn (tests/mutationRun.sh).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mutantRules.h"

namespace {

// Hands status back so that main can print and return in one statement: help goes to stdout with
// 0, bad usage to stderr with 2.
int usage(std::FILE *to, int status)
{
    std::fputs("usage: mutants [--seed S] [--count N] FILE...\n"
               "       mutants --apply FILE LINE COLUMN FROM [TO]\n"
               "\n"
               "The first lists N of the one-token changes the rules allow in the FILEs\n"
               "(all, by default), drawn with seed S (1 by default), one a line:\n"
               "FILE, LINE, COLUMN, RULE, FROM, TO, tab-separated. The second makes one\n"
               "such change in FILE, in place. Exits 0, 1 when a FILE can't be read or\n"
               "written or the change does not stand where it says, 2 on bad usage.\n",
               to);
    return status;
}

// Copying from the buffer leaves the state of in as opening set it, so a file that can't be opened
// returns false. An empty file sets the fail bit on all, not on in, and so counts as read, with
// empty text.
bool readText(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return static_cast<bool>(in) || in.eof();
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.size() == 1 && (words[0] == "-h" || words[0] == "--help"))
        return usage(stdout, 0);
    if (!words.empty() && words[0] == "--apply") {
        if (words.size() != 5 && words.size() != 6)
            return usage(stderr, 2);
        // Without a sixth word TO is empty and FROM is deleted, which is how a dropped negation is
        // made.
        Mutant mutant{std::strtoul(words[2].c_str(), nullptr, 10), std::strtoul(words[3].c_str(), nullptr, 10),
                      words[4], words.size() == 6 ? words[5] : "", ""};
        std::string text;
        // std::strtoul gives 0 for a word that is no number, and lines and columns start at 1, so
        // both mistakes end here.
        if (mutant.line == 0 || mutant.column == 0 || !readText(words[1], text))
            return 1;
        std::string changed = applied(text, mutant);
        if (changed.empty())
            return 1;
        // Opening truncates the file, so this comes only after the change is known to stand; a
        // refused change leaves the file as it was.
        std::ofstream out(words[1], std::ios::binary | std::ios::trunc);
        out << changed;
        // Closing flushes what is still buffered, so a write that fails only then still shows in
        // the state tested next.
        out.close();
        return out ? 0 : 1;
    }
    std::uint64_t seed = 1;
    // The largest std::size_t, so without --count every change is listed, though still in shuffled
    // order.
    std::size_t count = static_cast<std::size_t>(-1);
    std::vector<std::string> files;
    for (std::size_t i = 0; i < words.size(); i++) {
        // An option given last, with no value after it, falls through to the next branch and is
        // bad usage.
        if ((words[i] == "--seed" || words[i] == "--count") && i + 1 < words.size()) {
            unsigned long long value = std::strtoull(words[i + 1].c_str(), nullptr, 10);
            if (words[i] == "--seed")
                seed = value;
            else
                count = static_cast<std::size_t>(value);
            i++;
        } else if (words[i].rfind("--", 0) == 0) {
            return usage(stderr, 2);
        } else {
            files.push_back(words[i]);
        }
    }
    if (files.empty())
        return usage(stderr, 2);
    // Keeps the file beside each change, as one draw is made over the changes of all files
    // together.
    struct Placed {
        std::string file;
        Mutant mutant;
    };
    std::vector<Placed> all;
    // The draw picks by index in this joined list, so the same seed gives the same sample only for
    // the same files, unchanged and in the same order. Nothing is listed until each file has been
    // read.
    for (const std::string &file : files) {
        std::string text;
        if (!readText(file, text)) {
            std::fprintf(stderr, "mutants: can't read %s\n", file.c_str());
            return 1;
        }
        for (const Mutant &mutant : mutantsOf(text))
            all.push_back({file, mutant});
    }
    for (std::size_t index : drawn(all.size(), count, seed)) {
        const Placed &p = all[index];
        std::printf("%s\t%zu\t%zu\t%s\t%s\t%s\n", p.file.c_str(), p.mutant.line, p.mutant.column, p.mutant.rule,
                    p.mutant.from.c_str(), p.mutant.to.c_str());
    }
    return 0;
}
