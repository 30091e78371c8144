// DOVLOG.EXE: what a DOS nightly batch file cannot do by itself, for
// NIGHTLY.BAT.  DOS's shells have no date or time a batch file can write
// (DOSBox's has neither command), cannot count the lines of a file or set
// an errorlevel; this does, in one call:
//
//   DOVLOG [/F FILE] [/C LIST] [/E LEVEL] [LOG [TEXT]]
//
//   /F FILE    do the rest only when FILE is missing (or a directory): when
//              it is there, write nothing and end with errorlevel 0
//   /C LIST    end the line with "; N phones", N the lines of LIST that
//              are not empty, and add a warning line when N is over 3000
//   /E LEVEL   end with this errorlevel, 0 to 255 (default 0; 1 with /F)
//   LOG        append "YYYY-MM-DD HH:MM:SS TEXT" to this file, made when
//              missing; once it holds 500 lines, only its last 400 are kept
//   TEXT       the rest of the command line, as it stands but for the
//              blanks around it
//
// Options come first, a letter each, in either case.  A word it cannot use,
// or a log it cannot write, is reported on standard output and ends it with
// errorlevel 255, whatever /E says.
#include <cstddef>
#include <cstdint>

#include "platform/dos/interrupts.h"

extern "C" {
// PSP:80h to FFh, copied by start.S: the length byte, the text, a CR.
constinit uint8_t dovlog_command_tail[128] = {};
[[noreturn]] void dovlog_exit(uint32_t errorlevel);
}

namespace {

using dos::machine::high;
using dos::machine::int21;
using dos::machine::offset_of;
using dos::machine::registers;

constexpr uint8_t failed = 255;
constexpr uint16_t keep_lines = 400;
constexpr uint16_t trim_at = 500;
// Dovrik's list stops growing at about 3,220 to 3,270 phones, with the
// paths sysops use: the warning leaves a few months' room.
constexpr uint32_t warn_above = 3000;

constexpr uint16_t error_file_not_found = 2;

// Static, like everything here: the stack is 2 KB.
constinit uint8_t io_buffer[2048] = {};
constinit char line[512] = {};
constinit uint16_t line_length = 0;

struct text {
    const char* bytes;
    uint16_t length;
};

void write_stdout(const char* bytes, uint16_t length) {
    registers r{high(0x40), 1, length, offset_of(bytes)};
    int21(r);
}

void say(const char* message) {
    uint16_t n = 0;
    while (message[n] != 0) ++n;
    write_stdout(message, n);
}

[[noreturn]] void quit(uint8_t errorlevel) { dovlog_exit(errorlevel); }

constexpr char usage[] =
    "Usage: DOVLOG [/F FILE] [/C LIST] [/E LEVEL] [LOG [TEXT]]\r\n"
    "  Appends \"YYYY-MM-DD HH:MM:SS TEXT\" to LOG (its last 400 lines are kept)\r\n"
    "  /F FILE   only when FILE is missing; else writes nothing, errorlevel 0\r\n"
    "  /C LIST   adds \"; N phones\", N the lines of LIST not empty; warns over 3000\r\n"
    "  /E LEVEL  the errorlevel to end with (default 0, or 1 with /F)\r\n";

// "DOVLOG: " what went wrong, the word or name it concerns, and 255.
[[noreturn]] void refuse(const char* what, text about) {
    say("DOVLOG: ");
    say(what);
    write_stdout(about.bytes, about.length);
    say("\r\n");
    quit(failed);
}

// ---- names and files over INT 21h ------------------------------------

struct name {
    char bytes[130];
};

name terminated(text word) {
    name n{};
    uint16_t i = 0;
    for (; i < word.length && i < sizeof n.bytes - 1; ++i) n.bytes[i] = word.bytes[i];
    n.bytes[i] = 0;
    return n;
}

struct opened {
    bool ok;
    uint16_t value;  // the handle, or the DOS error
};

opened open_file(const name& n, uint8_t mode) {
    registers r{static_cast<uint16_t>(high(0x3D) | mode), 0, 0, offset_of(n.bytes)};
    bool ok = int21(r);
    return {ok, r.ax};
}

opened create_file(const name& n) {
    registers r{high(0x3C), 0, 0, offset_of(n.bytes)};
    bool ok = int21(r);
    return {ok, r.ax};
}

// The bytes read, or -1 on an error.
int32_t read_file(uint16_t handle, uint8_t* to, uint16_t count) {
    registers r{high(0x3F), handle, count, offset_of(to)};
    if (!int21(r)) return -1;
    return r.ax;
}

// A write of zero bytes cuts the file at the file pointer.
bool write_file(uint16_t handle, const void* from, uint16_t count) {
    registers r{high(0x40), handle, count, offset_of(from)};
    return int21(r) && r.ax == count;
}

bool seek(uint16_t handle, uint8_t origin, uint32_t offset) {
    registers r{static_cast<uint16_t>(high(0x42) | origin), handle,
                static_cast<uint16_t>(offset >> 16), static_cast<uint16_t>(offset & 0xFFFF)};
    return int21(r);
}

bool close_file(uint16_t handle) {
    registers r{high(0x3E), handle, 0, 0};
    return int21(r);
}

// A directory or a volume label is no file.
bool file_exists(const name& n) {
    registers r{0x4300, 0, 0, offset_of(n.bytes)};
    if (!int21(r)) return false;
    return (r.cx & 0x18) == 0;
}

// ---- the line ---------------------------------------------------------

void add(const char* bytes, uint16_t length) {
    for (uint16_t i = 0; i < length && line_length < sizeof line; ++i) line[line_length++] = bytes[i];
}

void add(const char* message) {
    uint16_t n = 0;
    while (message[n] != 0) ++n;
    add(message, n);
}

void add_number(uint32_t value, uint16_t digits) {
    char reversed[10];
    uint16_t n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < sizeof reversed);
    while (n < digits) {
        add("0");
        --digits;
    }
    while (n > 0) add(&reversed[--n], 1);
}

