"""A stand-in for peft: a LoRA configuration that records its targets, adapters that save and merge."""
import json
import os

from _stub_support import record


class LoraConfig:
    def __init__(self, **settings):
        self.settings = settings
        record("LoraConfig", **settings)


class PeftModelForCausalLM:
    def __init__(self, base):
        self.base = base

    def __getattr__(self, name):
        # What the wrapper does not have itself comes from the wrapped model, as with the real one.
        return getattr(self.base, name)

    def named_modules(self):
        return self.base.named_modules()

    def parameters(self):
        return self.base.parameters()

    def save_pretrained(self, folder, **kwargs):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "adapter_config.json"), "w", encoding="utf-8") as f:
            json.dump({"stub": True}, f)
        record("adapter.save_pretrained", folder=folder)

    def merge_and_unload(self):
        record("merge_and_unload")
        return self.base


def get_peft_model(model, config):
    return PeftModelForCausalLM(model)


def prepare_model_for_kbit_training(model):
    record("prepare_model_for_kbit_training")
    return model


class PeftModel:
    @staticmethod
    def from_pretrained(base, folder):
        record("PeftModel.from_pretrained", folder=folder, had_adapter=os.path.exists(os.path.join(folder, "adapter_config.json")))
        return PeftModelForCausalLM(base)
