#pragma once

// Undoing a half-made file when a signal would end the run.

#include <climits>

// Installs, once, a handler for every signal whose default action ends the
// run, but SIGKILL and SIGSTOP, which can't be caught, SIGPIPE and SIGXFSZ,
// which the run ignores, and any the caller has the run ignore: it undoes
// what is guarded, then the run ends by that signal, as it would have
// without it. Once nothing is guarded, a signal ends the run by its
// default action.
void installGuard();

// While a target made in place is filled: a signal empties it.
void guardFile(int file);

// While a sibling is filled: a signal removes name from dir.
void guardSibling(int dir, const char (&name)[NAME_MAX + 1]);

// Nothing is guarded any more.
void unguard();
