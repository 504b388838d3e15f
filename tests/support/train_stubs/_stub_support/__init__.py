"""What the stand-ins share: the call log and the stand-in settings of a model folder or file."""
import json
import os


def record(call, **fields):
    path = os.environ.get("CVN_STUB_LOG")
    if not path:
        return
    entry = {"call": call}
    entry.update(fields)
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, default=str) + "\n")


def settings_of(path, gguf_file=None):
    """The "stub" object of <path>/config.json, or of the .gguf file itself; raises like a missing model."""
    if gguf_file:
        with open(os.path.join(path, gguf_file), "r", encoding="utf-8") as f:
            return json.load(f).get("stub", {})
    config = os.path.join(path, "config.json")
    if not os.path.exists(config):
        raise OSError("%s does not appear to have a file named config.json" % path)
    with open(config, "r", encoding="utf-8") as f:
        return json.load(f).get("stub", {})
