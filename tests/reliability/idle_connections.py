"""Holds 1,200 idle and half-open connections against the service, over plain HTTP and over
TLS, and checks that another client is still served while they are open: more than the usual
soft limit of 1024 descriptors, which the service raises to its hard limit."""
import http.client
import os
import resource
import socket
import ssl
import sys

from pelorn_proc import Service, free_port, scratch_dir

IDLE = 600
HALF_OPEN = 600


def hold_connections(port):
    held = []
    for i in range(IDLE + HALF_OPEN):
        s = socket.create_connection(("127.0.0.1", port), 5)
        if i >= IDLE:
            # Half-open: a request whose headers never end, or a TLS hello never followed up.
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        held.append(s)
    return held


def one_request(port, tls):
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=ctx)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/")
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, body


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = []
    for tls in (False, True):
        with scratch_dir() as work:
            port = free_port()
            env = {"BIND_IP": "127.0.0.1", "BIND_PORT": str(port), "LOG_LEVEL": "error",
                   "VCENTER_POLLING_SECONDS": "1h"}
            if not tls:
                env["BIND_DISABLE_TLS"] = "true"
            svc = Service(binary, work, env)
            # A service manager's usual soft limit: the service must raise it itself.
            svc.start(timeout=60, preexec=lambda: resource.setrlimit(
                resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
            held = []
            try:
                held = hold_connections(port)
                served = 0
                for _ in range(20):
                    status, body = one_request(port, tls)
                    if status == 200 and body.startswith(b"<!doctype html>"):
                        served += 1
                mode = "TLS" if tls else "plain"
                print(f"{mode}: held={len(held)} served={served}/20")
                if served != 20:
                    failures.append(f"{mode}: only {served} of 20 requests served")
            except (OSError, http.client.HTTPException) as e:
                failures.append(f"{'TLS' if tls else 'plain'}: {e!r}")
            finally:
                for s in held:
                    s.close()
                svc.kill(sig=2)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
