#!/usr/bin/env python3
"""The main job beside GStreamer: the same 1080p59.94 4:2:2 10-bit ST 2110-20 stream, sent and
received by kvox_demo and by a GStreamer pair (videotestsrc ! rtpvrawpay ! udpsink, udpsrc !
rtpvrawdepay ! fakesink: UYVP 1920x1080 at 60000/1001, one 1200-byte payload a packet) on the
same machine, in interleaved rounds (library, GStreamer, library, ...). For each it prints the
whole-process CPU (user + system time of every process, its threads and the kernel work charged
to it, from wait4) per second of stream, per stream and per packet, the packets and frames lost
as each receiving side counts them, and the ratio of the medians.

Wires: `inproc` is the main job as it runs by default (the software adapter's in-process wire);
`packet` is the software adapter's packet wire on lo (KVOX_SWA_WIRE=packet, root); with both
GStreamer sends to 127.0.0.1 on lo. `veth` (root) makes two namespaces joined by a veth pair: the
main job serves the first end on the packet wire and its stream comes back from the second,
GStreamer sends from the first namespace to a receiver in the second. With several streams each
one is its own process (kvox_demo with its own group and port, a GStreamer pair with its own
port), all running at once.
"""

import argparse
import contextlib
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

FPS = 60000 / 1001
PACKETS_PER_FRAME = 4320  # 1080 lines of 1920 pixels, 4800 bytes a line in 1200-byte payloads
# RTP header (12), extended sequence number (2), one sample row header (6), 1200 bytes of pixels.
RTP_PACKET_BYTES = 1220
GST_ELEMENTS = ("videotestsrc", "rtpvrawpay", "udpsink", "udpsrc", "rtpvrawdepay", "fakesink")
GST_RAW = "video/x-raw,format=UYVP,width=1920,height=1080,framerate=60000/1001"
GST_RTP = ("application/x-rtp,media=(string)video,clock-rate=(int)90000,"
           "encoding-name=(string)RAW,sampling=(string)YCbCr-4:2:2,depth=(string)10,"
           "width=(string)1920,height=(string)1080,payload=(int)96")
GST_BASE_PORT = 6004
# Large enough for a whole frame's burst (4320 packets); udpsrc forces it past rmem_max as root.
GST_RECEIVE_BUFFER = 32 << 20
WIRES = ("inproc", "packet", "veth")
# The build puts the source tree's path here; run from the source tree it is found beside it.
NETNS_SCRIPT = "@KVOX_NETNS_SCRIPT@"
if NETNS_SCRIPT.startswith("@"):
    NETNS_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts",
                                "netns_pair.sh")


def demo_sdp(stream, source):
    """The demo's own description, its group and port moved for every stream after the first,
    sent from `source`."""
    group = f"239.100.9.{10 + stream}"
    return ("v=0\n"
            f"o=- 1 1 IN IP4 {source}\n"
            f"s=kvox_demo 1080p59.94 stream {stream}\n"
            "t=0 0\n"
            f"m=video {5004 + 2 * stream} RTP/AVP 96\n"
            f"c=IN IP4 {group}/64\n"
            f"a=source-filter: incl IN IP4 {group} {source}\n"
            "a=rtpmap:96 raw/90000\n"
            "a=fmtp:96 sampling=YCbCr-4:2:2; width=1920; height=1080; "
            "exactframerate=60000/1001; depth=10; TCS=SDR; colorimetry=BT709; PM=2110GPM; "
            "SSN=ST2110-20:2017; TP=2110TPN\n"
            "a=mediaclk:direct=0\n")


def cpu_seconds(rusage):
    return rusage.ru_utime + rusage.ru_stime


def reap(proc, deadline):
    """Waits for a child until the deadline (then kills it) and returns (status, CPU seconds)."""
    while True:
        pid, status, rusage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, cpu_seconds(rusage)
        if time.monotonic() > deadline:
            proc.kill()
            _, status, rusage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            return None, cpu_seconds(rusage)
        time.sleep(0.02)


