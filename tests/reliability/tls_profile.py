"""Scans the running service's TLS listener with sslscan and openssl s_client and fails on any
difference from the profile it must offer."""
import os
import re
import socket
import subprocess
import sys

from pelorn_proc import Service, free_port, scratch_dir

WANT_PROTOCOLS = {"SSLv2": "disabled", "SSLv3": "disabled", "TLSv1.0": "disabled",
                  "TLSv1.1": "disabled", "TLSv1.2": "enabled", "TLSv1.3": "enabled"}
WANT_TLS12 = ["ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-SHA", "AES256-GCM-SHA384",
              "AES256-SHA"]
WANT_TLS13 = {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"}
WANT_GROUPS = {"secp256r1", "secp384r1", "secp521r1"}


def s_client(port, *args, data=b""):
    cmd = ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost",
           *args]
    p = subprocess.run(cmd, input=data, capture_output=True, timeout=20)
    return p.returncode, p.stdout.decode("utf-8", "replace") + p.stderr.decode("utf-8", "replace")


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = []
    with scratch_dir() as work:
        port = free_port()
        svc = Service(binary, work, {"BIND_IP": "127.0.0.1", "BIND_PORT": str(port),
                                     "LOG_LEVEL": "error", "VCENTER_POLLING_SECONDS": "1h"})
        svc.start(timeout=60)
        try:
            scan = subprocess.run(["sslscan", "--no-colour", f"127.0.0.1:{port}"],
                                  capture_output=True, text=True, timeout=120).stdout
            print(scan)
            for proto, state in WANT_PROTOCOLS.items():
                if not re.search(rf"^{re.escape(proto)}\s+{state}$", scan, re.M):
                    failures.append(f"{proto} is not {state}")
            tls12 = re.findall(r"^(?:Preferred|Accepted)\s+TLSv1\.2\s+\d+ bits\s+(\S+)", scan, re.M)
            if tls12 != WANT_TLS12:
                failures.append(f"TLS 1.2 suites {tls12}, want {WANT_TLS12} in that order")
            tls13 = set(re.findall(r"^(?:Preferred|Accepted)\s+TLSv1\.3\s+\d+ bits\s+(\S+)", scan,
                                   re.M))
            if tls13 != WANT_TLS13:
                failures.append(f"TLS 1.3 suites {sorted(tls13)}, want {sorted(WANT_TLS13)}")
            groups = set(re.findall(r"^TLSv1\.[23]\s+\d+ bits\s+(\S+)", scan, re.M))
            if groups != WANT_GROUPS:
                failures.append(f"key exchange groups {sorted(groups)}, want {sorted(WANT_GROUPS)}")
            if not re.search(r"Preferred TLSv1\.2\s+256 bits\s+ECDHE-RSA-AES256-GCM-SHA384\s+"
                             r"Curve P-521", scan):
                failures.append("P-521 is not the preferred group for TLS 1.2")

            rc, out = s_client(port, "-tls1_3", "-groups", "X25519")
            if rc == 0 and "Cipher is (NONE)" not in out:
                failures.append("a TLS 1.3 client offering only X25519 connected")
            # TLS 1.2 may still agree on a suite with RSA key transport, which needs no group;
            # what must never happen is an X25519 key exchange.
            rc, out = s_client(port, "-tls1_2", "-groups", "X25519")
            temp_key = re.search(r"Server Temp Key: (\S+)", out)
            if temp_key and "X25519" in temp_key.group(1):
                failures.append("a TLS 1.2 client got an X25519 key exchange")
            cipher = re.search(r"Cipher is (\S+)", out)
            if rc == 0 and cipher and cipher.group(1).startswith("ECDHE"):
                failures.append("a TLS 1.2 client offering only X25519 got an ECDHE suite")
            rc, out = s_client(port, "-alpn", "h2,http/1.1")
            if "ALPN protocol: http/1.1" not in out:
                failures.append("ALPN h2,http/1.1 did not select http/1.1")
            rc, out = s_client(port, "-cipher", "ECDHE-RSA-AES128-GCM-SHA256", "-tls1_2")
            if rc == 0 and "Cipher is (NONE)" not in out:
                failures.append("a TLS 1.2 suite outside the four was accepted")

            with socket.create_connection(("127.0.0.1", port), 5) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                s.settimeout(5)
                answer = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            if not answer.startswith(b"HTTP/1.0 400") or \
                    b"Client sent an HTTP request to an HTTPS server." not in answer:
                failures.append(f"plain HTTP on the TLS port got {answer[:120]!r}")
        finally:
            svc.kill(sig=2)
    for f in failures:
        print("FAIL:", f)
    print("TLS profile", "matches" if not failures else "differs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