// "YYYY-MM-DD HH:MM:SS ", from DOS's clock (2Ah, 2Ch).
void add_date() {
    registers date{high(0x2A), 0, 0, 0};
    int21(date);
    registers time{high(0x2C), 0, 0, 0};
    int21(time);
    add_number(date.cx, 4);
    add("-");
    add_number(date.dx >> 8, 2);
    add("-");
    add_number(date.dx & 0xFF, 2);
    add(" ");
    add_number(time.cx >> 8, 2);
    add(":");
    add_number(time.cx & 0xFF, 2);
    add(":");
    add_number(time.dx >> 8, 2);
    add(" ");
}

// The lines of a file that are not empty, as Dovrik reads it: ended by
// CR LF, a lone CR or LF, or the end of the data (a Ctrl-Z or the file's
// end).  After a run PHONES.DAT holds no empty line, so that is its count
// of phones; the Windows and Linux jobs count the same way.  -1 when it
// cannot be read.
int32_t count_lines(const name& n) {
    opened f = open_file(n, 0x40);  // read, deny none
    if (!f.ok) f = open_file(n, 0x00);  // DOS 2: no sharing modes
    if (!f.ok) return -1;
    int32_t lines = 0;
    bool open_line = false;
    for (;;) {
        int32_t got = read_file(f.value, io_buffer, sizeof io_buffer);
        if (got < 0) {
            close_file(f.value);
            return -1;
        }
        if (got == 0) break;
        bool end_of_data = false;
        for (int32_t i = 0; i < got && !end_of_data; ++i) {
            uint8_t byte = io_buffer[i];
            if (byte == 0x1A) {
                end_of_data = true;
            } else if (byte == '\r' || byte == '\n') {
                if (open_line) ++lines;
                open_line = false;
            } else if (byte != '\n') {
                open_line = true;
            }
        }
        if (end_of_data) break;
    }
    close_file(f.value);
    return lines + (open_line ? 1 : 0);
}

// ---- the log ------------------------------------------------------------

// Once the log holds trim_at lines, its last keep_lines are moved to its
// start and the rest cut off.  Returns false on a failed read or write.
bool trim(uint16_t handle) {
    if (!seek(handle, 0, 0)) return false;
    uint32_t lines = 0;
    for (;;) {
        int32_t got = read_file(handle, io_buffer, sizeof io_buffer);
        if (got < 0) return false;
        if (got == 0) break;
        for (int32_t i = 0; i < got; ++i) lines += io_buffer[i] == '\n';
    }
    if (lines < trim_at) return true;
    // The offset just after the LF that ends the last line to drop.
    uint32_t drop = lines - keep_lines, from = 0;
    if (!seek(handle, 0, 0)) return false;
    while (drop > 0) {
        int32_t got = read_file(handle, io_buffer, sizeof io_buffer);
        if (got <= 0) return false;
        int32_t i = 0;
        for (; i < got && drop > 0; ++i) drop -= io_buffer[i] == '\n';
        from += static_cast<uint32_t>(i);
    }
    uint32_t to = 0;
    for (;;) {
        if (!seek(handle, 0, from)) return false;
        int32_t got = read_file(handle, io_buffer, sizeof io_buffer);
        if (got < 0) return false;
        if (got == 0) break;
        if (!seek(handle, 0, to) || !write_file(handle, io_buffer, static_cast<uint16_t>(got))) return false;
        from += static_cast<uint32_t>(got);
        to += static_cast<uint32_t>(got);
    }
    return seek(handle, 0, to) && write_file(handle, io_buffer, 0);
}

