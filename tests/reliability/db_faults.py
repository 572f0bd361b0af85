"""Faults of the database file under the running service: another process holding the write
lock past the handlers' deadline, the file removed or replaced while the service runs, and a
file that is read-only or damaged at start. Prints, for each, how the requests were answered
and what was stored, then fails when an answer lied (200 for a row that was lost), came after
the server's 15 s write time-out, or the service started on a file it cannot use."""
import http.client
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

from pelorn_proc import Service, event_body, free_port, scratch_dir

CREATES_UNDER_LOCK = 8
WRITE_TIMEOUT = 15.0


def post(port, path, body, timeout=60):
    """(status or None when the connection closed unanswered, Retry-After, seconds taken)."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        resp.read()
        return resp.status, resp.getheader("Retry-After"), time.monotonic() - start
    except (OSError, http.client.HTTPException):
        return None, None, time.monotonic() - start
    finally:
        conn.close()


def create(port, cloud_id):
    return post(port, "/api/event/vm/create", event_body(cloud_id))


def stored(db_path, prefix):
    with sqlite3.connect(db_path) as c:
        return c.execute('SELECT count(*) FROM "Events" WHERE CloudId LIKE ?',
                         (prefix + "%",)).fetchone()[0]


def statuses(answers):
    out = {}
    for status, _, _ in answers:
        out[status] = out.get(status, 0) + 1
    return out


def new_service(binary, work):
    port = free_port()
    return Service(binary, work, {"BIND_IP": "127.0.0.1", "BIND_PORT": str(port),
                                  "BIND_DISABLE_TLS": "true", "LOG_LEVEL": "error",
                                  "VCENTER_POLLING_SECONDS": "1h"}), port


def lock_held(binary, failures):
    with scratch_dir() as work:
        svc, port = new_service(binary, work)
        svc.start()
        db_path = os.path.join(work, "db.sqlite3")
        create(port, "warm")
        holder = sqlite3.connect(db_path, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        answers = [None] * (CREATES_UNDER_LOCK + 1)

        def one(i):
            if i < CREATES_UNDER_LOCK:
                answers[i] = create(port, f"lock-{i}")
            else:
                answers[i] = post(port, "/api/import/vm",
                                  json.dumps({"VmId": "vm-9", "Datacenter": "DC1", "Name": "x"}))
        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(answers))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        holder.execute("ROLLBACK")
        holder.close()
        creates, imp = answers[:CREATES_UNDER_LOCK], answers[-1]
        after = create(port, "after")
        # Counted once the service had the lock back: a write that was still waiting lands now.
        time.sleep(1)
        kept = stored(db_path, "lock-")
        slowest = max(a[2] for a in answers)
        print(f"lock held by another connection: {CREATES_UNDER_LOCK} concurrent creates "
              f"answered {statuses(creates)} (None: no answer within 60 s), Retry-After "
              f"{sorted(set(a[1] for a in creates), key=str)}, slowest {slowest:.1f} s, rows "
              f"stored {kept}; import answered {imp[0]}; after release: create {after[0]}")
        svc.kill()
        if any(a[0] != 503 or a[1] is None for a in answers):
            failures.append("under the lock not every request was answered 503 with Retry-After")
        if slowest >= WRITE_TIMEOUT:
            failures.append(f"an answer under the lock took {slowest:.1f} s")
        answered_200 = sum(1 for a in creates if a[0] == 200)
        if kept != answered_200:
            failures.append(f"{kept} rows stored for {answered_200} creates answered 200")
        if after[0] != 200:
            failures.append(f"after the lock was released a create got {after[0]}")


def file_gone(binary, replace, failures):
    what = "replaced" if replace else "removed"
    with scratch_dir() as work:
        svc, port = new_service(binary, work)
        svc.start()
        db_path = os.path.join(work, "db.sqlite3")
        first = create(port, "before")
        if replace:
            other = os.path.join(work, "other.sqlite3")
            with sqlite3.connect(other) as c:
                c.execute("CREATE TABLE t(x)")
            os.replace(other, db_path)
        else:
            os.remove(db_path)
        answers = [create(port, f"gone-{i}") for i in range(5)]
        svc.kill(sig=2)
        logged = sum(1 for line in svc.stdout_text().splitlines()
                     if "level=ERROR" in line and "removed or replaced" in line)
        print(f"database file {what} while running: first create {first[0]}, the next 5 "
              f"answered {statuses(answers)}, ERROR lines about it {logged}")
        if any(a[0] != 503 for a in answers):
            failures.append(f"file {what}: a create was not refused with 503")
        if logged != 1:
            failures.append(f"file {what}: {logged} ERROR lines instead of one")


def bad_file_at_start(binary, spoil, name, failures):
    with scratch_dir() as work:
        svc, _ = new_service(binary, work)
        svc.start()
        svc.kill(sig=2)
        db_path = os.path.join(work, "db.sqlite3")
        undo = spoil(db_path)
        try:
            svc.start(wait_port=False)
            try:
                rc = svc.proc.wait(timeout=10)
                svc.wait()
            except subprocess.TimeoutExpired:
                rc = None
                svc.kill()
        finally:
            if undo:
                undo()
        logged = "database file is not usable" in svc.stdout_text()
        print(f"{name} database file at start: "
              f"{'exit status %d' % rc if rc is not None else 'service started and ran'}, "
              f"ERROR line naming it {'yes' if logged else 'no'}")
        if rc != 1 or not logged:
            failures.append(f"{name} file: the service did not stop with the ERROR line")


def read_only(db_path):
    if os.geteuid() == 0:  # root writes through permission bits
        subprocess.run(["chattr", "+i", db_path], check=True)
        return lambda: subprocess.run(["chattr", "-i", db_path], check=False)
    os.chmod(db_path, 0o444)
    return lambda: os.chmod(db_path, 0o644)


def damaged(db_path):
    c = sqlite3.connect(db_path)
    c.execute("""WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 2000)
                 INSERT INTO "Events" (CloudId, Source, ChainId)
                 SELECT printf('%0200d', i), 'src', '0' FROM n""")
    c.commit()
    c.close()  # the last connection folds the write-ahead log into the file
    pages = os.path.getsize(db_path) // 4096
    with open(db_path, "r+b") as f:
        f.seek((pages - 30) * 4096)
        f.write(b"\xa5" * 20 * 4096)
    return None


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = []
    lock_held(binary, failures)
    file_gone(binary, False, failures)
    file_gone(binary, True, failures)
    bad_file_at_start(binary, read_only, "read-only", failures)
    bad_file_at_start(binary, damaged, "damaged", failures)
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
