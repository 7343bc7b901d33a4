"""Update benchmark: the start-up cost of the update check when the loopback update service
offers nothing and when its host refuses the connection, beside `curl` making the same request
(its own time_total); and the download, verification and unpacking of a 200 MB package from
the same loopback host, beside the same work done by the usual tools one after the other:
`curl` downloading it to a file, `openssl dgst -sha256` hashing the file and `tar -xzf`
unpacking it, with the peak memory of each.

Usage: /usr/bin/python3 tests/update/bench_update_install.py PROBE [--package-mb 200]
           [--checks 15] [--rounds 3] [--json FILE]

PROBE is build-test/tests/update/update_probe. The package is made at run time (incompressible
contents, so the archive is as large as the package) in a temporary directory and deleted
afterwards. The best of the rounds counts; check times are medians over fresh processes.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "provision"))
from bench_provision import FIXTURES, make_certificate, run_measured, sha256_of  # noqa: E402


def make_package(work, size):
    """A package whose client tree holds one incompressible file of `size` bytes."""
    root = os.path.join(work, "pkg", "Parlomo-Linux")
    dist = os.path.join(root, "runtime", "client", "parlomo.dist")
    os.makedirs(dist)
    for path in (os.path.join(root, "parlomo"), os.path.join(root, "runtime", "client", "parlomo"),
                 os.path.join(dist, "parlomo")):
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho 9.9.9\n")
        os.chmod(path, 0o755)
    with open(os.path.join(dist, "parlomo-service.so"), "wb") as f:
        left = size
        while left > 0:
            block = os.urandom(min(left, 1 << 20))
            f.write(block)
            left -= len(block)
    archive = os.path.join(work, "root", "update.tar.gz")
    os.makedirs(os.path.dirname(archive))
    with tarfile.open(archive, "w:gz", compresslevel=1) as tar:
        tar.add(root, arcname="Parlomo-Linux")
    shutil.rmtree(os.path.join(work, "pkg"))
    return archive


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--package-mb", type=int, default=200)
    parser.add_argument("--checks", type=int, default=15)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    probe = os.path.abspath(args.probe)
    curl = shutil.which("curl") or sys.exit("curl is needed as the floor")

    work = tempfile.mkdtemp(prefix="parlomo-update-bench-")
    host = None
    try:
        make_certificate(work)
        archive = make_package(work, args.package_mb * 1000 * 1000)
        size = os.path.getsize(archive)
        digest = sha256_of(archive)
        root = os.path.dirname(archive)
        os.makedirs(os.path.join(root, "api", "v1", "update"))
        with open(os.path.join(root, "api", "v1", "update", "check"), "w") as f:
            f.write('{"noticeAvailable": false, "updateAvailable": false}')
        host = subprocess.Popen(["/usr/bin/python3", os.path.join(FIXTURES, "download_host.py"), "--tls",
                                 os.path.join(work, "host.pem"), os.path.join(work, "host.key"), "--root", root],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
        port = int(host.stdout.readline().split()[1])
        # The host prints a line per request: drain them so it never blocks.
        import threading
        threading.Thread(target=lambda: [None for _ in host.stdout], daemon=True).start()
        ca = os.path.join(work, "ca.pem")
        data_root = os.path.join(work, "data")
        os.makedirs(data_root)
        results = {}

        def checks(name, api_root):
            env = dict(os.environ, SSL_CERT_FILE=ca, PARLOMO_DEVELOPER_MODE="1", PARLOMO_UPDATE_API=api_root)
            env.pop("PARLOMO_DISABLE_AUTO_UPDATE", None)
            ours, floor = [], []
            body = '{"appVersion":"1.5.119","platform":"linux","updateProtocol":2}'
            for _ in range(args.checks):
                out = subprocess.run([probe, "check", data_root], env=env, capture_output=True, text=True, check=True)
                ours.append(float(out.stdout.split()[0]))
                out = subprocess.run([curl, "-sS", "-o", "/dev/null", "-w", "%{time_total}", "--cacert", ca,
                                      "-H", "Content-Type: application/json", "-A", "Parlomo-Updater/1.5.119",
                                      "--data-binary", body, api_root + "/api/v1/update/check"],
                                     capture_output=True, text=True)
                floor.append(float(out.stdout.strip() or "0") * 1000)
            results[name] = {"ms": statistics.median(ours), "floor_ms": statistics.median(floor)}
            print("check %-14s parlomo %6.2f ms   curl %6.2f ms (medians of %d fresh processes)"
                  % (name, results[name]["ms"], results[name]["floor_ms"], args.checks))

        checks("no update", "https://localhost:%d" % port)
        checks("refused", "https://localhost:%d" % free_port())

        openssl = shutil.which("openssl") or sys.exit("openssl is needed for the floor")
        tar = shutil.which("tar") or sys.exit("tar is needed for the floor")
        runs = {"floor": [], "parlomo": []}
        for round_ in range(args.rounds):
            for name in ("floor", "parlomo"):
                out = os.path.join(work, "out")
                os.makedirs(out)
                url = "https://localhost:%d/update.tar.gz" % port
                env = dict(os.environ, SSL_CERT_FILE=ca)
                if name == "floor":
                    # The same work by the usual tools, one after the other: download to a
                    # file, hash it, unpack it.
                    fetched = os.path.join(out, "a.tar.gz")
                    extracted = os.path.join(out, "extracted")
                    os.makedirs(extracted)
                    steps = [[curl, "-sS", "--fail", "--cacert", ca, "-o", fetched, url],
                             [openssl, "dgst", "-sha256", fetched],
                             [tar, "-xzf", fetched, "-C", extracted]]
                    measured = [run_measured(argv, env) for argv in steps]
                    elapsed = sum(m[0] for m in measured)
                    peak = max(m[2] for m in measured)
                else:
                    elapsed, cpu, peak = run_measured([probe, "fetch", url, str(size), digest, out], env)
                shutil.rmtree(out)
                runs[name].append((elapsed, peak))
                print("package round=%d %-8s %6.2f s %7.1f MB/s peak_rss=%.1f MB"
                      % (round_ + 1, name, elapsed, size / elapsed / 1e6, peak / 1024))
        best = {name: min(r[0] for r in v) for name, v in runs.items()}
        peak = {name: max(r[1] for r in v) / 1024 for name, v in runs.items()}
        results["package"] = {"mb": size / 1e6, "s": best["parlomo"], "floor_s": best["floor"],
                              "ratio": best["parlomo"] / best["floor"], "peak_mb": peak["parlomo"],
                              "floor_peak_mb": peak["floor"]}
        print()
        print("package %.0f MB: download+verify+unpack %.2f s (%.0f MB/s), curl+openssl dgst+tar -xzf %.2f s "
              "(%.0f MB/s), ratio %.2f (aim <= 1.20); peak memory %.1f MB (aim < 40 MB), floor's tools %.1f MB"
              % (size / 1e6, best["parlomo"], size / best["parlomo"] / 1e6, best["floor"], size / best["floor"] / 1e6,
                 results["package"]["ratio"], peak["parlomo"], peak["floor"]))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(results, f)
    finally:
        if host:
            host.stdin.close()
            host.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
