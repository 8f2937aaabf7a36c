#!/usr/bin/env python3
"""Benchmarks of relaisd on the emulated board, side by side with nginx.

Started by scripts/bench after the Release build; prints one table and writes
the same figures as JSON. Every figure is a printed number, never a pass/fail
of a test. Loopback only; every wait is bounded in count and time.
"""
import argparse
import itertools
import json
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import statistics
import subprocess
import sys
import tempfile
import time

CONVERSION_NS = 1_162_790
DOCUMENT_S = 5 * CONVERSION_NS / 1e9          # 5.814 ms: one status document
DOCUMENTS_PER_S = 1 / DOCUMENT_S              # about 172 per second
MIB = 1024 * 1024


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- helpers

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def percentile(values, fraction):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, min(len(ordered), int(-(-fraction * len(ordered) // 1))))
    return ordered[rank - 1]


def tls_context(alpn):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(alpn)
    return ctx


def http1_get(sock, path, deadline_s=10.0):
    """One keep-alive HTTP/1.1 GET on an open TLS socket; returns (status, body)."""
    sock.settimeout(deadline_s)
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the header")
        data += chunk
        if len(data) > 1 << 20:
            raise ConnectionError("header too long")
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return status, body[:length]


# Clients that hold many connections spread them over loopback addresses,
# this many from each: the daemon keeps at most 32 per address.
PER_ADDRESS = 25


def tls_connect(port, alpn=("http/1.1",), timeout=10.0, source="127.0.0.1"):
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    return tls_context(list(alpn)).wrap_socket(raw, server_hostname="localhost")


def run(argv, timeout, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)


# ---------------------------------------------------------------- process state from /proc

def proc_memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"):
                fields[name] = int(value.split()[0])
    # RssFile is mostly shared-library code (libcrypto alone is about 4 MiB);
    # RssAnon is the memory the process has to itself.
    # PSS shares each shared page among the processes that map it: the
    # daemon's fair share of the libraries, next to RssAnon, its own memory.
    pss = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("Pss", "Pss_Anon", "Pss_File"):
                    pss[name] = int(value.split()[0])
    except OSError:
        pass
    return {"rss_kib": fields.get("VmRSS", 0), "hwm_kib": fields.get("VmHWM", 0),
            "anon_kib": fields.get("RssAnon", 0), "file_kib": fields.get("RssFile", 0),
            "pss_kib": pss.get("Pss", 0), "pss_file_kib": pss.get("Pss_File", 0),
            "threads": fields.get("Threads", 0)}


def proc_cpu_and_switches(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    after_name = stat[stat.rfind(")") + 2:].split()
    ticks = int(after_name[11]) + int(after_name[12])  # utime + stime of every thread
    switches = 0
    threads = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            threads += 1
        except FileNotFoundError:
            pass
    return ticks / os.sysconf("SC_CLK_TCK"), switches, threads


# ---------------------------------------------------------------- the daemon on the emulated board

def board_description():
    lines = ["ID_SDA", "ID_SCL"] + [f"GPIO{n}" for n in range(2, 28)] + [""] * 26
    return {
        "i2c_buses": [{"number": 1, "fault": None, "ads1115": [
            {"address": 72, "inputs": [{"volts": 1.0}, {"volts": 2.0}, {"volts": 3.0}, {"volts": 0.5}]},
            {"address": 73, "inputs": [{"volts": 1.25}]}]}],
        "gpio_chips": [{"name": "gpiochip0", "label": "pinctrl-bcm2835", "base": 0, "lines": lines}],
        "gpio_interface": "chardev",
        "usb_relay_cards": [{"fault": None}],
    }


def daemon_config(port):
    relays = [{"id": 1, "name": "Hauptschalter", "gpio": "GPIO17"}]
    for rid, name in zip(range(2, 8), ["Wechselrichter", "Ladegerät", "Pumpe", "Licht", "Heizung", "Lüfter"]):
        relays.append({"id": rid, "name": name})
    relays.append({"id": 8, "name": "Reserve"})
    config = {"web_port": f"127.0.0.1:{port}", "ssl_cert": "cert.pem", "ssl_key": "key.pem", "i2c_bus": "1",
              "ads1115_address_1": 72, "ads1115_address_2": 73, "relais_pins": relays}
    names = ["Batterie", "Solar", "Last", "Netz", "Generator"]
    keys = ["adc1_ch0", "adc1_ch1", "adc1_ch2", "adc1_ch3", "adc2_ch0"]
    for key, name in zip(keys, names):
        config["name_" + key] = name
        config["factor_" + key] = 10.0
    return config


class Daemon:
    """relaisd (or relaisd_bench) under emuboard in its own working directory."""

    def __init__(self, args, scratch, binary, label, env=None, config_extra=None):
        self.args, self.binary, self.label = args, binary, label
        self.env = env or {}
        self.dir = tempfile.mkdtemp(prefix=label + ".", dir=scratch)
        self.port = free_port()
        os.makedirs(os.path.join(self.dir, "web", "static"))
        os.makedirs(os.path.join(self.dir, "tmp"))
        shutil.copy(args.index_html, os.path.join(self.dir, "web", "static", "index.html"))
        shutil.copy(args.cert, os.path.join(self.dir, "cert.pem"))
        shutil.copy(args.key, os.path.join(self.dir, "key.pem"))
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump(dict(daemon_config(self.port), **(config_extra or {})), f, ensure_ascii=False)
        with open(os.path.join(self.dir, "version.json"), "w") as f:
            json.dump({"version": "0.2.2", "build_date": "2026-12-01"}, f)
        with open(os.path.join(self.dir, "board.json"), "w") as f:
            json.dump(board_description(), f)
        self.trace_path = os.path.join(self.dir, "trace.jsonl")
        self.proc = None
        self.pid = None
        self.startup_s = None

    def start(self, timeout_s=30.0):
        env = dict(os.environ, TMPDIR=os.path.join(self.dir, "tmp"), **self.env)
        argv = [self.args.emuboard, "--board", "board.json", "--trace", "trace.jsonl",
                "--state", "state.json", "--control", "control", "--", self.binary]
        self.stdout = open(os.path.join(self.dir, "stdout.txt"), "w")
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "w")
        t0 = time.monotonic()
        self.proc = subprocess.Popen(argv, cwd=self.dir, env=env, stdout=self.stdout, stderr=self.stderr,
                                     start_new_session=True)
        # Poll (every 2 ms, bounded) until one status request is answered.
        deadline = t0 + timeout_s
        answered = None
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with tls_connect(self.port, timeout=2.0) as s:
                    status, _ = http1_get(s, "/api/status", 5.0)
                    if status == 200:
                        answered = time.monotonic()
                        break
            except (OSError, ConnectionError, ValueError):
                time.sleep(0.002)
        if answered is None:
            raise RuntimeError(f"{self.label} did not answer: {self.stderr_text()[-2000:]}")
        start_event = next((e for e in self.trace() if e.get("event") == "start"), None)
        if start_event is None:
            raise RuntimeError(f"{self.label}: no start event in the trace")
        self.pid = int(start_event["pid"])
        # From the exec of the daemon (emuboard's start event, its clock runs from its own start).
        self.startup_s = answered - t0 - start_event["t_us"] / 1e6
        return self

    def trace(self):
        events = []
        try:
            with open(self.trace_path) as f:
                for line in f:
                    try:
                        events.append(json.loads(line))
                    except json.JSONDecodeError:
                        pass
        except FileNotFoundError:
            pass
        return events

    def stderr_text(self):
        try:
            with open(os.path.join(self.dir, "stderr.txt")) as f:
                return f.read()
        except OSError:
            return ""

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def trace_clock_offset(self):
        """time.monotonic() minus the trace's t_us/1e6: the least of a few
        control commands' (traced time - sent time), as the FIFO delivers in
        microseconds."""
        offsets = []
        for _ in range(5):
            before = len([e for e in self.trace() if e.get("event") == "control"])
            sent = time.monotonic()
            with open(os.path.join(self.dir, "control"), "w") as f:
                f.write("state\n")
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                controls = [e for e in self.trace() if e.get("event") == "control"]
                if len(controls) > before:
                    offsets.append(sent - controls[-1]["t_us"] / 1e6)
                    break
                time.sleep(0.005)
        if not offsets:
            raise RuntimeError("the emulated board did not trace its control commands")
        return max(offsets)  # the trace time is after the send: the largest difference is the closest

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)  # emuboard forwards it: the daemon's stop path
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.stdout.close()
        self.stderr.close()


# ---------------------------------------------------------------- nginx, same bytes, cert, cipher, client

class Nginx:
    def __init__(self, args, scratch, page_bytes):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="nginx.", dir=scratch)
        os.chmod(self.dir, 0o755)
        www = os.path.join(self.dir, "www")
        os.makedirs(www)
        os.chmod(www, 0o755)
        with open(os.path.join(www, "index.html"), "wb") as f:
            f.write(page_bytes)
        os.chmod(os.path.join(www, "index.html"), 0o644)
        for name in ("cert.pem", "key.pem"):
            shutil.copy(getattr(args, name.split(".")[0]), os.path.join(self.dir, name))
        for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(self.dir, "temp", name))
        self.port = free_port()
        user = "user root root;\n" if os.geteuid() == 0 else ""
        conf = f"""{user}worker_processes 1;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format reuse "$ssl_session_reused $ssl_protocol $ssl_cipher";
    access_log {self.dir}/access.log reuse buffer=64k flush=1s;
    client_body_temp_path {self.dir}/temp/body;
    proxy_temp_path {self.dir}/temp/proxy;
    fastcgi_temp_path {self.dir}/temp/fastcgi;
    uwsgi_temp_path {self.dir}/temp/uwsgi;
    scgi_temp_path {self.dir}/temp/scgi;
    types {{ text/html html; }}
    default_type application/octet-stream;
    sendfile on;
    tcp_nodelay on;
    keepalive_timeout 120s;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{self.port} ssl http2;
        ssl_certificate {self.dir}/cert.pem;
        ssl_certificate_key {self.dir}/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        root {www};
        location = /hs {{ return 301 /; }}
    }}
}}
"""
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    def start(self):
        self.log = open(os.path.join(self.dir, "stderr.txt"), "w")
        self.proc = subprocess.Popen([self.args.nginx, "-p", self.dir, "-c", self.conf, "-g", "daemon off;"],
                                     stdout=self.log, stderr=self.log, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with tls_connect(self.port, timeout=2.0) as s:
                    if http1_get(s, "/")[0] == 200:
                        return self
            except (OSError, ConnectionError, ValueError):
                time.sleep(0.01)
        with open(os.path.join(self.dir, "stderr.txt")) as f:
            raise RuntimeError("nginx did not start: " + f.read()[-2000:])

    def resumed_sessions(self):
        """(resumed, total) handshakes in the access log."""
        try:
            with open(os.path.join(self.dir, "access.log")) as f:
                lines = f.read().splitlines()
        except OSError:
            return 0, 0
        return sum(1 for l in lines if l.startswith("r ")), len(lines)

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGQUIT)  # graceful
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.log.close()


