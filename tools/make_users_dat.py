#!/usr/bin/env python3
"""Make a USERS.DAT (the BBS user file) from a readable listing.

USERS.DAT is a plain run of 256-byte records.  Dovrik reads two fields of
each: the phone, 13 bytes at offset 78 of which it uses the first 12, and
the security level, signed 16-bit little-endian at offset 133.  This tool
also writes the user's name at offset 0 (up to 40 bytes, NUL-padded) so that
a hex dump is easy to follow; every other byte is zero.

Listing, one user per line:

    PHONE  LEVEL  [NAME ...]

  PHONE  the phone field.  Escapes: \\xHH \\r \\n \\t \\0 \\s (blank) \\\\ and
         {N*TEXT} for N copies of TEXT.  Write it in double quotes to hold
         blanks as they are ("555 123 4567"; \\" inside).  A phone of up to
         12 bytes is padded to 12 with the pad byte (a blank unless %pad says
         otherwise) and byte 90 gets the end byte (NUL unless %end says
         otherwise); a phone of 13 bytes fills the field, byte 90 included.
  LEVEL  decimal -32768 to 32767, or 0xHHHH for the raw 16-bit value
         (0xFFFF is -1, 0x8000 is -32768).
  NAME   the rest of the line.

Blank lines and lines starting with # are ignored.  Directives:

    %pad BYTE                 pad byte for the phones that follow
    %end BYTE                 byte 90 for the phones that follow
    %generate N LEVEL [FIRST] N records with the phones 555-00000001 and on
                              (from FIRST, default 1), all at LEVEL
    %cut K                    cut the last record so far to its first K bytes,
                              leaving a partial record at the end of the file
    %raw BYTES                append raw bytes (escaped) as they are

Usable as a module: render_listing(text) gives the file's bytes.
"""

import argparse
import re
import sys

RECORD_SIZE = 256
NAME_OFFSET, NAME_SIZE = 0, 40
PHONE_OFFSET, PHONE_FIELD_SIZE, PHONE_USED = 78, 13, 12
LEVEL_OFFSET = 133

_SIMPLE_ESCAPES = {"r": b"\r", "n": b"\n", "t": b"\t", "0": b"\0", "s": b" ",
                   "\\": b"\\", '"': b'"', "{": b"{", "}": b"}"}


class ListingError(ValueError):
    pass


def decode_escapes(text, macro=None):
    """Turns escaped text into bytes.

    Characters stand for their Latin-1 byte.  {N*TEXT} repeats TEXT N times;
    any other {...} is handed to macro(body), which returns bytes, when one is
    given.
    """
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text):
                raise ListingError("lone backslash at the end of %r" % text)
            e = text[i + 1]
            if e == "x":
                digits = text[i + 2:i + 4]
                if not re.fullmatch(r"[0-9A-Fa-f]{2}", digits):
                    raise ListingError("bad \\x escape in %r" % text)
                out.append(int(digits, 16))
                i += 4
                continue
            if e not in _SIMPLE_ESCAPES:
                raise ListingError("unknown escape \\%s in %r" % (e, text))
            out += _SIMPLE_ESCAPES[e]
            i += 2
            continue
        if c == "{":
            end = closing_brace(text, i)
            body = text[i + 1:end]
            m = re.fullmatch(r"(\d+)\*(.*)", body, re.S)
            if m:
                out += decode_escapes(m.group(2), macro) * int(m.group(1))
            elif macro is not None:
                out += macro(body)
            else:
                raise ListingError("unknown {%s} in %r" % (body, text))
            i = end + 1
            continue
        if ord(c) > 0xFF:
            raise ListingError("character %r has no byte" % c)
        out.append(ord(c))
        i += 1
    return bytes(out)


def closing_brace(text, start):
    """The index of the } that closes the { at start; backslash escapes skipped."""
    depth = 0
    i = start
    while i < len(text):
        if text[i] == "\\":
            i += 2
            continue
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    raise ListingError("unclosed { in %r" % text)


def generated_phone(k):
    """The k-th generated phone, 12 bytes: 555-00000001 and on."""
    return b"555-%08d" % k


def make_record(phone, level, name=b"", pad=b" ", end=b"\0"):
    """One 256-byte record.  phone: up to 13 bytes; level: -32768..32767."""
    if len(phone) > PHONE_FIELD_SIZE:
        raise ListingError("phone %r is longer than %d bytes"
                           % (phone, PHONE_FIELD_SIZE))
    if len(name) > NAME_SIZE:
        raise ListingError("name %r is longer than %d bytes" % (name, NAME_SIZE))
    if not -32768 <= level <= 32767:
        raise ListingError("level %d is outside 16 bits" % level)
    if len(phone) <= PHONE_USED:
        phone = phone + pad * (PHONE_USED - len(phone)) + end
    record = bytearray(RECORD_SIZE)
    record[NAME_OFFSET:NAME_OFFSET + len(name)] = name
    record[PHONE_OFFSET:PHONE_OFFSET + PHONE_FIELD_SIZE] = phone
    record[LEVEL_OFFSET:LEVEL_OFFSET + 2] = (level & 0xFFFF).to_bytes(2, "little")
    return bytes(record)


