"""The administrator's trust controls: allowed servers, pinned keys, verified digests."""
import hashlib
import subprocess
from pathlib import Path

from tests.e2e.harness import WORK, link_to, reg
from tests.e2e.test_update import MANIFEST_PATH, POLICY_KEY as POLICY, V1, UpdateCase, manifest
from tests.support.server import LocalServer

PIN_TOOL = Path(__file__).resolve().parents[2] / "scripts" / "pin.sh"
WRONG_PIN = "sha256//" + "A" * 43 + "="


def set_policy(name, data, kind="REG_SZ"):
    reg("add", POLICY, "/v", name, "/t", kind, "/d", data, "/f", "/reg:64")


class Trust(UpdateCase):
    def setUp(self):
        super().setUp()
        reg("delete", POLICY, "/f", "/reg:64")
        self.addCleanup(reg, "delete", POLICY, "/f", "/reg:64")

    def assertRefused(self, line, link=None):
        """Nothing requested, fetched or started; exit 0; the refusal is the last line."""
        rc, _ = self.run_update(link)
        self.assertEqual(0, rc)
        self.assertEqual(line, self.log_lines()[-1])
        self.assertEqual([], self.requested())
        self.assertFalse(WORK.exists())
        self.assertEqual([], self.records())

    def test_right_pin_runs_and_wrong_pin_keeps_the_installed_files(self):
        pin = subprocess.run([PIN_TOOL, str(self.server.certificate)], check=True, capture_output=True,
                             text=True).stdout.strip()
        set_policy("PinnedPublicKeys", f"{WRONG_PIN}; {pin}")
        self.serve(V1)
        self.good_run(V1)

        v2 = dict(V1, **{"Marvique.jar": ("f00d", b"PK\x03\x04 someone else's client")})
        self.serve(v2)
        set_policy("PinnedPublicKeys", WRONG_PIN)
        rc, stdout = self.run_update()
        lines = self.log_lines()
        self.assertIn("Controls:    allowed servers: 0, pinned public keys: 1, verified digests: off", lines)
        self.assertIn("getHTTPFile - the server's key does not match the pinned public keys, nothing stored", lines)
        self.assertNotIn(pin[8:], "\n".join(lines))
        self.assertEqual([], self.requested())
        self.assertWorkHolds(V1)
        self.assertEqual(manifest(V1), (WORK / "fcompare.ini").read_bytes())
        self.assertEqual(1, rc, stdout)
        self.assertClientStarted(self.link)

    def test_refused_before_any_request(self):
        plain = LocalServer(https=False).start()
        self.addCleanup(plain.stop)
        self.serve(V1, plain)
        set_policy("PinnedPublicKeys", WRONG_PIN)
        self.assertRefused(f"Error: pinned public keys need an https server, refused: {plain.http_base}",
                           link_to(plain.http_base))
        self.assertEqual([], plain.requests)

        self.setUp()
        self.serve(V1)
        set_policy("AllowedServers", "https://127.0.0.1:1/\\0https://localhost:2/", "REG_MULTI_SZ")
        self.assertRefused(f"Error: server not in AllowedServers, refused: {self.server.https_base}")

        self.setUp()
        set_policy("AllowedServers", "ftp://127.0.0.1/")
        self.assertRefused("Error: administrator setting AllowedServers unusable, run refused")

    def test_server_behind_a_query_or_fragment_mark_is_refused(self):
        # libcurl ends the host at '?' or '#': this link names 127.0.0.1, not
        # the allowed server after the '@'.
        port = self.server.https_base.split(":")[2].rstrip("/")
        for mark in "?#":
            with self.subTest(mark=mark):
                self.setUp()
                self.serve(V1)
                set_policy("AllowedServers", "https://good.example:8443/")
                base = f"https://127.0.0.1:{port}{mark}@good.example:8443/"
                self.assertRefused(f"Error: base URL holds '{mark}', refused: {base}",
                                   f"kovrel://{base}app/servlet/Main?t?u")

    def test_allowed_server_differing_in_case_or_default_port(self):
        port = self.server.https_base.split(":")[2].rstrip("/")
        cases = [(f"http://127.0.0.1:1/; HTTPS://LocalHost:{port}", link_to(f"https://localhost:{port}/"), None)]
        try:
            standard = LocalServer(http=False, https_port=443).start()
            self.addCleanup(standard.stop)
            cases.append(("https://127.0.0.1:443/", link_to("https://127.0.0.1/"), standard))
        except OSError as error:  # no right to the port here
            print(f"default port not tested: {error}")
        for allowed, link, server in cases:
            with self.subTest(allowed):
                self.setUp()
                self.serve(V1, server)
                set_policy("AllowedServers", allowed)
                self.good_run(V1, link)

    def test_verified_digests(self):
        def md5(body):
            return hashlib.md5(body).hexdigest()

        lib = b"lib " + bytes(range(256)) * 64
        files = {"Marvique.jar": (md5(V1["Marvique.jar"][1]).upper(), V1["Marvique.jar"][1]),
                 "kovrel-lib.jar": (hashlib.sha1(lib).hexdigest(), lib),
                 "opaque.jar": ("v2.1-beta", b"opaque"), "short.jar": ("abc123", b"short")}
        text = b"".join(f"{'sha1' if p == 'kovrel-lib.jar' else 'md5'}:{t} {p}\n".encode()
                        for p, (t, _) in files.items())
        set_policy("VerifyDigests", "1", "REG_DWORD")
        self.serve(files, text=text)
        self.good_run(files)

        # The server now sends a jar that is not the one its manifest promises.
        promised = md5(b"PK\x03\x04 client v2")
        self.server.put("Marvique.jar", b"PK\x03\x04 tampered")
        self.server.put("fcompare.ini", text.replace(files["Marvique.jar"][0].encode(), promised.encode()))
        rc, _ = self.run_update()
        lines = self.log_lines()
        self.assertFailedRun(rc, lines)
        self.assertIn(f"getHTTPFile - digest mismatch, file not replaced: manifest md5:{promised}, "
                      f"file md5:{md5(b'PK' + bytes([3, 4]) + b' tampered')}", lines)
        self.assertEqual([("GET", MANIFEST_PATH), ("GET", "/XNL/applets/Marvique.jar")], self.requested())
        self.assertWorkHolds(files)
        self.assertEqual(text, (WORK / "fcompare.ini").read_bytes())
