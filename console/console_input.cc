#include "console/console_input.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include "run/interruption.h"

namespace meterupgrade {

namespace {

// What the last read left behind on its line.
enum class Pending {
    Nothing,     // the last read ended at a line end, or nothing was read yet
    AnswerLine,  // the rest of the line that held an answer
    WordLine,    // the rest of the line that held a word
};

// Standard input, read through our own buffer so that what has been taken in
// but not consumed is known and can be dropped.
struct Console {
    int fd = STDIN_FILENO;
    char buffer[4096];
    size_t next = 0;
    size_t end = 0;
    Pending pending = Pending::Nothing;
};

Console console;

int NextChar() {
    if (console.next == console.end) {
        ssize_t count;
        do {
            if (!WaitReadable(console.fd)) {
                return EOF;
            }
            count = read(console.fd, console.buffer, sizeof console.buffer);
        } while (count < 0 && (errno == EINTR || errno == EAGAIN));
        if (count <= 0) {
            return EOF;
        }
        console.next = 0;
        console.end = static_cast<size_t>(count);
    }
    return static_cast<unsigned char>(console.buffer[console.next++]);
}

void DropRestOfLine() {
    int c;
    do {
        c = NextChar();
    } while (c != '\n' && c != EOF);
    console.pending = Pending::Nothing;
}

// Records what a read that stopped at c leaves on its line.
void NoteLineEnd(int c, Pending kind) {
    console.pending = (c == '\n' || c == EOF) ? Pending::Nothing : kind;
}

}  // namespace

void UseConsoleInput(int fd) {
    console.fd = fd;
    console.next = console.end = 0;
    console.pending = Pending::Nothing;
}

void DiscardTypedAhead() {
    if (isatty(console.fd) == 1) {
        tcflush(console.fd, TCIFLUSH);
        console.next = console.end = 0;
        console.pending = Pending::Nothing;
    }
}

int ReadAnswer() {
    if (console.pending != Pending::Nothing) {
        DropRestOfLine();
    }
    int c = NextChar();
    NoteLineEnd(c, Pending::AnswerLine);
    return c;
}

WordResult ReadWord(char *buffer, size_t size) {
    // An answer is one character; the rest of its line is never a path.
    if (console.pending == Pending::AnswerLine) {
        DropRestOfLine();
    }
    buffer[0] = '\0';
    int c;
    do {
        c = NextChar();
    } while (c != EOF && isspace(c));
    size_t length = 0;
    while (c != EOF && !isspace(c)) {
        if (length + 1 >= size) {
            buffer[length] = '\0';
            return WordResult::TooLong;
        }
        buffer[length++] = static_cast<char>(c);
        c = NextChar();
    }
    buffer[length] = '\0';
    NoteLineEnd(c, Pending::WordLine);
    return length == 0 ? WordResult::End : WordResult::Read;
}

}  // namespace meterupgrade
