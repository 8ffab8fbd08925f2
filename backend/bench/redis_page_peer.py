#!/usr/bin/env python3
"""A Redis peer on a free loopback port for redis_page_peak.sh: it answers a
key page's commands with the replies of a set "a" of MEMBERS (argument)
members of 49 bytes beside 1,090 set keys with names of 60 KiB, made once
and sent as fast as the socket takes them (a loaded real server may not
send 277 MB within the page's 30 s answer bound). Like a server, it reads
commands while its answers are being sent. Prints its port, then serves
until killed."""
import queue
import socket
import sys
import threading

MEMBERS = int(sys.argv[1])
NAMES, NAME_BYTES = 1_090, 61_440


def bulk(data):
    return b"$%d\r\n%s\r\n" % (len(data), data)


def name(i):
    return (b"n:%06d:" % i).ljust(NAME_BYTES, b"x")


SCAN = b"*2\r\n$1\r\n0\r\n*%d\r\n" % (NAMES + 1) + bulk(b"a") + b"".join(bulk(name(i)) for i in range(NAMES))
BIG = b"*%d\r\n" % MEMBERS + b"".join(b"$49\r\n%049d\r\n" % i for i in range(MEMBERS))


def answer(words):
    command = words[0].upper()
    if command == b"PING":
        return b"+PONG\r\n"
    if command == b"SCAN":
        return SCAN
    if command == b"TYPE":
        return b"+set\r\n"
    if command == b"SMEMBERS":
        return BIG if words[1] == b"a" else b"*1\r\n$1\r\n1\r\n"
    if command == b"TTL":
        return b":-1\r\n"
    return b"+OK\r\n"


def commands(buffer):
    """The complete commands at the start of buffer, and the bytes they took."""
    found, at = [], 0
    while True:
        end = buffer.find(b"\r\n", at)
        if end < 0:
            return found, at
        count, pos, words = int(buffer[at + 1 : end]), end + 2, []
        for _ in range(count):
            line = buffer.find(b"\r\n", pos)
            if line < 0:
                return found, at
            size = int(buffer[pos + 1 : line])
            if len(buffer) < line + 2 + size + 2:
                return found, at
            words.append(buffer[line + 2 : line + 2 + size])
            pos = line + 2 + size + 2
        found.append(words)
        at = pos


def send(link, answers):
    try:
        while (data := answers.get()) is not None:
            link.sendall(data)
    except OSError:
        pass


def serve(link):
    buffer, answers = b"", queue.Queue()
    writer = threading.Thread(target=send, args=(link, answers), daemon=True)
    writer.start()
    with link:
        try:
            while data := link.recv(1 << 20):
                buffer += data
                found, used = commands(buffer)
                buffer = buffer[used:]
                for words in found:
                    answers.put(answer(words))
        except OSError:
            pass
        answers.put(None)
        writer.join()


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    print(listener.getsockname()[1], flush=True)
    while True:
        link, _ = listener.accept()
        threading.Thread(target=serve, args=(link,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
