"""A vCenter that accepts connections and never answers holds every modify event with disk
lines that names it. Sends more such modify requests at once than the service has cores, and
checks that create events are still answered meanwhile: only the requests that need the hung
vCenter may wait on it. Prints the slowest create answer and what became of the modify ones."""
import datetime
import http.client
import json
import os
import socket
import sys
import threading
import time

from pelorn_proc import Service, free_port, scratch_dir

MODIFIES = max(16, (os.cpu_count() or 1) + 1)
CREATES = 20
# Far above a create's own time: fails only when creates wait on the modify requests.
CREATE_BOUND = 5.0


class Mute:
    """Accepts TCP connections, holds them open, and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.held = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


def now_text():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def event(source, kind, key, message="", modified=None):
    data = {
        "Key": key, "ChainId": key, "CreatedTime": now_text(),
        "UserName": "VSPHERE.LOCAL\\Administrator",
        "Datacenter": {"Name": "DC0", "Datacenter": {"Type": "Datacenter", "Value": "dc-1"}},
        "ComputeResource": {"Name": "C0", "ComputeResource": {
            "Type": "ClusterComputeResource", "Value": "domain-c1"}},
        "Host": {"Name": "H0", "Host": {"Type": "HostSystem", "Value": "host-1"}},
        "Vm": {"Name": f"vm{key}", "Vm": {"Type": "VirtualMachine", "Value": f"vm-{key}"}},
        "FullFormattedMessage": message,
    }
    if modified is not None:
        data["configChanges"] = {"modified": modified}
    return {"cloudEvent": {"id": f"ev-{key}", "source": source, "specversion": "1.0",
                           "type": "com.vmware.event.router/event", "subject": kind,
                           "time": now_text(), "data": data}}


def disk_change(source, key):
    return event(source, "VmReconfiguredEvent", key,
                 message=f"Reconfigured vm{key} on H0 in DC0. Modified: "
                         f"config.hardware.device(2000).backing.fileName: "
                         f"\"[LocalDS_0] vm{key}/vm{key}.vmdk\"",
                 modified="config.hardware.device(2000).capacityInKB: 10485760 -> 20971520;\n")


def post(port, path, body, timeout):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body=json.dumps(body),
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        return resp.status, resp.getheader("Retry-After")
    finally:
        conn.close()


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = []
    mute = Mute()
    source = f"https://127.0.0.1:{mute.port}/sdk"
    with scratch_dir() as work:
        port = free_port()
        svc = Service(binary, work, {
            "BIND_IP": "127.0.0.1", "BIND_PORT": str(port), "BIND_DISABLE_TLS": "true",
            "LOG_LEVEL": "error", "VCENTER_POLLING_SECONDS": "1h",
            "VCENTER_ALLOWED_HOSTS": f"127.0.0.1:{mute.port}",
            "VCENTER_USERNAME": "user", "VCENTER_PASSWORD": "pass", "VCENTER_INSECURE": "true",
            "VCENTER_CONNECT_TIMEOUT": "60s", "VCENTER_CALL_TIMEOUT": "60s"})
        modify_results = []

        def modify(key):
            started = time.monotonic()
            try:
                status, retry = post(port, "/api/event/vm/modify", disk_change(source, key), 90)
                modify_results.append((status, retry, time.monotonic() - started))
            except OSError as e:
                modify_results.append((None, None, time.monotonic() - started))

        try:
            svc.start(timeout=60)
            threads = [threading.Thread(target=modify, args=(100 + i,), daemon=True)
                       for i in range(MODIFIES)]
            for t in threads:
                t.start()
            deadline = time.monotonic() + 10
            while not mute.held and time.monotonic() < deadline:
                time.sleep(0.05)
            if not mute.held:
                failures.append("no modify request reached the hung vCenter")
            slowest = 0.0
            for i in range(CREATES):
                started = time.monotonic()
                try:
                    status, _ = post(port, "/api/event/vm/create",
                                     event(source, "VmCreatedEvent", 1000 + i), CREATE_BOUND)
                except OSError as e:
                    failures.append(f"create {i}: no answer within {CREATE_BOUND}s ({e})")
                    break
                slowest = max(slowest, time.monotonic() - started)
                if status != 200:
                    failures.append(f"create {i}: status {status}, want 200")
            # The ones that found no handler slot are told to come back.
            time.sleep(4)
            refused = [r for r in modify_results if r[0] == 503]
            for status, retry, _ in refused:
                if not retry:
                    failures.append("503 without Retry-After")
            print(f"modify_requests={MODIFIES} vcenter_connections={len(mute.held)} "
                  f"creates={CREATES} slowest_create={slowest:.3f}s "
                  f"modify_503_retry_after={len(refused)} "
                  f"modify_still_waiting={MODIFIES - len(modify_results)}")
        finally:
            mute.close()
            svc.kill(sig=2)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
