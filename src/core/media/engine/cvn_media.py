#!/usr/bin/env python3
# Corvane — media and voice engine.
#
# One small HTTP server on 127.0.0.1 that the node runs with the engine's own Python environment:
# pictures, video clips and music with diffusion and transformer pipelines, speech to text, text to
# speech, and model downloads from the public model hub with progress. Only the node talks to it:
# every request carries the token the node put into CVN_ENGINE_TOKEN, requests from a web page
# (an Origin header) are refused, and the files it writes lie in the scratch folder the node names.
#
# At start only the standard library is imported, so /health, /have and /download/status answer on
# a bare Python; the model libraries are imported inside the work that needs them. Models load on
# first use and stay loaded (one pipeline of each kind), until a quiet spell releases them all.
import argparse
import collections
import fnmatch
import gc
import hmac
import io
import json
import math
import os
import re
import stat
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN_HEADER = "X-Cvn-Engine-Token"
MAX_SIDE = 4096
# What one job may ask of the model: a job holds its model for as long as it runs.
MAX_STEPS = 150
MAX_FRAMES = 257
MAX_FPS = 60
OUT_OF_MEMORY = "The graphics card ran out of memory for this model. Try a smaller one."
NEEDS_NEWER = "this model needs a newer engine: Settings › Picture, video, music → Update the engine"
STILL_DOWNLOADING = "another model is still downloading; wait for it to finish"
IDLE_CHECK_SECS = 30

# File patterns of a download that names none. Weights are read as safetensors only and no code of
# a repository is ever run, so neither pickled weights nor Python files are fetched for pictures.
IMAGE_ALLOW = ["*.json", "*.txt", "*.safetensors", "*.model", "tokenizer*", "*fp16*"]
IMAGE_IGNORE = ["*.ckpt", "*.bin", "*.msgpack", "*.h5", "*onnx*"]
OTHER_IGNORE = ["*.msgpack", "*.h5", "*onnx*", "*.ckpt"]

KOKORO_FILES = ["kokoro-v1.0.onnx", "voices-v1.0.bin"]
KOKORO_RELEASE = "https://github.com/thewh1teagle/kokoro-onnx/releases/download/model-files-v1.0"
INDEX_FILES = ["model_index.json", "config.json", "modular_model_index.json"]

# Per picture model: steps, guidance scale (None: the pipeline's own), side of the square picture,
# whether a negative prompt is used.
IMAGE_DEFAULTS = {
    "black-forest-labs/flux-3-image-klein": (16, None, 1024, False),
    "Qwen/Qwen-Image-2.1-Turbo": (8, None, 1024, False),
    "black-forest-labs/FLUX.2-klein-9B": (4, 1.0, 1024, False),
    "Tongyi-MAI/Z-Image-Turbo": (9, 0.0, 1024, False),
    "black-forest-labs/FLUX.2-klein-4B": (4, 1.0, 1024, False),
    "black-forest-labs/FLUX.1-schnell": (4, 0.0, 1024, False),
    "stabilityai/stable-diffusion-xl-base-1.0": (25, None, 1024, True),
    "stable-diffusion-v1-5/stable-diffusion-v1-5": (25, None, 512, True),
}
OTHER_IMAGE = (25, None, 1024, False)
MODULAR = {"black-forest-labs/flux-3-image-klein"}

# Per video model: width, height, frames per second, guidance scale.
VIDEO_DEFAULTS = {
    "Wan-AI/Wan2.2-TI2V-5B-Diffusers": (1280, 704, 24, 5.0),
    "Wan-AI/Wan2.1-T2V-1.3B-Diffusers": (832, 480, 16, 5.0),
}
OTHER_VIDEO = (832, 480, 16, 5.0)

_PIECE = re.compile(r"[A-Za-z0-9._-]+\Z")
_HEARING = re.compile(r"[a-z0-9.-]+\Z")

# The process state. LOCK guards `loaded` (looking up, loading, replacing, releasing); STATE_LOCK
# guards the download record and the job count. A load holds LOCK for its whole length.
STATE = {"loaded": {}, "download": None, "device": "cpu", "placement": "", "last_use": None, "working": 0}
LOCK = threading.Lock()
STATE_LOCK = threading.Lock()
CONFIG = {"models": "", "voices": "", "scratch": "", "token": "", "idle": 600}