# ---------------------------------------------------------------- h2load

def h2load(args, url, clients, duration, warmup, h1=False, extra=(), scratch=None):
    """Runs h2load for `duration` seconds after `warmup`; returns counts, rate and latencies."""
    log_file = tempfile.mktemp(prefix="h2load.", suffix=".log", dir=scratch)
    argv = [args.h2load, "-t", "1", "-c", str(clients), "-m", "1", "-D", str(duration),
            "--warm-up-time", str(warmup), "--log-file", log_file]
    if h1:
        argv.append("--h1")
    argv += list(extra) + [url]
    result = run(argv, timeout=duration + warmup + 60)
    out = result.stdout
    figures = {"clients": clients, "protocol": "HTTP/1.1" if h1 else "HTTP/2", "duration_s": duration}
    m = re.search(r"finished in ([\d.]+)(m?s), ([\d.]+) req/s", out)
    if m:
        figures["requests_per_s"] = float(m.group(3))
    m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                  r"(\d+) errored, (\d+) timeout", out)
    if m:
        figures.update(done=int(m.group(3)), succeeded=int(m.group(4)), failed=int(m.group(5)),
                       errored=int(m.group(6)))
    m = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if m:
        figures["status"] = {"2xx": int(m.group(1)), "3xx": int(m.group(2)), "4xx": int(m.group(3)),
                             "5xx": int(m.group(4))}
    for key, pattern in (("tls_protocol", r"TLS Protocol: (\S+)"), ("cipher", r"Cipher: (\S+)"),
                         ("key_exchange", r"Server Temp Key: (.+)"), ("alpn", r"Application protocol: (\S+)")):
        m = re.search(pattern, out)
        if m:
            figures[key] = m.group(1).strip()
    latencies = []
    try:
        with open(log_file) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 3 and parts[1].startswith(("2", "3")):
                    latencies.append(int(parts[2]) / 1e6)
        os.unlink(log_file)
    except OSError:
        pass
    if latencies:
        figures["latency_median_s"] = statistics.median(latencies)
        figures["latency_p99_s"] = percentile(latencies, 0.99)
        figures["latency_samples"] = len(latencies)
    if "requests_per_s" not in figures:
        raise RuntimeError(f"h2load gave no figures for {url}:\n{out[-1500:]}\n{result.stderr[-1500:]}")
    return figures


# ---------------------------------------------------------------- the figures

# The steps of the latency probes (RELAISD_LATENCY_PROBES), in path order.
PROBE_STEPS = ("received", "queued", "worker", "reads_started", "reads_done", "handler_done", "back_on_loop",
               "sending")


def probe_breakdown(path, offset):
    """Median time of each step between the request's last bytes and the
    answer's first send, from the probe lines written after `offset`."""
    try:
        with open(path) as f:
            f.seek(offset)
            lines = f.read().splitlines()
    except OSError:
        return None
    samples = [list(map(int, l.split())) for l in lines if len(l.split()) == len(PROBE_STEPS)]
    if not samples:
        return None
    steps = {}
    for i in range(1, len(PROBE_STEPS)):
        spans = [s[i] - s[i - 1] for s in samples if s[i] >= 0 and s[i - 1] >= 0]
        if spans:
            steps[f"{PROBE_STEPS[i - 1]}->{PROBE_STEPS[i]}_us"] = statistics.median(spans) / 1000
    steps["total_us"] = statistics.median(s[-1] for s in samples) / 1000
    steps["samples"] = len(samples)
    return steps


