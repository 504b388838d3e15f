# The media and voice engine script against the stub model libraries (tests/engine/stubs): the
# server's refusals and routes, the "have" test, downloads and their failure texts, the speaking
# engine's fetch, the pipelines' loading, placement and arguments, speech, and the idle release.
# Pillow, numpy and soundfile are Debian's own, so pictures and sound files are real.
import http.server
import importlib.util
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
SCRIPT = os.path.join(SOURCE, "src", "core", "media", "engine", "cvn_media.py")
STUBS = os.path.join(HERE, "stubs")
sys.path.insert(0, STUBS)

import stub_state  # noqa: E402
from PIL import Image  # noqa: E402

spec = importlib.util.spec_from_file_location("cvn_media", SCRIPT)
engine = importlib.util.module_from_spec(spec)
spec.loader.exec_module(engine)

TOKEN = "a" * 64


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ask(port, method, path, body=None, headers=None, token=TOKEN, content_type="application/json"):
    """(status, JSON answer) of one request to an engine on 127.0.0.1."""
    data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    if token is not None:
        request.add_header("X-Cvn-Engine-Token", token)
    if data is not None and content_type:
        request.add_header("Content-Type", content_type)
    for name, value in (headers or {}).items():
        request.add_header(name, value)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read())


def picture_of(path):
    """(format, size) of a picture file."""
    with Image.open(path) as picture:
        return picture.format, picture.size


def wait_for(predicate, limit=10.0):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


class EngineCase(unittest.TestCase):
    """The script loaded in this process with fresh folders, and its server on a thread."""

    def setUp(self):
        stub_state.reset()
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root, True)
        self.models = os.path.join(self.root, "models")
        self.scratch = os.path.join(self.root, "tmp")
        for name in ("HF_HOME", "HF_TOKEN", "HF_ENDPOINT", "CVN_KOKORO_URL"):
            os.environ.pop(name, None)
        engine.STATE.update(loaded={}, download=None, device="cpu", placement="", last_use=None, working=0)
        os.environ["CVN_ENGINE_TOKEN"] = TOKEN
        args = type("Args", (), {"models": self.models, "voices": "", "scratch": self.scratch})()
        engine.configure(args)

    def serve(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), engine.Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_address[1]

    def out(self, name="out.png"):
        return os.path.join(self.scratch, name)

    def hub_model(self, model, blob_sizes, incomplete=False):
        folder = engine.hub_cache_dir(model)
        os.makedirs(os.path.join(folder, "snapshots"), exist_ok=True)
        os.makedirs(os.path.join(folder, "blobs"), exist_ok=True)
        for i, size in enumerate(blob_sizes):
            with open(os.path.join(folder, "blobs", "b%d" % i), "wb") as f:
                f.truncate(size)
        if incomplete:
            open(os.path.join(folder, "blobs", "x.incomplete"), "wb").close()


