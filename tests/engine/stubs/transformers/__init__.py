# Stub of MusicGen: a processor that makes inputs, a model that "generates" silence of the asked
# number of tokens.
import numpy

import stub_state


class _Value:
    def __init__(self, name):
        self.name = name

    def to(self, device):
        return self


class _Processor:
    def __call__(self, text=None, padding=False, return_tensors=None):
        stub_state.call("processor", text=text, padding=padding, return_tensors=return_tensors)
        return {"input_ids": _Value("ids"), "attention_mask": _Value("mask")}


class AutoProcessor:
    @staticmethod
    def from_pretrained(source):
        stub_state.call("processor_load", source=source)
        return _Processor()


class _Model:
    device = "cpu"

    def __init__(self):
        self.config = type("Config", (), {"audio_encoder": type("Encoder", (), {"sampling_rate": 32000})})()

    def to(self, device):
        self.device = device
        return self

    def generate(self, **kw):
        stub_state.call("generate", **{k: v for k, v in kw.items() if not isinstance(v, _Value)})
        return numpy.zeros((1, 1, 320), dtype="float32")


class MusicgenForConditionalGeneration:
    @staticmethod
    def from_pretrained(source, **options):
        stub_state.call("musicgen_load", source=source, **options)
        return _Model()
