"""Memory of the running dictation service over many dictations against the scripted cloud,
and how often the service wakes up while idle.

Runs the real `parlomo daemon` (of a test build, whose cloud address is wss://localhost:47443)
in a scratch profile, with a generated recording as the recorder and a typing command that
does nothing, against tests/fixtures/cloud/persistent.py on port 47443 over TLS with a CA
made here. Each dictation: toggle, then the recording ends by itself after its silence.

The first row is taken after the first dictation, once the engine, the history database and
the connection are all in place, so later rows show growth rather than start-up. Each row has
the anonymous resident memory (RssAnon: the heap and the stacks, what a leak grows), the whole
resident size (VmRSS, most of which is shared libraries), the open descriptors and the threads.
Then the service is left idle for --idle seconds and its threads' context switches counted: each
is a wake-up. Run by scripts/bench, or by hand:

    /usr/bin/python3 tests/e2e/bench_service_memory.py build-test/parlomo [--dictations 1000] [--json FILE]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(TESTS, "fixtures")


def make_certificate(directory):
    """A CA and a certificate for localhost signed by it; returns (ca, cert, key)."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, cert = (os.path.join(directory, name) for name in ("cloud.key", "cloud.csr", "cloud.pem"))
    ext = os.path.join(directory, "ext.cnf")
    with open(ext, "w") as handle:
        handle.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=bench CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=localhost"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca, cert, key


def exchange(path, command):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(10)
        client.connect(path)
        client.sendall(command.encode() + b"\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = client.recv(65536)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


def status_fields(path):
    fields = {}
    with open(path) as handle:
        for line in handle:
            name, _, value = line.partition(":")
            fields[name] = value.split()[0] if value.split() else ""
    return fields


def sample(pid):
    status = status_fields("/proc/%d/status" % pid)
    return {"rss_anon_kib": int(status["RssAnon"]), "vm_rss_kib": int(status["VmRSS"]),
            "fds": len(os.listdir("/proc/%d/fd" % pid)), "threads": int(status["Threads"])}


def context_switches(pid):
    """Thread name -> context switches so far, summed over the threads of that name."""
    switches = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            status = status_fields("/proc/%d/task/%s/status" % (pid, tid))
        except FileNotFoundError:
            continue
        name = "%s[%s]" % (status["Name"], "main" if tid == str(pid) else "thread")
        count = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
        switches[name] = switches.get(name, 0) + count
    return switches


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("parlomo")
    parser.add_argument("--dictations", type=int, default=1000)
    parser.add_argument("--idle", type=float, default=30.0, help="seconds of idle service to count wake-ups over")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    rows = []

    with tempfile.TemporaryDirectory(prefix="parlomo-memory-") as home:
        ca, cert, key = make_certificate(home)
        server = subprocess.Popen([sys.executable, "-u", os.path.join(FIXTURES, "ws_server.py"), "--tls", cert, key,
                                   "--port", "47443", "--handler", os.path.join(FIXTURES, "cloud", "persistent.py")],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(home, "config", "parlomo"))
        with open(os.path.join(home, "config", "parlomo", "settings.json"), "w") as handle:
            json.dump({"silence_timeout_ms": 500}, handle)
        run = os.path.join(home, "run")
        env = {
            "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_STATE_HOME": os.path.join(home, "state"),
            "XDG_RUNTIME_DIR": run, "PARLOMO_DISABLE_AUTO_UPDATE": "1", "LANG": "C.UTF-8",
            "PATH": "/usr/bin:/bin", "SSL_CERT_FILE": ca, "SORELL_TEXT_COMMAND": "/bin/true",
            # 0.4 s of voice, then 0.8 s of silence, as fast as the service reads it.
            "PARLOMO_AUDIO_COMMAND": "%s '%s' --loud 4 --silence 8 --then hang" % (
                sys.executable, os.path.join(FIXTURES, "pcm_generator.py")),
        }
        daemon = subprocess.Popen([args.parlomo, "daemon"], env=env, stdin=subprocess.DEVNULL)
        path = os.path.join(run, "parlomo.sock")
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    if exchange(path, "status")["model_progress"] == 100:
                        break
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    raise SystemExit("the service did not come up")
                time.sleep(0.05)
            time.sleep(1)  # the pre-connection
            print("dictations  RssAnon_KiB  VmRSS_KiB  fds  threads  seconds")
            began = time.monotonic()
            for n in range(1, args.dictations + 1):
                exchange(path, "toggle")
                while True:
                    status = exchange(path, "status")
                    if not status["recording"]:
                        break
                    time.sleep(0.002)
                if status["status"] != "ready":
                    raise SystemExit("dictation %d ended with %s: %s" % (n, status["status"], status["status_detail"]))
                if n in (1, 10) or n % 100 == 0 or n == args.dictations:
                    row = dict(sample(daemon.pid), dictations=n, seconds=time.monotonic() - began)
                    rows.append(row)
                    print("%10d  %11d  %9d  %3d  %7d  %7.1f" % (n, row["rss_anon_kib"], row["vm_rss_kib"], row["fds"],
                                                               row["threads"], row["seconds"]), flush=True)
            first = context_switches(daemon.pid)
            time.sleep(args.idle)
            last = context_switches(daemon.pid)
            wakeups = {name: (last.get(name, 0) - first.get(name, 0)) * 60.0 / args.idle for name in last}
            print("idle wake-ups per minute: %.0f (%s)" % (sum(wakeups.values()), ", ".join(
                "%s %.0f" % (name, count) for name, count in sorted(wakeups.items()) if count)), flush=True)
            if args.json:
                with open(args.json, "w") as handle:
                    json.dump({"rows": rows, "idle_wakeups_per_minute": sum(wakeups.values()),
                               "idle_wakeups_by_thread": wakeups}, handle)
            exchange(path, "quit")
            daemon.wait(10)
        finally:
            if daemon.poll() is None:
                daemon.kill()
                daemon.wait()
            server.stdin.close()
            server.wait(10)


if __name__ == "__main__":
    main()
