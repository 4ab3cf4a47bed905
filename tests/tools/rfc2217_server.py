"""pyserial's RFC 2217 server (serial.rfc2217.PortManager) on a pseudo-terminal pair, for one
TCP client, recording what it is asked.

    rfc2217_server.py [--send HEX] [--time T]

Makes a pty pair with socat; PortManager drives end A as its serial port, end B stands for
the device behind it. Listens on a free loopback port and prints "LISTEN <port>", then serves
the first client for at most T seconds (default 20) or until the client closes, printing:

    RAW <hex>         every block the client sent, as it came (negotiation included)
    CLIENT RFC2217    once PortManager considers its client an RFC 2217 client
    SET <name>=<v>    each serial setting PortManager applied for the client
    PURGE <which>     each buffer it was asked to purge (input, output)
    DEVICE <hex>      payload that reached the device (end B)
    END               the client closed, or the time ran out

Once the device has received its first payload, --send's bytes are written at it (end B)
and so reach the client, escaped: a device that answers. A pty has no modem lines and no break (pyserial's ioctls for
them fail): the port reports the lines off and takes DTR, RTS and break as set; a format the
pty refuses (7 data bits) is recorded and leaves the port as it was.
"""

import argparse
import os
import select
import socket
import subprocess
import sys
import tempfile
import termios
import time

import serial
import serial.rfc2217


class RecordedPort(serial.Serial):
    """A pyserial port that prints each setting a PortManager applies."""

    recording = False

    def __setattr__(self, name, value):
        if RecordedPort.recording and name in (
                "baudrate", "bytesize", "parity", "stopbits", "xonxoff", "rtscts", "dtr", "rts",
                "break_condition"):
            print(f"SET {name}={value}", flush=True)
        super().__setattr__(name, value)

    def reset_input_buffer(self):
        print("PURGE input", flush=True)
        super().reset_input_buffer()

    def reset_output_buffer(self):
        print("PURGE output", flush=True)
        super().reset_output_buffer()

    # A pseudo-terminal has no modem lines and no break: pyserial's ioctls for them fail.
    cts = dsr = ri = cd = property(lambda self: False)

    def _reconfigure_port(self, *args, **kwargs):
        # A pty refuses some formats (7 data bits: EINVAL); what was asked is recorded all
        # the same, and the port stays as it was.
        try:
            super()._reconfigure_port(*args, **kwargs)
        except termios.error:
            pass

    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass

    def _update_break_state(self):
        pass


class Connection:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def wait_for(path, limit):
    end = time.monotonic() + limit
    while not os.path.exists(path):
        if time.monotonic() > end:
            sys.exit(f"{path} did not appear")
        time.sleep(0.02)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--send", default="")
    parser.add_argument("--time", type=float, default=20.0)
    args = parser.parse_args()

    tmp = tempfile.mkdtemp()
    a, b = os.path.join(tmp, "A"), os.path.join(tmp, "B")
    socat = subprocess.Popen(["socat", f"PTY,raw,echo=0,link={a}", f"PTY,raw,echo=0,link={b}"])
    try:
        wait_for(a, 5)
        wait_for(b, 5)
        port = RecordedPort(a, 9600, timeout=0)
        device = os.open(b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        print(f"LISTEN {server.getsockname()[1]}", flush=True)
        server.settimeout(args.time)
        client, _ = server.accept()
        client.setblocking(False)
        RecordedPort.recording = True
        manager = serial.rfc2217.PortManager(port, Connection(client))
        told_rfc2217 = False
        sent = False
        end = time.monotonic() + args.time
        while time.monotonic() < end:
            if manager._client_is_rfc2217 and not told_rfc2217:
                print("CLIENT RFC2217", flush=True)
                told_rfc2217 = True
            ready, _, _ = select.select([client, port.fd, device], [], [], 0.05)
            if client in ready:
                data = client.recv(4096)
                if not data:
                    break
                print(f"RAW {data.hex()}", flush=True)
                payload = b"".join(manager.filter(data))
                if payload:
                    port.write(payload)
            if port.fd in ready:
                data = port.read(4096)
                if data:
                    client.sendall(b"".join(manager.escape(data)))
            if device in ready:
                try:
                    data = os.read(device, 4096)
                except BlockingIOError:
                    data = b""
                if data:
                    print(f"DEVICE {data.hex()}", flush=True)
                    if args.send and not sent:
                        os.write(device, bytes.fromhex(args.send))
                        sent = True
        print("END", flush=True)
    finally:
        socat.terminate()
        socat.wait(5)


if __name__ == "__main__":
    main()
