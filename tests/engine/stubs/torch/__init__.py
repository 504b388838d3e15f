# Stub of torch without a card, or with one (behaviour "cuda": {"free": bytes}): number types,
# modules with parameters of a size, card memory and a processor-side generator.
import stub_state

float16, bfloat16, float32 = "float16", "bfloat16", "float32"


class _Tensor:
    def __init__(self, count, size=2):
        self.count, self.size = count, size

    def numel(self):
        return self.count

    def element_size(self):
        return self.size


class _Cuda:
    @staticmethod
    def is_available():
        return "cuda" in stub_state.behaviour()

    @staticmethod
    def mem_get_info():
        free = stub_state.behaviour()["cuda"]["free"]
        return free, free

    @staticmethod
    def empty_cache():
        stub_state.call("empty_cache")


cuda = _Cuda()


class _Nn:
    class Module:
        """A network part of `bytes` bytes, as parameters of two-byte numbers and one buffer."""

        def __init__(self, size=0):
            self._size = size

        def parameters(self):
            return [_Tensor(self._size // 4), _Tensor(self._size // 4)]

        def buffers(self):
            return [_Tensor(0)]


nn = _Nn()


class Generator:
    def __init__(self, device):
        self.device, self.seed = device, None

    def manual_seed(self, seed):
        self.seed = seed
        return self
