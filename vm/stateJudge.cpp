// The host's verdicts for vm/crashStates (vm/stateVerdicts.h).
//   stateJudge ways FS FINDINGS ID NEXT_EVERY
//   stateJudge unjudged DIR FS
//   stateJudge verdicts DIR FS
// ways prints how state ID is to be judged, from what fsck -n found in it
// (the file FINDINGS, vm/fsckFindings's report). unjudged prints each state
// with a way no machine reported, "ID WAY why", to be judged again on a
// fresh machine. verdicts prints a line a state, the counts and the
// controls caught, and exits 1 when a state failed or a control was not
// caught.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "stateVerdicts.h"

namespace {

int usage()
{
    std::fputs("usage: stateJudge ways FS FINDINGS ID NEXT_EVERY\n"
               "       stateJudge unjudged DIR FS\n"
               "       stateJudge verdicts DIR FS\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "ways" && argc == 6) {
        std::ifstream in(argv[3], std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string ways;
        for (const std::string &way : waysOf(argv[2], findingsIn(text), std::strtoul(argv[4], nullptr, 10),
                                              std::strtoul(argv[5], nullptr, 10)))
            ways += (ways.empty() ? "" : " ") + way;
        std::printf("%s\n", ways.c_str());
        return 0;
    }
    if ((command != "unjudged" && command != "verdicts") || argc != 4)
        return usage();
    Replay replay;
    std::string why;
    if (!readReplay(argv[2], argv[3], replay, why)) {
        std::fprintf(stderr, "stateJudge: %s: %s\n", argv[2], why.c_str());
        return 1;
    }
    if (command == "unjudged") {
        for (const std::string &line : unjudgedStates(replay))
            std::printf("%s\n", line.c_str());
        return 0;
    }
    Verdicts verdicts = judgeReplay(replay);
    for (const std::string &line : verdicts.lines)
        std::printf("%s\n", line.c_str());
    return verdicts.failedStates == 0 && verdicts.failures.empty() ? 0 : 1;
}