class Round:
    """What one round of one side measured."""

    def __init__(self, streams):
        self.streams = streams
        self.cpu = 0.0  # seconds, every process
        self.cpu_parts = {}  # e.g. GStreamer's send and receive sides
        self.frames = 0  # sent, all streams
        self.packets = 0  # sent, all streams
        self.lost_packets = 0
        self.lost_frames = 0
        self.faults = []  # the round measured nothing
        self.notes = []  # it did, but something went wrong

    @property
    def stream_seconds(self):
        return self.frames / FPS / self.streams if self.frames else 0.0

    @property
    def cpu_per_stream_second(self):
        """CPU seconds per second of one stream."""
        return self.cpu / self.stream_seconds / self.streams if self.frames else float("nan")

    @property
    def ns_per_packet(self):
        return self.cpu / self.packets * 1e9 if self.packets else float("nan")


class Wire:
    """Where each side runs: the library's setting and addresses, and GStreamer's."""

    def __init__(self, name, title, lib_env=None, lib_ns=None, source="127.0.0.1",
                 gst_send_ns=None, gst_receive_ns=None, gst_host="127.0.0.1"):
        self.name, self.title = name, title
        self.lib_env = lib_env or {}
        self.lib_prefix = ["ip", "netns", "exec", lib_ns] if lib_ns else []
        self.source = source
        self.gst_send_prefix = ["ip", "netns", "exec", gst_send_ns] if gst_send_ns else []
        self.gst_receive_prefix = ["ip", "netns", "exec", gst_receive_ns] if gst_receive_ns else []
        self.gst_host = gst_host


def lo_wire(name):
    if name == "inproc":
        return Wire(name, "the main job on its default wire (in-process), beside GStreamer on lo")
    return Wire(name, "the main job on the packet wire on lo, beside GStreamer on lo",
                lib_env={"KVOX_SWA_WIRE": "packet"})


class VethPair:
    """Two namespaces joined by a veth pair (scripts/netns_pair.sh): the main job serves the
    first end, and the second sends the library's groups straight back (a tc mirred redirect on
    its ingress), so that its stream crosses the pair and returns; GStreamer sends from the first
    namespace to a receiver in the second."""

    def __init__(self, script):
        self.script = script
        self.name = f"kvgst{os.getpid() % 100000}"
        self.a, self.b = self.name + "a", self.name + "b"

    def __enter__(self):
        subprocess.run([self.script, "up", self.name], check=True)
        try:
            tc = ["ip", "netns", "exec", self.b, "tc"]
            subprocess.run(tc + ["qdisc", "add", "dev", self.b, "ingress"], check=True)
            subprocess.run(tc + ["filter", "add", "dev", self.b, "ingress", "protocol", "ip",
                                 "u32", "match", "ip", "dst", "239.100.9.0/24", "action",
                                 "mirred", "egress", "redirect", "dev", self.b], check=True)
        except (OSError, subprocess.CalledProcessError):
            self.__exit__()
            raise
        return Wire("veth", "the main job on the packet wire across a veth pair and back, "
                    "beside GStreamer across it",
                    lib_env={"KVOX_SWA_WIRE": "packet", "KVOX_SWA_INTERFACES": self.a,
                             "KVOX_SWA_ALLOW_EXTERNAL": "1"},
                    lib_ns=self.a, source="192.0.2.1", gst_send_ns=self.a,
                    gst_receive_ns=self.b, gst_host="192.0.2.2")

    def __exit__(self, *exc):
        subprocess.run([self.script, "down", self.name])


