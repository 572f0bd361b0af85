"""Runs the service with a distinctive vCenter password and API token at debug level, drives
every path that handles them (right, wrong and missing tokens; create events the job logs in
for; disk-change modify events that log in from the request; a vCenter that refuses the
password) and fails when any log line or answer holds either secret in any common encoding.
A trap listener that is not an allowed vCenter is named as the source of events and must see
no connection at all."""
import base64
import datetime
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape as xml_escape

from pelorn_proc import Service, free_port, scratch_dir, simulator_binary

USER = "svc-inventory@vsphere.local"


def rand_hex(n):
    # This file's own name hides the standard library's secrets module.
    return os.urandom(n).hex()


class Trap:
    """A plain TCP listener that counts every connection it is offered."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.stopped:
                conn.close()
                return
            self.connections += 1
            conn.close()

    def close(self):
        self.stopped = True
        # Wakes the accept so the thread ends; this connection is not counted.
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
        except OSError:
            pass
        self.thread.join(5)
        self.sock.close()


class Vcsim:
    """The simulator wrapper with one accepted user and password."""

    def __init__(self, binary, password):
        self.proc = subprocess.Popen([binary, "-user", USER, "-pass", password],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.sdk = None
        self.vms = []
        deadline = time.time() + 60
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the simulator ended before READY")
            line = line.strip()
            if line.startswith("SDK "):
                self.sdk = line[4:]
            elif line.startswith("VM "):
                self.vms.append(json.loads(line[3:]))
            elif line == "READY":
                break
        if self.sdk is None or not self.vms:
            raise RuntimeError("the simulator printed no address or no VMs")
        self.host_port = urllib.parse.urlsplit(self.sdk).netloc

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def aligned_base64(secret):
    """Base64 pieces that appear wherever `secret` is embedded in base64-encoded text, whatever
    its offset: for each of the three alignments, the characters made of its bytes alone."""
    pieces = set()
    raw = secret.encode()
    for k in range(3):
        enc = base64.b64encode(b"\0" * k + raw).decode()
        start = -(-4 * k // 3)
        end = (k + len(raw)) // 3 * 4
        piece = enc[start:end]
        if len(piece) >= 8:
            pieces.add(piece)
            pieces.add(piece.replace("+", "-").replace("/", "_"))
    return pieces


def forbidden_forms(secret, core):
    """Every text whose presence would reveal `secret`. `core` is its random part, which no
    escaping changes (hex digits), so it catches JSON, XML, URL and shell quoting alike."""
    forms = {secret, core, urllib.parse.quote(secret, safe=""), urllib.parse.quote_plus(secret),
             xml_escape(secret), json.dumps(secret)[1:-1]}
    forms |= aligned_base64(secret)
    forms |= aligned_base64(core)
    return forms


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def event(source, vm, kind, message="", modified=None, key=1000):
    data = {
        "Key": key,
        "ChainId": key,
        "CreatedTime": now_text(),
        "UserName": "VSPHERE.LOCAL\\Administrator",
        "Datacenter": {"Name": vm["datacenter_name"],
                       "Datacenter": {"Type": "Datacenter", "Value": vm["datacenter"]}},
        "ComputeResource": {"Name": vm["cluster"],
                            "ComputeResource": {"Type": "ClusterComputeResource",
                                                "Value": "domain-c1"}},
        "Host": {"Name": vm["host"], "Host": {"Type": "HostSystem", "Value": "host-1"}},
        "Vm": {"Name": vm["name"], "Vm": {"Type": "VirtualMachine", "Value": vm["moref"]}},
        "FullFormattedMessage": message,
    }
    if modified is not None:
        data["configChanges"] = {"modified": modified}
    return {"cloudEvent": {"id": rand_hex(8), "source": source, "specversion": "1.0",
                           "type": "com.vmware.event.router/event", "subject": kind,
                           "time": now_text(), "data": data}}


def disk_change(source, vm, key):
    return event(source, vm, "VmReconfiguredEvent",
                 message=f"Reconfigured {vm['name']} on {vm['host']} in {vm['datacenter_name']}."
                         f" Modified: config.hardware.device(2000).backing.fileName: "
                         f"\"[LocalDS_0] {vm['name']}/{vm['name']}.vmdk\"",
                 modified="config.hardware.device(2000).capacityInKB: 10485760 -> 20971520;\n",
                 key=key)


def request(port, path, body, authorization):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"Content-Type": "application/json"}
    if authorization is not None:
        headers["Authorization"] = authorization
    conn.request("POST" if body is not None else "GET", path,
                 body=json.dumps(body) if body is not None else None, headers=headers)
    resp = conn.getresponse()
    text = resp.read().decode("utf-8", "replace")
    head = "".join(f"{k}: {v}\n" for k, v in resp.getheaders())
    conn.close()
    return resp.status, f"HTTP {resp.status} {resp.reason}\n{head}\n{text}"


def wait_for(pred, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return True
        time.sleep(0.2)
    return False


def run(binary, vcsim_binary, log_output):
    failures = []
    password = f"pw-{rand_hex(12)}&<+/=!"
    pw_core = password[3:27]
    token = f"tok-{rand_hex(16)}"
    tok_core = token[4:]
    forbidden = {f: "password" for f in forbidden_forms(password, pw_core)}
    forbidden.update({f: "token" for f in forbidden_forms(token, tok_core)})
    forbidden.update({f: "user and password"
                      for f in aligned_base64(f"{USER}:{password}")})

    trap = Trap()
    good = Vcsim(vcsim_binary, password)
    # Accepts only another password, so every login there sends ours and is refused.
    refusing = Vcsim(vcsim_binary, f"other-{rand_hex(8)}")
    answers = []
    with scratch_dir() as work:
        # Found in the working directory, so the data stays in this scratch directory.
        open(os.path.join(work, "db.sqlite3"), "w").close()
        port = free_port()
        svc = Service(binary, work, {
            "BIND_IP": "127.0.0.1", "BIND_PORT": str(port), "BIND_DISABLE_TLS": "true",
            "LOG_LEVEL": "debug", "LOG_OUTPUT": log_output, "API_TOKEN": token,
            "VCENTER_POLLING_SECONDS": "1s",
            # The simulators speak plain http, which only an http:// entry allows.
            "VCENTER_ALLOWED_HOSTS": f"http://{good.host_port},http://{refusing.host_port}",
            "VCENTER_USERNAME": USER, "VCENTER_PASSWORD": password,
            "VCENTER_CONNECT_TIMEOUT": "5s", "VCENTER_CALL_TIMEOUT": "20s"})
        try:
            svc.start(timeout=60)
            trap_url = f"http://127.0.0.1:{trap.port}/sdk"
            vm_good, vm_refused = good.vms[0], refusing.vms[0]
            trap_vm = dict(vm_good, moref="vm-424242", name="trap-vm")
            bearer = f"Bearer {token}"

            def expect(status_want, path, body, authorization, what):
                status, text = request(port, path, body, authorization)
                answers.append(text)
                if status not in status_want:
                    failures.append(f"{what}: status {status}, want {sorted(status_want)}")

            create = "/api/event/vm/create"
            modify = "/api/event/vm/modify"
            wrong = [None, "Bearer tok-wrong", f"Bearer {token}x", f"Bearer {token[:-1]}",
                     f"Basic {base64.b64encode(token.encode()).decode()}", token, "Bearer ",
                     f"Bearer {password}"]
            for auth in wrong:
                expect({401}, create, event(good.sdk, vm_good, "VmCreatedEvent"), auth,
                       f"create with authorization {auth!r}")
                expect({401}, modify, disk_change(trap_url, trap_vm, 7), auth,
                       f"modify to the trap with authorization {auth!r}")
            expect({200}, "/", None, None, "status page without a token")

            expect({200}, create, event(good.sdk, vm_good, "VmCreatedEvent", key=11), bearer,
                   "create naming the simulator")
            expect({200}, create, event(refusing.sdk, vm_refused, "VmCreatedEvent", key=12),
                   f"bearer {token}", "create naming the refusing simulator (lower-case scheme)")
            expect({200}, create, event(trap_url, trap_vm, "VmCreatedEvent", key=13), bearer,
                   "create naming the trap")
            expect({200}, create, event(f"127.0.0.1:{trap.port}", trap_vm, "VmCreatedEvent",
                                        key=14), bearer, "create naming the trap without scheme")
            expect({200}, modify, disk_change(good.sdk, vm_good, 21), bearer,
                   "disk change on the simulator")
            expect({200}, modify, disk_change(refusing.sdk, vm_refused, 22), bearer,
                   "disk change on the refusing simulator")
            expect({200}, modify, disk_change(trap_url, trap_vm, 23), bearer,
                   "disk change naming the trap")
            expect({200}, modify, disk_change(f"http://someone:theirs@127.0.0.1:{trap.port}/sdk",
                                              trap_vm, 24), bearer,
                   "disk change naming the trap with credentials of its own")

            # The job's first run comes about 10 s after start, then every second.
            if not wait_for(lambda: svc.stdout_text().count("Marked event as processed") >= 1,
                            60):
                failures.append("the job never processed the simulator's create event")
            # A few more runs, which retry the refused and the trap events.
            started = svc.stdout_text().count("Started Events processing")
            wait_for(lambda: svc.stdout_text().count("Started Events processing") >= started + 3,
                     30)
        finally:
            rc = svc.kill(sig=2) if svc.proc is not None else None
            good.close()
            refusing.close()
            trap.close()
        if rc != 0:
            failures.append(f"the service ended with {rc} on SIGINT")
        logs = {"stdout": svc.stdout_text(), "stderr": svc.stderr_text()}

    # The run must have gone down every path, or the absence of secrets proves nothing.
    out = logs["stdout"]
    logins = out.count("successfully connected to vCenter")
    if logins < 2:
        failures.append(f"{logins} successful vCenter logins logged, want the request's and the "
                        "job's")
    if "Unable to connect to vCenter" not in out:
        failures.append("no refused vCenter login was logged")
    if "rejected API request without valid token" not in out:
        failures.append("no rejected request was logged")
    if trap.connections:
        failures.append(f"the trap listener, not an allowed vCenter, got {trap.connections} "
                        "connection(s)")

    for name, text in list(logs.items()) + [(f"answer {i}", a) for i, a in enumerate(answers)]:
        for lineno, line in enumerate(text.splitlines(), 1):
            for form, what in forbidden.items():
                if form in line:
                    failures.append(f"{name} line {lineno} holds the {what} ({form!r}): "
                                    f"{line[:300]}")
                    break
    print(f"LOG_OUTPUT={log_output}: {len(out.splitlines())} stdout lines, "
          f"{len(logs['stderr'].splitlines())} stderr lines, {len(answers)} answers, "
          f"{logins} logins, {len(forbidden)} forbidden forms, trap connections "
          f"{trap.connections}")
    return failures


def main():
    binary = os.path.abspath(sys.argv[1])
    vcsim_binary = simulator_binary(binary, sys.argv[2:])
    if vcsim_binary is None:
        return 1
    failures = []
    for log_output in ("text", "json"):
        failures += [f"LOG_OUTPUT={log_output}: {f}" for f in run(binary, vcsim_binary,
                                                                 log_output)]
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("PASS: no secret in any log line or answer; the trap saw no connection")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
