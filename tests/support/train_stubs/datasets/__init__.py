"""A stand-in for datasets: load_dataset("json", data_files=..., split="train") over JSON lines."""
import json


def load_dataset(kind, data_files=None, split=None):
    if kind != "json" or split != "train":
        raise ValueError("the stand-in reads JSON lines into one train split only")
    with open(data_files, "r", encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().split("\n") if line.strip()]
