#!/usr/bin/env python3
"""How often the MQTT link's first connection fails: N starts of the unchanged
daemon on the emulated board against Debian's mosquitto on loopback, plain
and with TLS. A start counts as failed when the daemon prints an MQTT warning
before its first "[✅] MQTT: verbunden", or when the broker logs a protocol
error. Prints the figures; never a pass/fail.

    python3 bench/mqtt_first_connects.py --build build/release --source . [--starts 100]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_bench import Daemon, free_port, run  # noqa: E402


def start_broker(scratch, tls, cert, key):
    port = free_port()
    conf = os.path.join(scratch, f"mosquitto-{'tls' if tls else 'plain'}.conf")
    with open(conf, "w") as f:
        f.write(f"user root\npersistence false\nallow_anonymous true\nlistener {port} 127.0.0.1\n")
        if tls:
            f.write(f"certfile {cert}\nkeyfile {key}\n")
    log_path = conf + ".log"
    log = open(log_path, "w")
    proc = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf, "-v"],
                            stdout=log, stderr=log, start_new_session=True)
    time.sleep(0.5)
    return proc, port, log_path


def one_start(args, scratch, broker_url, extra, log_path):
    before = os.path.getsize(log_path)
    daemon = Daemon(args, scratch, args.relaisd, "relaisd-mqtt",
                    config_extra=dict({"mqtt_broker": broker_url, "mqtt_topic_prefix": "starts"}, **extra))
    try:
        daemon.start()
        out_path = os.path.join(daemon.dir, "stdout.txt")
        deadline = time.monotonic() + 20
        text = ""
        while time.monotonic() < deadline:
            with open(out_path) as f:
                text = f.read()
            if "[✅] MQTT: verbunden" in text:
                break
            time.sleep(0.01)
        time.sleep(0.3)  # rounds and states go out after the connect
    finally:
        daemon.stop()
    first = text.find("[✅] MQTT: verbunden")
    warned = text.find("[⚠️] MQTT")
    with open(log_path) as f:
        f.seek(before)
        broker_log = f.read()
    failed = first < 0 or (0 <= warned < first) or "protocol error" in broker_log
    shutil.rmtree(daemon.dir, ignore_errors=True)
    return failed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--starts", type=int, default=100)
    args = p.parse_args()
    args.build, args.source = os.path.abspath(args.build), os.path.abspath(args.source)
    args.emuboard = os.path.join(args.build, "tools", "emuboard", "emuboard")
    args.relaisd = os.path.join(args.build, "src", "relaisd")
    args.index_html = os.path.join(args.source, "web", "static", "index.html")
    scratch = tempfile.mkdtemp(prefix="relaisd-mqtt-starts.")
    args.cert = os.path.join(scratch, "cert.pem")
    args.key = os.path.join(scratch, "key.pem")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", args.key, "-out", args.cert], timeout=30).check_returncode()
    try:
        for tls in (False, True):
            broker, port, log_path = start_broker(scratch, tls, args.cert, args.key)
            try:
                url = f"{'mqtts' if tls else 'mqtt'}://localhost:{port}"
                extra = {"mqtt_ca_file": args.cert} if tls else {}
                failed = sum(one_start(args, scratch, url, extra, log_path) for _ in range(args.starts))
                print(f"{'TLS  ' if tls else 'plain'}: {failed} failed first connections in {args.starts} starts",
                      flush=True)
            finally:
                broker.terminate()
                broker.wait(timeout=10)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
