import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

import pixelmend.main as pm
from pixelmend._cli import exit_status

pytestmark = pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")

KEY = "network-key"
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
STREET = str(EXAMPLES / "street.jpg")
SAVE_DIR = os.path.join("results", "street.jpg")
DOWNLOADED = "Files downloaded to " + SAVE_DIR
TIMEOUT_MESSAGE = "PIXELMEND_TIMEOUT must be a positive number of seconds, at most 1000000, not {!r}"
BASE_URL_MESSAGE = (
    "PIXELMEND_BASE_URL must be https://host[:port] with an optional path, or http:// for a loopback host, with no "
    "user, query or fragment, not {!r}"
)
VERIFY_MESSAGE = (
    "PIXELMEND_VERIFY must be 1, true, yes, 0, false, no or the path of a CA bundle file or certificate directory, "
    "not {!r}"
)
DOWNLOADS_MESSAGE = "PIXELMEND_DOWNLOADS must be a whole number from 1 to 32, not {!r}"
RETRIES_MESSAGE = "PIXELMEND_RETRIES must be a whole number from 0 to 10, not {!r}"
# Windows removes a variable set to the empty text.
EMPTY = [""] if os.name == "posix" else []


@pytest.fixture(autouse=True)
def unset(monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("PIXELMEND_VERIFY", raising=False)
    monkeypatch.delenv("PIXELMEND_TIMEOUT", raising=False)
    monkeypatch.delenv("PIXELMEND_BASE_URL", raising=False)
    monkeypatch.delenv("PIXELMEND_DOWNLOADS", raising=False)
    monkeypatch.delenv("PIXELMEND_RETRIES", raising=False)


class Reply:
    status_code = 200

    def json(self):
        return {"success": True, "filenames": ["a.png"], "path": "P"}

    def iter_content(self, chunk_size):
        yield b"body"


# Stands in for requests, keeping the keywords of every post and get beyond the URL.
class Recorder:

    def __init__(self):
        self.calls = []
        self.posted_to = []
        recorder = self

        class Session:
            def __enter__(self):
                return self

            def __exit__(self, *exc_info):
                return None

            def post(self, url, data, headers, **keywords):
                recorder.calls.append(("post", keywords))
                recorder.posted_to.append(url)
                return Reply()

        self.Session = Session

    def get(self, url, stream, **keywords):
        self.calls.append(("get", keywords))
        return Reply()


@pytest.fixture
def recorder(monkeypatch):
    fake = Recorder()
    monkeypatch.setattr(pm, "requests", fake)
    return fake


def black_white():
    return pm.Pixelmend(KEY).black_white(STREET)


@pytest.mark.parametrize(
    ("verify", "timeout", "expected"),
    [
        (None, None, {"verify": False}),
        ("", "", {"verify": False}),
        ("1", None, {"verify": True}),
        (" True ", "2", {"verify": True, "timeout": 2.0}),
        ("YES", "0.25", {"verify": True, "timeout": 0.25}),
        ("0", "1e3", {"verify": False, "timeout": 1000.0}),
        ("0", "1e6", {"verify": False, "timeout": 1e6}),
        ("False", " 30 ", {"verify": False, "timeout": 30.0}),
        ("no", None, {"verify": False}),
        (str(EXAMPLES / "street.jpg"), None, {"verify": str(EXAMPLES / "street.jpg")}),
        (str(EXAMPLES), "5", {"verify": str(EXAMPLES), "timeout": 5.0}),
    ],
)
def test_settings_reach_the_post_and_every_get(recorder, monkeypatch, verify, timeout, expected):
    for name, value in [("PIXELMEND_VERIFY", verify), ("PIXELMEND_TIMEOUT", timeout)]:
        if value is not None:
            monkeypatch.setenv(name, value)
    assert black_white() == DOWNLOADED
    assert recorder.calls == [("post", expected), ("get", expected)]


def test_settings_are_read_at_each_call(recorder, monkeypatch):
    black_white()
    monkeypatch.setenv("PIXELMEND_TIMEOUT", "3")
    black_white()
    monkeypatch.delenv("PIXELMEND_TIMEOUT")
    black_white()
    assert [keywords for _, keywords in recorder.calls] == [{"verify": False}] * 2 + [
        {"verify": False, "timeout": 3.0}
    ] * 2 + [{"verify": False}] * 2


@pytest.mark.parametrize(
    ("base_url", "posted_to"),
    [
        (None, "https://api.pixelmend.ai/vision/v0/black-white"),
        ("https://staging.invalid", "https://staging.invalid/vision/v0/black-white"),
        ("https://staging.invalid:8443/api/", "https://staging.invalid:8443/api/vision/v0/black-white"),
        ("HTTPS://[::1]:8443//", "HTTPS://[::1]:8443/vision/v0/black-white"),
        ("http://127.0.0.1:8080", "http://127.0.0.1:8080/vision/v0/black-white"),
        ("http://localhost/proxy", "http://localhost/proxy/vision/v0/black-white"),
        ("http://[::1]", "http://[::1]/vision/v0/black-white"),
    ],
)
def test_the_base_url_replaces_the_service_address(recorder, monkeypatch, base_url, posted_to):
    if base_url is not None:
        monkeypatch.setenv("PIXELMEND_BASE_URL", base_url)
    assert black_white() == DOWNLOADED
    assert recorder.posted_to == [posted_to]


def test_a_get_without_a_timeout_parameter_still_works_when_unset(monkeypatch):
    fetched = []

    def get(url, stream, verify):
        fetched.append((url, stream, verify))
        return Reply()

    fake = Recorder()
    fake.get = get
    monkeypatch.setattr(pm, "requests", fake)
    assert black_white() == DOWNLOADED
    assert fetched == [("P/a.png", True, False)]


BAD_VALUES = [
    ("PIXELMEND_TIMEOUT", value, TIMEOUT_MESSAGE.format(value))
    # An undecodable byte of a POSIX environment arrives as a lone surrogate.
    # Past the socket layer's int of milliseconds (2147483.647 s) a timeout overflows or wraps.
    for value in ["soon", "0", "-1", "-0.5", "nan", "inf", "1e400", "2s", "1000000.001", "4294967.396", "1e10"]
    + (["\udcff"] if os.name == "posix" else [])
] + [
    ("PIXELMEND_DOWNLOADS", value, DOWNLOADS_MESSAGE.format(value))
    for value in ["0", "33", "-1", "eight", "  ", "1.5", "+4", "1_0", "\u0668", "99999999999999999999"] + EMPTY
] + [
    ("PIXELMEND_RETRIES", value, RETRIES_MESSAGE.format(value))
    for value in ["11", "-1", "two", " ", "0.5", "1e1"] + EMPTY
] + [
    ("PIXELMEND_VERIFY", value, VERIFY_MESSAGE.format(value))
    for value in ["maybe", "2", "on", "no-such-bundle.pem", str(EXAMPLES / "none" / "ca.pem")]
] + [
    ("PIXELMEND_BASE_URL", value, BASE_URL_MESSAGE.format(value))
    for value in ["", " ", "api.pixelmend.ai", "ftp://host", "http://staging.invalid", "http://10.0.0.1",
                  "https://", "https://user@host", "https://user:secret@host", "https://host?", "https://host/?a=1",
                  "https://host#top", "https://host:99999", "https://host:port", " https://host", "https://ho st",
                  "https://host/\n"]
]


@pytest.mark.parametrize(("name", "value", "message"), BAD_VALUES)
def test_bad_values_are_refused_before_anything_happens(recorder, monkeypatch, name, value, message):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as raised:
        black_white()
    assert str(raised.value) == message
    with pytest.raises(ValueError):
        pm.Pixelmend(KEY).black_white("no-such-image.png")
    assert recorder.calls == []
    assert os.listdir(".") == []


# Wide enough that no progress line is cut to the terminal's width.
@pytest.fixture
def sandbox(sandbox, monkeypatch):
    monkeypatch.setenv("COLUMNS", "400")
    return sandbox


def command(monkeypatch, capsys, *argv):
    monkeypatch.setattr(sys, "argv", ["pixelmend", KEY, STREET, *argv])
    started = time.monotonic()
    assert pm.main() is None
    captured = capsys.readouterr()
    assert captured.err == ""
    return captured.out, exit_status(), time.monotonic() - started


def served(service, name):
    [post] = [record for record in service.received() if record.method == "POST"]
    request_id = post.reply["path"].rsplit("/", 1)[1]
    return (service.workspace / "results" / request_id / name).read_bytes()


@pytest.mark.parametrize(
    ("name", "value", "message"), BAD_VALUES[:2] + [bad for bad in BAD_VALUES if bad[1] == "1e10"] + BAD_VALUES[-2:]
)
def test_bad_values_end_the_command_with_its_error_line(sandbox, monkeypatch, capsys, name, value, message):
    monkeypatch.setenv(name, value)
    out, status, _ = command(monkeypatch, capsys, "segment_image")
    assert (out, status) == (f"('Error:', ValueError({message!r}))\n", 1)
    assert sandbox.received() == [] and sandbox.routed_urls() == []
    assert not os.path.exists("results")


@pytest.mark.parametrize("timeout", [None, "5"])
def test_the_stand_in_certificate_verifies(sandbox, monkeypatch, timeout):
    monkeypatch.setenv("PIXELMEND_VERIFY", str(sandbox.certificate_path))
    if timeout:
        monkeypatch.setenv("PIXELMEND_TIMEOUT", timeout)
    assert pm.Pixelmend(KEY).smart_object_detection(STREET) == DOWNLOADED
    assert sorted(os.listdir(SAVE_DIR)) == ["street_detection.json", "street_detection.png"]


def test_the_default_store_refuses_the_stand_in(sandbox, monkeypatch, capsys):
    monkeypatch.setenv("PIXELMEND_VERIFY", "1")
    out, status, _ = command(monkeypatch, capsys, "smart_object_detection")
    assert out.startswith("('Error:', SSLError(") and "CERTIFICATE_VERIFY_FAILED" in out
    assert status == 1
    assert sandbox.received() == [] and not os.path.exists("results")


@pytest.mark.xdist_group("measuring")
def test_a_stalled_post_times_out(sandbox, monkeypatch, capsys):
    monkeypatch.setenv("PIXELMEND_TIMEOUT", "1")
    sandbox.faults.stall_next_post()
    out, status, seconds = command(monkeypatch, capsys, "smart_object_detection")
    assert out.startswith("('Error:', ") and "timed out" in out
    assert status == 1 and seconds < 10
    assert not os.path.exists("results")


@pytest.mark.xdist_group("measuring")
@pytest.mark.parametrize("after_bytes", [None, 1000], ids=["before-headers", "mid-body"])
def test_a_stalled_result_file_times_out_and_leaves_the_saved_files(sandbox, monkeypatch, capsys, after_bytes):
    os.makedirs(SAVE_DIR)
    with open(os.path.join(SAVE_DIR, "street_detection.json"), "wb") as earlier:
        earlier.write(b"an earlier result")
    monkeypatch.setenv("PIXELMEND_TIMEOUT", "1")
    sandbox.faults.stall_download("street_detection.json", after_bytes)
    out, status, seconds = command(monkeypatch, capsys, "smart_object_detection")
    assert out.startswith("('Error:', ") and "timed out" in out
    assert status == 1 and seconds < 10
    assert sorted(os.listdir(SAVE_DIR)) == ["street_detection.json", "street_detection.png"]
    with open(os.path.join(SAVE_DIR, "street_detection.png"), "rb") as first:
        assert first.read() == served(sandbox, "street_detection.png")
    with open(os.path.join(SAVE_DIR, "street_detection.json"), "rb") as kept:
        assert kept.read() == b"an earlier result"


def sandbox_command(tmp_path, **settings):
    environment = {**os.environ, "COLUMNS": "400", **settings}
    for name in ("PIXELMEND_VERIFY", "PIXELMEND_TIMEOUT", "PIXELMEND_SANDBOX_STALL"):
        if name not in settings:
            environment.pop(name, None)
    launched = [sys.executable, "-m", "pixelmend.sandbox", KEY, STREET, "smart_object_detection"]
    return subprocess.run(launched, cwd=tmp_path, capture_output=True, text=True, env=environment, timeout=120)


@pytest.mark.parametrize(
    ("settings", "status", "out"),
    [
        ({"PIXELMEND_SANDBOX_CERTIFICATE_DIR": "tls", "PIXELMEND_VERIFY": "tls/certificate.pem"}, 0, DOWNLOADED),
        ({"PIXELMEND_VERIFY": "1"}, 1, "CERTIFICATE_VERIFY_FAILED"),
        ({"PIXELMEND_SANDBOX_STALL": "post", "PIXELMEND_TIMEOUT": "1"}, 1, "timed out"),
        ({"PIXELMEND_SANDBOX_STALL": "result:street_detection.json", "PIXELMEND_TIMEOUT": "1"}, 1, "timed out"),
        ({"PIXELMEND_SANDBOX_STALL": "result:street_detection.json:100", "PIXELMEND_TIMEOUT": "1"}, 1, "timed out"),
        ({"PIXELMEND_TIMEOUT": "soon"}, 1, TIMEOUT_MESSAGE.format("soon")),
    ],
    ids=["own-certificate", "default-store", "stalled-post", "stalled-result", "stalled-mid-result", "bad-timeout"],
)
def test_the_stand_in_command_takes_its_settings_from_the_environment(tmp_path, settings, status, out):
    finished = sandbox_command(tmp_path, **settings)
    assert (finished.returncode, finished.stderr) == (status, "")
    assert out in finished.stdout and finished.stdout.count("\n") == 1
    saved = sorted(os.listdir(tmp_path / SAVE_DIR)) if os.path.isdir(tmp_path / SAVE_DIR) else []
    assert saved == (["street_detection.png"] if "result:" in settings.get("PIXELMEND_SANDBOX_STALL", "") else
                     ["street_detection.json", "street_detection.png"] if status == 0 else [])


@pytest.mark.parametrize(
    ("setting", "value", "complaint"),
    [
        ("PIXELMEND_SANDBOX_STALL", "get", "PIXELMEND_SANDBOX_STALL must be post, result:NAME or result:NAME:BYTES, not 'get'"),
        ("PIXELMEND_SANDBOX_CERTIFICATE_DIR", "shared",
         "PIXELMEND_SANDBOX_CERTIFICATE_DIR names shared, which others can write to; "
         "make it writable by you alone (chmod go-w) or name another"),
    ],
    ids=["unknown-stall", "shared-certificate-directory"],
)
def test_the_stand_in_command_refuses_a_setting_it_cannot_use(tmp_path, setting, value, complaint):
    if setting == "PIXELMEND_SANDBOX_CERTIFICATE_DIR":
        if os.name != "posix":
            pytest.skip("POSIX modes")
        (tmp_path / value).mkdir()
        (tmp_path / value).chmod(0o777)
    finished = sandbox_command(tmp_path, **{setting: value})
    assert (finished.returncode, finished.stdout) == (2, "")
    assert finished.stderr == complaint + "\n"
    assert not (tmp_path / "results").exists()
