#!/usr/bin/env python3
"""Prints the info-hash of each torrent named on standard input (one path a line):

    <path> TAB <40 hex digits> TAB <the 20 bytes percent-escaped, as an announce sends them>

The info-hash is the SHA-1 of the "info" value exactly as the file holds it (its bencoded bytes
are hashed, not re-encoded). A file that cannot be read as a torrent gets "-" for both values.
"""
import hashlib
import sys


def value_end(data, at):
    """Index just past the bencoded value starting at `at`."""
    kind = data[at:at + 1]
    if kind == b"i":
        return data.index(b"e", at) + 1
    if kind in (b"l", b"d"):
        at += 1
        while data[at:at + 1] != b"e":
            at = value_end(data, at)
        return at + 1
    colon = data.index(b":", at)
    length = int(data[at:colon])
    if length < 0:
        raise ValueError("negative string length")
    end = colon + 1 + length
    if end > len(data):
        raise ValueError("string runs past the end")
    return end


def info_span(data):
    if data[:1] != b"d":
        raise ValueError("not a dictionary")
    at = 1
    while data[at:at + 1] != b"e":
        key_end = value_end(data, at)
        key = data[data.index(b":", at) + 1:key_end]
        end = value_end(data, key_end)
        if key == b"info":
            return key_end, end
        at = end
    raise ValueError("no info dictionary")


def main():
    for line in sys.stdin:
        path = line.rstrip("\n")
        if not path:
            continue
        try:
            with open(path, "rb") as f:
                data = f.read()
            start, end = info_span(data)
            digest = hashlib.sha1(data[start:end]).digest()
            print("%s\t%s\t%s" % (path, digest.hex(), "".join("%%%02X" % b for b in digest)))
        except (OSError, ValueError, IndexError):
            print("%s\t-\t-" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
