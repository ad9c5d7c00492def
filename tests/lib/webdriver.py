"""A small client of the W3C WebDriver protocol (standard library only), for
page tests with chromedriver and headless Chromium.

    d = Driver.start(work_dir)        # chromedriver on a free loopback port
    d.get("http://127.0.0.1:2301/")
    d.find("#user").send_keys("administrator")
    d.find("#submit").click()
    d.wait(lambda: "administrator" in d.text("#account"))
    d.screenshot("home.png")
    d.quit()
"""
import base64
import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from httpsuite import WAIT_CEILING

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def _free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Element:
    def __init__(self, driver, ref):
        self.driver = driver
        self.ref = ref

    def _call(self, method, path, body=None):
        return self.driver._call(method, "/element/%s%s" % (self.ref, path), body)

    def click(self):
        self._call("POST", "/click", {})

    def send_keys(self, text):
        self._call("POST", "/value", {"text": text})

    def clear(self):
        self._call("POST", "/clear", {})

    @property
    def text(self):
        return self._call("GET", "/text")


class Driver:
    def __init__(self, base, process, work):
        self.base = base
        self.process = process
        self.work = work
        self.session = None

    @classmethod
    def start(cls, work, chromium="/usr/bin/chromium", driver="chromedriver"):
        port = _free_port()
        log = open(os.path.join(work, "chromedriver.log"), "w")
        process = subprocess.Popen([driver, "--port=%d" % port], stdout=log, stderr=subprocess.STDOUT)
        d = cls("http://127.0.0.1:%d" % port, process, work)
        deadline = time.time() + WAIT_CEILING
        while True:
            try:
                d._raw("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.time() > deadline or process.poll() is not None:
                    d.quit()
                    raise WebDriverError("chromedriver did not start")
                time.sleep(0.1)
        # A new empty profile for each browser; no background connections
        # (the machine's network is closed: they would only be refused).
        profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=work)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {
                "binary": chromium,
                "args": ["--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
                         "--no-first-run", "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--user-data-dir=" + profile, "--no-proxy-server"],
            }}}}
        value = d._raw("POST", "/session", caps)
        d.session = value["sessionId"]
        return d

    def _raw(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                payload = json.loads(r.read().decode() or "{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read().decode() or "{}")
            raise WebDriverError("%s %s: %s" % (method, path, payload.get("value", payload)))
        return payload.get("value")

    def _call(self, method, path, body=None):
        return self._raw(method, "/session/%s%s" % (self.session, path), body)

    def window_size(self, width, height):
        self._call("POST", "/window/rect", {"width": width, "height": height})

    def get(self, url):
        self._call("POST", "/url", {"url": url})

    @property
    def url(self):
        return self._call("GET", "/url")

    @property
    def source(self):
        return self._call("GET", "/source")

    def find(self, css):
        value = self._call("POST", "/element", {"using": "css selector", "value": css})
        return Element(self, value[ELEMENT])

    def text(self, css):
        try:
            return self.find(css).text
        except WebDriverError:
            return ""

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait(self, condition, timeout=None):
        """True once condition() holds, False when it still does not at the
        ceiling (timeout seconds, never less than WAIT_CEILING)."""
        deadline = time.time() + max(timeout or 0, WAIT_CEILING)
        while time.time() < deadline:
            try:
                if condition():
                    return True
            except WebDriverError:
                pass
            time.sleep(0.1)
        return False

    def login(self, base, user, password, then):
        """Logs in through the HTTP server's login page at base, which then
        leads to the path then; returns once the browser has left it."""
        self.get(base + "/vqxlogin.htm?RedirectUrl=" + then)
        self.wait(lambda: self.text("#account") != "")
        self.find("#user").send_keys(user)
        self.find("#password").send_keys(password)
        self.find("#submit").click()
        self.wait(lambda: "vqxlogin" not in self.url)

    def screenshot(self, name):
        data = self._call("GET", "/screenshot")
        with open(os.path.join(self.work, name), "wb") as f:
            f.write(base64.b64decode(data))

    def quit(self):
        try:
            if self.session:
                self._call("DELETE", "")
        except Exception:
            pass
        self.session = None
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