def run_library(args, wire, streams, work):
    r = Round(streams)
    env = dict(os.environ)
    env.update(wire.lib_env)
    procs = []
    for s in range(streams):
        cmd = wire.lib_prefix + [args.demo, "--seconds", str(args.seconds)]
        if s > 0 or wire.source != "127.0.0.1":
            sdp = os.path.join(work, f"stream{s}.sdp")
            with open(sdp, "w") as f:
                f.write(demo_sdp(s, wire.source))
            cmd += ["--sdp", sdp]
        env_s = dict(env)
        env_s.setdefault("KESTAVOX_LOG_FILE", os.path.join(work, f"kvox_demo{s}.log"))
        out = open(os.path.join(work, f"kvox_demo{s}.out"), "w+")
        procs.append((subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env_s), out))
    deadline = time.monotonic() + 3 * args.seconds + 60
    for s, (proc, out) in enumerate(procs):
        status, cpu = reap(proc, deadline)
        r.cpu += cpu
        out.seek(0)
        text = out.read()
        out.close()
        sent = re.search(r"^sent (\d+) frames, (\d+) packets$", text, re.M)
        got = re.search(r"^received (\d+) frames, \d+ packets: (\d+) lost", text, re.M)
        if status is None or not sent or not got:
            why = "did not end in time" if status is None else f"exited {status}"
            tail = "\n    ".join(text.strip().splitlines()[-4:])
            r.faults.append(f"kvox_demo stream {s} {why}:\n    {tail}")
            continue
        r.frames += int(sent.group(1))
        r.packets += int(sent.group(2))
        r.lost_frames += int(sent.group(1)) - int(got.group(1))
        r.lost_packets += int(got.group(2))
        if status != 0:
            # Its own words for why, besides the loss already counted.
            why = re.findall(r"^(?:first fault|the receiver stopped|the sender stopped): .*$|"
                             r"^frame period .* [1-9]\d* further than .*$", text, re.M)
            r.notes.append(f"kvox_demo stream {s} exited {status}" +
                           "".join(f"\n      {line}" for line in why))
    return r


def backlog_drops():
    """Frames the kernel dropped from its per-CPU input backlogs, machine-wide (any process): a
    loss no socket counts, so each round shows whether it happened while it ran."""
    try:
        with open("/proc/net/softnet_stat") as f:
            return sum(int(line.split()[1], 16) for line in f)
    except (OSError, ValueError, IndexError):
        return 0


def measured(run):
    """Runs one round and notes the kernel's backlog drops during it."""
    before = backlog_drops()
    r = run()
    dropped = backlog_drops() - before
    if dropped:
        r.notes.append(f"the kernel's input backlog dropped {dropped} frames during the round "
                       f"(machine-wide; GStreamer's count does not see them)")
    return r


