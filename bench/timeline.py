#!/usr/bin/env python3
"""The timeline of one exchange of figure 9a, step by step, from a kernel trace.

Record figure 9a with the scheduler's and the system calls' trace points, for example

    perf record -a --exclude-perf -m 1024 -o 9a.data \\
        -e 'sched:sched_switch' -e 'sched:sched_waking' \\
        -e 'syscalls:sys_*_epoll_wait' -e 'syscalls:sys_*_poll' -e 'syscalls:sys_*_pselect6' \\
        -e 'syscalls:sys_*_read' -e 'syscalls:sys_*_write' \\
        -e 'syscalls:sys_*_sendto' -e 'syscalls:sys_*_recvfrom' -- \\
        ./build-bench/bench/linvar_bench --linvar ./build/linvar --figures 9a \\
        --serial-rounds 1 --serial-trips 3000
    perf script -i 9a.data -F comm,tid,cpu,time,event,trace > 9a.txt
    python3 bench/timeline.py 9a.txt

and this prints, for each bridge, the median of each step of an exchange (the benchmark's
thread writes one byte to the port, reads it at the TCP end, echoes it, reads it from the
port), how often the bridge and the program ran on the same core, and how often the bridge
had the data by looking for it instead of being woken. Every traced system call costs a
microsecond or two more than it does untraced: compare the bridges with each other.
"""
import re
import statistics
import sys
from collections import defaultdict

CLIENT = "linvar_bench"
WAITS = ("epoll_wait", "epoll_pwait", "poll", "ppoll", "select", "pselect6")
WRITES = ("write", "sendto")

LINE = re.compile(r"^\s*(\S.*?)\s+(\d+)\s+\[(\d+)\]\s+([\d.]+):\s+(\S+):\s*(.*)$")

STEPS = [
    ("program writes -> bridge has the byte (pty, bridge's wake-up)", "c1", "w1"),
    ("bridge reads the port and sends", "w1", "s1"),
    ("TCP -> program has the byte (its wake-up and read)", "s1", "c2"),
    ("program echoes (its own turn-around)", "c2", "c3"),
    ("TCP -> bridge has the byte (wake-up, or found by a look)", "c3", "w2"),
    ("bridge receives and writes to the port", "w2", "s2"),
    ("port -> program has the byte (pty, its wake-up and read)", "s2", "c4"),
    ("whole exchange", "c1", "c4"),
]


def parse(path):
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if m:
                comm, tid, cpu, t, event, args = m.groups()
                yield comm.strip(), int(tid), int(cpu), float(t) * 1e6, event, args


def arg(args, name):
    m = re.search(name + r":\s*(0x[0-9a-f]+|-?\d+)", args)
    return int(m.group(1), 0) if m else None


def ret(args):
    value = int(args.split()[0], 16)
    return value - (1 << 64) if value >= 1 << 63 else value


def analyse(path):
    events = list(parse(path))
    # The bridge processes: the main thread of each (its tid is its pid in the switch lines).
    client_tid = None
    runs = defaultdict(list)  # bridge tid -> its events
    client = []
    for e in events:
        comm, tid = e[0], e[1]
        if comm == CLIENT:
            client.append(e)
        elif comm.startswith("linvar") or comm == "socat":  # ours, the floor, socat
            runs[tid].append(e)
    # The client thread: the one writing single bytes.
    writers = defaultdict(int)
    for comm, tid, cpu, t, ev, args in client:
        if ev == "syscalls:sys_enter_write" and arg(args, "count") == 1:
            writers[tid] += 1
    if not writers:
        sys.exit("no single-byte writes of the benchmark in the trace")
    client_tid = max(writers, key=writers.get)
    client = [e for e in client if e[1] == client_tid]

    results = {}
    for tid, bridge in runs.items():
        if len(bridge) < 1000:
            continue
        name = bridge[0][0]
        start, end = bridge[0][3], bridge[-1][3]
        merged = sorted([e for e in client if start <= e[3] <= end] + bridge, key=lambda e: e[3])
        results.setdefault(name, []).append(exchanges(merged, client_tid, tid))
    return results


