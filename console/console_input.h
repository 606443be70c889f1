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

// On a terminal, drops everything typed so far and not yet consumed, in the
// kernel's queue and in our buffer: called before a question is printed, so
// that keys pressed before it appeared are not its answer, and keys pressed
// once it is on the screen are. Does nothing on a pipe or file, where the
// input was written for the questions in order.
void DiscardTypedAhead();

// Reads the answer to a confirmation question: first drops the rest of the
// line that held the previous answer or word, then reads one character,
// whatever it is. Returns the character, or EOF when input has ended or the
// run was interrupted (see run/interruption.h) while waiting.
int ReadAnswer();

// Reads one word: skips white space, then takes the characters up to the next
// white space. The rest of a previous answer's line is dropped first: typing
// "yes" at a question never makes "es" the next path. Returns End, as at the
// end of input, when the run was interrupted while waiting.
WordResult ReadWord(char *buffer, size_t size);

// Reads from another descriptor than standard input, with nothing buffered
// or pending; for tests.
void UseConsoleInput(int fd);

}  // namespace meterupgrade

#endif  // METER_UPGRADE_CONSOLE_CONSOLE_INPUT_H
