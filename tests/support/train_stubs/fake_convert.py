"""A stand-in for the model converter script: <hf folder> --outfile <file> --outtype f16 [--model-name <name>].
Its arguments are read as the real converter reads them (argparse), so a name that begins with "-" given
as a separate item is refused as it would be there. CVN_STUB_CONVERT_FAIL=1 makes it fail with ten lines
on its error output."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _stub_support import record  # noqa: E402

args = sys.argv[1:]
record("convert", argv=args)
parser = argparse.ArgumentParser()
parser.add_argument("model")
parser.add_argument("--outfile", required=True)
parser.add_argument("--outtype", required=True)
parser.add_argument("--model-name")
parsed = parser.parse_args(args)
if os.environ.get("CVN_STUB_CONVERT_FAIL") == "1":
    for i in range(1, 11):
        print("  converter trouble %d  " % i, file=sys.stderr)
    sys.exit(1)
with open(parsed.outfile, "wb") as f:
    f.write(b"GGUF" + b"\0" * 2000)