class Server(EngineCase):
    def test_refusals_and_routes(self):
        port = self.serve()
        cases = [
            ("GET", "/health", None, {"token": None}, 401, {"error": "unauthorized"}),
            ("GET", "/health", None, {"token": "b" * 64}, 401, {"error": "unauthorized"}),
            ("GET", "/health", None, {"headers": {"Origin": "http://evil.example"}}, 403, {"error": "forbidden"}),
            ("POST", "/download", b"kind=image", {"content_type": "application/x-www-form-urlencoded"}, 415,
             {"error": "the request must be JSON"}),
            ("GET", "/nothing", None, {}, 404, {"error": "no such path"}),
            ("POST", "/image/", {}, {}, 404, {"error": "no such path"}),
            ("GET", "/download/status", None, {}, 200, {"status": "idle"}),
            ("GET", "/have", None, {}, 200, {"have": False}),
            ("GET", "/healthz", None, {}, 200, {"ok": True, "device": "cpu", "loaded": [], "download": None}),
            ("POST", "/image", {"prompt": "x", "out": self.out()}, {}, 500, {"error": "'model'"}),
            ("POST", "/image", {"model": "../../etc", "prompt": "x", "out": self.out()}, {}, 400,
             {"error": "not a model id: ../../etc"}),
            ("POST", "/image", {"model": "a/b", "prompt": "x", "out": "/etc/passwd"}, {}, 400,
             {"error": "out must be a file in the scratch folder"}),
            ("POST", "/image", {"model": "a/b", "prompt": "x", "out": self.out(), "width": 4097}, {}, 400,
             {"error": "width must be at most 4096"}),
            # A job holds its model while it runs: what it may ask is bounded.
            ("POST", "/image", {"model": "a/b", "prompt": "x", "out": self.out(), "steps": 10**6}, {}, 400,
             {"error": "steps must be from 1 to 150"}),
            ("POST", "/video", {"model": "a/b", "prompt": "x", "out": self.out(), "frames": 10**6}, {}, 400,
             {"error": "frames must be from 1 to 257"}),
            ("POST", "/video", {"model": "a/b", "prompt": "x", "out": self.out(), "fps": -1}, {}, 400,
             {"error": "fps must be from 1 to 60"}),
            ("POST", "/music", {"model": "a/b", "prompt": "x", "out": self.out(), "steps": 151}, {}, 400,
             {"error": "steps must be from 1 to 150"}),
            ("POST", "/download", {"kind": "hearing", "model": "../x"}, {}, 400, {"error": "not a model id: ../x"}),
            ("POST", "/stt?model=a/b", b"RIFF", {"content_type": "audio/wav"}, 400, {"error": "not a model id: a/b"}),
            ("POST", "/download", b"[1]", {}, 500, {"error": "the request body must be a JSON object"}),
        ]
        for method, path, body, options, status, answer in cases:
            with self.subTest(method=method, path=path, options=options):
                self.assertEqual(ask(port, method, path, body, **options), (status, answer))
        # Any POST, even a refused or unknown one, starts the quiet spell anew.
        self.assertIsNotNone(engine.STATE["last_use"])

    def test_out_of_memory_and_failures_keep_serving(self):
        port = self.serve()
        stub_state.BEHAVIOUR["pipeline"] = {"call_fail": "CUDA error: Out Of Memory while allocating"}
        body = {"model": "a/b", "prompt": "a fox", "out": self.out()}
        self.assertEqual(ask(port, "POST", "/image", body), (500, {"error": engine.OUT_OF_MEMORY}))
        self.assertEqual(engine.STATE["working"], 0)
        stub_state.BEHAVIOUR["pipeline"] = {}
        self.assertEqual(ask(port, "POST", "/image", body), (200, {"file": self.out()}))
        self.assertEqual(picture_of(self.out())[0], "PNG")
        self.assertEqual(ask(port, "GET", "/health")[1]["loaded"], ["image:a/b"])

    def test_bare_python_answers_and_no_token_no_start(self):
        port = free_port()
        env = {"PATH": os.environ.get("PATH", ""), "CVN_ENGINE_TOKEN": TOKEN}
        argv = [sys.executable, "-S", SCRIPT, "--port", str(port), "--models", self.models, "--scratch", self.scratch]
        without = subprocess.run(argv, env={"PATH": env["PATH"]}, capture_output=True, text=True, timeout=30)
        self.assertEqual(without.returncode, 2)
        self.assertIn("[cvn-media] CVN_ENGINE_TOKEN is not set", without.stderr)

        child = subprocess.Popen(argv, env=env, stderr=subprocess.PIPE, text=True)
        self.addCleanup(child.stderr.close)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        self.assertEqual(child.stderr.readline().strip(),
                         "[cvn-media] serving on 127.0.0.1:%d, models in %s" % (port, self.models))
        self.assertEqual(ask(port, "GET", "/health")[1]["ok"], True)
        self.assertEqual(ask(port, "GET", "/have?kind=image&model=a%2Fb"), (200, {"have": False}))
        self.assertEqual(ask(port, "GET", "/download/status"), (200, {"status": "idle"}))
        self.assertTrue(os.path.isdir(os.path.join(self.models)))