def exchanges(merged, client_tid, bridge_tid):
    """Splits the merged events into exchanges and times their steps."""
    # The benchmark's first single byte of a run is the probe it writes to the port; the other
    # descriptor it writes single bytes to is its end of the TCP connection.
    fds = [arg(a, "fd") for c, tid, cpu, t, ev, a in merged
           if tid == client_tid and ev == "syscalls:sys_enter_write" and arg(a, "count") == 1]
    if len(set(fds)) != 2:
        return []
    port = fds[0]
    tcp = (set(fds) - {port}).pop()
    out = []
    reading = None  # fd of the client's read in progress
    wait_timeout = None
    look_from = None  # when the bridge began asking epoll without waiting
    cur = None
    client_cpu = bridge_cpu = None
    for comm, tid, cpu, t, ev, args in merged:
        name = ev.split(":")[1]
        if tid == client_tid:
            client_cpu = cpu
            if name == "sys_enter_read":
                reading = arg(args, "fd")
            elif name == "sys_enter_write" and arg(args, "count") == 1:
                fd = arg(args, "fd")
                if fd == port:
                    cur = {"c1": t}
                elif cur is not None and "c2" in cur:
                    cur["c3"] = t
            elif name == "sys_exit_read" and cur is not None and ret(args) == 1:
                if reading == tcp and "c2" not in cur:
                    cur["c2"] = t
                elif reading == port and "c3" in cur:
                    cur["c4"] = t
                    cur["same_cpu"] = client_cpu == bridge_cpu
                    out.append(cur)
                    cur = None
        elif tid == bridge_tid:
            bridge_cpu = cpu
            call = name.split("_", 2)[2] if name.startswith("sys_") else ""
            if name == "sched_switch" and "prev_state=R" in args and look_from is not None:
                if cur is not None:
                    cur["preempted"] = True  # taken off its core while it looked
            if name.startswith("sys_enter_") and call in WAITS:
                wait_timeout = arg(args, "timeout") if "epoll" in name else None
                if wait_timeout == 0 and look_from is None:
                    look_from = t
                elif wait_timeout != 0 and look_from is not None:
                    if cur is not None:
                        cur["look_us"] = cur.get("look_us", 0) + t - look_from
                    look_from = None
            if name.startswith("sys_exit_") and call in WAITS and look_from is not None:
                if ret(args) > 0:
                    if cur is not None:
                        cur["look_us"] = cur.get("look_us", 0) + t - look_from
                    look_from = None
            if name.startswith("sys_exit_") and call in WAITS and cur is not None:
                key = "w2" if "c3" in cur else "w1"
                if ret(args) > 0 and key not in cur:
                    cur[key] = t
                    cur[key + "_look"] = wait_timeout == 0
            elif name.startswith("sys_exit_") and call in WRITES and cur is not None:
                if "w1" in cur and "s1" not in cur and "c3" not in cur:
                    cur["s1"] = t
                elif "w2" in cur and "s2" not in cur:
                    cur["s2"] = t
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    results = analyse(sys.argv[1])
    for name, runs in sorted(results.items()):
        for ex in runs:
            full = [x for x in ex if all(k in x for k in ("c1", "w1", "s1", "c2", "c3", "w2", "s2", "c4"))]
            if not full:
                continue
            print(f"\n{name}: {len(full)} exchanges")
            for label, a, b in STEPS:
                d = [x[b] - x[a] for x in full]
                print(f"  {label:<60} {statistics.median(d):7.1f} us")
            same = sum(1 for x in full if x["same_cpu"]) / len(full)
            looks = sum(1 for x in full if x.get("w2_look")) / len(full)
            looks1 = sum(1 for x in full if x.get("w1_look")) / len(full)
            looking = [x.get("look_us", 0) for x in full]
            held = sum(1 for x in full if x.get("preempted")) / len(full)
            print(f"  program and bridge on the same core at the end: {same:.0%};"
                  f" byte from TCP found by a look: {looks:.0%}; byte from the port: {looks1:.0%}")
            print(f"  time spent looking per exchange: median {statistics.median(looking):.1f} us,"
                  f" mean {statistics.mean(looking):.1f} us; bridge taken off its core while"
                  f" looking: {held:.0%} of exchanges")


if __name__ == "__main__":
    main()