class Refusal(Exception):
    """A request the engine turns down: answered with its status and text."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class Failure(Exception):
    """A failure whose text is meant for the person as it stands."""


def log(*parts):
    print("[cvn-media]", *parts, file=sys.stderr, flush=True)


# ---- names and places -----------------------------------------------------------------------------


def is_model_id(model):
    """"owner/name" of [A-Za-z0-9._-] pieces that are not "." or ".." ("local/<slug>" among them)."""
    if not isinstance(model, str):
        return False
    pieces = model.split("/")
    return len(pieces) == 2 and all(_PIECE.match(p) and p not in (".", "..") for p in pieces)


def is_hearing_name(name):
    return isinstance(name, str) and bool(_HEARING.match(name)) and ".." not in name


def need_model_id(model):
    if not is_model_id(model):
        raise Refusal(400, "not a model id: %s" % (model,))
    return model


def need_hearing_name(name):
    if not is_hearing_name(name):
        raise Refusal(400, "not a model id: %s" % (name,))
    return name


def need(request, name):
    """A required member; a missing or empty one fails with its name in single quotes."""
    value = request.get(name)
    if value is None or value == "":
        raise KeyError(name)
    return value


def need_out(request):
    """The output path, which must name a file inside the scratch folder."""
    out = need(request, "out")
    scratch = CONFIG["scratch"]
    real = os.path.realpath(str(out))
    if real == scratch or os.path.commonpath([real, scratch]) != scratch or os.path.isdir(real):
        raise Refusal(400, "out must be a file in the scratch folder")
    return str(out)


def need_side(request, name):
    value = request.get(name)
    if value and int(value) > MAX_SIDE:
        raise Refusal(400, "%s must be at most %d" % (name, MAX_SIDE))
    return int(value) if value else 0


def need_count(request, name, default, limit):
    value = request.get(name)
    if not value:
        return default
    if int(value) < 1 or int(value) > limit:
        raise Refusal(400, "%s must be from 1 to %d" % (name, limit))
    return int(value)


def hub_web():
    return (os.environ.get("HF_ENDPOINT") or "https://huggingface.co").rstrip("/")


def hub_cache_dir(model):
    return os.path.join(os.environ["HF_HOME"], "hub", "models--" + model.replace("/", "--"))


def whisper_dir(name):
    return os.path.join(CONFIG["models"], "whisper", name)


def kokoro_file(name):
    return os.path.join(CONFIG["voices"], name)


def local_dir(model):
    """Where a model of the local area lies: its loaded copy, else its place in paths.json; None."""
    folder = os.path.join(CONFIG["models"], "local", model.replace("/", "--"))
    if any(os.path.isfile(os.path.join(folder, name)) for name in INDEX_FILES):
        return folder
    try:
        with open(os.path.join(CONFIG["models"], "local", "paths.json"), encoding="utf-8") as f:
            places = json.load(f)
        place = places.get(model) if isinstance(places, dict) else None
        if isinstance(place, str) and os.path.exists(place):
            return place
    except (OSError, ValueError):
        pass
    return None


def file_bytes(path):
    """The size of a regular file (links not followed); 0 for anything else or what cannot be read."""
    try:
        st = os.lstat(path)
    except OSError:
        return 0
    return st.st_size if stat.S_ISREG(st.st_mode) else 0


def tree_bytes(folder):
    """The bytes of the regular files below a folder; links are not followed."""
    return sum(file_bytes(os.path.join(root, name)) for root, _dirs, files in os.walk(folder) for name in files)


def have(kind, model):
    """Whether a model is on disk where the engine reads it from."""
    if kind == "speaking":
        return all(os.path.isfile(kokoro_file(name)) for name in KOKORO_FILES)
    if kind == "hearing":
        return is_hearing_name(model) and os.path.isdir(whisper_dir(model))
    if not is_model_id(model):
        return False
    if local_dir(model):
        return True
    folder = hub_cache_dir(model)
    blobs = os.path.join(folder, "blobs")
    if not os.path.isdir(os.path.join(folder, "snapshots")) or not os.path.isdir(blobs):
        return False
    try:
        names = os.listdir(blobs)
    except OSError:
        return False
    if any(name.endswith(".incomplete") for name in names):
        return False
    return sum(file_bytes(os.path.join(blobs, name)) for name in names) > 1_000_000


# ---- downloads ------------------------------------------------------------------------------------


def download_record():
    with STATE_LOCK:
        record = STATE["download"]
        return dict(record) if record else None


def update_record(record, **changes):
    """Changes the download record only while it is still `record` (the one of this download)."""
    with STATE_LOCK:
        if STATE["download"] is record:
            record.update(changes)


def filtered(names, allow, ignore):
    kept = []
    for name in names:
        if allow and not any(fnmatch.fnmatchcase(name, p) for p in allow):
            continue
        if ignore and any(fnmatch.fnmatchcase(name, p) for p in ignore):
            continue
        kept.append(name)
    return kept


def repo_bytes(repo, allow, ignore):
    """The expected size of a download: the hub's sizes of the files the patterns keep; 0 unknown."""
    try:
        from huggingface_hub import HfApi

        info = HfApi().model_info(repo, files_metadata=True)
        sizes = {s.rfilename: (s.size or 0) for s in (info.siblings or [])}
        return sum(sizes[name] for name in filtered(list(sizes), allow, ignore))
    except Exception as e:  # the size is only for the progress shown
        log("could not read the size of", repo, e)
        return 0


