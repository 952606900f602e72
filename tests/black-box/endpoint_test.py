"""Black-box tests of the local endpoint through ravlek-ws-harness.

The harness runs the production WsServer on 127.0.0.1:8765 with the
production handler and the real pkcs11-worker over private SoftHSM2 copies of
the fixture tokens; HOME and XDG_CONFIG_HOME point into a temporary folder.
"""
import asyncio
import base64
import hashlib
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

BIN = os.environ.get("RAVLEK_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))
TOKENS = os.environ.get("RAVLEK_TOKEN_DIR", os.path.join(os.path.dirname(__file__), "../../build/test-tokens"))
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
URL = "wss://127.0.0.1:8765"
APP = "https://app.ravlek.example"
APEX = "https://ravlek.example"


def client_tls():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Harness:
    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="ravlek-bb-")
        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, ".ravlek-qes"))
        for sub in ("tokens", "certs"):
            shutil.copytree(os.path.join(TOKENS, sub), os.path.join(self.tmp, sub))
        conf = os.path.join(self.tmp, "softhsm2.conf")
        with open(conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                    % os.path.join(self.tmp, "tokens"))
        with open(SOFTHSM, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        with open(os.path.join(home, ".ravlek-qes", "config.json"), "w") as f:
            json.dump({"pkcs11_module_path": SOFTHSM, "pkcs11_module_sha256": sha}, f)
        env = dict(os.environ)
        env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "SOFTHSM2_CONF": conf, "SPDLOG_LEVEL": "debug", "NO_COLOR": "1"})
        self.config_dir = os.path.join(home, ".config", "ravlek-qes")
        self.log_path = os.path.join(self.tmp, "harness.log")
        self.log = open(self.log_path, "w+")
        self.proc = subprocess.Popen([os.path.join(BIN, "ravlek-ws-harness")], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("harness ended early:\n" + self.output())
            if "ravlek-ws-harness ready" in self.output():
                return
            time.sleep(0.05)
        raise RuntimeError("harness not ready:\n" + self.output())

    def output(self):
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def audit(self):
        with open(os.path.join(self.config_dir, "audit.log")) as f:
            return [json.loads(line) for line in f if line.strip()]


def fixture_der(name):
    with open(os.path.join(TOKENS, "certs", name + ".der"), "rb") as f:
        return f.read()


class EndpointTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()

    def run_async(self, coro):
        return asyncio.run(coro)

    async def exchange(self, origin, *requests):
        async with websockets.connect(URL, ssl=client_tls(), origin=origin) as ws:
            replies = []
            for r in requests:
                await ws.send(r)
            for _ in requests:
                replies.append(await asyncio.wait_for(ws.recv(), 30))
            return replies

    def test_ping_reply_bytes(self):
        replies = self.run_async(self.exchange(APP, '{"action":"ping","id":"b1"}', '{"action":"ping","id":"\\t\u00e7"}'))
        self.assertEqual(replies[0], '{"id":"b1","ok":true,"version":"0.3.13"}')
        self.assertEqual(replies[1], '{"id":"\\t\u00e7","ok":true,"version":"0.3.13"}')

    def test_refused_origins_get_403(self):
        async def attempt(origin):
            try:
                async with websockets.connect(URL, ssl=client_tls(), origin=origin):
                    return 101
            except websockets.exceptions.InvalidStatusCode as e:
                return e.status_code
        for origin in ("https://evil.example", APP + "/", APP + ":443", "https://www.ravlek.example", None):
            self.assertEqual(self.run_async(attempt(origin)), 403, origin)
        self.assertEqual(self.run_async(attempt(APP.upper())), 101)

    def test_list_certs_qualified_only(self):
        reply = json.loads(self.run_async(self.exchange(APP, '{"action":"list-certs","id":"L"}'))[0])
        self.assertEqual(list(reply.keys()), ["id", "ok", "certs"])
        self.assertTrue(reply["ok"])
        want = {hashlib.sha256(fixture_der(n)).hexdigest(): n for n in ("a-rsa", "b-ec")}
        got = {c["thumbprint"]: c for c in reply["certs"]}
        self.assertEqual(set(got), set(want))  # the plain a-ec certificate is left out
        for thumb, name in want.items():
            c = got[thumb]
            self.assertEqual(list(c.keys()), ["thumbprint", "subject", "issuer", "valid_from", "valid_to", "der"])
            self.assertEqual(base64.b64decode(c["der"], validate=True), fixture_der(name))
            self.assertEqual(hashlib.sha256(base64.b64decode(c["der"])).hexdigest(), thumb)
        records = [r for r in self.h.audit() if r["action"] == "list_certs"]
        self.assertTrue(records and records[-1]["success"] is True)

    def test_apex_origin_is_restricted_and_shortened(self):
        replies = self.run_async(self.exchange(
            APEX, '{"action":"list-certs","id":"a"}',
            '{"action":"sign","id":"s","data":"bad","cert_thumbprint":"x"}',
            '{"action":"pick-cert","id":"p"}'))
        listed = json.loads(replies[0])
        self.assertTrue(listed["ok"])
        self.assertEqual(len(listed["certs"]), 2)
        for c in listed["certs"]:
            self.assertEqual(c["der"], "")
            self.assertTrue(c["subject"].startswith("CN="), c["subject"])
            self.assertNotIn(",", c["subject"].replace("\\,", ""))
        self.assertEqual(replies[1], '{"id":"s","ok":false,"error":"ACTION_NOT_ALLOWED_FOR_ORIGIN"}')
        self.assertEqual(replies[2], '{"id":"p","ok":false,"error":"ACTION_NOT_ALLOWED_FOR_ORIGIN"}')
        denied = [r for r in self.h.audit() if r["action"] == "origin_action_denied"]
        self.assertEqual([r["role_name"] for r in denied[-2:]], ["sign " + APEX, "pick-cert " + APEX])
        self.assertEqual(list(denied[-1].keys()), ["ts", "action", "success", "error", "role_name"])

    def test_flows_not_built_answer_helper_error(self):
        digest = base64.b64encode(bytes(range(32))).decode()
        replies = self.run_async(self.exchange(
            APP, '{"action":"sign","id":"s","data":"%s","cert_thumbprint":"x"}' % digest,
            '{"action":"verify-pin","id":"v","cert_thumbprint":"x"}', '{"action":"pick-cert","id":"p"}'))
        self.assertEqual(replies, ['{"id":"s","ok":false,"error":"HELPER_ERROR"}',
                                   '{"id":"v","ok":false,"error":"HELPER_ERROR"}',
                                   '{"id":"p","ok":false,"error":"HELPER_ERROR"}'])

    def test_binary_frame_closes_1003(self):
        async def go():
            async with websockets.connect(URL, ssl=client_tls(), origin=APP) as ws:
                await ws.send(b"\x00\x01")
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as cm:
                    await asyncio.wait_for(ws.recv(), 10)
                return cm.exception.rcvd.code if cm.exception.rcvd else None
        self.assertEqual(self.run_async(go()), 1003)

    def test_oversized_frame_ends_session_without_reply(self):
        async def go():
            async with websockets.connect(URL, ssl=client_tls(), origin=APP, max_size=None) as ws:
                pad = "x" * 16400
                await ws.send('{"action":"ping","id":"x","pad":"%s"}' % pad)
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 10)
        self.run_async(go())
        self.assertIn("receive error from 127.0.0.1:", self.h.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
