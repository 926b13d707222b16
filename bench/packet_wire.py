#!/usr/bin/env python3
"""The main job on the packet wire and what the machine did meanwhile: rounds of kvox_demo on lo
(KVOX_SWA_WIRE=packet, realtime pacing, root), each beside a control measured in the same
seconds (bench_hold_up: a thread that reads the clock without pause, as the software adapter's
engine spins for the last stretch before a departure, and one that sleeps to absolute times
50 us apart, as the engine sleeps towards its departures). For each round it prints the
frames and packets sent, the packets the adapter counted late (tx_late_packets, read from the
adapter's port counters while the demo runs), by how much at most and in all (tx_late_max_ns,
tx_late_ns), the engine threads' CPU and run-queue wait per second (/proc schedstat: time on a
CPU, time runnable waiting for one), the control's worst gap and worst late wake, and the load
average; then the medians. A round whose packets left late beside a control that saw the same
hold-ups is the machine's; late packets beside a quiet control are the engine's.

With --against (another build's kvox_demo) the rounds alternate between the two builds, in the
same minutes, and the medians of each are printed with their ratio: the engine thread's CPU a
second, the packets counted late. --wire inproc runs the in-process wire with realtime pacing
instead; --env NAME=VALUE sets the demo's environment (KESTAVOX_AUDIO_PACE_INTERVAL=1000, say),
and what follows -- goes to the demo (--period-tolerance 20000, say, to count the frame periods
within 20 us of their nominal). --departures reads each round's timing log (KVOX_SWA_TIMING_LOG,
every packet at its departure) and counts the packets that left within --tolerance of their
time: a packet's time is its RTP timestamp on the stream's clock (the ns a tick from the
spans of half the log), and most packets leave on time, so the times are counted from
the median packet's offset (the first packets of a stream may burst, early; a packet the
sender moved on from leaves no gap); frames without RTP take their place on a grid of the
median gap instead. Meant for a stream of few packets (audio): the log holds every packet
whole. Beside it the control says at what share of moments a thread that spins through the
same seconds was running within the tolerance (the machine stops a running virtual CPU now
and then, for its timer tick, say), at moments of any phase: a stream whose moments fall clear
of those interruptions may keep more, one whose moments meet them less.
"""

import argparse
import glob
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

SAMPLE_S = 0.02


def threads(pid):
    """{name: [tid, ...]} of a process's threads."""
    out = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(os.path.join(task, "comm")) as f:
                out.setdefault(f.read().strip(), []).append(os.path.basename(task))
        except OSError:
            pass
    return out


def schedstat(pid, tid):
    """(ns on a CPU, ns runnable waiting for one) of a thread; None once it is gone."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            on, wait, _ = f.read().split()
            return int(on), int(wait)
    except (OSError, ValueError):
        return None


def late_counters(pid):
    """(tx_late_packets, tx_late_max_ns, tx_late_ns) of the demo's adapter, from its private
    sysfs view."""
    names = ("tx_late_packets", "tx_late_max_ns", "tx_late_ns")
    for d in glob.glob(f"/tmp/kvox_swa_sysfs.{pid}.*/class/infiniband/*/ports/1/hw_counters"):
        try:
            values = []
            for name in names:
                with open(os.path.join(d, name)) as f:
                    values.append(int(f.read()))
            return tuple(values)
        except (OSError, ValueError):
            pass
    return None


RTP_AT = 14 + 20 + 8  # an RTP header behind Ethernet, IPv4 without options and UDP


def departure_times(path):
    """The departure times (ns) a timing log holds, in its order, each with its RTP timestamp
    unwrapped (None where the frame holds no RTP header)."""
    times = []
    ts_high, last_ts = 0, None
    with open(path, "rb") as f:
        f.read(24)
        while True:
            head = f.read(16)
            if len(head) < 16:
                return times
            sec, ns, kept, _ = struct.unpack("<IIII", head)
            frame = f.read(kept)
            ts = None
            if len(frame) >= RTP_AT + 8 and frame[RTP_AT] >> 6 == 2:
                ts = struct.unpack(">I", frame[RTP_AT + 4:RTP_AT + 8])[0]
                if last_ts is not None and ts < last_ts and last_ts - ts > 1 << 31:
                    ts_high += 1 << 32
                last_ts = ts
                ts += ts_high
            times.append((sec * 1_000_000_000 + ns, ts))


def departures(folder, tolerance_ns):
    """(packets, packets within the tolerance of their time, the latest in ns) of the timing
    logs in a folder."""
    packets = within = latest = 0
    for path in glob.glob(os.path.join(folder, "*.pcap")):
        logged = departure_times(path)
        if len(logged) < 3:
            continue
        times = [t for t, _ in logged]
        if all(ts is not None for _, ts in logged):
            # A packet's time is its RTP timestamp's on the stream's clock, its ns a tick from
            # spans of half the log (a packet gap's jitter would add up over the run): a packet
            # the sender moved on from is no gap.
            half = len(logged) // 2
            spans = [(b[0] - a[0], b[1] - a[1]) for a, b in zip(logged, logged[half:])]
            tick = statistics.median(ns / ticks for ns, ticks in spans if ticks > 0)
            offsets = [t - (ts - logged[0][1]) * tick for t, ts in logged]
        else:
            step = statistics.median(b - a for a, b in zip(times, times[1:]))
            offsets = [t - k * step for k, t in enumerate(times)]
        on_time = statistics.median(offsets)
        late = [x - on_time for x in offsets]
        packets += len(late)
        within += sum(1 for x in late if abs(x) <= tolerance_ns)
        latest = max(latest, max(late))
    return packets, within, latest


def missing_tools(args, here):
    """What this script runs that is not there, with how to build it: the demo and the control
    come from a build's bench targets, which scripts/run-main.sh does not build."""
    build = os.path.dirname(here)
    problems = []
    for path in [os.path.join(here, "bench_hold_up"), args.demo] + (
            [args.against] if args.against else []):
        if not os.access(path, os.X_OK):
            problems.append(f"{path} is missing")
    if problems:
        problems.append(f"build what bench_packet_wire needs with: ninja -C {build} "
                        "bench_packet_wire (or KVOX_BUILD_TARGETS=bench_packet_wire "
                        "scripts/build.sh build); scripts/run-main.sh builds the demo and the "
                        "recipes' tools, not the benchmarks")
    return problems