def status_latency(args, daemon, scratch):
    rows = []
    probes = daemon.env.get("RELAISD_LATENCY_PROBES")
    for h1 in (True, False):
        offset = os.path.getsize(probes) if probes and os.path.exists(probes) else 0
        f = h2load(args, daemon.url("/api/status"), 1, args.latency_s, 1, h1=h1, scratch=scratch)
        f["ratio"] = f["latency_median_s"] / DOCUMENT_S
        if probes:
            f["breakdown"] = probe_breakdown(probes, offset)
        rows.append(f)
    return rows


def server_latency(args, daemon, scratch):
    """The same client against a short redirect ("//": no hardware, no
    template): what the server itself adds to every request."""
    return [h2load(args, daemon.url("//"), 1, args.latency_s, 1, h1=h1, scratch=scratch) for h1 in (True, False)]


def status_throughput(args, daemon, scratch, client_counts=(32,)):
    rows = []
    for clients in client_counts:
        for h1 in (True, False):
            f = h2load(args, daemon.url("/api/status"), clients, args.throughput_s, 2, h1=h1, scratch=scratch)
            f["documents_per_s"] = f.get("status", {}).get("2xx", 0) / args.throughput_s
            f["ratio"] = f["documents_per_s"] / DOCUMENTS_PER_S
            # All clients queue on one converter: a request waits for the
            # documents ahead of it, clients / throughput on average (Little's
            # law). A p99 near that grows with the queue, not the connections.
            if f["documents_per_s"] > 0:
                f["p99_per_queue_ratio"] = f.get("latency_p99_s", 0) / (clients / f["documents_per_s"])
            else:
                f["p99_per_queue_ratio"] = float("nan")
            rows.append(f)
    return rows


def page_throughput(args, daemon, nginx, scratch, ours_path="/", their_path="/"):
    rows = []
    for h1 in (True, False):
        ours = h2load(args, daemon.url(ours_path), 16, args.page_s, 1, h1=h1, scratch=scratch)
        theirs = h2load(args, nginx.url(their_path), 16, args.page_s, 1, h1=h1, scratch=scratch)
        rows.append({"protocol": ours["protocol"], "relaisd": ours, "nginx": theirs,
                     "ratio": ours["requests_per_s"] / theirs["requests_per_s"]})
    return rows


def handshake_loop(port, path, seconds):
    """One client process: a new TCP connection and a new TLS session (never
    resumed) for every request, until `seconds` have passed. Returns the
    count and the time it took."""
    ctx = tls_context(["http/1.1"])
    request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode()
    count = 0
    start = time.monotonic()
    stop = start + seconds
    while time.monotonic() < stop:
        try:
            raw = socket.create_connection(("127.0.0.1", port), timeout=5)
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(request)
                for _ in range(1000):  # read the answer until the server closes
                    if not s.recv(65536):
                        break
            count += 1
        except (OSError, ssl.SSLError):
            time.sleep(0.001)
    return count, time.monotonic() - start


def full_handshakes(port, path, processes, seconds):
    """Full TLS handshakes per second from `processes` client processes."""
    from concurrent.futures import ProcessPoolExecutor
    with ProcessPoolExecutor(max_workers=processes) as pool:
        futures = [pool.submit(handshake_loop, port, path, seconds) for _ in range(processes)]
        results = [f.result(timeout=seconds + 60) for f in futures]
    count = sum(c for c, _ in results)
    return {"clients": processes, "handshakes": count, "seconds": max(t for _, t in results),
            "per_s": sum(c / t for c, t in results)}


def handshakes(args, daemon, nginx):
    # The answer is a short redirect on both sides, so the handshake dominates.
    ours = full_handshakes(daemon.port, "//", 4, args.page_s)
    before = nginx.resumed_sessions()
    theirs = full_handshakes(nginx.port, "/hs", 4, args.page_s)
    time.sleep(1.2)  # nginx flushes its log buffer every second
    after = nginx.resumed_sessions()
    return {"relaisd": ours, "nginx": theirs, "ratio": ours["per_s"] / theirs["per_s"],
            "nginx_resumed_sessions": after[0] - before[0], "nginx_logged_requests": after[1] - before[1]}


