"""A stand-in for PyTorch: dtypes, no CUDA (unless CVN_STUB_CUDA=1), a module tree with parameter counts."""
import os


class dtype:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "torch." + self.name


float32 = dtype("float32")
float16 = dtype("float16")
bfloat16 = dtype("bfloat16")


class _Cuda:
    class OutOfMemoryError(RuntimeError):
        pass

    @staticmethod
    def is_available():
        return os.environ.get("CVN_STUB_CUDA") == "1"

    @staticmethod
    def get_device_name(index=0):
        return "Stub Card %d" % index

    @staticmethod
    def empty_cache():
        pass


cuda = _Cuda()


class Tensor:
    def __init__(self, data):
        self.data = data

    def tolist(self):
        return self.data


def tensor(data):
    return Tensor(data)


class Parameter:
    def __init__(self, count):
        self.count = count

    def numel(self):
        return self.count


class _nn:
    class Module:
        def __init__(self):
            self._children = {}
            self._params = []

        def add(self, name, child):
            self._children[name] = child
            return child

        def named_modules(self, prefix=""):
            yield prefix, self
            for name, child in self._children.items():
                yield from child.named_modules(prefix + "." + name if prefix else name)

        def parameters(self):
            for _, module in self.named_modules():
                yield from module._params

    class Linear(Module):
        def __init__(self, in_features, out_features):
            super().__init__()
            self._params.append(Parameter(in_features * out_features))

    class Embedding(Module):
        def __init__(self, count):
            super().__init__()
            self._params.append(Parameter(count))


nn = _nn()
