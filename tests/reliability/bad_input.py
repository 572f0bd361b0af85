"""Sends a table of malformed requests over the wire and checks each documented answer, that
nothing unintended is stored and that the service keeps serving."""
import os
import socket
import sqlite3
import sys
import time

from pelorn_proc import Service, free_port, scratch_dir

LIMIT = 4096
CREATE = b"/api/event/vm/create"
GOOD = b'{"cloudEvent":{"id":"good","source":"s","time":"2030-01-01T00:00:00Z"}}'
CHUNKED_GOOD = hex(len(GOOD))[2:].encode() + b"\r\n" + GOOD + b"\r\n0\r\n\r\n"


def probe(n):
    """The event that shows the service still stores, under an id of its own for every case: the
    same one twice would be a repeated delivery, answered as the first and not stored again."""
    return GOOD.replace(b'"id":"good"', b'"id":"good-%d"' % n)


def req(method, path, body=b"", headers=b"", length=None):
    if length is None:
        length = len(body)
    return (method + b" " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
            b"Content-Length: " + str(length).encode() + b"\r\n\r\n" + body)


# (name, raw request, expected status or None for "connection closed without answer",
#  expected body prefix or None, Events rows this case may add)
CASES = [
    ("empty body", req(b"POST", CREATE), 400, b"Invalid JSON body\n", 0),
    ("array", req(b"POST", CREATE, b"[]"), 400, b"Invalid JSON body\n", 0),
    ("string", req(b"POST", CREATE, b'"x"'), 400, b"Invalid JSON body\n", 0),
    ("number", req(b"POST", CREATE, b"12"), 400, b"Invalid JSON body\n", 0),
    ("true", req(b"POST", CREATE, b"true"), 400, b"Invalid JSON body\n", 0),
    ("truncated object", req(b"POST", CREATE, b'{"cloudEvent":{"id":"a"'), 400,
     b"Invalid JSON body\n", 0),
    ("two values", req(b"POST", CREATE, b"{} {}"), 400, b"Invalid JSON body\n", 0),
    ("cloudEvent array", req(b"POST", CREATE, b'{"cloudEvent":[]}'), 400, b"Invalid JSON body\n",
     0),
    ("data string", req(b"POST", CREATE, b'{"cloudEvent":{"data":"x"}}'), 400,
     b"Invalid JSON body\n", 0),
    ("fractional Key", req(b"POST", CREATE, b'{"cloudEvent":{"data":{"Key":12.0}}}'), 400,
     b"Invalid JSON body\n", 0),
    ("Key beyond int64", req(b"POST", CREATE,
                             b'{"cloudEvent":{"data":{"Key":9223372036854775808}}}'), 400,
     b"Invalid JSON body\n", 0),
    ("NUL byte outside strings", req(b"POST", CREATE, b'{"cloudEvent":\x00{}}'), 400,
     b"Invalid JSON body\n", 0),
    ("invalid UTF-8 in a string",
     req(b"POST", CREATE, b'{"cloudEvent":{"id":"\xff\xfe","source":"s"}}'), 200,
     b"Create Request : ", 1),
    ("escaped NUL in a string",
     req(b"POST", CREATE, b'{"cloudEvent":{"id":"a\\u0000b","source":"s"}}'), 200,
     b"Create Request : ", 1),
    ("body shorter than Content-Length", req(b"POST", CREATE, b"{}", length=50),
     500, b"Invalid data received", 0),
    ("oversize body", req(b"POST", CREATE, b"{" + b" " * (LIMIT + 10) + b"}"), 413, None, 0),
    ("oversize Content-Length", req(b"POST", CREATE, b"", length=LIMIT * 1000), 413, None, 0),
    ("GET on create", req(b"GET", CREATE), 400, b"Invalid JSON body\n", 0),
    ("DELETE on import", req(b"DELETE", b"/api/import/vm"), 400, b"Invalid JSON body\n", 0),
    ("unknown method", req(b"BREW", b"/"), 200, b"<!doctype html>", 0),
    ("huge header", req(b"GET", b"/", headers=b"X-Big: " + b"a" * (1 << 20) + b"\r\n"), 431,
     None, 0),
    ("traversal under assets", req(b"GET", b"/assets/../../etc/passwd"), 301, None, 0),
    ("encoded traversal under assets", req(b"GET", b"/assets/%2e%2e/%2e%2e/etc/passwd"), 301,
     None, 0),
    ("missing asset", req(b"GET", b"/assets/css/none.css"), 404, b"404 page not found\n", 0),
    ("garbage request line", b"\x16\x03\x01garbage\r\n\r\n", 400, None, 0),
    # Framings that another reader of the same bytes could take differently: refused, not read.
    ("xchunked beside Content-Length",
     req(b"POST", CREATE, GOOD, headers=b"Transfer-Encoding: xchunked\r\n"), 400, None, 0),
    ("xchunked alone", b"POST " + CREATE + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
     b"Transfer-Encoding: xchunked\r\n\r\n" + GOOD, 400, None, 0),
    ("chunked beside Content-Length",
     req(b"POST", CREATE, CHUNKED_GOOD, headers=b"Transfer-Encoding: chunked\r\n"), 400, None, 0),
    ("bare LF line ends", b"POST " + CREATE + b" HTTP/1.1\nHost: x\nConnection: close\n"
     b"Content-Length: " + str(len(GOOD)).encode() + b"\n\n" + GOOD, 400, None, 0),
    ("bare LF request line alone", b"GET / HTTP/1.1\n", 400, None, 0),
]


