// Where there is no hyperfine (the device): runs a command RUNS times after
// three unmeasured runs, its output to /dev/null, and prints the median
// wall time and the standard deviation of the runs, in milliseconds. A run
// that fails stops the measurement.
//   stopwatch RUNS COMMAND [ARG...]
// With --pairs, two commands in turn, A B A B ..., so that a machine whose
// speed drifts slows both alike; prints each one's median and spread, then
// the median of A's time over B's, pair by pair.
//   stopwatch --pairs RUNS A [ARG...] -- B [ARG...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool runOnce(char **command)
{
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execvp(command[0], command);
        _exit(127);
    }
    int status;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The time of one run in ms, or a negative value when it failed.
double timed(char **command)
{
    double start = now();
    if (!runOnce(command)) {
        std::fprintf(stderr, "stopwatch: %s failed\n", command[0]);
        return -1;
    }
    return now() - start;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double spread(const std::vector<double> &values)
{
    double mean = 0;
    for (double t : values)
        mean += t / static_cast<double>(values.size());
    double variance = 0;
    for (double t : values)
        variance += (t - mean) * (t - mean) / static_cast<double>(values.size());
    return std::sqrt(variance);
}

int pairs(int runs, char **a, char **b)
{
    std::vector<double> timesA, timesB, ratios;
    for (int i = -3; i < runs; i++) {
        double ta = timed(a);
        double tb = ta < 0 ? -1 : timed(b);
        if (tb < 0)
            return 1;
        if (i < 0)
            continue;
        timesA.push_back(ta);
        timesB.push_back(tb);
        ratios.push_back(ta / tb);
    }
    std::printf("%.3f %.3f %.3f %.3f %.3f\n", median(timesA), spread(timesA), median(timesB), spread(timesB),
                median(ratios));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--pairs") == 0) {
        int split = 3;
        while (split < argc && std::strcmp(argv[split], "--") != 0)
            split++;
        if (argc < 4 || split == 3 || split + 1 >= argc)
            return 2;
        argv[split] = nullptr;
        return pairs(std::atoi(argv[2]), argv + 3, argv + split + 1);
    }
    if (argc < 3)
        return 2;
    int runs = std::atoi(argv[1]);
    std::vector<double> times;
    for (int i = -3; i < runs; i++) {
        double t = timed(argv + 2);
        if (t < 0)
            return 1;
        if (i >= 0)
            times.push_back(t);
    }
    std::printf("%.3f %.3f\n", median(times), spread(times));
    return 0;
}
