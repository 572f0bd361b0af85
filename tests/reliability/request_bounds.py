"""Bodies that make one request cost far more than its size, each against its bound: millions of
unmatched change lines (log lines), a configSpec or a raw body of megabytes (the diagnostic
printer on standard output), and one event with 2,000 disk lines (vCenter dialogues). Prints the
bytes each request added to standard output, its time, and the simulator requests of the disk
events."""
import http.client
import json
import os
import sys
import time

from no_secrets import USER, Vcsim, event, rand_hex
from pelorn_proc import Service, free_port, scratch_dir, simulator_binary

MODIFY = "/api/event/vm/modify"
# A few KiB of log and printer lines is what one request may add, whatever its body.
STDOUT_BOUND = 64 * 1024


def post(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    text = resp.read()
    conn.close()
    return resp.status, text


def sim_requests(sim):
    """The requests the simulator served so far."""
    sim.proc.stdin.write("count\n")
    sim.proc.stdin.flush()
    while True:
        line = sim.proc.stdout.readline()
        if not line:
            raise RuntimeError("the simulator ended")
        if line.startswith("REQUESTS "):
            return int(line.split()[1])


def modify_body(vm, source, modified=None, message="Reconfigured", config_spec=None):
    body = event(source, vm, "VmReconfiguredEvent", message=message, modified=modified)
    if config_spec is not None:
        body["cloudEvent"]["data"]["configSpec"] = "@SPEC@"
    text = json.dumps(body, separators=(",", ":"))
    # Spliced in as text: a 15 MiB value through json.dumps twice would only cost time.
    return text.replace('"@SPEC@"', config_spec) if config_spec is not None else text


def main():
    binary = os.path.abspath(sys.argv[1])
    vcsim_binary = simulator_binary(binary, sys.argv[2:])
    if vcsim_binary is None:
        return 1
    failures = []
    password = f"pw-{rand_hex(8)}"
    sim = Vcsim(vcsim_binary, password)
    vm = sim.vms[0]
    with scratch_dir() as work:
        port = free_port()
        svc = Service(binary, work, {
            "BIND_IP": "127.0.0.1", "BIND_PORT": str(port), "BIND_DISABLE_TLS": "true",
            "LOG_LEVEL": "info", "VCENTER_POLLING_SECONDS": "1h",
            # The simulator speaks plain http, which only an http:// entry allows.
            "VCENTER_ALLOWED_HOSTS": f"{sim.host_port},http://{sim.host_port}",
            "VCENTER_USERNAME": USER,
            "VCENTER_PASSWORD": password, "VCENTER_CALL_TIMEOUT": "20s"})
        try:
            svc.start(timeout=60)

            def measure(name, body, want_status, check=None):
                size = os.path.getsize(svc.out.name)
                started = time.monotonic()
                status, text = post(port, MODIFY, body)
                seconds = time.monotonic() - started
                added = os.path.getsize(svc.out.name) - size
                print(f"{name}: body {len(body)} bytes, status {status}, {seconds:.2f} s, "
                      f"stdout +{added} bytes")
                if status != want_status:
                    failures.append(f"{name}: status {status}, want {want_status}: {text[:80]!r}")
                if added > STDOUT_BOUND:
                    failures.append(f"{name}: wrote {added} bytes to stdout, bound "
                                    f"{STDOUT_BOUND}")
                if check:
                    check(svc.stdout_text()[size:])

            def counted(message, count):
                def check(out):
                    want = f'msg="suppressed repeated log lines" message="{message}" count={count}'
                    if want not in out:
                        failures.append(f"no line {want!r}")
                return check

            lines = 2_000_000
            measure(f"{lines} unmatched change lines", modify_body(vm, sim.sdk, "x\n" * lines),
                    202, counted("No regex matches for string", lines - 10))

            # Deep nesting, as device lists are: indented, this prints six times its size.
            item = "[[[[[[1]]]]]]"
            spec = "[" + ",".join([item] * (15 * 2**20 // (len(item) + 1))) + "]"
            measure(f"configSpec of {len(spec)} bytes, nothing of interest",
                    modify_body(vm, sim.sdk, "", config_spec=spec), 202)
            measure(f"configSpec of {len(spec)} bytes, no configChanges",
                    modify_body(vm, sim.sdk, None, config_spec=spec), 202)
            measure("undecodable body", "{" + "x" * (6 * 2**20), 400)

            message = f"Reconfigured {vm['name']}. Modified: [LocalDS_0] {vm['name']}.vmdk"
            figures = {}
            for disk_lines in (1, 2000):
                modified = "".join(f"config.hardware.device({2000 + i}).capacityInKB: "
                                   f"1 -> 2;\n" for i in range(disk_lines))
                before = sim_requests(sim)
                measure(f"{disk_lines} disk line(s)",
                        modify_body(vm, sim.sdk, modified, message=message), 200)
                figures[disk_lines] = sim_requests(sim) - before
            print(f"simulator requests: one disk line {figures[1]}, 2000 disk lines "
                  f"{figures[2000]} ({figures[2000] / max(figures[1], 1):.0f} dialogues)")
            if figures[1] == 0 or figures[2000] != figures[1]:
                failures.append(f"2000 disk lines made {figures[2000]} simulator requests, "
                                f"one line {figures[1]}: want one dialogue per event")
        finally:
            rc = svc.kill(sig=2) if svc.proc is not None else None
            sim.close()
        if rc != 0:
            failures.append(f"the service ended with {rc} on SIGINT")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
