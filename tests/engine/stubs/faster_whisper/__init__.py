from types import SimpleNamespace

import stub_state


class WhisperModel:
    def __init__(self, path, device="cpu", compute_type="default"):
        stub_state.call("whisper_load", path=path, device=device, compute_type=compute_type)

    def transcribe(self, audio, vad_filter=False):
        data = audio.read()
        stub_state.call("transcribe", size=len(data), vad_filter=vad_filter)
        return iter([SimpleNamespace(text="  hello "), SimpleNamespace(text=" world  ")]), SimpleNamespace()
