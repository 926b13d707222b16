#!/usr/bin/env python3
"""The main job on the packet wire and what the machine did meanwhile: rounds of kvox_demo on lo
(KVOX_SWA_WIRE=packet, realtime pacing, root), each beside a control measured in the same
seconds (bench_hold_up: a thread that reads the clock without pause, as the software adapter's
engine spins while a paced stream waits for its departures, and one that sleeps to absolute
times 50 us apart, as a sleeping engine would between its sends). For each round it prints the
frames and packets sent, the packets the adapter counted late (tx_late_packets, read from the
adapter's port counters while the demo runs), by how much at most and in all (tx_late_max_ns,
tx_late_ns), the engine threads' CPU and run-queue wait per second (/proc schedstat: time on a
CPU, time runnable waiting for one), the control's worst gap and worst late wake, and the load
average; then the medians. A round whose packets left late beside a control that saw the same
hold-ups is the machine's; late packets beside a quiet control are the engine's.
"""

import argparse
import glob
import os
import re
import statistics
import subprocess
import sys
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


def one_round(args, here):
    load = os.getloadavg()[0]
    control = subprocess.Popen([os.path.join(here, "bench_hold_up"), str(args.seconds + 1.0)],
                               stdout=subprocess.PIPE, text=True)
    env = dict(os.environ, KVOX_SWA_WIRE="packet")
    command = [args.demo, "--seconds", str(args.seconds)]
    if args.sdp:
        command += ["--sdp", args.sdp]
    demo = subprocess.Popen(command, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first, last, late = {}, {}, (0, 0, 0)
    while demo.poll() is None:
        for name, tids in threads(demo.pid).items():
            if not name.startswith("kswa"):
                continue
            for tid in tids:
                s = schedstat(demo.pid, tid)
                if s:
                    first.setdefault((name, tid), (time.monotonic(),) + s)
                    last[(name, tid)] = (time.monotonic(),) + s
        late = late_counters(demo.pid) or late
        time.sleep(SAMPLE_S)
    text = demo.communicate()[0]
    held = control.communicate()[0]
    sent = re.search(r"^sent (\d+) frames, (\d+) packets", text, re.M)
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
    return {
        "load": load,
        "frames": int(sent.group(1)) if sent else 0,
        "packets": int(sent.group(2)) if sent else 0,
        "late": late_packets,
        "late_max_us": late_max_us,
        "late_sum_ms": late_sum_ms,
        "threads": per_s,
        "reader_us": float(h.get("reader_worst_us", 0)),
        "sleeper_us": float(h.get("sleeper_worst_us", 0)),
        "sleeper_late": int(float(h.get("sleeper_late_200us", 0))),
        "status": demo.returncode,
        # What the demo said of a run it did not pass: its verdict, from its result line on.
        "verdict": text[text.find("result:"):].strip() if demo.returncode != 0 else "",
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--seconds", type=int, default=5)
    p.add_argument("--demo", default=os.path.join(here, "kvox_demo"))
    p.add_argument("--sdp", help="the stream to send instead of the demo's default (a group "
                   "and port of its own, so that no other demo on the host hears it)")
    args = p.parse_args()
    if os.geteuid() != 0:
        print("skipped: the packet wire needs root (packet and raw sockets on lo)")
        return 0
    rows = []
    print("round  load  frames  packets  late (%)          late max    in all     engine cpu/wait  "
          "rx cpu/wait    control: reader gap, sleeper late (wakes > 200 us)  status")
    for r in range(args.rounds):
        row = one_round(args, here)
        rows.append(row)
        eng = row["threads"].get("kswa0-engine", (0, 0))
        rx = row["threads"].get("kswa0-rx", (0, 0))
        share = 100.0 * row["late"] / row["packets"] if row["packets"] else 0.0
        print(f"{r + 1:5d} {row['load']:5.1f} {row['frames']:7d} {row['packets']:8d} "
              f"{row['late']:8d} ({share:5.2f}%) {row['late_max_us']:9.1f} us "
              f"{row['late_sum_ms']:8.1f} ms  "
              f"{eng[0]:.2f}/{eng[1]:.3f}  {rx[0]:6.2f}/{rx[1]:.3f}   "
              f"{row['reader_us'] / 1e3:7.2f} ms, {row['sleeper_us'] / 1e3:7.2f} ms "
              f"({row['sleeper_late']})  {row['status']}", flush=True)
        if row["verdict"]:
            print("      " + row["verdict"].replace("\n", "\n      "), flush=True)
    med = lambda key: statistics.median(r[key] for r in rows)
    print(f"medians: load {med('load'):.1f}, frames {med('frames'):.0f}, late packets "
          f"{med('late'):.0f}, late max {med('late_max_us'):.1f} us, in all "
          f"{med('late_sum_ms'):.1f} ms; control: reader gap "
          f"{med('reader_us') / 1e3:.2f} ms, sleeper late {med('sleeper_us') / 1e3:.2f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
