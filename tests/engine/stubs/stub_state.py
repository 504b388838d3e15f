# What the stub model libraries share: the scripted behaviour and the record of calls. In the tests'
# own process both are the module's values; in an engine started by the node's tests (CVN_STUB_DIR
# set) the behaviour is read from <dir>/behaviour.json at every call and calls are appended to
# <dir>/calls.jsonl.
import json
import os

BEHAVIOUR = {}
CALLS = []


def behaviour():
    folder = os.environ.get("CVN_STUB_DIR")
    if not folder:
        return BEHAVIOUR
    try:
        with open(os.path.join(folder, "behaviour.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def call(name, **details):
    entry = dict(details, call=name)
    CALLS.append(entry)
    folder = os.environ.get("CVN_STUB_DIR")
    if folder:
        with open(os.path.join(folder, "calls.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, default=str) + "\n")


def calls(name):
    return [c for c in CALLS if c["call"] == name]


def reset():
    BEHAVIOUR.clear()
    CALLS.clear()
