"""Provisioning benchmark: a 1 GB download from a loopback HTTPS host against its floor on the
same host in the same run, with the peak memory of each, and the verification of an installed
model file of the Whisper model's size against `sha256sum` of the same file.

The download's floor does what a verified download does: `curl` writes the file, then
`openssl dgst -sha256` digests it (the two in sequence; their times added, the larger peak).

Usage: /usr/bin/python3 tests/provision/bench_provision.py PROBE [--download-mb 1000]
           [--verify-bytes 1617884929] [--rounds 3] [--dir DIR] [--json FILE]

PROBE is build-test/tests/provision/provision_probe. The files are made at run time in a
temporary directory (DIR, default the system's) and deleted afterwards. Prints one line per
measurement and a summary with the ratios to the floors, from the best and from the median of
the rounds; --json writes the medians for scripts/bench's table.
"""

import argparse
import hashlib
import json
import statistics
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures")


def peak_of(pid):
    """The process's own peak resident memory so far (kB), or None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def run_measured(argv, env=None):
    """Runs argv to its end: (wall seconds, CPU seconds, peak resident memory in kB). The peak
    is the program's own (VmHWM after exec), read every few milliseconds while it runs: the
    rusage of a child spawned from this interpreter would count the interpreter's pages."""
    started = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, env if env is not None else os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    peak = 0
    while True:
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        value = peak_of(pid)
        if value:
            peak = max(peak, value)
        time.sleep(0.005)
    elapsed = time.monotonic() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed with status %d" % (argv[0], os.waitstatus_to_exitcode(status)))
    return elapsed, usage.ru_utime + usage.ru_stime, peak


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def make_certificate(directory):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Parlomo Bench CA")
    with open(os.path.join(directory, "host.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "host.key", "-out", "host.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "host.pem", "-days", "2", "-extfile", "host.ext")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--download-mb", type=int, default=1000)
    parser.add_argument("--verify-bytes", type=int, default=1617884929)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir")
    parser.add_argument("--json")
    args = parser.parse_args()
    probe = os.path.abspath(args.probe)
    curl = shutil.which("curl") or sys.exit("curl is needed as the download floor")
    openssl = shutil.which("openssl") or sys.exit("openssl is needed as the download floor's digest")
    sha256sum = shutil.which("sha256sum") or sys.exit("sha256sum is needed as the digest floor")

    work = tempfile.mkdtemp(prefix="parlomo-bench-", dir=args.dir)
    host = None
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        make_certificate(work)
        size = args.download_mb * 1000 * 1000
        source = os.path.join(root, "big.bin")
        make_file(source, size)
        digest = sha256_of(source)

        host = subprocess.Popen(["/usr/bin/python3", os.path.join(FIXTURES, "download_host.py"), "--tls",
                                 os.path.join(work, "host.pem"), os.path.join(work, "host.key"), "--root", root],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(host.stdout.readline().split()[1])
        url = "https://localhost:%d/big.bin" % port
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(work, "ca.pem"))
        target = os.path.join(work, "out", "big.bin")
        os.makedirs(os.path.dirname(target))

        results = {"floor": [], "parlomo": []}
        for round_ in range(args.rounds):
            for name in ("floor", "parlomo"):
                if name == "floor":
                    steps = [[curl, "-sS", "--fail", "--cacert", env["SSL_CERT_FILE"], "-o", target, url],
                             [openssl, "dgst", "-sha256", target]]
                else:
                    steps = [[probe, "download", url, target, str(size), digest]]
                measured = [run_measured(argv, env) for argv in steps]
                elapsed = sum(m[0] for m in measured)
                cpu = sum(m[1] for m in measured)
                peak = max(m[2] for m in measured)
                os.remove(target)
                results[name].append((elapsed, peak, cpu))
                print("download round=%d %-9s %7.2f s %8.1f MB/s cpu=%.2f s peak_rss=%.1f MB"
                      % (round_ + 1, name, elapsed, size / elapsed / 1e6, cpu, peak / 1024))
        os.remove(source)

        verify_source = os.path.join(work, "model.bin")
        make_file(verify_source, args.verify_bytes)
        verify = {"sha256sum": [], "parlomo": []}
        for round_ in range(args.rounds):
            for name, argv in (("sha256sum", [sha256sum, verify_source]), ("parlomo", [probe, "sha256", verify_source])):
                elapsed, cpu, peak = run_measured(argv)
                verify[name].append((elapsed, peak, cpu))
                print("verify   round=%d %-9s %7.2f s %8.1f MB/s cpu=%.2f s peak_rss=%.1f MB"
                      % (round_ + 1, name, elapsed, args.verify_bytes / elapsed / 1e6, cpu, peak / 1024))

        best = {name: min(r[0] for r in runs) for name, runs in results.items()}
        middle = {name: statistics.median(r[0] for r in runs) for name, runs in results.items()}
        peak = {name: max(r[1] for r in runs) / 1024 for name, runs in results.items()}
        vbest = {name: min(r[0] for r in runs) for name, runs in verify.items()}
        vmiddle = {name: statistics.median(r[0] for r in runs) for name, runs in verify.items()}
        cpu = {name: min(r[2] for r in runs) for name, runs in results.items()}
        print()
        for label, times, vtimes in (("best", best, vbest), ("median", middle, vmiddle)):
            print("%s of %d rounds:" % (label, args.rounds))
            print("download %d MB: parlomo %.0f MB/s, curl then openssl dgst %.0f MB/s, time ratio parlomo/floor %.2f"
                  " (aim <= 1.20)" % (size / 1e6, size / times["parlomo"] / 1e6, size / times["floor"] / 1e6,
                                      times["parlomo"] / times["floor"]))
            print("verify %.2f GB: parlomo %.0f MB/s, sha256sum %.0f MB/s, time ratio parlomo/sha256sum %.2f"
                  % (args.verify_bytes / 1e9, args.verify_bytes / vtimes["parlomo"] / 1e6,
                     args.verify_bytes / vtimes["sha256sum"] / 1e6, vtimes["parlomo"] / vtimes["sha256sum"]))
        print("client CPU time: parlomo %.2f s, curl then openssl dgst %.2f s" % (cpu["parlomo"], cpu["floor"]))
        print("peak memory: parlomo %.1f MB (aim < 40 MB), curl and openssl dgst %.1f MB"
              % (peak["parlomo"], peak["floor"]))
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"rounds": args.rounds, "download_bytes": size, "verify_bytes": args.verify_bytes,
                           "download_s": middle, "verify_s": vmiddle, "peak_mb": peak}, f)
    finally:
        if host:
            host.stdin.close()
            host.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
