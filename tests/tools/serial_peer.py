"""A local program on a serial port, driven by steps on the command line (pyserial).

    serial_peer.py PORT [--baud N] STEP...

Opens PORT (at --baud, default 9600), prints "OPEN", runs the steps in order and exits 0;
on a failed step it prints the reason on stderr and exits 1. Times are seconds.

    baud:N            set the speed (a program's tcsetattr)
    noextproc         clear EXTPROC in the port's settings, as some programs do
    xonxoff:0|1       software flow control off or on (pyserial sets IXON and IXOFF)
    rtscts:0|1        hardware flow control off or on (CRTSCTS)
    stopbits:N        one or two stop bits (CSTOPB)
    flushin           drop what came and was not read yet (tcflush TCIFLUSH)
    flushout          drop what was written and has not left yet (tcflush TCOFLUSH)
    canonical         line mode and echo on (ICANON, ECHO), as a terminal program has them
    write:HEX         write these bytes; prints "WROTE <count>" once they are written
    writepat:N        write N bytes of the test pattern (byte i is i % 251); "WROTE <N>"
    sendpat:N         write N bytes of the pattern and go on at once: no flush, nothing printed
    read:N[:T]        read exactly N bytes within T (default 10); prints "READ <hex>"
    readpat:N[:T]     read N bytes within T and check them against the pattern; "READPAT OK"
    hangup[:T]        read until the device reports a hang-up within T; prints "HANGUP"
    quiet:T           read for T; prints "QUIET <hex>" with whatever arrived
    waitfile:PATH[:T] wait until PATH exists
    sleep:T           wait
"""

import argparse
import os
import sys
import time

import serial
import termios

EXTPROC = getattr(termios, "EXTPROC", 0o200000)  # Linux value; Python does not export it


def pattern(n):
    return bytes(i % 251 for i in range(n))


def fail(message):
    print(message, file=sys.stderr, flush=True)
    sys.exit(1)


def read_exactly(port, n, limit):
    port.timeout = limit
    data = port.read(n)
    if len(data) != n:
        fail(f"read {len(data)} of {n} bytes: {data[:64].hex()}")
    return data


def run_step(port, step):
    verb, _, arg = step.partition(":")
    if verb == "baud":
        port.baudrate = int(arg)
    elif verb == "noextproc":
        attrs = termios.tcgetattr(port.fd)
        attrs[3] &= ~EXTPROC
        termios.tcsetattr(port.fd, termios.TCSANOW, attrs)
    elif verb == "xonxoff":
        port.xonxoff = arg == "1"
    elif verb == "rtscts":
        port.rtscts = arg == "1"
    elif verb == "stopbits":
        port.stopbits = int(arg)
    elif verb == "flushin":
        port.reset_input_buffer()
    elif verb == "flushout":
        port.reset_output_buffer()
    elif verb == "canonical":
        attrs = termios.tcgetattr(port.fd)
        attrs[3] |= termios.ICANON | termios.ECHO
        termios.tcsetattr(port.fd, termios.TCSANOW, attrs)
    elif verb == "write":
        data = bytes.fromhex(arg)
        port.write(data)
        port.flush()
        print(f"WROTE {len(data)}", flush=True)
    elif verb == "sendpat":
        port.write(pattern(int(arg)))
    elif verb == "writepat":
        port.write(pattern(int(arg)))
        port.flush()
        print(f"WROTE {arg}", flush=True)
    elif verb in ("read", "readpat"):
        count, _, limit = arg.partition(":")
        data = read_exactly(port, int(count), float(limit or 10))
        if verb == "read":
            print(f"READ {data.hex()}", flush=True)
        else:
            expected = pattern(int(count))
            if data != expected:
                at = next(i for i in range(len(data)) if data[i] != expected[i])
                fail(f"pattern differs at byte {at}: {data[at:at + 16].hex()}")
            print("READPAT OK", flush=True)
    elif verb == "hangup":
        deadline = time.monotonic() + float(arg or 10)
        while time.monotonic() < deadline:
            port.timeout = max(0.01, deadline - time.monotonic())
            try:
                port.read(4096)
            except serial.SerialException:
                print("HANGUP", flush=True)
                return
        fail("no hang-up")
    elif verb == "quiet":
        port.timeout = float(arg)
        data = port.read(1 << 20)
        print(f"QUIET {data.hex()}", flush=True)
    elif verb == "waitfile":
        path, _, limit = arg.partition(":")
        deadline = time.monotonic() + float(limit or 10)
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                fail(f"{path} did not appear")
            time.sleep(0.01)
    elif verb == "sleep":
        time.sleep(float(arg))
    else:
        fail(f"unknown step {step}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port")
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("steps", nargs="*")
    args = parser.parse_args()
    try:
        port = serial.serial_for_url(args.port, baudrate=args.baud)
    except serial.SerialException as error:
        fail(f"open: {error}")
    print("OPEN", flush=True)
    try:
        for step in args.steps:
            run_step(port, step)
    except serial.SerialException as error:
        fail(f"{step}: {error}")
    port.close()


if __name__ == "__main__":
    main()
