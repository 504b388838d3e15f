import numpy

import stub_state


class Kokoro:
    def __init__(self, model_path, voices_path):
        stub_state.call("kokoro_load", model=model_path, voices=voices_path)

    def create(self, text, voice="af_heart", speed=1.0, lang="en-us"):
        stub_state.call("speak", text=text, voice=voice, speed=speed, lang=lang)
        return numpy.zeros(2400, dtype="float32"), 24000