def thread_cpu(pid):
    """CPU seconds per thread name (the daemon's main thread is the network thread)."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.find("(") + 1:stat.rfind(")")]
        if task == str(pid):
            name = "network"
        fields = stat[stat.rfind(")") + 2:].split()
        out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return out


def handshake_flood(args, daemon, scratch):
    """An established client's status latency (1 client) and page rate (4
    clients) while 8 client processes open new TLS connections without
    pause, each against its quiet value measured just before. Twice: with
    the flood's processes at nice 0, where their own half of every handshake
    takes the same two cores from the daemon, and at nice 19, closer to an
    attacker whose CPU is elsewhere on the network."""
    from concurrent.futures import ProcessPoolExecutor
    seconds = args.latency_s
    flood_s = seconds + 3  # covers h2load's warm-up and run
    rows = []
    for nice, (path, clients) in itertools.product((0, 19), (("/api/status", 1), ("/", 4))):
        quiet = h2load(args, daemon.url(path), clients, seconds, 1, h1=True, scratch=scratch)
        cpu_before = thread_cpu(daemon.pid)
        with ProcessPoolExecutor(max_workers=8, initializer=os.nice, initargs=(nice,)) as pool:
            futures = [pool.submit(handshake_loop, daemon.port, "//", flood_s) for _ in range(8)]
            time.sleep(0.5)  # the flood is running before the measured client starts
            loaded = h2load(args, daemon.url(path), clients, seconds, 1, h1=True, scratch=scratch)
            results = [f.result(timeout=flood_s + 60) for f in futures]
        cpu_after = thread_cpu(daemon.pid)
        row = {"path": path, "clients": clients, "flood_client_nice": nice, "quiet": quiet, "flood": loaded,
               "flood_handshakes_per_s": sum(c / t for c, t in results),
               "flood_handshakes": sum(c for c, _ in results),
               "cpu_s_by_thread": {k: round(v - cpu_before.get(k, 0), 2) for k, v in cpu_after.items()}}
        if path == "/api/status":
            row["ratio"] = loaded["latency_median_s"] / quiet["latency_median_s"]
        else:
            row["ratio"] = loaded["requests_per_s"] / quiet["requests_per_s"]
        rows.append(row)
    return rows


# Figures that other parts of the daemon bring; each returns None until its
# feature exists, and the table shows "-" for it.

def push_fanout(args, daemon, scratch):
    """The push stream: bus rounds with 1, 100 and 1000 subscribers, the
    delay to 100 of them, CPU and RSS with 1000 (fresh daemons of their own,
    so the rounds counted are only the stream's)."""
    return event_stream(args, scratch)


def attack_memory_ceiling(args, scratch):
    """The memory ceiling under attack: a daemon of its own (the page and
    handshake groups would have set its VmHWM already) under every kind of
    scripts/attack at once, more connections than the cap, plus a fresh
    client asking for /api/status once a second."""
    kinds = "silent,hello,slowhead,idle,h2body,h2reset,greedy,h1body,legit"
    count, seconds, probes = (8, 8, 3) if args.quick else (40, 60, 40)
    daemon = Daemon(args, scratch, args.relaisd, "relaisd-attack").start()
    figures = os.path.join(daemon.dir, "attack.json")
    try:
        before = proc_memory(daemon.pid)
        done = run([sys.executable, os.path.join(args.source, "scripts", "attack"), "--port", str(daemon.port),
                    "--pid", str(daemon.pid), "--kinds", kinds, "--count", str(count), "--addresses", "4",
                    "--seconds", str(seconds), "--probes", str(probes), "--json", figures], timeout=seconds + 120)
        with open(figures) as f:
            result = json.load(f)
        result["exit_status"] = done.returncode
        result["idle_before"] = before
        return result
    finally:
        daemon.stop()


def memory(args, daemon):
    idle = proc_memory(daemon.pid)
    connections = []
    h2_preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes([0, 0, 0, 4, 0, 0, 0, 0, 0])
    try:
        for i in range(args.connections):
            # From 127.0.0.1, .2, ...: the daemon keeps at most 32 connections
            # per address and would close the idle ones of one address.
            source = f"127.0.0.{1 + i // PER_ADDRESS}"
            if i % 2 == 0:  # HTTP/1.1 after one answered request
                s = tls_connect(daemon.port, ("http/1.1",), source=source)
                http1_get(s, "//")
            else:  # HTTP/2 after the client preface and its SETTINGS
                s = tls_connect(daemon.port, ("h2",), source=source)
                s.sendall(h2_preface)
                s.settimeout(5)
                s.recv(4096)
            connections.append(s)
        time.sleep(1.0)
        loaded = proc_memory(daemon.pid)
    finally:
        for s in connections:
            try:
                s.close()
            except OSError:
                pass
    time.sleep(1.0)
    after = proc_memory(daemon.pid)
    return {"idle": idle, "connections": len(connections), "with_connections": loaded, "after_closing": after}


def idle_cost(args, daemon):
    cpu0, sw0, threads = proc_cpu_and_switches(daemon.pid)
    t0 = time.monotonic()
    time.sleep(args.idle_s)
    cpu1, sw1, _ = proc_cpu_and_switches(daemon.pid)
    elapsed = time.monotonic() - t0
    return {"seconds": elapsed, "cpu_s": cpu1 - cpu0, "context_switches": sw1 - sw0,
            "switches_per_s": (sw1 - sw0) / elapsed, "threads": threads}


def toggles(args, daemon):
    latencies = []
    with tls_connect(daemon.port) as s:
        for _ in range(args.toggles):
            t0 = time.perf_counter()
            status, _ = http1_get(s, "/api/toggle?id=2")
            latencies.append(time.perf_counter() - t0)
            if status != 200:
                raise RuntimeError(f"toggle answered {status}")
    # The card's packets of each toggle (28 after the 28 of the startup reset).
    packets = [e for e in daemon.trace() if e.get("event") == "usb_packet"]
    spans = []
    for start in range(28, len(packets) - 27, 28):
        group = packets[start:start + 28]
        spans.append((group[-1]["t_us"] - group[0]["t_us"]) / 1e6)
    return {"requests": len(latencies), "latency_median_s": statistics.median(latencies),
            "latency_p99_s": percentile(latencies, 0.99), "packets_per_toggle": 28,
            "packet_span_median_s": statistics.median(spans) if spans else None}


def metrics_scrapes(args, daemon):
    """What a /metrics scrape costs on the bus: its converter transfers in the board's trace."""
    def transfers():
        return [e for e in daemon.trace() if e.get("event") == "i2c"]
    before = len(transfers())
    latencies = []
    with tls_connect(daemon.port) as s:
        for _ in range(args.scrapes):
            t0 = time.perf_counter()
            status, _ = http1_get(s, "/metrics")
            latencies.append(time.perf_counter() - t0)
            if status != 200:
                raise RuntimeError(f"/metrics answered {status}")
    events = transfers()[before:]
    per_scrape = len(events) // args.scrapes
    spans = [(events[i + per_scrape - 1]["t_us"] - events[i]["t_us"]) / 1e6
             for i in range(0, per_scrape * args.scrapes, per_scrape)] if per_scrape else []
    return {"scrapes": args.scrapes, "transfers_per_scrape": len(events) / args.scrapes,
            "bus_span_median_s": statistics.median(spans) if spans else None,
            "latency_median_s": statistics.median(latencies)}
# The daemon takes at most 32 connections from one address, and a listener
# is never closed to make room: HTTP/1.1 subscribers come from 25 per
# loopback address (127.0.0.1, .2, ...), HTTP/2 ones as 100 streams of a
# connection (10 connections for 1000).


class EventSubscribers:
    """`count` subscribers of /api/events on their own HTTP/1.1 connections,
    PER_ADDRESS from each loopback address; notes when each event id arrives
    at each of them, on the time.monotonic() clock. Arrival is the kernel's
    receive time of the bytes that complete the event (SO_TIMESTAMPNS; TLS
    runs through memory BIOs so the plain socket can be read with recvmsg):
    the time this one client process takes to decrypt and parse a hundred
    streams in turn is its own, not the daemon's."""

    SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # also its control message type

    def __init__(self, port, count):
        import selectors
        self.selector = selectors.DefaultSelector()
        self.arrivals = {}  # id -> list of arrival times
        self.socks = []
        self.realtime_ahead = time.time() - time.monotonic()
        for i in range(count):
            raw = socket.create_connection(("127.0.0.1", port), timeout=10.0,
                                           source_address=(f"127.0.0.{1 + i // PER_ADDRESS}", 0))
            raw.setsockopt(socket.SOL_SOCKET, self.SO_TIMESTAMPNS, 1)
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = tls_context(["http/1.1"]).wrap_bio(incoming, outgoing, server_hostname="localhost")
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    raw.sendall(outgoing.read())
                    data = raw.recv(65536)
                    if not data:
                        raise ConnectionError("the daemon closed a subscriber during its handshake")
                    incoming.write(data)
            tls.write(b"GET /api/events HTTP/1.1\r\nHost: localhost\r\n\r\n")
            raw.sendall(outgoing.read())
            raw.setblocking(False)
            self.selector.register(raw, selectors.EVENT_READ,
                                   {"tls": tls, "incoming": incoming, "buffer": b"", "head": False})
            self.socks.append(raw)
        self.connected = time.monotonic()  # events of earlier rounds waited for the later connections

    def run(self, seconds):
        stop = time.monotonic() + seconds
        while time.monotonic() < stop:
            ready = self.selector.select(timeout=0.1)
            for key, _ in ready:
                state = key.data
                arrived = time.monotonic()  # without a kernel timestamp: now, an upper bound
                try:
                    while True:
                        data, ancillary, _, _ = key.fileobj.recvmsg(65536, 256)
                        if not data:
                            raise ConnectionError("the daemon closed an event stream")
                        for level, kind, value in ancillary:
                            if level == socket.SOL_SOCKET and kind == self.SO_TIMESTAMPNS:
                                sec, nsec = struct.unpack("qq", value[:16])
                                arrived = sec + nsec / 1e9 - self.realtime_ahead
                        state["incoming"].write(data)
                except BlockingIOError:
                    pass
                try:
                    while True:
                        state["buffer"] += state["tls"].read(65536)
                except ssl.SSLWantReadError:
                    pass
                if not state["head"]:
                    if b"\r\n\r\n" not in state["buffer"]:
                        continue
                    state["buffer"] = state["buffer"].split(b"\r\n\r\n", 1)[1]
                    state["head"] = True
                while b"\n\n" in state["buffer"]:
                    event, state["buffer"] = state["buffer"].split(b"\n\n", 1)
                    if event.startswith(b"id: "):
                        self.arrivals.setdefault(int(event[4:event.index(b"\n")]), []).append(arrived)

    def close(self):
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass


def round_rate(ends):
    """Rounds per second between the first and the last round end."""
    return (len(ends) - 1) / (ends[-1] - ends[0]) if len(ends) >= 2 else 0.0


def round_ends(daemon, offset, since):
    """Monotonic times at which bus rounds ended (the read of channel 4), after `since`."""
    ends = []
    for e in daemon.trace():
        if e.get("event") == "i2c" and e.get("address") == 73 and e.get("read"):
            t = e["t_us"] / 1e6 + offset
            if t >= since:
                ends.append(t)
    return ends


def nghttp_subscribers(daemon, connections, seconds):
    """100 HTTP/2 streams per connection, one nghttp process each, for `seconds`."""
    return [subprocess.Popen(["timeout", "-s", "INT", str(seconds), "nghttp", "-n", "-m", "100",
                              daemon.url("/api/events")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(connections)]


def event_stream(args, scratch):
    """Bus rounds per second with 1, 100 and 1000 subscribers; the delay from
    the end of a round to the event at 100 subscribers; CPU and RSS at 1000.
    A fresh daemon for each count, so the rounds seen are only theirs."""
    interval_s = 1.0
    rows = []
    for count in (1, 100, 1000):
        daemon = Daemon(args, scratch, args.relaisd, f"events{count}",
                        config_extra={"sample_interval_ms": int(interval_s * 1000)}).start()
        try:
            offset = daemon.trace_clock_offset()
            since = time.monotonic()
            row = {"subscribers": count, "seconds": args.events_s}
            if count <= 100:
                subscribers = EventSubscribers(daemon.port, count)
                measured = time.monotonic()
                subscribers.run(args.events_s)
                row["memory"] = proc_memory(daemon.pid)
                subscribers.close()
                ends = [t for t in round_ends(daemon, offset, since) if t <= measured + args.events_s]
                delays = []
                # Event n is the n-th round's; rounds that ended before every
                # subscriber was connected are not the daemon's delay.
                for i, end in enumerate(ends, start=1):
                    if end > subscribers.connected:
                        delays += [t - end for t in subscribers.arrivals.get(i, [])]
                row["events_received"] = sum(len(v) for v in subscribers.arrivals.values())
                if delays:
                    row["delay_median_s"] = statistics.median(delays)
                    row["delay_p99_s"] = percentile(delays, 0.99)
                    row["delay_samples"] = len(delays)
                ends = [t for t in ends if t >= measured]
            else:
                # Ten nghttp processes of 100 streams each; measured once they are all in.
                processes = nghttp_subscribers(daemon, count // 100, args.events_s + 4)
                time.sleep(2)
                measured = time.monotonic()
                cpu0, _, _ = proc_cpu_and_switches(daemon.pid)
                time.sleep(args.events_s)
                row["memory"] = proc_memory(daemon.pid)
                cpu1, _, _ = proc_cpu_and_switches(daemon.pid)
                row["cpu_s"] = cpu1 - cpu0
                for p in processes:
                    p.wait(timeout=30)
                ends = [t for t in round_ends(daemon, offset, measured) if t <= measured + args.events_s]
            row["rounds"] = len(ends)
            row["rounds_per_s"] = round_rate(ends)
            row["ratio"] = row["rounds_per_s"] * interval_s
            rows.append(row)
        finally:
            daemon.stop()
    return rows


def mqtt_publish_delay(args, scratch):
    """A card toggle over HTTPS, then its relay state on a local mosquitto:
    from the request's first byte to the state message at a subscriber."""
    import threading
    broker_dir = tempfile.mkdtemp(prefix="mosquitto.", dir=scratch)
    broker_port = free_port()
    conf = os.path.join(broker_dir, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"user root\npersistence false\nlistener {broker_port} 127.0.0.1\nallow_anonymous true\n")
    log_file = open(os.path.join(broker_dir, "broker.log"), "w")
    broker = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf],
                              stdout=log_file, stderr=log_file, start_new_session=True)
    daemon = sub = None
    try:
        daemon = Daemon(args, scratch, args.relaisd, "relaisd-mqtt",
                        config_extra={"mqtt_broker": f"mqtt://127.0.0.1:{broker_port}",
                                      "mqtt_topic_prefix": "bench"}).start()
        topic = "bench/relay/2/state"
        sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker_port), "-t", topic],
                               stdout=subprocess.PIPE, text=True, start_new_session=True)
        arrivals = []

        def read():
            for line in sub.stdout:
                arrivals.append((time.perf_counter(), line.strip()))
        threading.Thread(target=read, daemon=True).start()

        def wait_arrivals(count, timeout_s=10.0):
            deadline = time.monotonic() + timeout_s
            while len(arrivals) < count and time.monotonic() < deadline:
                time.sleep(0.0005)
            if len(arrivals) < count:
                raise RuntimeError("no MQTT state message: " + daemon.stderr_text()[-500:])
        wait_arrivals(1)  # the retained state once the daemon is connected
        delays, answers = [], []
        with tls_connect(daemon.port) as s:
            for _ in range(args.toggles):
                seen = len(arrivals)
                t0 = time.perf_counter()
                status, _ = http1_get(s, "/api/toggle?id=2")
                answers.append(time.perf_counter() - t0)
                if status != 200:
                    raise RuntimeError(f"toggle answered {status}")
                wait_arrivals(seen + 1)
                delays.append(arrivals[seen][0] - t0)
        return {"toggles": len(delays), "delay_median_s": statistics.median(delays),
                "delay_max_s": max(delays), "answer_median_s": statistics.median(answers)}
    finally:
        if daemon is not None:
            daemon.stop()
        for p in (sub, broker):
            if p is not None and p.poll() is None:
                p.terminate()
                p.wait(timeout=10)
        log_file.close()


