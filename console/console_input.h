// Console input: the operator's answers and typed paths, read from standard
// input whether it is a terminal, a pipe or a file.
#ifndef METER_UPGRADE_CONSOLE_CONSOLE_INPUT_H
#define METER_UPGRADE_CONSOLE_CONSOLE_INPUT_H

#include <stddef.h>

namespace meterupgrade {

enum class WordResult {
    Read,     // a word was read into the buffer
    End,      // input ended first; the buffer holds the empty text
    TooLong,  // the word does not fit in the buffer with its zero
};

// Reads the answer to a confirmation question: first drops what the operator
// typed ahead (on a terminal) or the rest of the line that held the previous
// answer or word (from a pipe or file), then reads one character, whatever it
// is. Returns the character, or EOF when input has ended.
int ReadAnswer();

// Reads one word: skips white space, then takes the characters up to the next
// white space. The rest of a previous answer's line is dropped first.
WordResult ReadWord(char *buffer, size_t size);

// Reads from another descriptor than standard input, with nothing buffered
// or pending; for tests.
void UseConsoleInput(int fd);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_CONSOLE_CONSOLE_INPUT_H