// Appends the line (and what follows it) to the log, then keeps it bounded.
void append(text log_word) {
    name log = terminated(log_word);
    opened f = open_file(log, 0x02);  // read and write
    if (!f.ok && f.value == error_file_not_found) f = create_file(log);
    if (!f.ok) refuse("cannot open the log ", log_word);
    bool ok = seek(f.value, 2, 0) && write_file(f.value, line, line_length) && trim(f.value);
    ok = close_file(f.value) && ok;
    if (!ok) refuse("cannot write the log ", log_word);
}

// ---- the command line ---------------------------------------------------

struct words {
    const char* at;
    const char* end;
};

bool blank(char c) { return c == ' ' || c == '\t'; }

text next_word(words& w) {
    while (w.at < w.end && blank(*w.at)) ++w.at;
    const char* start = w.at;
    while (w.at < w.end && !blank(*w.at)) ++w.at;
    return {start, static_cast<uint16_t>(w.at - start)};
}

bool is_option(text word, char letter) {
    return word.length == 2 && word.bytes[0] == '/' && (word.bytes[1] | 0x20) == letter;
}

// 0 to 255 in decimal, else -1.
int32_t level_of(text word) {
    if (word.length == 0 || word.length > 3) return -1;
    int32_t value = 0;
    for (uint16_t i = 0; i < word.length; ++i) {
        char c = word.bytes[i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value <= 255 ? value : -1;
}

}  // namespace

extern "C" [[noreturn]] void dovlog_main() {
    uint16_t length = dovlog_command_tail[0];
    if (length > sizeof dovlog_command_tail - 1) length = sizeof dovlog_command_tail - 1;
    const char* tail = reinterpret_cast<const char*>(dovlog_command_tail + 1);
    words w{tail, tail + length};
    for (uint16_t i = 0; i < length; ++i) {
        if (tail[i] == '\r') {
            w.end = tail + i;
            break;
        }
    }

    text needed{nullptr, 0}, list{nullptr, 0}, log{nullptr, 0};
    int32_t level = -1;
    text word = next_word(w);
    if (word.length == 0) {
        say(usage);
        quit(failed);
    }
    for (; word.length > 0 && word.bytes[0] == '/'; word = next_word(w)) {
        text value = next_word(w);
        if (value.length == 0) refuse("a value is missing after ", word);
        if (is_option(word, 'f')) {
            needed = value;
        } else if (is_option(word, 'c')) {
            list = value;
        } else if (is_option(word, 'e')) {
            level = level_of(value);
            if (level < 0) refuse("not an errorlevel from 0 to 255: ", value);
        } else {
            refuse("no such option: ", word);
        }
    }
    log = word;
    if (level < 0) level = needed.length > 0 ? 1 : 0;

    if (needed.length > 0 && file_exists(terminated(needed))) quit(0);
    if (log.length > 0) {
        // A shell may leave the blank before a redirection in the tail.
        while (w.at < w.end && blank(*w.at)) ++w.at;
        while (w.end > w.at && blank(w.end[-1])) --w.end;
        add_date();
        add(w.at, static_cast<uint16_t>(w.end - w.at));
        int32_t phones = 0;
        if (list.length > 0) {
            phones = count_lines(terminated(list));
            if (phones < 0) {
                add("; phones not counted: cannot read ");
                add(list.bytes, list.length);
            } else {
                add("; ");
                add_number(static_cast<uint32_t>(phones), 1);
                add(" phones");
            }
        }
        add("\r\n");
        if (phones > static_cast<int32_t>(warn_above)) {
            add_date();
            add("WARNING: ");
            add_number(static_cast<uint32_t>(phones), 1);
            add(" phones, over 3000: the list stops growing at about 3220 (DOVRIK.DOC, Limits)\r\n");
        }
        append(log);
    }
    quit(static_cast<uint8_t>(level));
}
