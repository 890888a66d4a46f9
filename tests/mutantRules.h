#pragma once

// The one-token changes the mutation run makes in a source file, by simple
// rules: a comparison or a logical operator swapped, an arithmetic sign
// turned, a constant moved by one, a negation dropped, a boolean flipped.
// Comments, string and character literals and preprocessor lines are left
// alone.

#include <cstdint>
#include <string>
#include <vector>

struct Mutant {
    std::size_t line;    // from 1
    std::size_t column;  // from 1, in bytes
    std::string from, to;
    const char *rule;
};

// Every change the rules allow in text, in the order of their places.
std::vector<Mutant> mutantsOf(const std::string &text);

// The text with the mutant made; empty when it does not stand where it says.
std::string applied(const std::string &text, const Mutant &mutant);

// count of the indices 0..total-1, drawn without repeats by a Fisher-Yates
// shuffle on std::mt19937_64 seeded with seed, which gives the same draw
// with every standard library; all of them when count is larger.
std::vector<std::size_t> drawn(std::size_t total, std::size_t count, std::uint64_t seed);