# Requests cut short: the client half-closes after sending them, as a client does that gives up
# sending but still reads the answer.
HALF_CLOSED = {"body shorter than Content-Length"}


def send(port, raw, half_close):
    with socket.create_connection(("127.0.0.1", port), 5) as s:
        s.settimeout(20)
        try:
            s.sendall(raw)
            if half_close:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
    return data


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = []
    with scratch_dir() as work:
        port = free_port()
        svc = Service(binary, work, {"BIND_IP": "127.0.0.1", "BIND_PORT": str(port),
                                     "BIND_DISABLE_TLS": "true", "LOG_LEVEL": "error",
                                     "MAX_BODY_BYTES": str(LIMIT),
                                     "VCENTER_POLLING_SECONDS": "1h"})
        svc.start(timeout=60)
        try:
            expected_rows = 0
            slowest_refusal = 0.0
            for n, (name, raw, status, body, rows) in enumerate(CASES):
                started = time.monotonic()
                answer = send(port, raw, half_close=status is None or name in HALF_CLOSED)
                if status is not None:
                    slowest_refusal = max(slowest_refusal, time.monotonic() - started)
                expected_rows += rows
                if status is None:
                    if answer:
                        failures.append(f"{name}: expected no answer, got {answer[:60]!r}")
                    continue
                head, _, got_body = answer.partition(b"\r\n\r\n")
                line = head.split(b"\r\n", 1)[0]
                parts = line.split(b" ")
                got = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None
                if got != status:
                    failures.append(f"{name}: status {got} ({line!r}), want {status}")
                elif body is not None and not got_body.startswith(body):
                    failures.append(f"{name}: body {got_body[:60]!r}, want {body!r}...")
                # The service must keep serving after every case.
                alive = send(port, req(b"POST", CREATE, probe(n)), half_close=False)
                expected_rows += 1
                if not alive.startswith(b"HTTP/1.1 200"):
                    failures.append(f"after {name}: service stopped serving ({alive[:40]!r})")
                    break
            db = sqlite3.connect(os.path.join(work, "db.sqlite3"))
            stored = db.execute('SELECT count(*) FROM "Events"').fetchone()[0]
            db.close()
            if stored != expected_rows:
                failures.append(f"{stored} Events rows stored, want {expected_rows}")
            print(f"cases={len(CASES)} stored_rows={stored} expected_rows={expected_rows} "
                  f"slowest_answer={slowest_refusal:.2f}s")
        finally:
            svc.kill(sig=2)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