class Have(EngineCase):
    def test_hub_cache(self):
        cases = [([1_000_000], False, False), ([1_000_001], False, True), ([600_000, 400_001], False, True),
                 ([5_000_000], True, False)]
        for blobs, incomplete, expected in cases:
            with self.subTest(blobs=blobs, incomplete=incomplete):
                shutil.rmtree(os.path.join(self.models, "hub"), True)
                self.hub_model("org/model", blobs, incomplete)
                self.assertEqual(engine.have("image", "org/model"), expected)
        self.assertFalse(engine.have("image", "org/other"))
        self.assertFalse(engine.have("", ""))

    def test_local_area_hearing_and_speaking(self):
        self.assertFalse(engine.have("image", "org/copy"))
        os.makedirs(os.path.join(self.models, "local", "org--copy"))
        open(os.path.join(self.models, "local", "org--copy", "model_index.json"), "w").close()
        self.assertTrue(engine.have("video", "org/copy"))
        checkpoint = os.path.join(self.root, "mine.safetensors")
        open(checkpoint, "w").close()
        with open(os.path.join(self.models, "local", "paths.json"), "w") as f:
            json.dump({"local/mine": checkpoint, "local/gone": checkpoint + ".x"}, f)
        self.assertTrue(engine.have("image", "local/mine"))
        self.assertFalse(engine.have("image", "local/gone"))

        self.assertFalse(engine.have("hearing", "small"))
        os.makedirs(engine.whisper_dir("small"))
        self.assertTrue(engine.have("hearing", "small"))  # an empty folder is enough
        self.assertFalse(engine.have("hearing", ".."))
        self.assertFalse(engine.have("speaking", ""))
        os.makedirs(engine.CONFIG["voices"])
        for name in engine.KOKORO_FILES:
            open(engine.kokoro_file(name), "w").close()
        self.assertTrue(engine.have("speaking", ""))

    def test_model_ids(self):
        for model, ok in [("a/b", True), ("Org.x/Model_1-2", True), ("local/my-model-2", True), ("a", False),
                          ("a/b/c", False), ("../b", False), ("a/..", False), ("./b", False), ("a/", False),
                          ("a b/c", False), ("a/b\n", False), (5, False)]:
            with self.subTest(model=model):
                self.assertEqual(engine.is_model_id(model), ok)
        for name, ok in [("small", True), ("large-v3", True), ("distil.en", True), ("a..b", False), ("Small", False),
                         ("a/b", False), ("", False)]:
            with self.subTest(name=name):
                self.assertEqual(engine.is_hearing_name(name), ok)


