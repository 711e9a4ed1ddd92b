// The result file's numbers: the shortest decimal text that reads back as the double.
#pragma once

namespace lsd {

// Room write_shortest needs at `at`: the text takes at most 24 characters, but it is written in
// fixed blocks that may reach further.
constexpr int kShortestRoom = 64;

// Writes v exactly as std::to_chars(at, at + kShortestRoom, v) does (the fewest characters that
// read back as v, the nearest such text when several are that short, ties to even, in fixed or
// scientific notation whichever is shorter and fixed on a tie) and returns the end.
char *write_shortest(char *at, double v);

// Test hook: false when v is written by std::to_chars itself (outside the range of doubles the
// own conversion takes, or where it leaves the choice to the library).
bool shortest_is_own(double v);

}  // namespace lsd
