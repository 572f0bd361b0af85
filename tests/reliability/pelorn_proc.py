"""Runs build/pelorn as a child process in a scratch directory, for the reliability suites."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens(pid, port):
    """Whether process `pid` itself holds a listening TCP socket on `port`. A connection that
    succeeds proves less: with many suites in parallel another test's service may have taken
    the port first, and this one then exits while its requests reach the other."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    # local address, state 0A (LISTEN), inode
                    if (cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port
                            and cols[9] in inodes):
                        return True
        except OSError:
            continue
    return False


class Service:
    def __init__(self, binary, workdir, env):
        self.binary = binary
        self.workdir = workdir
        self.env = env
        self.proc = None
        self.out = None
        self.err = None

    def write_env(self):
        with open(os.path.join(self.workdir, ".env"), "w") as f:
            for k, v in self.env.items():
                f.write(f"{k}={v}\n")

    def start(self, wait_port=True, timeout=30, preexec=None):
        self.write_env()
        # Without a database file in the working directory the service opens the one beside
        # its executable, which every other test run would share.
        db_path = os.path.join(self.workdir, "db.sqlite3")
        if not os.path.exists(db_path):
            open(db_path, "ab").close()
        n = len([x for x in os.listdir(self.workdir) if x.startswith("stdout")])
        self.out = open(os.path.join(self.workdir, f"stdout.{n}"), "wb")
        self.err = open(os.path.join(self.workdir, f"stderr.{n}"), "wb")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VCENTER_", "API_TOKEN"))}
        env.update(self.env)
        self.proc = subprocess.Popen([self.binary], cwd=self.workdir, env=env,
                                     stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, preexec_fn=preexec)
        if wait_port:
            deadline = time.time() + timeout
            while time.time() < deadline:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"service exited early with {self.proc.returncode}")
                if listens(self.proc.pid, int(self.env["BIND_PORT"])):
                    return
                time.sleep(0.02)
            raise RuntimeError("service did not listen in time")

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.wait()

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout=timeout)
        self.out.close()
        self.err.close()
        return rc

    def stderr_text(self):
        with open(self.err.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout_text(self):
        with open(self.out.name, "rb") as f:
            return f.read().decode("utf-8", "replace")


def scratch_dir():
    return tempfile.TemporaryDirectory(prefix="pelorn-rel-")


def event_body(cloud_id):
    """A VM-created event whose vCenter nobody may be asked about."""
    return json.dumps({"cloudEvent": {
        "id": cloud_id, "source": "https://vc.example.invalid/sdk", "specversion": "1.0",
        "type": "com.vmware.vsphere.VmCreatedEvent.v0", "time": "2030-01-02T03:04:05Z",
        "data": {"Key": 7, "ChainId": 7, "Vm": {"Name": "vm", "Vm": {"Type": "VirtualMachine",
                                                                     "Value": "vm-1"}}}}})


def simulator_binary(service_binary, args):
    """The simulator named in args, else the one built beside the service; None (with a FAIL
    line) when it is not built."""
    path = args[0] if args else os.path.join(
        os.path.dirname(service_binary), "tests", "vcsim", "vcsim")
    if not os.access(path, os.X_OK):
        print(f"FAIL: the simulator {path} is not built (target vcsim_bin)")
        return None
    return path
