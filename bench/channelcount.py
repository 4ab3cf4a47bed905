#!/usr/bin/env python3
# Figures of the cost of many channels, against the windowless program (build/linvar), each run
# printed on its own line (the machine is noisy: compare runs, not one number):
#   channelcount.py BINARY idle N SECONDS  idle CPU with N enabled client channels, half
#                                          connected to a quiet listener, half refused (each
#                                          retries every second)
#   channelcount.py BINARY stream N K      K of N connected channels streaming port -> TCP at
#                                          once (K: a number or "all"; one alone sends 256 MiB,
#                                          more send 64 MiB each)
#   channelcount.py BINARY rt N TRIPS      1-byte round trips of channel 1 while the other N - 1
#                                          are connected and idle
# Everything runs on 127.0.0.1 with a settings file, ports and state of its own.
import os, select, signal, socket, statistics, subprocess, sys, tempfile, threading, time, tty

KEY = "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar"


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(binary, remote_ports):
    """The program with one enabled client channel per remote port; returns (process, dir)."""
    d = tempfile.mkdtemp(prefix="channelcount")
    os.makedirs(d + "/config/linvar")
    text = "Windows Registry Editor Version 5.00\r\n\r\n" + KEY + "]\r\n"
    text += '"PortDirectory"="%s/ports"\r\n"CreateOnStartUp"="1"\r\n' % d
    text += '"ChannelCount"=dword:%08x\r\n\r\n' % len(remote_ports)
    for i, port in enumerate(remote_ports):
        text += KEY + "\\VCP[%d]]\r\n" % (i + 1)
        text += '"Enabled"=dword:00000001\r\n"RemoteIP"="127.0.0.1"\r\n'
        text += '"RemotePort"=dword:%08x\r\n\r\n' % port
    with open(d + "/config/linvar/settings.reg", "w") as f:
        f.write(text)
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET")}
    env.update(XDG_CONFIG_HOME=d + "/config", XDG_STATE_HOME=d + "/state", XDG_RUNTIME_DIR=d)
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    return p, d


def stop(p):
    p.send_signal(signal.SIGTERM)
    p.wait(10)


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    s.settimeout(15)
    return s


def idle(binary, n, seconds):
    quiet = listener()
    conns = []

    def accept():
        while True:
            try:
                conns.append(quiet.accept()[0])
            except OSError:
                return

    threading.Thread(target=accept, daemon=True).start()
    ports = [quiet.getsockname()[1] if i < n // 2 else closed_port() for i in range(n)]
    p, d = start(binary, ports)
    time.sleep(3)
    tick = os.sysconf("SC_CLK_TCK")

    def cpu():
        with open("/proc/%d/stat" % p.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick

    c0, t0 = cpu(), time.time()
    time.sleep(seconds)
    c1, t1 = cpu(), time.time()
    links = len([x for x in os.listdir(d + "/ports") if not x.startswith(".")])
    print("idle: %d channels (%d connected, %d refused): %d ports, %d links up, "
          "%.3f %% of a core over %.0f s" % (n, n // 2, n - n // 2, links, len(conns),
                                              100 * (c1 - c0) / (t1 - t0), t1 - t0))
    stop(p)


def connected(binary, n):
    """The program with n channels all connected; returns (process, port fds, connections)."""
    lst = listener()
    p, d = start(binary, [lst.getsockname()[1]] * n)
    conns = []
    while len(conns) < n:
        c = lst.accept()[0]
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conns.append(c)
    time.sleep(0.5)
    fds, by_port = [], []
    for i in range(n):
        fd = os.open("%s/ports/COM%d" % (d, i + 6), os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        fds.append(fd)
        # Which connection is this channel's: a byte through its port.
        os.write(fd, b"\x01")
        ready = select.select(conns, [], [], 5)[0]
        ready[0].recv(16)
        by_port.append(ready[0])
    return p, fds, by_port


def stream(binary, n, k):
    p, fds, conns = connected(binary, n)
    mib = 256 if k == 1 else 64
    total = mib * 1024 * 1024
    chunk = bytes(range(1, 255)) * 256
    got = [0] * k

    def writer(fd):
        left = total
        while left > 0:
            left -= os.write(fd, chunk[:min(len(chunk), left)])

    def reader(j):
        while got[j] < total:
            block = conns[j].recv(1 << 18)
            if not block:
                return
            got[j] += len(block)

    threads = [threading.Thread(target=reader, args=(j,)) for j in range(k)]
    threads += [threading.Thread(target=writer, args=(fds[j],)) for j in range(k)]
    t0 = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    dt = time.time() - t0
    print("stream: %d of %d channels, %d MiB each: %.1f MiB/s aggregate (%.2f s)%s"
          % (k, n, mib, k * mib / dt, dt, "" if sum(got) == k * total else " INCOMPLETE"))
    stop(p)


def round_trips(binary, n, trips):
    p, fds, conns = connected(binary, n)
    fd, c, times = fds[0], conns[0], []
    for _ in range(trips):
        t0 = time.perf_counter()
        os.write(fd, b"a")
        c.recv(1)
        c.sendall(b"b")
        os.read(fd, 1)
        times.append((time.perf_counter() - t0) * 1e6)
    times.sort()
    print("round trip: channel 1 of %d (the others connected, idle): median %.0f us, "
          "p10 %.0f, p90 %.0f over %d" % (n, statistics.median(times), times[len(times) // 10],
                                          times[9 * len(times) // 10], trips))
    stop(p)


if __name__ == "__main__":
    binary, what, n, arg = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if what == "idle":
        idle(binary, n, float(arg))
    elif what == "stream":
        stream(binary, n, n if arg == "all" else int(arg))
    else:
        round_trips(binary, n, int(arg))
