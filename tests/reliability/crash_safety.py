"""Kills the service with SIGKILL under a steady load of create events, again and again on the
same database file: every event answered 200 must be stored, the file must stay intact and the
next start must have nothing to migrate. Prints acknowledged, stored and lost counts."""
import http.client
import os
import random
import sqlite3
import sys
import threading
import time

from pelorn_proc import Service, event_body, free_port, scratch_dir

ROUNDS = int(os.environ.get("CRASH_ROUNDS", "20"))
CLIENTS = 4


def load(port, stop, acked, lock, prefix):
    n = 0
    conn = None
    while not stop.is_set():
        cloud_id = f"{prefix}-{n}"
        n += 1
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("POST", "/api/event/vm/create", body=event_body(cloud_id),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            if resp.status == 200:
                with lock:
                    acked.add(cloud_id)
        except (OSError, http.client.HTTPException):
            conn = None
            time.sleep(0.01)


def main():
    binary = os.path.abspath(sys.argv[1])
    with scratch_dir() as work:
        port = free_port()
        svc = Service(binary, work, {"BIND_IP": "127.0.0.1", "BIND_PORT": str(port),
                                     "BIND_DISABLE_TLS": "true", "LOG_LEVEL": "error",
                                     "VCENTER_POLLING_SECONDS": "1h"})
        acked, lock = set(), threading.Lock()
        rng = random.Random(int(os.environ.get("CRASH_SEED", "1")))
        for r in range(ROUNDS):
            svc.start()
            stop = threading.Event()
            threads = [threading.Thread(target=load, args=(port, stop, acked, lock, f"r{r}c{c}"))
                       for c in range(CLIENTS)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.1, 0.8))
            svc.kill()
            stop.set()
            for t in threads:
                t.join()
        svc.start()
        svc.kill(sig=2)
        migrate_lines = svc.stderr_text()
        db = sqlite3.connect(os.path.join(work, "db.sqlite3"))
        stored = {row[0] for row in db.execute('SELECT "CloudId" FROM "Events"')}
        integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
        db.close()
        lost = acked - stored
        print(f"rounds={ROUNDS} acknowledged={len(acked)} stored={len(stored)} lost={len(lost)} "
              f"integrity={integrity}")
        ok = True
        if lost:
            print("lost events:", sorted(lost)[:10])
            ok = False
        if integrity != "ok":
            ok = False
        if "no migrations to run" not in migrate_lines or "OK " in migrate_lines:
            print("last start migrated something:\n" + migrate_lines)
            ok = False
        if not acked:
            print("no request was acknowledged: the load never reached the service")
            ok = False
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