# ---------------------------------------------------------------- guards

def is_conversion(e):
    """A started conversion in the board's trace: a config write with OS = 1."""
    write = e.get("write", "")
    return (e.get("event") == "i2c" and e.get("result") == "ok" and len(write) == 6 and write.startswith("01")
            and int(write[2:4], 16) & 0x80 != 0)


def is_round_end(e):
    """The last transfer of a sampling round: the read of channel 5 (address 73)."""
    return e.get("event") == "i2c" and e.get("address") == 73 and e.get("result") == "ok" and e.get("read")


def wait_stdout(daemon, text, count, timeout_s=15.0):
    """Waits (bounded) until `text` occurs `count` times in the daemon's output."""
    deadline = time.monotonic() + timeout_s
    path = os.path.join(daemon.dir, "stdout.txt")
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as f:
            if f.read().count(text) >= count:
                return
        time.sleep(0.01)
    raise RuntimeError(f"{daemon.label}: not {count} times {text!r}: {daemon.stderr_text()[-500:]}")


def wait_packets(daemon, count, timeout_s=15.0):
    """Waits (bounded) until the card has had `count` packets in all."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if sum(1 for e in daemon.trace() if e.get("event") == "usb_packet") >= count:
            return
        time.sleep(0.01)
    raise RuntimeError(f"{daemon.label}: fewer than {count} card packets")


def control(daemon, command):
    with open(os.path.join(daemon.dir, "control"), "w") as f:
        f.write(command + "\n")


# Channel 1 ("Batterie", factor 10) at 1.0 V on the board reads 10 V.
REACTION_GUARD = {"name": "Tief", "channel": "Batterie", "below": 5, "for_s": 1, "release": 8, "release_for_s": 0,
                  "id": 3, "action": "off", "restore": True}
IDLE_GUARDS = [{"name": "Tief", "channel": "Batterie", "below": 5, "for_s": 1, "id": 3, "action": "off"},
               {"name": "Hoch", "channel": "Solar", "above": 40, "for_s": 1, "id": 4, "action": "off"}]
GUARD_INTERVAL_MS = 100


def guard_reaction(args, scratch):
    """From the end of the sampling round that completes for_s (its last
    converter transfer) to the last of the card's 28 packets that switch the
    relay off, over several trips; the release between two trips restores it."""
    daemon = Daemon(args, scratch, args.relaisd, "relaisd-guard",
                    config_extra={"sample_interval_ms": GUARD_INTERVAL_MS, "guards": [REACTION_GUARD]}).start()
    try:
        with tls_connect(daemon.port) as s:
            status, _ = http1_get(s, "/api/toggle?id=3")
        if status != 200:
            raise RuntimeError(f"toggle answered {status}")
        reactions, to_first, timer = [], [], []
        wait_packets(daemon, 2 * 28)  # the startup reset and the toggle
        for trip in range(1, args.guard_trips + 1):
            seen = len(daemon.trace())
            control(daemon, "set 1 72 0 0.3")
            wait_stdout(daemon, "[🛡️] Wächter 'Tief' ausgelöst: ", trip)
            wait_packets(daemon, (2 * trip + 1) * 28)
            events = daemon.trace()[seen:]
            packets = [i for i, e in enumerate(events) if e.get("event") == "usb_packet"]
            ends = [e for e in events[:packets[0]] if is_round_end(e)]
            reactions.append((events[packets[27]]["t_us"] - ends[-1]["t_us"]) / 1e6)
            to_first.append((events[packets[0]]["t_us"] - ends[-1]["t_us"]) / 1e6)
            # The first round that read the low voltage (Batterie's conversion,
            # address 72 AIN0: config byte 0xC_, started after the command)
            # started the timer when it ended.
            sent = next(e["t_us"] for e in events if e.get("event") == "control")
            low = next(e["t_us"] for e in events if e.get("event") == "i2c" and e.get("address") == 72
                       and e["t_us"] > sent and e.get("write", "").startswith("01c"))
            first_low_end = next(e["t_us"] for e in events if is_round_end(e) and e["t_us"] > low)
            timer.append((ends[-1]["t_us"] - first_low_end) / 1e6)
            control(daemon, "set 1 72 0 1.0")
            wait_stdout(daemon, "[🛡️] Wächter 'Tief' freigegeben: ", trip)
            wait_packets(daemon, (2 * trip + 2) * 28)  # the relay restored
        return {"trips": len(reactions), "for_s": REACTION_GUARD["for_s"], "sample_interval_ms": GUARD_INTERVAL_MS,
                "reaction_median_s": statistics.median(reactions), "reaction_max_s": max(reactions),
                "first_packet_median_s": statistics.median(to_first),
                "timer_to_trip_round_median_s": statistics.median(timer), "timer_to_trip_round_max_s": max(timer),
                "reactions_s": reactions}
    finally:
        daemon.stop()


def guard_bus_rounds(args, scratch):
    """Converter conversions per second at one sample_interval_ms: the event
    stream alone (one subscriber), two guards alone, and both together; each
    a fresh daemon, counted between the first and the last round end of the
    measured time."""
    rows = []
    for setup, subscribe, guards in (("event stream", True, False), ("guards", False, True),
                                     ("event stream and guards", True, True)):
        extra = {"sample_interval_ms": GUARD_INTERVAL_MS}
        if guards:
            extra["guards"] = IDLE_GUARDS
        daemon = Daemon(args, scratch, args.relaisd, "relaisd-rounds", config_extra=extra).start()
        try:
            offset = daemon.trace_clock_offset()
            subscribers = EventSubscribers(daemon.port, 1) if subscribe else None
            time.sleep(0.5)  # rounds under way
            since = time.monotonic()
            if subscribers:
                subscribers.run(args.events_s)
                subscribers.close()
            else:
                time.sleep(args.events_s)
            until = since + args.events_s
            events = [e for e in daemon.trace() if since <= e["t_us"] / 1e6 + offset <= until]
            ends = [e["t_us"] for e in events if is_round_end(e)]
            conversions = [e for e in events if is_conversion(e) and ends[0] < e["t_us"] <= ends[-1]]
            span_s = (ends[-1] - ends[0]) / 1e6
            rows.append({"setup": setup, "guards": len(extra.get("guards", [])), "subscribers": int(subscribe),
                         "seconds": args.events_s, "rounds": len(ends) - 1, "conversions": len(conversions),
                         "conversions_per_s": len(conversions) / span_s,
                         "conversions_per_round": len(conversions) / (len(ends) - 1)})
        finally:
            daemon.stop()
    return {"sample_interval_ms": GUARD_INTERVAL_MS, "rows": rows}


def micro_benchmarks(args):
    if not args.microbench:
        return []
    min_time = "0.02" if args.quick else "0.5"
    result = run([args.microbench, "--benchmark_format=json", f"--benchmark_min_time={min_time}"],
                 timeout=300, cwd=os.path.dirname(args.index_html))
    data = json.loads(result.stdout)
    rows = []
    for b in data.get("benchmarks", []):
        rows.append({"name": b["name"], "ns_per_iteration": b.get("real_time"),
                     "items_per_s": b.get("items_per_second")})
    return rows


# ---------------------------------------------------------------- report

def ms(s):
    return f"{s * 1000:.3f} ms"


def table(r):
    rows = []

    def add(figure, setup, value, reference, ratio, target):
        rows.append((figure, setup, value, reference, ratio, target))

    for key, setup in (("status_latency_memory_bus", "relaisd_bench"), ("status_latency_emuboard", "relaisd")):
        for f in r.get(key, []):
            add("1 status latency, 1 client", f"{setup} {f['protocol']}",
                f"median {ms(f['latency_median_s'])}, p99 {ms(f['latency_p99_s'])}", "5.814 ms",
                f"{f['ratio']:.3f}", "<= 1.03" if setup == "relaisd_bench" else "report")
    for f in r.get("status_latency_memory_bus", []):
        b = f.get("breakdown")
        if b:
            steps = ", ".join(f"{k[:-3]} {v:.0f}" for k, v in b.items() if k.endswith("_us") and k != "total_us")
            add("1 same, last request byte to first answer send", f"relaisd_bench {f['protocol']}",
                f"median {b['total_us']:.0f} us", "5814 us", f"{b['total_us'] / 5814:.3f}", "report")
            add("1   steps (median us)", "", steps, "", "", "")
    for f in r.get("server_latency_memory_bus", []):
        add("1 same, redirect // (no hardware)", f"relaisd_bench {f['protocol']}",
            f"median {ms(f['latency_median_s'])}, p99 {ms(f['latency_p99_s'])}", "-", "-", "report")
    for key, setup in (("status_throughput_memory_bus", "relaisd_bench"), ("status_throughput_emuboard", "relaisd")):
        for f in r.get(key, []):
            add(f"2 status throughput, {f['clients']} clients", f"{setup} {f['protocol']}",
                f"{f['documents_per_s']:.1f} doc/s, p99 {ms(f.get('latency_p99_s', 0))}",
                f"{DOCUMENTS_PER_S:.1f} doc/s; p99 / (clients / doc/s)",
                f"{f['ratio']:.3f}; {f['p99_per_queue_ratio']:.2f}", ">= 0.97" if setup == "relaisd_bench" else "report")
    for f in r.get("page_throughput", []):
        add("3 page /, 16 clients", f"relaisd {f['protocol']}",
            f"{f['relaisd']['requests_per_s']:.0f} req/s", f"nginx {f['nginx']['requests_per_s']:.0f} req/s",
            f"{f['ratio']:.3f}", ">= 1.0 (0.8)")
    for f in r.get("redirect_throughput", []):
        add("3 same, redirect (transport only)", f"relaisd {f['protocol']}",
            f"{f['relaisd']['requests_per_s']:.0f} req/s", f"nginx {f['nginx']['requests_per_s']:.0f} req/s",
            f"{f['ratio']:.3f}", "report")
    h = r.get("tls_handshakes")
    if h:
        add("4 full TLS handshakes, 4 clients", "relaisd HTTP/1.1", f"{h['relaisd']['per_s']:.0f} /s",
            f"nginx {h['nginx']['per_s']:.0f} /s", f"{h['ratio']:.3f}", ">= 1.0")
    for f in r.get("handshake_flood", []):
        flood = "4 flood of 8 handshake clients" + (f" at nice {f['flood_client_nice']}" if f.get("flood_client_nice") else "")
        if f["path"] == "/api/status":
            cpu = ", ".join(f"{k} {v:.2f}" for k, v in sorted(f.get("cpu_s_by_thread", {}).items()))
            add(f"{flood}: status latency", "relaisd_bench HTTP/1.1",
                f"median {ms(f['flood']['latency_median_s'])} ({f['flood_handshakes_per_s']:.0f} handshakes/s; "
                f"CPU s: {cpu})",
                f"quiet {ms(f['quiet']['latency_median_s'])}", f"{f['ratio']:.3f}", "<= 1.2")
        else:
            add(f"{flood}: page rate", f"relaisd_bench HTTP/1.1, {f['clients']} clients",
                f"{f['flood']['requests_per_s']:.0f} req/s ({f['flood_handshakes_per_s']:.0f} handshakes/s)",
                f"quiet {f['quiet']['requests_per_s']:.0f} req/s", f"{f['ratio']:.3f}", ">= 0.8")
    m = r.get("memory")
    if m:
        def mem(x):
            return (f"RSS {x['rss_kib'] / 1024:.2f} MiB (anon {x['anon_kib'] / 1024:.2f}, "
                    f"PSS {x.get('pss_kib', 0) / 1024:.2f}), HWM {x['hwm_kib'] / 1024:.2f} MiB")
        add("5 memory idle", "relaisd", mem(m["idle"]), "8 MiB; anon 1.5 MiB",
            f"{m['idle']['rss_kib'] / 1024 / 8:.3f}; {m['idle']['anon_kib'] / 1024 / 1.5:.3f}", "<= 1")
        w = m["with_connections"]
        add(f"5 memory, {m['connections']} idle TLS conns", "relaisd", mem(w), "24 MiB; anon 6 MiB",
            f"{w['rss_kib'] / 1024 / 24:.3f}; {w['anon_kib'] / 1024 / 6:.3f}", "<= 1")
    a = r.get("attack_memory")
    if a:
        add(f"9 every attack at once, {a['count']} of each kind", "relaisd",
            f"VmHWM {a['hwm_mib']:.1f} MiB, VmRSS max {a['rss_max_mib']:.1f} MiB, {a['descriptors_max']} fds; "
            f"fresh client {a['probes_ok']}/{a['probes']} ok, slowest {a['probe_slowest_s']:.2f} s",
            "64 MiB; 2 s", f"{a['hwm_mib'] / 64:.3f}; {a['probe_slowest_s'] / 2:.3f}", "<= 1")
    i = r.get("idle_cost")
    if i:
        add(f"6 idle {i['seconds']:.0f} s, no client", f"relaisd ({i['threads']} threads)",
            f"CPU {i['cpu_s'] * 1000:.0f} ms, {i['context_switches']} switches", "1 switch/s",
            f"{i['switches_per_s']:.2f}", "<= 1")
    t = r.get("toggle")
    if t:
        span = t["packet_span_median_s"]
        add("7 toggle card relay (28 packets)", "relaisd HTTP/1.1",
            f"median {ms(t['latency_median_s'])}" + (f", packets {ms(span)}" if span is not None else ""),
            "-", "-", "report")
    mt = r.get("metrics")
    if mt and mt["bus_span_median_s"] is not None:
        add("10 /metrics scrape on the bus", "relaisd HTTP/1.1",
            f"{mt['transfers_per_scrape']:.0f} transfers, bus {ms(mt['bus_span_median_s'])} "
            f"(answer {ms(mt['latency_median_s'])})",
            ms(DOCUMENT_S), f"{mt['bus_span_median_s'] / DOCUMENT_S:.3f}", "report")
    q = r.get("mqtt_publish_delay")
    if q:
        add("11 MQTT publish delay after a toggle", f"relaisd, mosquitto, {q['toggles']} toggles",
            f"median {ms(q['delay_median_s'])}, max {ms(q['delay_max_s'])}",
            f"toggle answer {ms(q['answer_median_s'])}", f"{q['delay_median_s'] / q['answer_median_s']:.3f}",
            "report")
    for f in r.get("push_fanout") or []:
        value = f"{f['rounds_per_s']:.2f} rounds/s"
        if "delay_median_s" in f:
            value += f", event delay median {ms(f['delay_median_s'])}, p99 {ms(f['delay_p99_s'])}"
        if f["subscribers"] >= 1000:
            value += (f", CPU {f['cpu_s'] / f['seconds'] * 100:.1f} %, RSS {f['memory']['rss_kib'] / 1024:.1f} MiB"
                      f" (anon {f['memory']['anon_kib'] / 1024:.1f})")
        add(f"8 event stream, {f['subscribers']} subscribers", "relaisd (emulated bus)", value,
            "1 round/s; delay 2 ms", f"{f['ratio']:.3f}" + (f"; {f['delay_median_s'] / 0.002:.2f}" if "delay_median_s" in f else ""),
            "= 1; <= 1")
    gr = r.get("guard_reaction")
    if gr:
        add("12 guard trip: round end to last card packet", f"relaisd, {gr['trips']} trips, "
            f"{gr['sample_interval_ms']} ms rounds", f"median {ms(gr['reaction_median_s'])}, "
            f"max {ms(gr['reaction_max_s'])} (first packet {ms(gr['first_packet_median_s'])})", "-", "-", "report")
        add("12 guard trip: first low round to trip round", f"relaisd, for_s {gr['for_s']}",
            f"median {ms(gr['timer_to_trip_round_median_s'])}, max {ms(gr['timer_to_trip_round_max_s'])}",
            f"{gr['for_s']} s", f"{gr['timer_to_trip_round_median_s'] / gr['for_s']:.3f}", "report")
    gb = r.get("guard_bus_rounds")
    if gb:
        alone = gb["rows"][0]["conversions_per_s"]
        for f in gb["rows"]:
            add(f"12 conversions, {f['setup']}", f"relaisd, {gb['sample_interval_ms']} ms rounds",
                f"{f['conversions_per_s']:.2f} /s ({f['conversions_per_round']:.2f} per round, {f['rounds']} rounds)",
                f"event stream {alone:.2f} /s", f"{f['conversions_per_s'] / alone:.3f}", "= 1")
    s = r.get("startup_s")
    if s is not None:
        add("7 startup: exec to 1st status", "relaisd", ms(s), "-", "-", "report")
    for b in r.get("micro_benchmarks", []):
        add("micro " + b["name"], "relaisd_microbench", f"{b['items_per_s']:.3g} items/s" if b["items_per_s"] else "-",
            "-", "-", "report")
    widths = [max(len(str(row[c])) for row in rows + [("Figure", "Setup", "Value", "Reference", "Ratio", "Target")])
              for c in range(6)]
    header = ("Figure", "Setup", "Value", "Reference", "Ratio", "Target")
    lines = [" | ".join(str(v).ljust(w) for v, w in zip(header, widths)),
             "-+-".join("-" * w for w in widths)]
    lines += [" | ".join(str(v).ljust(w) for v, w in zip(row, widths)) for row in rows]
    return "\n".join(lines)


def finish(args, results, started):
    results["load_average_end"] = os.getloadavg()
    results["wall_s"] = time.monotonic() - started
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=2, ensure_ascii=False)
    la0, la1 = results["load_average_start"][0], results["load_average_end"][0]
    print(f"relaisd benchmarks ({'quick' if args.quick else 'full'} run, {results['wall_s']:.0f} s, "
          f"load average {la0:.2f} -> {la1:.2f}, {os.cpu_count()} CPUs)")
    print(table(results))
    print(f"figures: {args.out}")


# Groups that --only can pick, to re-measure one figure while working on it.
GROUPS = ("micro", "status", "flood", "board", "idle", "memory", "toggle", "metrics", "page", "handshakes", "fanout",
          "attack", "mqtt", "guards")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--quick", action="store_true")
    p.add_argument("--out", required=True)
    p.add_argument("--only", default="", help="comma-separated groups: " + ",".join(GROUPS))
    args = p.parse_args()
    only = set(filter(None, args.only.split(",")))
    if only - set(GROUPS):
        p.error(f"unknown group(s) {','.join(sorted(only - set(GROUPS)))}; known: {','.join(GROUPS)}")

    def want(group):
        return not only or group in only

    args.build, args.source, args.out = (os.path.abspath(x) for x in (args.build, args.source, args.out))
    args.emuboard = os.path.join(args.build, "tools", "emuboard", "emuboard")
    args.relaisd = os.path.join(args.build, "src", "relaisd")
    args.relaisd_bench = os.path.join(args.build, "bench", "relaisd_bench")
    args.microbench = os.path.join(args.build, "bench", "relaisd_microbench")
    if not os.path.exists(args.microbench):
        args.microbench = None
    args.index_html = os.path.join(args.source, "web", "static", "index.html")
    args.h2load = shutil.which("h2load")
    args.nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    quick = args.quick
    args.latency_s = 1 if quick else 5
    args.throughput_s = 2 if quick else 10
    args.page_s = 1 if quick else 8
    args.idle_s = 2 if quick else 30
    args.connections = 20 if quick else 200
    args.toggles = 3 if quick else 20
    args.scrapes = 3 if quick else 20
    args.events_s = 3 if quick else 10
    args.guard_trips = 2 if quick else 10

    results = {"quick": quick, "load_average_start": os.getloadavg(), "cpus": os.cpu_count(),
               "document_s": DOCUMENT_S, "documents_per_s_limit": DOCUMENTS_PER_S}
    scratch = tempfile.mkdtemp(prefix="relaisd-bench.")
    args.cert = os.path.join(scratch, "cert.pem")
    args.key = os.path.join(scratch, "key.pem")
    started = time.monotonic()
    running = []
    try:
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", args.key, "-out", args.cert], timeout=30).check_returncode()

        if want("micro"):
            log("micro-benchmarks ...")
            results["micro_benchmarks"] = micro_benchmarks(args)

        if want("status"):
            log("relaisd_bench (converters in memory) ...")
            bench_daemon = Daemon(args, scratch, args.relaisd_bench, "relaisd_bench",
                                  {"RELAISD_LATENCY_PROBES": os.path.join(scratch, "probes.txt")}).start()
            running.append(bench_daemon)
            results["status_latency_memory_bus"] = status_latency(args, bench_daemon, scratch)
            results["server_latency_memory_bus"] = server_latency(args, bench_daemon, scratch)
            results["status_throughput_memory_bus"] = status_throughput(args, bench_daemon, scratch, (8, 32))
            bench_daemon.stop()

        if want("flood"):
            log("handshake flood against established clients (relaisd_bench) ...")
            flood_daemon = Daemon(args, scratch, args.relaisd_bench, "relaisd_bench").start()
            running.append(flood_daemon)
            results["handshake_flood"] = handshake_flood(args, flood_daemon, scratch)
            flood_daemon.stop()

        if any(want(g) for g in ("board", "idle", "memory", "toggle", "metrics", "page", "handshakes", "fanout")):
            log("relaisd on the emulated board ...")
            daemon = Daemon(args, scratch, args.relaisd, "relaisd").start()
            running.append(daemon)
            results["startup_s"] = daemon.startup_s
            time.sleep(1.0)
            if want("idle"):
                log("idle cost ...")
                results["idle_cost"] = idle_cost(args, daemon)
            if want("memory"):
                log("memory ...")
                results["memory"] = memory(args, daemon)
            if want("board"):
                log("status on the emulated bus ...")
                results["status_latency_emuboard"] = status_latency(args, daemon, scratch)
                results["status_throughput_emuboard"] = status_throughput(args, daemon, scratch)
            if want("toggle"):
                log("toggles ...")
                results["toggle"] = toggles(args, daemon)
            if want("metrics"):
                log("/metrics scrapes ...")
                results["metrics"] = metrics_scrapes(args, daemon)

            if want("page") or want("handshakes"):
                with tls_connect(daemon.port) as s:
                    status, page = http1_get(s, "/")
                if status != 200:
                    raise RuntimeError(f"page answered {status}")
                nginx = Nginx(args, scratch, page).start()
                running.append(nginx)
                results["page_bytes"] = len(page)
                log("page and handshakes against nginx ...")
            if want("page"):
                results["page_throughput"] = page_throughput(args, daemon, nginx, scratch)
                # The transport alone: a short redirect on both sides, no template.
                results["redirect_throughput"] = page_throughput(args, daemon, nginx, scratch, "//", "/hs")
            if want("handshakes"):
                results["tls_handshakes"] = handshakes(args, daemon, nginx)
            if want("fanout"):
                log("event stream with 1, 100 and 1000 subscribers ...")
                results["push_fanout"] = push_fanout(args, daemon, scratch)
            results["memory_after_load"] = proc_memory(daemon.pid)
            daemon.stop()

        if want("attack"):
            log("memory ceiling under every attack at once ...")
            results["attack_memory"] = attack_memory_ceiling(args, scratch)

        if want("mqtt"):
            log("MQTT publish delay (mosquitto) ...")
            results["mqtt_publish_delay"] = mqtt_publish_delay(args, scratch)

        if want("guards"):
            log("guards: reaction time and bus rounds ...")
            results["guard_reaction"] = guard_reaction(args, scratch)
            results["guard_bus_rounds"] = guard_bus_rounds(args, scratch)
    finally:
        for process in reversed(running):
            try:
                process.stop()
            except Exception as e:  # keep stopping the others
                log(f"stop failed: {e}")
        if os.environ.get("RELAISD_BENCH_KEEP") != "1":
            shutil.rmtree(scratch, ignore_errors=True)
        else:
            log(f"kept {scratch}")

    finish(args, results, started)


if __name__ == "__main__":
    main()