class Downloads(EngineCase):
    def wait_finished(self):
        self.assertTrue(wait_for(lambda: engine.download_record()["status"] != "downloading"))
        return engine.download_record()

    def test_patterns_progress_and_one_at_a_time(self):
        files = {"model_index.json": 1000, "unet/weights.safetensors": 3_000_000, "unet/weights.bin": 9_000_000,
                 "pipeline.py": 100, "vae/x.fp16.safetensors": 2_000_000, "flax.msgpack": 50}
        # The download stops before its last file until the progress was seen, however busy the machine.
        release = os.path.join(self.root, "release")
        stub_state.BEHAVIOUR["hub"] = {"org/model": {"files": files, "hold": release}}
        self.assertEqual(engine.start_download({"kind": "image", "model": "org/model", "allow": []}), {"ok": True})
        with self.assertRaises(engine.Refusal) as refused:
            engine.start_download({"kind": "music", "model": "org/other"})
        self.assertEqual((refused.exception.status, refused.exception.text), (409, engine.STILL_DOWNLOADING))
        self.assertEqual(engine.download_record()["status"], "downloading")
        self.assertTrue(wait_for(lambda: engine.download_record().get("completed", 0) > 0))
        progress = engine.download_record()
        self.assertEqual(progress["total"], 5_001_000)  # no .bin, no .py, no .msgpack
        self.assertLessEqual(progress["completed"], progress["total"])
        self.assertEqual(progress["pct"], 100 * progress["completed"] // progress["total"])
        open(release, "w").close()
        self.assertEqual(self.wait_finished(), {"kind": "image", "model": "org/model", "status": "done", "pct": 100})
        fetched = stub_state.calls("snapshot_download")[0]
        self.assertEqual((fetched["allow"], fetched["ignore"]), (engine.IMAGE_ALLOW, engine.IMAGE_IGNORE))
        self.assertTrue(engine.have("image", "org/model"))

        engine.start_download({"kind": "video", "model": "org/model", "allow": ["unet/*"]})
        self.wait_finished()
        fetched = stub_state.calls("snapshot_download")[1]
        self.assertEqual((fetched["allow"], fetched["ignore"]), (["unet/*"], None))
        engine.start_download({"kind": "music", "model": "org/model"})
        self.wait_finished()
        fetched = stub_state.calls("snapshot_download")[2]
        self.assertEqual((fetched["allow"], fetched["ignore"]), (None, engine.OTHER_IGNORE))

        engine.start_download({"kind": "hearing", "model": "small"})
        self.wait_finished()
        fetched = stub_state.calls("snapshot_download")[3]
        self.assertEqual((fetched["repo"], fetched["local_dir"]), ("Systran/faster-whisper-small",
                                                                   engine.whisper_dir("small")))

    def test_failure_texts(self):
        page = "https://huggingface.co/org/model"
        gated_with_key = ("Hugging Face refused the download: this model's maker asks you to accept its terms first. "
                          "Open %s, accept them with the account your Hugging Face key belongs to, then download "
                          "again." % page)
        gated = ("This model's maker asks you to accept its terms first. Open %s, accept them, then save your Hugging "
                 "Face key in Settings › Picture, video, music and download again." % page)
        full = "The disk is full. Free some space, then download again; what was already fetched is kept."
        dropped = "The connection to Hugging Face dropped. Download again; it carries on from where it stopped."
        from huggingface_hub.utils import GatedRepoError

        cases = [
            (GatedRepoError("restricted"), None, gated),
            (GatedRepoError("restricted"), "hf_x", gated_with_key),
            (RuntimeError("This repo is GATED"), None, gated),
            (RuntimeError("401 Client Error"), None, gated),
            (RuntimeError("status 401"), None, gated),
            (RuntimeError("code 4011 here"), None, "code 4011 here"),
            (RuntimeError("x401 y"), None, "x401 y"),
            (RuntimeError("403 Forbidden from HuggingFace"), None, gated),
            (OSError(28, "No space left on device"), None, full),
            (OSError(5, "error 28 somewhere"), None, full),
            (ConnectionError("reset"), None, dropped),
            (RuntimeError("Connection aborted"), None, dropped),
            (RuntimeError("y" * 500), None, "y" * 400),
            (KeyError(), None, "KeyError"),
        ]
        for error, key, text in cases:
            with self.subTest(error=repr(error), key=key):
                if key:
                    os.environ["HF_TOKEN"] = key
                else:
                    os.environ.pop("HF_TOKEN", None)
                self.assertEqual(engine.download_failure_text(error, "org/model"), text)
        os.environ.pop("HF_TOKEN", None)

        stub_state.BEHAVIOUR["hub"] = {"org/model": {"gated": True, "list_fail": "no list"}}
        engine.start_download({"kind": "image", "model": "org/model"})
        self.assertEqual(self.wait_finished(),
                         {"kind": "image", "model": "org/model", "status": "failed", "error": gated, "pct": 0})


class KokoroRelease(http.server.BaseHTTPRequestHandler):
    files = {}
    ranges = []

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        data = self.files[self.path.lstrip("/")]
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()

    def do_GET(self):
        data = self.files[self.path.lstrip("/")]
        wanted = self.headers.get("Range")
        self.ranges.append((self.path, wanted))
        start = int(wanted[6:-1]) if wanted else 0
        if start >= len(data) and wanted:
            self.send_response(416)
            self.end_headers()
            return
        self.send_response(206 if wanted else 200)
        self.send_header("Content-Length", str(len(data) - start))
        self.end_headers()
        self.wfile.write(data[start:])


class Speaking(EngineCase):
    def release(self):
        KokoroRelease.files = {"kokoro-v1.0.onnx": b"\x08" + b"m" * 3000, "voices-v1.0.bin": b"PK\x03\x04" + b"v" * 996}
        KokoroRelease.ranges = []
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), KokoroRelease)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        os.environ["CVN_KOKORO_URL"] = "http://127.0.0.1:%d/" % server.server_address[1]

    def test_fetch_resumes_and_reports(self):
        self.release()
        os.makedirs(engine.CONFIG["voices"])
        with open(engine.kokoro_file("kokoro-v1.0.onnx") + ".part", "wb") as f:
            f.write(KokoroRelease.files["kokoro-v1.0.onnx"][:1000])
        with open(engine.kokoro_file("voices-v1.0.bin") + ".part", "wb") as f:
            f.write(KokoroRelease.files["voices-v1.0.bin"])  # whole already: 416
        reports = []
        engine.fetch_kokoro(lambda done, total: reports.append((done, total)))
        for name, data in KokoroRelease.files.items():
            with open(engine.kokoro_file(name), "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertFalse(os.path.exists(engine.kokoro_file(name) + ".part"))
        self.assertEqual(KokoroRelease.ranges, [("/kokoro-v1.0.onnx", "bytes=1000-"), ("/voices-v1.0.bin", "bytes=1000-")])
        self.assertEqual(reports[-1], (3001, 4001))

        KokoroRelease.ranges = []
        engine.start_download({"kind": "speaking", "model": ""})  # both there: done at once
        self.assertTrue(wait_for(lambda: engine.download_record()["status"] == "done"))
        self.assertEqual(engine.download_record(), {"kind": "speaking", "model": "", "status": "done", "pct": 100})
        self.assertEqual(KokoroRelease.ranges, [])

    def test_speech_both_ways(self):
        self.release()
        port = self.serve()
        out = self.out("speech.wav")
        self.assertEqual(ask(port, "POST", "/tts", {"text": "Hello", "out": out}), (200, {"file": out}))
        self.assertEqual(stub_state.calls("speak")[0]["voice"], "af_heart")
        self.assertEqual((stub_state.calls("speak")[0]["lang"], stub_state.calls("speak")[0]["speed"]), ("en-us", 1.0))
        import soundfile

        self.assertEqual(soundfile.info(out).samplerate, 24000)
        ask(port, "POST", "/tts", {"text": "Hi", "voice": "bm_fable", "out": out})
        self.assertEqual(len(stub_state.calls("kokoro_load")), 1)  # loaded once
        self.assertEqual(stub_state.calls("speak")[1]["voice"], "bm_fable")

        os.makedirs(engine.whisper_dir("tiny"))
        self.assertEqual(ask(port, "POST", "/stt?model=tiny", b"RIFF....", content_type="audio/wav"),
                         (200, {"text": "hello world"}))
        self.assertEqual(stub_state.calls("whisper_load")[0]["compute_type"], "int8")
        self.assertEqual(stub_state.calls("transcribe")[0], {"call": "transcribe", "size": 8, "vad_filter": True})
        self.assertEqual(set(engine.STATE["loaded"]), {"tts", "stt:tiny"})


class Pipelines(EngineCase):
    def loads(self):
        return stub_state.calls("load")

    def test_loading_replacing_and_number_types(self):
        engine.pipeline("image", "org/one", False)
        engine.pipeline("video", "org/clip", False)
        engine.pipeline("image", "org/one", False)  # loaded: not again
        self.assertEqual(len(self.loads()), 2)
        engine.pipeline("image", "org/two", True)
        self.assertEqual(list(engine.STATE["loaded"]), ["video:org/clip", "image:org/two"])
        self.assertEqual(self.loads()[0], {"call": "load", "kind": "general", "source": "org/one",
                                           "torch_dtype": "float32", "use_safetensors": "True"})
        self.assertEqual(self.loads()[2]["variant"], "fp16")

        stub_state.BEHAVIOUR["cuda"] = {"free": 10**12}
        for fp16, dtype in [(True, "float16"), (False, "bfloat16")]:
            engine.STATE["loaded"].clear()
            engine.pipeline("image", "org/one", fp16)
            self.assertEqual(self.loads()[-1]["torch_dtype"], dtype)
        self.assertEqual(engine.STATE["device"], "cuda")

    def test_load_failures(self):
        newer = [["AttributeError", "module diffusers has no attribute FooPipeline"],
                 ["ImportError", "cannot import name 'Bar'"], ["ValueError", "Pipeline class not Found"]]
        for fail in newer:
            with self.subTest(fail=fail):
                stub_state.BEHAVIOUR["pipeline"] = {"load_fail": fail}
                with self.assertRaises(engine.Failure) as failed:
                    engine.pipeline("image", "org/x", False)
                self.assertEqual(str(failed.exception), engine.NEEDS_NEWER)
        for fail in [["ValueError", "a bad config"], ["RuntimeError", "Pipeline not found"]]:
            with self.subTest(fail=fail):
                stub_state.BEHAVIOUR["pipeline"] = {"load_fail": fail}
                with self.assertRaises(Exception) as failed:
                    engine.pipeline("image", "org/x", False)
                self.assertEqual(str(failed.exception), fail[1])
        self.assertEqual(engine.STATE["loaded"], {})

    def test_single_files_and_modular_folders(self):
        local = os.path.join(self.models, "local")
        os.makedirs(local)
        big, small, pickle = (os.path.join(self.root, n) for n in ("big.safetensors", "small.SAFETENSORS", "old.ckpt"))
        for path, size in [(big, 4_600_000_000), (small, 2_000_000_000), (pickle, 2_000_000_000)]:
            with open(path, "wb") as f:
                f.truncate(size)
        modular = os.path.join(self.root, "modular")
        os.makedirs(modular)
        open(os.path.join(modular, "modular_model_index.json"), "w").close()
        with open(os.path.join(local, "paths.json"), "w") as f:
            json.dump({"local/big": big, "local/small": small, "local/old": pickle, "local/mod": modular}, f)

        engine.pipeline("image", "local/big", False)
        self.assertEqual([c["layout"] for c in stub_state.calls("single_file")], ["xl"])
        engine.pipeline("image", "local/small", False)
        self.assertEqual([c["layout"] for c in stub_state.calls("single_file")], ["xl", "1.5"])
        stub_state.BEHAVIOUR["pipeline"] = {"single_file_fail": ["xl", "1.5"]}
        with self.assertRaises(engine.Failure) as failed:
            engine.pipeline("image", "local/big", False)
        text = str(failed.exception)
        self.assertTrue(text.startswith("The engine could not read big.safetensors as a Stable Diffusion 1.5 or XL "
                                        "checkpoint: not a 1.5 checkpoint: "), text)
        self.assertEqual(len(text), len("The engine could not read big.safetensors as a Stable Diffusion 1.5 or XL "
                                        "checkpoint: ") + 300)
        with self.assertRaises(engine.Failure) as failed:
            engine.pipeline("image", "local/old", False)
        self.assertEqual(str(failed.exception),
                         "The engine reads model folders and .safetensors checkpoint files. old.ckpt is neither.")
        stub_state.BEHAVIOUR["pipeline"] = {}
        engine.pipeline("image", "local/mod", False)
        self.assertEqual(self.loads()[-1]["kind"], "modular")
        self.assertEqual(stub_state.calls("load_components")[-1], {"call": "load_components", "torch_dtype": "float32"})

    def test_placement(self):
        gb = 10**9
        cases = [  # free, parts, kind, offers offloading, placement
            (10 * gb, [4 * gb, 4 * gb], "image", True, "card"),
            (10 * gb, [4 * gb, 4 * gb], "video", True, "card and memory in turns"),
            (6 * gb, [4 * gb, 4 * gb], "image", True, "card and memory in turns"),
            (5 * gb, [4 * gb, 4 * gb], "image", True, "streamed through the card"),
            (5 * gb, [4 * gb, 4 * gb], "image", False, "card"),
        ]
        for free, parts, kind, offers, placement in cases:
            with self.subTest(free=free, kind=kind, offers=offers):
                stub_state.reset()
                stub_state.BEHAVIOUR.update(cuda={"free": free},
                                            pipeline={"parts": parts, "offload": offers, "stream": offers})
                engine.STATE["loaded"].clear()
                engine.pipeline(kind, "org/m", False)
                self.assertEqual(engine.STATE["placement"], placement)
                self.assertEqual(len(stub_state.calls("vae_slicing")), 1)


class Jobs(EngineCase):
    def picture(self, name, size, orientation=None):
        path = os.path.join(self.root, name)
        picture = Image.new("L", size, 128)
        if orientation:
            exif = Image.Exif()
            exif[0x0112] = orientation
            picture.save(path, exif=exif)
        else:
            picture.save(path)
        return path

    def call(self):
        return stub_state.calls("pipe")[-1]

    def test_picture_defaults_and_sizes(self):
        out = self.out()
        engine.make_image({"model": "stabilityai/stable-diffusion-xl-base-1.0", "prompt": "a fox", "negative": "blur",
                           "seed": 7, "out": out})
        call = self.call()
        self.assertEqual((call["num_inference_steps"], call["width"], call["height"]), (25, 1024, 1024))
        self.assertEqual((call["negative_prompt"], call["generator"]), ("blur", ["generator", "cpu", 7]))
        self.assertNotIn("guidance_scale", call)
        self.assertEqual(picture_of(out), ("PNG", (1024, 1024)))

        engine.make_image({"model": "black-forest-labs/FLUX.1-schnell", "prompt": "p", "negative": "n", "seed": 0,
                           "steps": 2, "width": 640, "out": out})
        call = self.call()
        self.assertEqual((call["num_inference_steps"], call["guidance_scale"], call["max_sequence_length"]), (2, 0.0, 256))
        self.assertEqual((call["width"], call["height"], call["generator"]), (640, 1024, None))
        self.assertNotIn("negative_prompt", call)

        stub_state.BEHAVIOUR["pipeline"] = {"takes_image": True}
        for size, model, shape in [((1000, 500), "org/any", (1440, 720)),
                                   ((100, 3000), "stable-diffusion-v1-5/stable-diffusion-v1-5", (256, 2800)),
                                   ((4000, 3000), "org/any", (1168, 880))]:
            with self.subTest(size=size):
                engine.make_image({"model": model, "prompt": "p", "images": [self.picture("in.png", size)], "out": out})
                self.assertEqual((self.call()["width"], self.call()["height"]), shape)

    def test_given_pictures(self):
        out = self.out()
        turned = self.picture("turned.jpg", (40, 20), orientation=6)  # upright it is 20 wide, 40 high
        plain = self.picture("plain.png", (30, 30))
        stub_state.BEHAVIOUR["pipeline"] = {"takes_image": True}
        engine.make_image({"model": "org/edit", "prompt": "p", "images": [turned], "width": 512, "height": 512,
                           "out": out})
        self.assertEqual(self.call()["image"], ["picture", 20, 40, "RGB"])
        engine.make_image({"model": "org/edit", "prompt": "p", "images": [turned, plain], "width": 512, "out": out})
        self.assertEqual(self.call()["image"], [["picture", 20, 40, "RGB"], ["picture", 30, 30, "RGB"]])

        stub_state.BEHAVIOUR["pipeline"] = {}  # takes no picture: redrawn through its picture-to-picture form
        engine.make_image({"model": "org/words", "prompt": "p", "images": [plain], "width": 512, "height": 256,
                           "strength": 0, "out": out})
        call = self.call()
        self.assertEqual((call["kind"], call["image"], call["strength"]), ("redraw", ["picture", 512, 256, "RGB"], 0.6))
        self.assertEqual(picture_of(out)[1], (512, 256))
        stub_state.BEHAVIOUR["pipeline"] = {"no_redraw": True}
        with self.assertRaises(engine.Failure) as failed:
            engine.make_image({"model": "org/words2", "prompt": "p", "images": [plain], "out": out})
        self.assertIn("cannot start from a picture", str(failed.exception))

        stub_state.BEHAVIOUR["pipeline"] = {}
        engine.make_image({"model": "black-forest-labs/flux-3-image-klein", "prompt": "p", "images": [plain, turned],
                           "out": out})
        call = self.call()
        self.assertEqual((call["output"], call["num_inference_steps"], len(call["image"])), ("images", 16, 2))

    def test_one_job_at_a_time_on_a_pipeline(self):
        stub_state.BEHAVIOUR["pipeline"] = {"call_sleep": 0.3}
        spans = []

        def job(name):
            began = time.monotonic()
            engine.make_image({"model": "org/one", "prompt": "p", "width": 64, "height": 64,
                               "out": self.out(name + ".png")})
            spans.append((began, time.monotonic()))

        threads = [threading.Thread(target=job, args=(str(i),)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        first, second = sorted(end for _began, end in spans)
        self.assertGreaterEqual(second - first, 0.29)  # the second waited for the first
        self.assertEqual(len(stub_state.calls("load")), 1)

    def test_video_frames_and_music_lengths(self):
        out = self.out("clip.mp4")
        for frames, made in [(50, 49), (51, 49), (52, 49), (53, 53), (48, 45), (0, 49), (None, 49)]:
            with self.subTest(frames=frames):
                engine.make_video({"model": "Wan-AI/Wan2.2-TI2V-5B-Diffusers", "prompt": "p", "frames": frames,
                                   "out": out})
                self.assertEqual(self.call()["num_frames"], made)
        call = self.call()
        self.assertEqual((call["width"], call["height"], call["guidance_scale"], call["num_inference_steps"]),
                         (1280, 704, 5.0, 30))
        self.assertEqual(stub_state.calls("export_to_video")[-1]["fps"], 24)
        self.assertEqual(stub_state.calls("load")[0]["torch_dtype"], "float32")

        wav = self.out("track.wav")
        for seconds, duration in [(5, 10), (900, 600), (None, 10), (42, 42)]:
            with self.subTest(seconds=seconds):
                engine.make_music({"model": "ACE-Step/acestep", "tags": "jazz", "prompt": "ignored",
                                   "seconds": seconds, "out": wav})
                self.assertEqual(self.call()["audio_duration"], duration)
        self.assertEqual((self.call()["prompt"], self.call()["lyrics"], self.call()["num_inference_steps"]),
                         ("jazz", "", 8))
        self.assertEqual(stub_state.calls("wav")[-1]["channels"], 2)
        with self.assertRaises(KeyError):
            engine.make_music({"model": "ACE-Step/acestep", "out": wav})

        engine.make_music({"model": "facebook/musicgen-small", "prompt": "drums", "seconds": 60, "out": wav})
        generated = stub_state.calls("generate")[-1]
        self.assertEqual((generated["max_new_tokens"], generated["guidance_scale"], generated["do_sample"]),
                         (1500, 3, True))
        self.assertEqual(stub_state.calls("musicgen_load")[-1]["use_safetensors"], True)
        import soundfile

        self.assertEqual(soundfile.info(wav).samplerate, 32000)


class Idle(EngineCase):
    def test_release_after_the_quiet_spell(self):
        engine.CONFIG["idle"] = 600
        engine.STATE["loaded"]["image:a/b"] = object()
        engine.STATE["last_use"] = 1000.0
        self.assertFalse(engine.release_if_idle(1600.0))
        engine.STATE["working"] = 1
        self.assertFalse(engine.release_if_idle(1601.0))
        engine.STATE["working"] = 0
        engine.STATE["download"] = {"status": "downloading"}
        self.assertFalse(engine.release_if_idle(1601.0))
        engine.STATE["download"] = {"status": "done"}
        self.assertTrue(engine.release_if_idle(1601.0))
        self.assertEqual(engine.STATE["loaded"], {})
        engine.STATE["loaded"]["tts"] = object()
        engine.STATE["last_use"] = None  # no use yet: counted from now
        self.assertFalse(engine.release_if_idle(99999.0))


if __name__ == "__main__":
    unittest.main()
