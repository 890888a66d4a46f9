// Undoing a half-made file when a signal would end the run.

#include "signalGuard.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include <unistd.h>

namespace {

volatile sig_atomic_t guardedFile = -1;
volatile sig_atomic_t guardedDir = -1;
char guardedName[NAME_MAX + 1];

extern "C" void undoAndStop(int signal)
{
    if (guardedFile >= 0)
        (void)ftruncate(guardedFile, 0);
    if (guardedDir >= 0)
        (void)unlinkat(guardedDir, guardedName, 0);
    // SA_RESETHAND has restored the default action; it is taken on return.
    (void)raise(signal);
}

// Every signal whose default action ends the process, but SIGKILL and
// SIGSTOP, which can't be caught, and SIGPIPE and SIGXFSZ, which the run
// ignores.
void forEachEndingSignal(void (*each)(int signal, struct sigaction &action), struct sigaction &action)
{
    const int listed[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,
                          SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM,   SIGTERM, SIGSTKFLT,
                          SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,    SIGSYS};
    for (int signal : listed)
        each(signal, action);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; signal++)
        each(signal, action);
}

} // namespace

void installGuard()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = undoAndStop;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    forEachEndingSignal([](int signal, struct sigaction &a) { sigaddset(&a.sa_mask, signal); }, action);
    forEachEndingSignal(
        [](int signal, struct sigaction &a) {
            struct sigaction before {};
            // A signal the caller has the run ignore stays ignored.
            if (sigaction(signal, &a, &before) == 0 && before.sa_handler == SIG_IGN)
                (void)sigaction(signal, &before, nullptr);
        },
        action);
}

void guardFile(int file) { guardedFile = file; }

void guardSibling(int dir, const char (&name)[NAME_MAX + 1])
{
    std::memcpy(guardedName, name, sizeof guardedName);
    // The name is whole before the handler can see dir.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guardedDir = dir;
}

void unguard()
{
    guardedFile = -1;
    guardedDir = -1;
}
