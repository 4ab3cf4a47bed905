"""A user at Debian's telnet client, driven through a pseudo-terminal (python3 stdlib only).

    console_session.py HOST PORT USER PASSWORD

Runs `telnet HOST PORT` on a terminal of its own, presses Enter, waits for "login:", types
USER and Enter,
waits for "Password:", types PASSWORD and Enter, waits for "incorrect" (login's answer to a
user it does not know), then quits telnet. Prints "SCREEN <hex>" with everything telnet showed
and exits 0; on a step that does not come within 20 s it prints the screen so far on stderr and
exits 1.
"""

import os
import pty
import select
import sys
import time


def main():
    host, port, user, password = sys.argv[1:5]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("telnet", ["telnet", host, port])
    screen = bytearray()

    def wait_for(text, limit=20.0):
        deadline = time.monotonic() + limit
        while text not in screen:
            left = deadline - time.monotonic()
            if left <= 0:
                sys.stderr.write("no %r in %r\n" % (text, bytes(screen)))
                os.kill(pid, 9)
                sys.exit(1)
            ready, _, _ = select.select([fd], [], [], min(left, 0.2))
            if ready:
                try:
                    screen.extend(os.read(fd, 4096))
                except OSError:
                    sys.stderr.write("telnet ended: %r\n" % bytes(screen))
                    sys.exit(1)

    def type_slowly(text):
        for ch in text:
            os.write(fd, ch.encode())
            time.sleep(0.02)

    # As at a getty: a key wakes the prompt.
    wait_for(b"Escape character")
    time.sleep(0.3)
    type_slowly("\r")
    wait_for(b"login:")
    type_slowly(user + "\r")
    wait_for(b"Password:")
    type_slowly(password + "\r")
    wait_for(b"incorrect")
    time.sleep(0.3)
    while select.select([fd], [], [], 0.2)[0]:
        try:
            screen.extend(os.read(fd, 4096))
        except OSError:
            break
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("SCREEN " + bytes(screen).hex(), flush=True)


if __name__ == "__main__":
    main()
