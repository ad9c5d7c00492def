"""Shared parts of the HTTP server's end-to-end suites: a work directory
that holds the instances' logs (and, by default, is their system root), the
rows of a suite and its report, starting test instances and waiting for
them, child network namespaces, and small waits and HTTP helpers.

    suite = Suite(sys.argv[1], "http-x-")
    def main():
        port = suite.start("A", "-n", "A", "-b", "/opt/ext")
        suite.check("A answers", status(curl("http://127.0.0.1:%d/" % port)) == 200)
    suite.run(main)     # reports, cleans up and exits

A failed run keeps the work directory and prints the end of every log; so
does a passed one with KEEP_WORK set.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback


# The ceiling of a wait for an event (3 minutes): far past what the event
# takes, so that a machine loaded several times over still passes; a passing
# suite never waits that long.
WAIT_CEILING = 180


def within(seconds, condition, step=0.05):
    """The first true value of condition() within seconds, else its last
    value. Only for a window that is itself what a check shows; an event is
    waited for with wait_for."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def wait_for(condition, timeout=WAIT_CEILING, step=0.05):
    """The first true value of condition(), else its last value once the
    ceiling passed: timeout seconds, never less than WAIT_CEILING."""
    return within(max(timeout, WAIT_CEILING), condition, step)


def sh(*cmd):
    subprocess.run(list(cmd), check=True)


def curl(url, *extra, prefix=(), timeout=20):
    """curl -s -i: the status line, headers and body as text (latin-1)."""
    cmd = list(prefix) + ["curl", "-s", "-i", "-m", str(timeout)] + list(extra) + [url]
    return subprocess.run(cmd, capture_output=True).stdout.decode("latin-1")


def status(text):
    first = text.split("\r\n", 1)[0].split()
    return int(first[1]) if len(first) > 1 and first[1].isdigit() else 0


def body(text):
    return text.split("\r\n\r\n", 1)[1] if "\r\n\r\n" in text else ""


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode("latin-1") if isinstance(data, str) else data)


def in_namespace(holder):
    """The command prefix that runs a command in the holder's network namespace."""
    return ["nsenter", "-t", str(holder.pid), "-n"]


class Suite:
    def __init__(self, host, prefix, own_root=True):
        self.host = host
        self.work = tempfile.mkdtemp(prefix=prefix)
        if own_root:
            os.environ["TORVEX_ROOT"] = self.work
        self.passes = 0
        self.fails = 0
        self.procs = {}     # name -> instance
        self.holders = []   # namespace holders, killed at the end

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def check(self, name, ok, detail=""):
        if ok:
            self.passes += 1
            print("ok   - " + name)
        else:
            self.fails += 1
            print("FAIL - %s %s" % (name, str(detail)[-800:]))
        return ok

    def log_text(self, name):
        try:
            with open(self.path(name + ".log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, name, word, timeout=WAIT_CEILING):
        """The log once it holds word (or as it is at the ceiling)."""
        return wait_for(lambda: word in self.log_text(name) and self.log_text(name), timeout) or self.log_text(name)

    def start(self, name, *args, prefix=(), env=None, registered=True, timeout=WAIT_CEILING):
        """Starts the test host with args, its output in <name>.log, and
        returns the port it listens on. The instance on the well-known port
        registers with itself at start and the reconfiguration that brings
        drops sessions; with registered the call also waits for that."""
        log = open(self.path(name + ".log"), "w")
        p = subprocess.Popen(list(prefix) + [self.host] + list(args), stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, env=env)
        log.close()
        self.procs[name] = p
        listening = re.compile(r"^listening (\d+)$", re.M)
        wait_for(lambda: listening.search(self.log_text(name)) or p.poll() is not None, timeout)
        found = listening.search(self.log_text(name))
        if not found:
            raise SystemExit("%s did not start: %s" % (name, self.log_text(name)[-800:]))
        port = int(found.group(1))
        if registered and port == 2301:
            self.wait_log(name, "registered")
        return port

    def stop(self, name, timeout=WAIT_CEILING):
        """Stops the instance and waits until it has ended (its ports released)."""
        p = self.procs[name]
        p.terminate()
        p.wait(timeout)

    def namespace(self):
        """A child network namespace (its loopback up); returns its holder."""
        holder = subprocess.Popen(["unshare", "--net", "sleep", "900"])
        self.holders.append(holder)
        # Until unshare has run, the holder is still in this namespace.
        own = os.readlink("/proc/self/ns/net")

        def apart():
            try:
                return os.readlink("/proc/%d/ns/net" % holder.pid) != own
            except OSError:
                return False
        if not wait_for(apart):
            raise SystemExit("no child network namespace")
        sh(*in_namespace(holder), "ip", "link", "set", "lo", "up")
        return holder

    def run(self, main):
        """Runs main, then stops what the suite started, reports and exits."""
        try:
            main()
        except Exception:  # noqa: BLE001
            self.check("suite ran", False, traceback.format_exc())
        finally:
            self._finish()
        print("%d passed, %d failed" % (self.passes, self.fails))
        print("FAILED" if self.fails else "passed")
        sys.exit(1 if self.fails else 0)

    def _finish(self):
        for p in self.procs.values():
            if p.poll() is None:
                p.terminate()
        for p in self.procs.values():
            try:
                p.wait(WAIT_CEILING)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for h in self.holders:
            h.kill()
            h.wait()
        if self.fails == 0 and not os.environ.get("KEEP_WORK"):
            shutil.rmtree(self.work, ignore_errors=True)
            return
        print("work dir kept: " + self.work)
        for name in sorted(os.listdir(self.work)):
            if name.endswith(".log"):
                with open(self.path(name), errors="replace") as f:
                    print("=== %s\n%s" % (name, f.read()[-1500:]))
