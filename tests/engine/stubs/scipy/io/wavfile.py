# Stub of scipy's WAV writer (Debian's scipy cannot be installed beside this build's Boost): 32-bit
# float samples written as 16-bit PCM through the standard library, one column per channel.
import wave

import numpy

import stub_state


def write(filename, rate, data):
    data = numpy.asarray(data, dtype="float32")
    channels = 1 if data.ndim == 1 else data.shape[1]
    stub_state.call("wav", out=filename, rate=rate, channels=channels, frames=int(data.shape[0]))
    with wave.open(filename, "wb") as f:
        f.setnchannels(channels)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes((numpy.clip(data, -1, 1) * 32767).astype("<i2").tobytes())
