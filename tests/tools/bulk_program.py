"""A local program that moves a bulk of bytes through a serial port both ways at once (pyserial).

    bulk_program.py PORT --baud N [--send FILE] [--expect N --out FILE]
                    [--read-delay T] [--timeout T]

Opens PORT, prints "OPEN", then writes FILE in one thread while the main thread reads until N
bytes have arrived, and writes them to --out. --read-delay holds off reading for T seconds
(a program that stalls). Exits 0 when everything was written and N bytes were read within
--timeout seconds (default 30); otherwise prints the reason on stderr and exits 1. A program
that keeps reading past N would hide extra bytes, so after N it reads on for 0.3 s and fails
if anything more arrives.
"""

import argparse
import sys
import threading
import time

import serial


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port")
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--send")
    parser.add_argument("--expect", type=int, default=0)
    parser.add_argument("--out")
    parser.add_argument("--read-delay", type=float, default=0.0)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()

    port = serial.Serial(args.port, baudrate=args.baud, write_timeout=args.timeout)
    print("OPEN", flush=True)
    deadline = time.monotonic() + args.timeout
    write_error = []

    def writer():
        try:
            with open(args.send, "rb") as source:
                data = source.read()
            # Pieces of varying size, as a real program writes.
            at, size = 0, 1
            while at < len(data):
                at += port.write(data[at:at + size])
                size = size * 3 % 65521 + 1
            port.flush()
        except Exception as error:  # reported by the main thread
            write_error.append(repr(error))

    thread = None
    if args.send:
        thread = threading.Thread(target=writer, daemon=True)
        thread.start()

    time.sleep(args.read_delay)
    received = bytearray()
    while len(received) < args.expect and time.monotonic() < deadline:
        port.timeout = min(0.5, max(0.01, deadline - time.monotonic()))
        received += port.read(args.expect - len(received))
    if args.expect:
        port.timeout = 0.3
        received += port.read(1 << 16)
    if args.out:
        with open(args.out, "wb") as sink:
            sink.write(received)
    if thread:
        thread.join(max(0.0, deadline - time.monotonic()))
        if thread.is_alive():
            write_error.append("write did not finish")
    print(f"READ {len(received)}", flush=True)
    if write_error:
        print("write: " + "; ".join(write_error), file=sys.stderr, flush=True)
        sys.exit(1)
    if len(received) != args.expect:
        print(f"read {len(received)} of {args.expect} bytes", file=sys.stderr, flush=True)
        sys.exit(1)
    port.close()


if __name__ == "__main__":
    main()