def udp_socket_state(pid, port):
    """(rx_queue bytes, drops) of the UDP socket bound to `port` in the namespace of `pid`."""
    try:
        with open(f"/proc/{pid}/net/udp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[1].split(":")[1], 16) == port:
                    return int(fields[4].split(":")[1], 16), int(fields[-1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def run_gstreamer(args, wire, streams, work):
    r = Round(streams)
    frames = round(args.seconds * FPS)
    receivers = []
    for s in range(streams):
        port = GST_BASE_PORT + 2 * s
        cmd = wire.gst_receive_prefix + [
               "gst-launch-1.0", "-e", "-v", "udpsrc", f"address={wire.gst_host}", f"port={port}",
               f"buffer-size={GST_RECEIVE_BUFFER}", f"caps={GST_RTP}", "!", "rtpvrawdepay", "!",
               "fakesink", "silent=false"]
        out = open(os.path.join(work, f"gst_receive{s}.out"), "w+")
        receivers.append((subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT), out, port))
    # Every receiver's socket is bound before the first packet leaves.
    ready_by = time.monotonic() + 10
    while time.monotonic() < ready_by and not all(
            udp_socket_state(p.pid, port) for p, _, port in receivers):
        time.sleep(0.02)
    senders = []
    for s in range(streams):
        cmd = wire.gst_send_prefix + [
               "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", f"num-buffers={frames}",
               f"pattern={args.gst_pattern}", "!", GST_RAW, "!", "rtpvrawpay", "pt=96",
               f"mtu={RTP_PACKET_BYTES}", "!", "udpsink", f"host={wire.gst_host}",
               f"port={GST_BASE_PORT + 2 * s}"]
        out = open(os.path.join(work, f"gst_send{s}.out"), "w+")
        senders.append((subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT), out))
    deadline = time.monotonic() + 3 * args.seconds + 60
    send_cpu = receive_cpu = 0.0
    for s, (proc, out) in enumerate(senders):
        status, cpu = reap(proc, deadline)
        send_cpu += cpu
        if status != 0:
            out.seek(0)
            r.faults.append(f"GStreamer sender {s} exited {status}: {out.read().strip()[-300:]}")
        out.close()
        r.frames += frames
        r.packets += frames * PACKETS_PER_FRAME
    for s, (proc, out, port) in enumerate(receivers):
        # The kernel's count of what it dropped at the socket, once the queue has drained.
        state = udp_socket_state(proc.pid, port)
        settle = time.monotonic() + 3
        while state and state[0] > 0 and time.monotonic() < settle:
            time.sleep(0.02)
            state = udp_socket_state(proc.pid, port)
        time.sleep(0.1)  # the depayloader's last frame
        state = udp_socket_state(proc.pid, port) or state
        proc.send_signal(signal.SIGINT)  # -e: end of stream, then exit
        status, cpu = reap(proc, time.monotonic() + 10)
        receive_cpu += cpu
        out.seek(0)
        text = out.read()
        out.close()
        if state is None:
            r.faults.append(f"GStreamer receiver {s}: its socket was not found")
        else:
            r.lost_packets += state[1]
        # Frames that came out of the depayloader, as fakesink saw them.
        r.lost_frames += max(0, frames - text.count("last-message = chain"))
        if status != 0:
            r.notes.append(f"GStreamer receiver {s} exited {status}: {text.strip()[-300:]}")
    r.cpu = send_cpu + receive_cpu
    r.cpu_parts = {"send": send_cpu, "receive": receive_cpu}
    return r


def pattern_cost(args):
    """CPU seconds per second of stream of videotestsrc's pattern alone (no payloading)."""
    frames = round(args.seconds * FPS)
    proc = subprocess.Popen(["gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={frames}",
                             f"pattern={args.gst_pattern}", "!", GST_RAW, "!", "fakesink"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, cpu = reap(proc, time.monotonic() + 3 * args.seconds + 60)
    return cpu / (frames / FPS)


def gstreamer_missing():
    if not shutil.which("gst-launch-1.0") or not shutil.which("gst-inspect-1.0"):
        return ("gst-launch-1.0 is not installed (scripts/install-deps.sh installs "
                "gstreamer1.0-tools and gstreamer1.0-plugins-good)")
    for element in GST_ELEMENTS:
        if subprocess.run(["gst-inspect-1.0", "--exists", element]).returncode != 0:
            return f"GStreamer has no {element} element (gstreamer1.0-plugins-good)"
    return ""


def median(values):
    return statistics.median(values) if values else float("nan")


def show_round(side, n, r):
    parts = "".join(f", {k} {v / r.stream_seconds / r.streams:.3f}" for k, v in r.cpu_parts.items())
    lost = f"{r.lost_packets} packets, {r.lost_frames} frames"
    print(f"  round {n} {side:<10} {r.cpu_per_stream_second:6.3f} CPU-s/s a stream{parts}; "
          f"{r.ns_per_packet:6.0f} ns a packet; lost {lost}", flush=True)
    for fault in r.faults:
        print(f"    measured nothing: {fault}", flush=True)
    for note in r.notes:
        print(f"    {note}", flush=True)


def summary(name, rounds):
    ok = [r for r in rounds if not r.faults]
    clean = sum(1 for r in ok if r.lost_packets == 0 and r.lost_frames == 0)
    cpu = median([r.cpu_per_stream_second for r in ok])
    ns = median([r.ns_per_packet for r in ok])
    parts = ""
    if ok and ok[0].cpu_parts:
        parts = " (" + ", ".join(
            f"{k} {median([r.cpu_parts[k] / r.stream_seconds / r.streams for r in ok]):.3f}"
            for k in ok[0].cpu_parts) + ")"
    lost = median([r.lost_packets / r.packets * 100 for r in ok]) if ok else float("nan")
    worst = max([r.lost_packets / r.packets * 100 for r in ok], default=float("nan"))
    print(f"  {name:<10} {cpu:6.3f} CPU-s/s a stream{parts}, {ns:5.0f} ns a packet; "
          f"no loss in {clean} of {len(rounds)} rounds, loss median {lost:.3f}% "
          f"(most {worst:.3f}%)")
    return cpu, ns


def wire_missing(name, args):
    """Why a wire cannot run here, or ""."""
    if name == "inproc":
        return ""
    if os.geteuid() != 0:
        return ("the packet wire opens packet sockets, which needs root" if name == "packet"
                else "making network namespaces needs root")
    if name == "veth":
        for program in ("ip", "tc"):
            if not shutil.which(program):
                return f"{program} is not installed (iproute2)"
        if not os.access(args.netns_script, os.X_OK):
            return f"{args.netns_script} is missing"
    return ""


def compare(args, wire, n, work):
    """Interleaved rounds of both sides on one wire; returns the medians' ns a packet."""
    print(f"\n{wire.title}; {n} stream{'s' if n > 1 else ''}", flush=True)
    lib, gst = [], []
    for i in range(1, args.rounds + 1):
        lib.append(measured(lambda: run_library(args, wire, n, work)))
        show_round("library", i, lib[-1])
        gst.append(measured(lambda: run_gstreamer(args, wire, n, work)))
        show_round("GStreamer", i, gst[-1])
    print(" medians:")
    lcpu, lns = summary("library", lib)
    gcpu, gns = summary("GStreamer", gst)
    print(f"  ratio library / GStreamer: {lcpu / gcpu:.2f}")
    return lns, gns


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--wire", default="inproc,packet",
                   help="comma-separated wires: inproc (the main job's default), packet (the "
                        "packet wire on lo, root), veth (the packet wire across a veth pair in "
                        "namespaces of its own, root); default inproc,packet")
    p.add_argument("--seconds", type=int, default=5, help="length of every stream (default 5)")
    p.add_argument("--rounds", type=int, default=5,
                   help="rounds of each side, interleaved (default 5)")
    p.add_argument("--streams", default="1",
                   help="comma-separated numbers of streams run at once, 1 to 8 (default 1)")
    p.add_argument("--gst-pattern", default="smpte",
                   help="videotestsrc pattern (default smpte, its own default)")
    p.add_argument("--demo", default=os.path.join(here, "kvox_demo"),
                   help="the main job's program (default kvox_demo beside this script)")
    p.add_argument("--netns-script", default=NETNS_SCRIPT, help=argparse.SUPPRESS)
    args = p.parse_args()
    wires = [w for w in args.wire.split(",") if w]
    try:
        counts = [int(n) for n in args.streams.split(",") if n]
    except ValueError:
        counts = []
    if (not wires or any(w not in WIRES for w in wires) or not counts or
            any(not 1 <= n <= 8 for n in counts) or args.seconds < 1 or args.rounds < 1):
        p.print_usage(sys.stderr)
        print("wires are inproc, packet and veth, streams 1 to 8, seconds and rounds at least 1",
              file=sys.stderr)
        return 2
    if not os.access(args.demo, os.X_OK):
        print(f"{args.demo} is missing: build it (ninja -C build bench_vs_gstreamer)",
              file=sys.stderr)
        return 2
    why = gstreamer_missing()
    if why:
        print(f"skipped: {why}")
        return 0

    print(f"1080p59.94 4:2:2 10-bit, {PACKETS_PER_FRAME} packets a frame, "
          f"{PACKETS_PER_FRAME * FPS:,.0f} packets a second a stream; {args.seconds} s a stream, "
          f"rounds a side: {args.rounds}; {os.cpu_count()} CPUs, load "
          f"{os.getloadavg()[0]:.1f}")
    print(f"GStreamer: videotestsrc pattern={args.gst_pattern} ! rtpvrawpay ! udpsink, "
          f"udpsrc ! rtpvrawdepay ! fakesink; its pattern alone costs "
          f"{pattern_cost(args):.3f} CPU-s/s (in its send side)")
    results = {}
    with tempfile.TemporaryDirectory(prefix="kvox_vs_gst.") as work:
        for name in wires:
            why = wire_missing(name, args)
            if why:
                print(f"\nwire {name}: skipped: {why}")
                continue
            with (VethPair(args.netns_script) if name == "veth"
                  else contextlib.nullcontext(lo_wire(name))) as wire:
                for n in counts:
                    results[(name, n)] = compare(args, wire, n, work)
        for name in wires:
            ns = {n: v for (w, n), v in results.items() if w == name}
            if len(ns) > 1 and 1 in ns:
                print(f"\ncost a packet against 1 stream, {name} wire:")
                for n in sorted(ns):
                    print(f"  {n} stream{'s' if n > 1 else ' '}: library {ns[n][0]:5.0f} ns "
                          f"({(ns[n][0] / ns[1][0] - 1) * 100:+.0f}%), GStreamer {ns[n][1]:5.0f} ns "
                          f"({(ns[n][1] / ns[1][1] - 1) * 100:+.0f}%)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