def watch(record, folder, total, interval=1.0):
    """Once a second while `record` is the running download: bytes so far, speed over 5 seconds."""
    samples = collections.deque()
    while True:
        with STATE_LOCK:
            if STATE["download"] is not record or record["status"] != "downloading":
                return
        done = tree_bytes(folder)
        now = time.monotonic()
        samples.append((now, done))
        while now - samples[0][0] > 5:
            samples.popleft()
        first_time, first_done = samples[0]
        speed = (done - first_done) / (now - first_time) if len(samples) > 1 and now > first_time else 0
        shown = min(done, total) if total > 0 else done
        update_record(record, completed=shown, total=total, speed=max(0, int(speed)),
                      pct=(100 * shown // total) if total > 0 else 0)
        time.sleep(interval)


def download_failure_text(error, model):
    """The reason of a failed download, in words."""
    text = str(error)
    lower = text.lower()
    names = {c.__name__ for c in type(error).__mro__}
    page = hub_web() + "/" + model
    if ("GatedRepoError" in names or "gated" in lower or re.search(r"(?:^| )401(?: |$)", text)
            or ("403" in text and "huggingface" in lower)):
        if os.environ.get("HF_TOKEN"):
            return ("Hugging Face refused the download: this model's maker asks you to accept its terms first. "
                    "Open %s, accept them with the account your Hugging Face key belongs to, then download again."
                    % page)
        return ("This model's maker asks you to accept its terms first. Open %s, accept them, then save your "
                "Hugging Face key in Settings › Picture, video, music and download again." % page)
    if "No space left" in text or (isinstance(error, OSError) and "28" in text):
        return "The disk is full. Free some space, then download again; what was already fetched is kept."
    if names & {"ConnectionError", "ReadTimeout", "ConnectTimeout"} or "Connection" in text:
        return "The connection to Hugging Face dropped. Download again; it carries on from where it stopped."
    return text[:400] if text else type(error).__name__


def fetch_kokoro(progress=None):
    """Fetches the speaking engine's two files into the voices folder, resuming ".part" files."""
    import urllib.error
    import urllib.request

    os.makedirs(CONFIG["voices"], exist_ok=True)
    base = (os.environ.get("CVN_KOKORO_URL") or KOKORO_RELEASE).rstrip("/")
    known = []
    for name in KOKORO_FILES:
        try:
            head = urllib.request.Request(base + "/" + name, method="HEAD")
            with urllib.request.urlopen(head, timeout=30) as answer:
                known.append(int(answer.headers.get("Content-Length") or 0))
        except Exception:
            known.append(0)
    for index, name in enumerate(KOKORO_FILES):
        target = kokoro_file(name)
        if os.path.isfile(target):
            continue
        part = target + ".part"
        have_bytes = os.path.getsize(part) if os.path.isfile(part) else 0
        request = urllib.request.Request(base + "/" + name)
        if have_bytes > 0:
            request.add_header("Range", "bytes=%d-" % have_bytes)
        try:
            answer = urllib.request.urlopen(request, timeout=60)
        except urllib.error.HTTPError as e:
            if e.code == 416 and have_bytes > 0 and known[index] > 0 and have_bytes >= known[index]:
                os.replace(part, target)
                continue
            raise
        with answer:
            appending = have_bytes > 0 and answer.status == 206
            done = have_bytes if appending else 0
            file_total = int(answer.headers.get("Content-Length") or 0) + done
            if known[index] == 0:
                known[index] = file_total
            with open(part, "ab" if appending else "wb") as f:
                while True:
                    piece = answer.read(1 << 20)
                    if not piece:
                        break
                    f.write(piece)
                    done += len(piece)
                    if progress and file_total > 0:
                        progress(done + (known[0] if index == 1 else 0), sum(known))
        os.replace(part, target)


def start_download(body):
    """POST /download: the record is in place before the answer, the work runs in the background."""
    kind = need(body, "kind")
    model = body.get("model")
    if model is None:
        raise KeyError("model")
    allow = body.get("allow")
    if kind == "hearing":
        need_hearing_name(model)
    elif kind != "speaking":
        need_model_id(model)
    with STATE_LOCK:
        current = STATE["download"]
        if current and current["status"] == "downloading":
            raise Refusal(409, STILL_DOWNLOADING)
        record = {"kind": kind, "model": model, "status": "downloading", "pct": 0, "completed": 0, "total": 0,
                  "speed": 0}
        STATE["download"] = record
    threading.Thread(target=run_download, args=(record, kind, model, allow), daemon=True).start()
    return {"ok": True}


def run_download(record, kind, model, allow):
    try:
        if kind == "speaking":
            def report(done, total):
                update_record(record, completed=done, total=total, pct=(100 * done // total) if total > 0 else 0)

            fetch_kokoro(report)
        else:
            from huggingface_hub import snapshot_download

            if kind == "hearing":
                repo, folder = "Systran/faster-whisper-" + model, whisper_dir(model)
                patterns, ignore = None, None
            else:
                repo, folder = model, hub_cache_dir(model)
                if isinstance(allow, list) and allow:
                    patterns, ignore = [str(p) for p in allow], None
                elif kind == "image":
                    patterns, ignore = IMAGE_ALLOW, IMAGE_IGNORE
                else:
                    patterns, ignore = None, OTHER_IGNORE
            total = repo_bytes(repo, patterns, ignore)
            threading.Thread(target=watch, args=(record, folder, total), daemon=True).start()
            if kind == "hearing":
                snapshot_download(repo, local_dir=folder)
            else:
                snapshot_download(repo, allow_patterns=patterns, ignore_patterns=ignore)
        finished = {"kind": kind, "model": model, "status": "done", "pct": 100}
    except BaseException as e:
        log("download of", model, "failed:", traceback.format_exc())
        finished = {"kind": kind, "model": model, "status": "failed", "error": download_failure_text(e, model),
                    "pct": 0}
    with STATE_LOCK:
        if STATE["download"] is record:
            STATE["download"] = finished


# ---- pipelines ------------------------------------------------------------------------------------


def card_usable():
    try:
        import torch

        return bool(torch.cuda.is_available())
    except Exception:
        return False


def needs_newer_engine(error):
    text = str(error)
    return isinstance(error, (AttributeError, ImportError, ValueError)) and (
        "has no attribute" in text or "cannot import" in text or ("not found" in text.lower() and "Pipeline" in text))


def single_file_pipeline(path, dtype):
    """A single Stable Diffusion checkpoint (safetensors only), tried as XL or 1.5 by its size."""
    name = os.path.basename(path)
    if not name.lower().endswith(".safetensors"):
        raise Failure("The engine reads model folders and .safetensors checkpoint files. %s is neither." % name)
    import diffusers

    layouts = [diffusers.StableDiffusionXLPipeline, diffusers.StableDiffusionPipeline]
    if os.path.getsize(path) / 1e9 <= 4.5:
        layouts.reverse()
    last = None
    for layout in layouts:
        try:
            return layout.from_single_file(path, torch_dtype=dtype)
        except Exception as e:
            last = e
    raise Failure("The engine could not read %s as a Stable Diffusion 1.5 or XL checkpoint: %s"
                  % (name, str(last)[:300]))


def module_bytes(module):
    return sum(t.numel() * t.element_size() for t in list(module.parameters()) + list(module.buffers()))


def place(pipe, kind):
    """Puts a pipeline on the card: whole, its parts in turns, or streamed, by the card's free memory."""
    import torch

    head = 3.0e9 if kind == "video" else 1.5e9
    sizes = [module_bytes(c) for c in getattr(pipe, "components", {}).values() if isinstance(c, torch.nn.Module)]
    total, largest = sum(sizes), max(sizes, default=0)
    free = torch.cuda.mem_get_info()[0]
    if free >= total + head:
        pipe.to("cuda")
        placement = "card"
    elif free >= largest + head and hasattr(pipe, "enable_model_cpu_offload"):
        pipe.enable_model_cpu_offload()
        placement = "card and memory in turns"
    elif hasattr(pipe, "enable_sequential_cpu_offload"):
        pipe.enable_sequential_cpu_offload()
        placement = "streamed through the card"
    else:
        pipe.to("cuda")
        placement = "card"
    STATE["placement"] = placement
    log("%s: %.1f GB in parts up to %.1f GB, %.1f GB free on the card -> %s"
        % (kind, total / 1e9, largest / 1e9, free / 1e9, placement))
    try:
        if hasattr(pipe, "enable_vae_slicing"):
            pipe.enable_vae_slicing()
    except Exception:  # sliced decoding only saves memory
        pass


class Loaded:
    """A loaded pipeline (for MusicGen its processor and model) and the lock of its jobs: a pipeline
    keeps state while it runs, so it serves one job at a time."""

    def __init__(self, model):
        self.model = model
        self.lock = threading.Lock()


def pipeline(kind, model, fp16):
    """The loaded pipeline of a kind and model (a Loaded); loads it, replacing the kind's other one,
    when needed. A job that holds a replaced pipeline finishes on it."""
    key = "%s:%s" % (kind, model)
    with LOCK:
        loaded = STATE["loaded"]
        if key in loaded:
            return loaded[key]
        for other in [k for k in loaded if k.startswith(kind + ":")]:
            del loaded[other]
        device = "cuda" if card_usable() else "cpu"
        STATE["device"] = device
        source = local_dir(model) or model
        if kind == "music" and "musicgen" in model:
            from transformers import AutoProcessor, MusicgenForConditionalGeneration

            processor = AutoProcessor.from_pretrained(source)
            net = MusicgenForConditionalGeneration.from_pretrained(source, use_safetensors=True).to(device)
            loaded[key] = Loaded((processor, net))
            return loaded[key]
        try:
            import diffusers
        except ImportError:
            raise Failure("the engine's picture library is missing; reinstall the engine")
        import torch

        if device == "cuda":
            dtype = torch.float16 if fp16 else torch.bfloat16
        else:
            dtype = torch.float32
        options = {"torch_dtype": dtype, "use_safetensors": True}
        if fp16:
            options["variant"] = "fp16"
        try:
            if os.path.isfile(source):
                pipe = single_file_pipeline(source, dtype)
            elif model in MODULAR or (os.path.isfile(os.path.join(source, "modular_model_index.json"))
                                      and not os.path.isfile(os.path.join(source, "model_index.json"))):
                pipe = diffusers.ModularPipeline.from_pretrained(source)
                pipe.load_components(torch_dtype=dtype)
            else:
                pipe = diffusers.DiffusionPipeline.from_pretrained(source, **options)
        except Exception as e:
            if needs_newer_engine(e):
                raise Failure(NEEDS_NEWER)
            raise
        if device == "cuda":
            place(pipe, kind)
        else:
            pipe.to("cpu")
        loaded[key] = Loaded(pipe)
        return loaded[key]


def open_picture(path):
    from PIL import Image, ImageOps

    with Image.open(path) as picture:
        return ImageOps.exif_transpose(picture).convert("RGB")


def size_like(picture, size):
    """The first picture's shape at about the model's size: sides rounded down to 16, at least 256."""
    width, height = picture.size
    scale = math.sqrt(size * size / (width * height))

    def side(n):
        return max(256, int(n * scale) // 16 * 16)

    return side(width), side(height)


def takes_picture(pipe):
    import inspect

    return "image" in inspect.signature(pipe.__call__).parameters


def first_picture(result):
    images = getattr(result, "images", result)
    return images[0] if isinstance(images, (list, tuple)) else images


def make_image(request):
    model = need_model_id(need(request, "model"))
    prompt = need(request, "prompt")
    out = need_out(request)
    width, height = need_side(request, "width"), need_side(request, "height")
    pictures = [open_picture(path) for path in (request.get("images") or [])]
    held = pipeline("image", model, bool(request.get("fp16_variant")))
    pipe = held.model
    steps, guidance, size, negative_used = IMAGE_DEFAULTS.get(model, OTHER_IMAGE)
    generator = None
    if request.get("seed"):
        import torch

        generator = torch.Generator("cpu").manual_seed(int(request["seed"]))
    if pictures and not width and not height:
        width, height = size_like(pictures[0], size)
    width, height = width or size, height or size
    args = {"prompt": prompt, "num_inference_steps": need_count(request, "steps", steps, MAX_STEPS), "width": width,
            "height": height, "generator": generator}
    if guidance is not None:
        args["guidance_scale"] = guidance
    if request.get("negative") and negative_used:
        args["negative_prompt"] = request["negative"]
    if "schnell" in model:
        args["max_sequence_length"] = 256
    given = (pictures if len(pictures) > 1 else pictures[0]) if pictures else None
    with held.lock:
        if model in MODULAR:
            if given is not None:
                args["image"] = given
            result = pipe(**args, output="images")
        elif pictures and not takes_picture(pipe):
            try:
                from diffusers import AutoPipelineForImage2Image

                redraw = AutoPipelineForImage2Image.from_pipe(pipe)
            except Exception:
                raise Failure("this picture model cannot start from a picture; choose FLUX.2 klein or another "
                              "model that edits pictures")
            del args["width"], args["height"]
            args["image"] = pictures[0].resize((width, height))
            args["strength"] = float(request.get("strength") or 0.6)
            result = redraw(**args)
        else:
            if given is not None:
                args["image"] = given
            result = pipe(**args)
    first_picture(result).save(out)
    return out


def make_video(request):
    model = need_model_id(need(request, "model"))
    prompt = need(request, "prompt")
    out = need_out(request)
    width, height = need_side(request, "width"), need_side(request, "height")
    held = pipeline("video", model, False)
    default_width, default_height, fps, guidance = VIDEO_DEFAULTS.get(model, OTHER_VIDEO)
    frames = need_count(request, "frames", 49, MAX_FRAMES)
    frames -= (frames - 1) % 4
    steps = need_count(request, "steps", 30, MAX_STEPS)
    fps = need_count(request, "fps", fps, MAX_FPS)
    with held.lock:
        result = held.model(prompt=prompt, negative_prompt=request.get("negative") or None,
                            height=height or default_height, width=width or default_width, num_frames=frames,
                            num_inference_steps=steps, guidance_scale=guidance)
    from diffusers.utils import export_to_video

    export_to_video(result.frames[0], out, fps=fps)
    return out


def as_array(audio):
    if hasattr(audio, "detach"):
        audio = audio.detach().float().cpu().numpy()
    return audio


def make_music(request):
    model = need_model_id(need(request, "model"))
    out = need_out(request)
    seconds = float(request.get("seconds") or 10)
    from scipy.io import wavfile

    if "musicgen" not in model:
        description = request.get("tags") or need(request, "prompt")
        held = pipeline("music", model, False)
        pipe = held.model
        with held.lock:
            result = pipe(prompt=description, lyrics=request.get("lyrics") or "",
                          audio_duration=min(max(seconds, 10), 600),
                          num_inference_steps=need_count(request, "steps", 8, MAX_STEPS))
        audio = as_array(result.audios[0]).astype("float32")
        if audio.ndim == 2 and audio.shape[0] < audio.shape[1]:
            audio = audio.T  # one column per channel
        wavfile.write(out, int(getattr(pipe, "sample_rate", 0) or 48000), audio)
        return out
    prompt = need(request, "prompt")
    held = pipeline("music", model, False)
    processor, net = held.model
    inputs = processor(text=[prompt], padding=True, return_tensors="pt")
    inputs = {name: value.to(net.device) for name, value in dict(inputs).items()}
    tokens = min(int(seconds * 50), 1500)
    with held.lock:
        audio = net.generate(**inputs, do_sample=True, guidance_scale=3, max_new_tokens=tokens)
    wavfile.write(out, int(net.config.audio_encoder.sampling_rate), as_array(audio[0, 0]))
    return out


# ---- speech ---------------------------------------------------------------------------------------


def stt(model, audio):
    key = "stt:" + model
    with LOCK:
        hearing = STATE["loaded"].get(key)
        if hearing is None:
            folder = whisper_dir(model)
            if not os.path.isdir(folder):
                from huggingface_hub import snapshot_download

                snapshot_download("Systran/faster-whisper-" + model, local_dir=folder)
            device = "cuda" if STATE["device"] == "cuda" or card_usable() else "cpu"
            from faster_whisper import WhisperModel

            hearing = WhisperModel(folder, device=device, compute_type="float16" if device == "cuda" else "int8")
            STATE["loaded"][key] = hearing
    segments, _info = hearing.transcribe(io.BytesIO(audio), vad_filter=True)
    return " ".join(segment.text.strip() for segment in segments).strip()


def tts(request):
    text = need(request, "text")
    out = need_out(request)
    with LOCK:
        speaker = STATE["loaded"].get("tts")
        if speaker is None:
            if not all(os.path.isfile(kokoro_file(name)) for name in KOKORO_FILES):
                fetch_kokoro()
            from kokoro_onnx import Kokoro

            speaker = Kokoro(kokoro_file(KOKORO_FILES[0]), kokoro_file(KOKORO_FILES[1]))
            STATE["loaded"]["tts"] = speaker
    samples, rate = speaker.create(text, voice=request.get("voice") or "af_heart", speed=1.0, lang="en-us")
    import soundfile

    soundfile.write(out, samples, rate)
    return out


# ---- idle release ---------------------------------------------------------------------------------


def release_if_idle(now):
    """Lets every loaded model go after the quiet spell, unless a download or a job runs."""
    with STATE_LOCK:
        last = STATE["last_use"] if STATE["last_use"] is not None else now
        busy = STATE["working"] > 0 or bool(STATE["download"] and STATE["download"]["status"] == "downloading")
    if not STATE["loaded"] or busy or now - last <= CONFIG["idle"]:
        return False
    with LOCK:
        STATE["loaded"].clear()
    gc.collect()
    if card_usable():
        try:
            import torch

            torch.cuda.empty_cache()
        except Exception:  # the memory is freed anyway once collected
            pass
    log("idle for %d seconds: models released from memory" % CONFIG["idle"])
    return True


def release_when_idle():
    while True:
        time.sleep(IDLE_CHECK_SECS)
        release_if_idle(time.monotonic())


# ---- the server -----------------------------------------------------------------------------------


def touch():
    with STATE_LOCK:
        STATE["last_use"] = time.monotonic()


def run_job(job, request):
    with STATE_LOCK:
        STATE["working"] += 1
    try:
        return {"file": job(request)}
    finally:
        with STATE_LOCK:
            STATE["working"] -= 1
            STATE["last_use"] = time.monotonic()


def health():
    return {"ok": True, "device": STATE["device"], "loaded": list(STATE["loaded"]), "download": download_record()}


class Handler(BaseHTTPRequestHandler):
    server_version = "cvn-media"

    def log_message(self, *args):
        pass

    def answer(self, status, value):
        body = json.dumps(value).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def refused(self):
        """Answers a request that is not the node's own; True when it did."""
        if self.headers.get("Origin") is not None:
            self.answer(403, {"error": "forbidden"})
            return True
        given = (self.headers.get(TOKEN_HEADER) or "").encode("utf-8", "surrogateescape")
        if not hmac.compare_digest(given, CONFIG["token"].encode("utf-8")):
            self.answer(401, {"error": "unauthorized"})
            return True
        return False

    def do_GET(self):
        if self.refused():
            return
        path = self.path
        if path.startswith("/health"):
            self.answer(200, health())
        elif path.startswith("/download/status"):
            self.answer(200, download_record() or {"status": "idle"})
        elif path.startswith("/have"):
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True)
            kind = (query.get("kind") or [""])[0]
            model = (query.get("model") or [""])[0]
            self.answer(200, {"have": have(kind, model)})
        else:
            self.answer(404, {"error": "no such path"})

    def do_POST(self):
        if self.refused():
            return
        touch()
        path = self.path
        try:
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length > 0 else b""
            if path.startswith("/stt"):
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query, keep_blank_values=True)
                model = need_hearing_name((query.get("model") or ["small"])[0] or "small")
                self.answer(200, {"text": stt(model, raw)})
                return
            content_type = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
            if content_type != "application/json":
                raise Refusal(415, "the request must be JSON")
            body = json.loads(raw.decode("utf-8")) if raw else {}
            if not isinstance(body, dict):
                raise Failure("the request body must be a JSON object")
            if path == "/download":
                self.answer(200, start_download(body))
            elif path == "/tts":
                self.answer(200, {"file": tts(body)})
            elif path == "/image":
                self.answer(200, run_job(make_image, body))
            elif path == "/video":
                self.answer(200, run_job(make_video, body))
            elif path == "/music":
                self.answer(200, run_job(make_music, body))
            else:
                self.answer(404, {"error": "no such path"})
        except Refusal as e:
            self.answer(e.status, {"error": e.text})
        except Exception as e:
            log("request", path, "failed:", traceback.format_exc())
            text = str(e) or type(e).__name__
            if "out of memory" in text.lower():
                text = OUT_OF_MEMORY
            self.answer(500, {"error": text})


def configure(args):
    """Reads the command line and environment into CONFIG; makes the models and scratch folders."""
    models = os.path.abspath(args.models)
    os.makedirs(models, exist_ok=True)
    os.makedirs(args.scratch, exist_ok=True)
    os.environ.setdefault("HF_HOME", os.path.join(models, "hub"))
    os.environ.setdefault("HF_HUB_DISABLE_TELEMETRY", "1")
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    CONFIG.update(models=models, voices=os.path.abspath(args.voices) if args.voices else os.path.join(models, "voices"),
                  scratch=os.path.realpath(args.scratch), token=os.environ.get("CVN_ENGINE_TOKEN", ""),
                  idle=int(os.environ.get("CVN_ENGINE_IDLE") or "600"))


def end_with_node():
    """Asks the kernel to end the engine when the node that started it ends (the node names itself
    in CVN_NODE_PID), so that no engine outlives a node that crashed and holds its port; and ends
    at once when that node has already gone."""
    node = os.environ.get("CVN_NODE_PID", "")
    if not node.isdigit():
        return
    try:
        import ctypes
        import signal
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(1, int(signal.SIGTERM), 0, 0, 0) != 0:  # PR_SET_PDEATHSIG
            log("the engine cannot follow its node's end:", os.strerror(ctypes.get_errno()))
    except (OSError, AttributeError) as e:
        log("the engine cannot follow its node's end:", e)
    try:
        os.kill(int(node), 0)
    except ProcessLookupError:
        log("the node that started the engine has gone")
        sys.exit(0)
    except OSError:
        pass  # there, though another may own it


def main(argv=None):
    parser = argparse.ArgumentParser(description="Corvane media and voice engine")
    parser.add_argument("--port", type=int, default=7792, help="port on 127.0.0.1")
    parser.add_argument("--models", required=True, help="folder for downloaded models")
    parser.add_argument("--voices", default="", help="folder for the speaking engine's files")
    parser.add_argument("--scratch", required=True, help="the only folder the engine writes its files into")
    args = parser.parse_args(argv)
    if not os.environ.get("CVN_ENGINE_TOKEN"):
        log("CVN_ENGINE_TOKEN is not set; the engine serves only the node that started it")
        return 2
    end_with_node()
    configure(args)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    log("serving on 127.0.0.1:%d, models in %s" % (args.port, CONFIG["models"]))
    threading.Thread(target=release_when_idle, daemon=True).start()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
