"""A stand-in for transformers: a character-level tokenizer with chat templates, a small causal model,
TrainingArguments that know only some settings, and a Trainer that calls its callbacks once a step."""
import inspect
import json
import math
import os

import torch
from _stub_support import record, settings_of


# ---- tokenizers -------------------------------------------------------------------------------------

class CharTokenizer:
    """One token per character; "fast" ones report character offsets."""

    def __init__(self, settings):
        self.settings = settings
        self.is_fast = bool(settings.get("fast", True))
        self.template = settings.get("template", "plain")
        self.eos_token = "</s>"
        self.pad_token = settings.get("pad_token")

    @property
    def pad_token_id(self):
        return None if self.pad_token is None else 0

    def apply_chat_template(self, messages, tokenize=False, add_generation_prompt=False):
        text = ""
        for m in messages:
            if m["role"] == "system" and self.template == "no-system":
                raise ValueError("System role not supported")
            text += "<%s>%s</%s>" % (m["role"], m["content"], m["role"])
        if add_generation_prompt:
            # A "messy" template opens the answer differently from how it renders one.
            text += "<assistant>\n" if self.template == "messy" else "<assistant>"
        return text

    def __call__(self, text, add_special_tokens=True, return_offsets_mapping=False):
        if return_offsets_mapping and not self.is_fast:
            raise NotImplementedError("return_offset_mapping is not available when using Python tokenizers")
        out = {"input_ids": [ord(c) for c in text]}
        if return_offsets_mapping:
            out["offset_mapping"] = [(i, i + 1) for i in range(len(text))]
        return out

    def save_pretrained(self, folder):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
            json.dump({"stub": self.settings}, f)


class AutoTokenizer:
    @staticmethod
    def from_pretrained(path, gguf_file=None, **kwargs):
        record("AutoTokenizer.from_pretrained", path=str(path), gguf_file=gguf_file,
               trust_remote_code=kwargs.get("trust_remote_code"))
        return CharTokenizer(settings_of(path, gguf_file))


# ---- models -----------------------------------------------------------------------------------------

class Config:
    pass


class StubModel(torch.nn.Module):
    """Two layers of attention projections and an MLP; the embedding holds the rest of `params`."""

    def __init__(self, settings, from_gguf):
        super().__init__()
        self.settings = settings
        self.config = Config()
        if from_gguf:
            self.config.quantization_config = {"quant_method": "gguf"}
        layers = self.add("model", torch.nn.Module()).add("layers", torch.nn.Module())
        linear = 0
        for i in range(2):
            layer = layers.add(str(i), torch.nn.Module())
            attn = layer.add("self_attn", torch.nn.Module())
            for name in ("q_proj", "k_proj", "v_proj", "o_proj"):
                attn.add(name, torch.nn.Linear(4, 4))
                linear += 16
            layer.add("mlp", torch.nn.Module()).add("up_proj", torch.nn.Linear(4, 8))
            linear += 32
        self.add("lm_head", torch.nn.Linear(4, 4))
        linear += 16
        self.add("embed_tokens", torch.nn.Embedding(max(0, int(settings.get("params", 1000000)) - linear)))

    def enable_input_require_grads(self):
        record("enable_input_require_grads")

    def save_pretrained(self, folder, safe_serialization=False):
        os.makedirs(folder, exist_ok=True)
        config = {"stub": self.settings}
        if hasattr(self.config, "quantization_config"):
            config["quantization_config"] = self.config.quantization_config
        with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        with open(os.path.join(folder, "model.safetensors" if safe_serialization else "model.bin"), "w") as f:
            f.write("weights")
        record("model.save_pretrained", folder=folder, safe_serialization=safe_serialization)


def _described(value):
    if isinstance(value, torch.dtype):
        return value.name
    if isinstance(value, BitsAndBytesConfig):
        return "4-bit"
    return value


class AutoModelForCausalLM:
    @staticmethod
    def from_pretrained(path, gguf_file=None, **kwargs):
        record("AutoModelForCausalLM.from_pretrained", path=str(path), gguf_file=gguf_file,
               **{k: _described(v) for k, v in kwargs.items()})
        return StubModel(settings_of(path, gguf_file), from_gguf=bool(gguf_file))


class BitsAndBytesConfig:
    def __init__(self, **settings):
        record("BitsAndBytesConfig", **{k: _described(v) for k, v in settings.items()})
        self.settings = settings


# ---- training ---------------------------------------------------------------------------------------

class TrainingArguments:
    """The settings of an older trainer: gradient_checkpointing_kwargs is not among them."""

    def __init__(self, output_dir, num_train_epochs=3.0, learning_rate=5e-5, per_device_train_batch_size=8,
                 gradient_accumulation_steps=1, logging_steps=500, save_strategy="steps", report_to=None,
                 bf16=False, fp16=False, remove_unused_columns=True, gradient_checkpointing=False,
                 lr_scheduler_type="linear", warmup_steps=0, optim="adamw_torch"):
        given = {k: v for k, v in locals().items() if k != "self"}
        self.__dict__.update(given)
        record("TrainingArguments", **given)


class TrainerCallback:
    def on_log(self, args, state, control, logs=None, **kwargs):
        pass


class TrainerState:
    def __init__(self):
        self.global_step = 0


class Trainer:
    def __init__(self, model=None, args=None, train_dataset=None, data_collator=None, callbacks=None):
        self.model = model
        self.args = args
        self.train_dataset = list(train_dataset)
        self.data_collator = data_collator
        self.callbacks = callbacks or []

    def train(self):
        record("Trainer.train", lessons=self.train_dataset)
        batch = self.data_collator(self.train_dataset[:2])
        record("collated", **{k: v.tolist() for k, v in batch.items()})
        settings = getattr(self.model, "base", self.model).settings
        if settings.get("oom"):
            raise torch.cuda.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB")
        if settings.get("train_error"):
            raise RuntimeError(settings["train_error"])
        state = TrainerState()
        per_step = self.args.per_device_train_batch_size * self.args.gradient_accumulation_steps
        total = max(1, math.ceil(len(self.train_dataset) / per_step) * math.ceil(self.args.num_train_epochs))
        for step in range(1, total + 1):
            state.global_step = step
            for callback in self.callbacks:
                callback.on_log(self.args, state, None, logs={"loss": 2.0 / step})
