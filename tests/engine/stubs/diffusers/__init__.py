# Stub of the diffusion library. Loads are recorded with their arguments; a pipeline's call is
# recorded and gives small results: pictures of the asked size (Pillow), frames, audio (numpy).
# Behaviour "pipeline": {"load_fail": [type name, text], "takes_image": bool, "no_redraw": true,
# "call_fail": text, "call_sleep": seconds, "parts": [bytes of each network part], "offload": bool,
# "stream": bool}.
import time

import numpy
import torch
from PIL import Image

import stub_state

_ERRORS = {"AttributeError": AttributeError, "ImportError": ImportError, "ValueError": ValueError,
           "RuntimeError": RuntimeError}


def _settings():
    return stub_state.behaviour().get("pipeline", {})


class _Result:
    def __init__(self, width, height, frames=0):
        self.images = [Image.new("RGB", (width, height), (200, 30, 30))]
        self.frames = [[self.images[0]] * frames]
        self.audios = [numpy.zeros((2, 4800), dtype="float32")]


class _Pipeline:
    def __init__(self, kind, source, options):
        self.kind, self.source, self.options = kind, source, options
        parts = _settings().get("parts", [4000])
        self.components = {"part%d" % i: torch.nn.Module(size) for i, size in enumerate(parts)}
        self.components["scheduler"] = object()
        self.sample_rate = 44100
        if _settings().get("offload", True):
            self.enable_model_cpu_offload = lambda: stub_state.call("offload", source=source)
        if _settings().get("stream", True):
            self.enable_sequential_cpu_offload = lambda: stub_state.call("stream", source=source)

    def to(self, device):
        stub_state.call("to", source=self.source, device=device)
        return self

    def enable_vae_slicing(self):
        stub_state.call("vae_slicing", source=self.source)

    def __call__(self, prompt=None, width=1024, height=1024, num_frames=0, image=None, **kw):
        stub_state.call("pipe", kind=self.kind, source=self.source, prompt=prompt, width=width, height=height,
                        num_frames=num_frames, image=_describe(image), **{k: _describe(v) for k, v in kw.items()})
        time.sleep(_settings().get("call_sleep", 0))
        if _settings().get("call_fail"):
            raise RuntimeError(_settings()["call_fail"])
        if isinstance(image, Image.Image):
            width, height = image.size
        return _Result(width, height, num_frames)


class _PictureTakingPipeline(_Pipeline):
    def __call__(self, prompt=None, width=1024, height=1024, image=None, **kw):
        return super().__call__(prompt=prompt, width=width, height=height, image=image, **kw)


class _WordsOnlyPipeline(_Pipeline):
    def __call__(self, prompt=None, width=1024, height=1024, num_frames=0, **kw):
        return super().__call__(prompt=prompt, width=width, height=height, num_frames=num_frames, **kw)


def _describe(value):
    if isinstance(value, Image.Image):
        return ["picture", value.size[0], value.size[1], value.mode]
    if isinstance(value, list):
        return [_describe(v) for v in value]
    if isinstance(value, torch.Generator):
        return ["generator", value.device, value.seed]
    return value


def _load(kind, source, options):
    stub_state.call("load", kind=kind, source=source, **{k: str(v) for k, v in options.items()})
    fail = _settings().get("load_fail")
    if fail:
        raise _ERRORS.get(fail[0], RuntimeError)(fail[1])
    return (_PictureTakingPipeline if _settings().get("takes_image") else _WordsOnlyPipeline)(kind, source, options)


class DiffusionPipeline:
    @staticmethod
    def from_pretrained(source, **options):
        return _load("general", source, options)


class ModularPipeline:
    @staticmethod
    def from_pretrained(source, **options):
        pipe = _load("modular", source, options)
        pipe.load_components = lambda **kw: stub_state.call("load_components", **{k: str(v) for k, v in kw.items()})
        return pipe


class _SingleFile:
    layout = ""

    @classmethod
    def from_single_file(cls, path, **options):
        stub_state.call("single_file", layout=cls.layout, path=path, **{k: str(v) for k, v in options.items()})
        failing = _settings().get("single_file_fail", [])
        if cls.layout in failing:
            raise ValueError("not a %s checkpoint: %s" % (cls.layout, "x" * 400))
        return _WordsOnlyPipeline("single", path, options)


class StableDiffusionXLPipeline(_SingleFile):
    layout = "xl"


class StableDiffusionPipeline(_SingleFile):
    layout = "1.5"


class AutoPipelineForImage2Image:
    @staticmethod
    def from_pipe(pipe):
        stub_state.call("from_pipe", source=pipe.source)
        if _settings().get("no_redraw"):
            raise ValueError("no picture-to-picture form")
        return _PictureTakingPipeline("redraw", pipe.source, pipe.options)
