// Where there is no hyperfine (the device): runs a command RUNS times after
// three unmeasured runs, its output to /dev/null, and prints the median
// wall time and the standard deviation of the runs, in milliseconds. A run
// that fails stops the measurement.
//   stopwatch RUNS COMMAND [ARG...]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    int runs = std::atoi(argv[1]);
    std::vector<double> times;
    for (int i = -3; i < runs; i++) {
        double start = now();
        if (!runOnce(argv + 2)) {
            std::fprintf(stderr, "stopwatch: %s failed\n", argv[2]);
            return 1;
        }
        if (i >= 0)
            times.push_back(now() - start);
    }
    std::sort(times.begin(), times.end());
    double mean = 0;
    for (double t : times)
        mean += t / static_cast<double>(times.size());
    double variance = 0;
    for (double t : times)
        variance += (t - mean) * (t - mean) / static_cast<double>(times.size());
    std::printf("%.3f %.3f\n", times[times.size() / 2], std::sqrt(variance));
    return 0;
}
