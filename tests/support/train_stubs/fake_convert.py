"""A stand-in for the model converter script: <hf folder> --outfile <file> --outtype f16 [--model-name <name>].
CVN_STUB_CONVERT_FAIL=1 makes it fail with ten lines on its error output."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _stub_support import record  # noqa: E402

args = sys.argv[1:]
record("convert", argv=args)
if os.environ.get("CVN_STUB_CONVERT_FAIL") == "1":
    for i in range(1, 11):
        print("  converter trouble %d  " % i, file=sys.stderr)
    sys.exit(1)
with open(args[args.index("--outfile") + 1], "wb") as f:
    f.write(b"GGUF" + b"\0" * 2000)
