# Stub of the model hub library: file lists with sizes, fixture downloads (sparse files, in the hub
# cache layout or into a folder), a gated repository and scripted failures. Behaviour "hub":
# {repo: {"files": {name: size}, "gated": true, "fail": [type name, text], "list_fail": text,
# "pause": seconds before each file, "hold": a path: the download stops before its last file until
# that file exists}}.
import fnmatch
import hashlib
import os
import time
from types import SimpleNamespace

import stub_state
from huggingface_hub.utils import GatedRepoError


def _repo(repo_id):
    return stub_state.behaviour().get("hub", {}).get(repo_id, {})


class HfApi:
    def model_info(self, repo_id, files_metadata=False):
        repo = _repo(repo_id)
        if repo.get("list_fail"):
            raise OSError(repo["list_fail"])
        files = repo.get("files", {})
        return SimpleNamespace(siblings=[SimpleNamespace(rfilename=n, size=s) for n, s in files.items()])


def _kept(name, allow, ignore):
    if allow and not any(fnmatch.fnmatchcase(name, p) for p in allow):
        return False
    return not (ignore and any(fnmatch.fnmatchcase(name, p) for p in ignore))


def _sparse(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)


def _held(release):
    """Waits (at most 30 s) until the test makes the file `release`."""
    end = time.monotonic() + 30
    while not os.path.exists(release) and time.monotonic() < end:
        time.sleep(0.01)


def snapshot_download(repo_id, allow_patterns=None, ignore_patterns=None, local_dir=None, **_):
    stub_state.call("snapshot_download", repo=repo_id, allow=allow_patterns, ignore=ignore_patterns,
                    local_dir=local_dir)
    repo = _repo(repo_id)
    if repo.get("gated"):
        raise GatedRepoError("Access to model %s is restricted." % repo_id)
    if repo.get("fail"):
        kind, text = repo["fail"]
        raise {"OSError": OSError, "ConnectionError": ConnectionError, "ValueError": ValueError}.get(kind, RuntimeError)(
            *([28, text] if kind == "OSError" else [text]))
    cache = os.path.join(os.environ.get("HF_HOME", "."), "hub", "models--" + repo_id.replace("/", "--"))
    kept = [(n, s) for n, s in repo.get("files", {}).items() if _kept(n, allow_patterns, ignore_patterns)]
    for i, (name, size) in enumerate(kept):
        time.sleep(repo.get("pause", 0))
        if repo.get("hold") and i == len(kept) - 1:
            _held(repo["hold"])
        if local_dir:
            _sparse(os.path.join(local_dir, name), size)
            continue
        blob = os.path.join(cache, "blobs", hashlib.sha256(name.encode()).hexdigest())
        _sparse(blob, size)
        link = os.path.join(cache, "snapshots", "main", name)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if not os.path.lexists(link):
            os.symlink(blob, link)
    return local_dir or os.path.join(cache, "snapshots", "main")