def generated_records(count, level, first=1):
    return b"".join(make_record(generated_phone(k), level)
                    for k in range(first, first + count))


def parse_level(word):
    if re.fullmatch(r"0[xX][0-9A-Fa-f]{1,4}", word):
        raw = int(word, 16)
        return raw - 0x10000 if raw >= 0x8000 else raw
    if re.fullmatch(r"[+-]?\d+", word):
        level = int(word)
        if -32768 <= level <= 32767:
            return level
    raise ListingError("bad level %r" % word)


def _single_byte(word):
    b = decode_escapes(word)
    if len(b) != 1:
        raise ListingError("%r is not one byte" % word)
    return b


def _split_phone(line):
    """The phone token and the rest of the line."""
    if line.startswith('"'):
        i = 1
        while i < len(line) and line[i] != '"':
            i += 2 if line[i] == "\\" else 1
        if i >= len(line):
            raise ListingError("unclosed quote in %r" % line)
        return line[1:i], line[i + 1:]
    token, _, rest = line.partition(" ")
    return token, rest


def render_listing(text):
    """The bytes of the USERS.DAT that a listing describes."""
    out = bytearray()
    pad, end = b" ", b"\0"
    last_record_at = None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.replace("\t", " ").strip()
        if not line or line.startswith("#"):
            continue
        try:
            if line.startswith("%"):
                word, _, arg = line[1:].partition(" ")
                args = arg.split()
                if word == "pad" and len(args) == 1:
                    pad = _single_byte(args[0])
                elif word == "end" and len(args) == 1:
                    end = _single_byte(args[0])
                elif word == "generate" and len(args) in (2, 3):
                    first = int(args[2]) if len(args) == 3 else 1
                    out += generated_records(int(args[0]), parse_level(args[1]), first)
                    last_record_at = len(out) - RECORD_SIZE
                elif word == "cut" and len(args) == 1:
                    keep = int(args[0])
                    if last_record_at is None or not 0 <= keep < RECORD_SIZE:
                        raise ListingError("%cut needs a record before it and 0..255")
                    del out[last_record_at + keep:]
                    last_record_at = None
                elif word == "raw":
                    out += decode_escapes(arg.strip())
                else:
                    raise ListingError("unknown directive %r" % line)
                continue
            token, rest = _split_phone(line)
            words = rest.split(None, 1)
            if not words:
                raise ListingError("no level")
            name = words[1].encode("latin-1") if len(words) > 1 else b""
            last_record_at = len(out)
            out += make_record(decode_escapes(token), parse_level(words[0]),
                               name, pad, end)
        except (ListingError, ValueError) as e:
            raise ListingError("line %d: %s" % (number, e)) from None
    return bytes(out)


def main(argv=None):
    p = argparse.ArgumentParser(
        description="Make a USERS.DAT from a readable listing.",
        epilog="The listing format is described at the top of this script.")
    p.add_argument("listing", nargs="?", help="listing file (default: stdin)")
    p.add_argument("-o", "--output", help="file to write (default: stdout)")
    p.add_argument("--generate", type=int, metavar="N", default=0,
                   help="append N generated records")
    p.add_argument("--level", type=parse_level, default=0,
                   help="level of the generated records (default 0)")
    p.add_argument("--first", type=int, default=1,
                   help="number of the first generated phone (default 1)")
    p.add_argument("--tail", metavar="BYTES", default="",
                   help="raw bytes (escaped) to append at the very end")
    p.add_argument("--check", action="store_true",
                   help="do not write: exit 1 unless OUTPUT already holds these bytes")
    a = p.parse_args(argv)

    if a.listing:
        with open(a.listing, encoding="latin-1") as f:
            text = f.read()
    else:
        text = sys.stdin.buffer.read().decode("latin-1")
    try:
        data = (render_listing(text)
                + generated_records(a.generate, a.level, a.first)
                + decode_escapes(a.tail))
    except ListingError as e:
        p.exit(2, "make_users_dat: %s\n" % e)

    if a.check:
        if not a.output:
            p.error("--check needs --output")
        with open(a.output, "rb") as f:
            if f.read() != data:
                p.exit(1, "make_users_dat: %s differs from its listing\n" % a.output)
        return 0
    if a.output:
        with open(a.output, "wb") as f:
            f.write(data)
    else:
        sys.stdout.buffer.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