def on_time(row):
    """The share of a round's departures within the tolerance, in %."""
    return 100.0 * row["on_time"] / row["departures"] if row["departures"] else 0.0


def one_round(args, here, program):
    load = os.getloadavg()[0]
    control = subprocess.Popen([os.path.join(here, "bench_hold_up"), str(args.seconds + 1.0),
                                str(args.tolerance)],
                               stdout=subprocess.PIPE, text=True)
    env = dict(os.environ, KVOX_SWA_WIRE=args.wire)
    if args.wire == "inproc":
        # The demo chooses fast pacing on the in-process wire unless told otherwise.
        env["KVOX_SWA_PACING"] = "realtime"
    for setting in args.env:
        name, _, value = setting.partition("=")
        env[name] = value
    command = [program, "--seconds", str(args.seconds)]
    if args.sdp:
        command += ["--sdp", args.sdp]
    command += args.demo_args
    log = tempfile.mkdtemp(prefix="bench_packet_wire.") if args.departures else None
    if log:
        env["KVOX_SWA_TIMING_LOG"] = log
    proc = subprocess.Popen(command, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first, last, late = {}, {}, (0, 0, 0)
    while proc.poll() is None:
        for name, tids in threads(proc.pid).items():
            if not name.startswith("kswa"):
                continue
            for tid in tids:
                s = schedstat(proc.pid, tid)
                if s:
                    first.setdefault((name, tid), (time.monotonic(),) + s)
                    last[(name, tid)] = (time.monotonic(),) + s
        late = late_counters(proc.pid) or late
        time.sleep(SAMPLE_S)
    text = proc.communicate()[0]
    held = control.communicate()[0]
    sent = re.search(r"^sent (\d+) frames, (\d+) packets", text, re.M)
    periods = re.search(r"(\d+) judged, (\d+) within", text)
    said = re.search(r"(\d+) packets? left up to ([\d.]+) µs late \(([\d.]+) ms in all\)", text)
    late_packets, late_max_us, late_sum_ms = late[0], late[1] / 1e3, late[2] / 1e6
    if said and int(said.group(1)) >= late_packets:
        late_packets, late_max_us = int(said.group(1)), float(said.group(2))
        late_sum_ms = float(said.group(3))
    per_s = {}
    for key, s in last.items():
        span = s[0] - first[key][0]
        if span > 0:
            per_s[key[0]] = ((s[1] - first[key][1]) / 1e9 / span,
                             (s[2] - first[key][2]) / 1e9 / span)
    h = dict(re.findall(r"(\w+)=([\d.]+)", held))
    timed = (0, 0, 0)
    if log:
        timed = departures(log, args.tolerance)
        shutil.rmtree(log, ignore_errors=True)
    return {
        "demo": program,
        "load": load,
        "judged": int(periods.group(1)) if periods else 0,
        "within": int(periods.group(2)) if periods else 0,
        "frames": int(sent.group(1)) if sent else 0,
        "packets": int(sent.group(2)) if sent else 0,
        "late": late_packets,
        "late_max_us": late_max_us,
        "late_sum_ms": late_sum_ms,
        "threads": per_s,
        "departures": timed[0],
        "on_time": timed[1],
        "departure_late_us": timed[2] / 1e3,
        "reader_us": float(h.get("reader_worst_us", 0)),
        "reader_held": float(h.get("reader_held_pct", 0)),
        "sleeper_us": float(h.get("sleeper_worst_us", 0)),
        "sleeper_late": int(float(h.get("sleeper_late_200us", 0))),
        "status": proc.returncode,
        # What the demo said of a run it did not pass: its verdict, from its result line on.
        "verdict": text[text.find("result:"):].strip() if proc.returncode != 0 else "",
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--demo", default=os.path.join(here, "kvox_demo"))
    p.add_argument("--against", help="another build's kvox_demo, run in alternate rounds")
    p.add_argument("--sdp", help="the stream to send instead of the demo's default (a group "
                   "and port of its own, so that no other demo on the host hears it)")
    p.add_argument("--wire", choices=("packet", "inproc"), default="packet")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    p.add_argument("--departures", action="store_true",
                   help="count the packets that left within --tolerance of their time")
    p.add_argument("--tolerance", type=int, default=20_000, help="ns (default 20000)")
    p.add_argument("demo_args", nargs="*", help="after --: arguments for the demo")
    args = p.parse_args()
    problems = missing_tools(args, here)
    if problems:
        print("bench_packet_wire: " + "\n  ".join(problems), file=sys.stderr)
        return 2
    if os.geteuid() != 0 and args.wire == "packet":
        print("skipped: the packet wire needs root (packet and raw sockets on lo)")
        return 0
    demos = [args.demo] + ([args.against] if args.against else [])
    rows = []
    print("round  load  frames  packets  late (%)          late max    in all     engine cpu/wait  "
          "rx cpu/wait    control: reader gap, sleeper late (wakes > 200 us)  periods ok  "
          + ("departures on time (latest; control on time)  " if args.departures else "")
          + "status")
    for r in range(args.rounds):
        for demo in demos:
            row = one_round(args, here, demo)
            rows.append(row)
            eng = row["threads"].get("kswa0-engine", (0, 0))
            rx = row["threads"].get("kswa0-rx", (0, 0))
            share = 100.0 * row["late"] / row["packets"] if row["packets"] else 0.0
            tag = f"{r + 1:5d}" + ("" if len(demos) == 1 else "ab"[demos.index(demo)])
            print(f"{tag:>6}{row['load']:5.1f} {row['frames']:7d} {row['packets']:8d} "
                  f"{row['late']:8d} ({share:5.2f}%) {row['late_max_us']:9.1f} us "
                  f"{row['late_sum_ms']:8.1f} ms  "
                  f"{eng[0]:.2f}/{eng[1]:.3f}  {rx[0]:6.2f}/{rx[1]:.3f}   "
                  f"{row['reader_us'] / 1e3:7.2f} ms, {row['sleeper_us'] / 1e3:7.2f} ms "
                  f"({row['sleeper_late']})  {row['within']:5d}/{row['judged']:<5d} "
                  + (f"{on_time(row):7.3f}% ({row['departure_late_us']:7.1f} us; "
                     f"{100 - row['reader_held']:7.3f}%)  " if args.departures else "")
                  + f"{row['status']}", flush=True)
            if row["verdict"]:
                print("      " + row["verdict"].replace("\n", "\n      "), flush=True)
    medians = {}
    for demo in demos:
        mine = [r for r in rows if r["demo"] == demo]
        med = lambda key: statistics.median(r[key] for r in mine)
        cpu = statistics.median(r["threads"].get("kswa0-engine", (0, 0))[0] for r in mine)
        medians[demo] = (cpu, med("late"))
        timed = (f"; departures within {args.tolerance / 1e3:g} us of their time "
                 f"{statistics.median(on_time(r) for r in mine):.3f}% (worst round "
                 f"{min(on_time(r) for r in mine):.3f}%); a thread spinning beside it acted "
                 f"within {args.tolerance / 1e3:g} us at {100 - med('reader_held'):.3f}% of "
                 f"its moments" if args.departures else "")
        name = "" if len(demos) == 1 else f" {'ab'[demos.index(demo)]} ({demo})"
        print(f"medians{name}: load {med('load'):.1f}, frames {med('frames'):.0f}, late packets "
              f"{med('late'):.0f}, late max {med('late_max_us'):.1f} us, in all "
              f"{med('late_sum_ms'):.1f} ms; engine thread {cpu:.2f} CPU-seconds a second; "
              f"control: reader gap {med('reader_us') / 1e3:.2f} ms, sleeper late "
              f"{med('sleeper_us') / 1e3:.2f} ms{timed}")
    if args.against:
        (cpu_a, late_a), (cpu_b, late_b) = medians[args.demo], medians[args.against]
        ratio = lambda x, y: f"{x / y:.2f}x" if y else "-"
        print(f"a against b, medians: engine thread CPU {ratio(cpu_a, cpu_b)}, late packets "
              f"{ratio(late_a, late_b)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
