#!/usr/bin/env python3
# Corvane's training script: teaches a starting model with a lesson book through LoRA, learning only
# from the assistant's answers, folds the lesson into the weights, and writes a model file the model
# runner loads as it is (converted to 16 bits, then shrunk by the runner's quantize program).
#
# It speaks to the node only through its standard output: one JSON object per line, flushed at once.
#   {"stage": ..., "pct": ..., "msg": ...}   progress; stage "failed" ends the run with status 1
#   {"result": {...}}                         the last line of a finished model
#
# The program writes this file into the data folder's scripts/ folder at every start; edits made
# there are replaced.
import argparse
import gc
import inspect
import json
import math
import os
import shutil
import subprocess
import sys
import time

REINSTALL = "Reinstall it from Settings \u2192 Models \u2192 Training."
LINEAR_KEYS = ("q_proj", "k_proj", "v_proj", "o_proj", "gate_proj", "up_proj", "down_proj",
               "c_attn", "c_proj", "fc1", "fc2", "query_key_value", "dense")
# The options that take a value: "--name -x" would look like an option to argparse otherwise.
VALUE_OPTIONS = ("--start", "--data", "--out", "--final", "--name", "--epochs", "--lr", "--rank",
                 "--max-len", "--quant", "--convert-script", "--quantize-bin", "--hf-cache")


def place_without_replacing(part, final):
    """Moves the finished file to `final`, or beside it as "<stem>-2.gguf", "<stem>-3.gguf" ... when a
    file of that name appeared while the job ran (a download or an import): a file already there is
    never replaced. Gives the path the file went to."""
    folder, name = os.path.split(final)
    stem, ext = os.path.splitext(name)
    n = 1
    while True:
        target = final if n == 1 else os.path.join(folder, "%s-%d%s" % (stem, n, ext))
        n += 1
        try:
            os.link(part, target)  # fails when the name is taken, however late it was taken
        except FileExistsError:
            continue
        except OSError:
            # A folder without hard links: a check and a rename, which leaves a far smaller window.
            if os.path.lexists(target):
                continue
            os.rename(part, target)
            return target
        os.remove(part)
        return target


def say(stage, pct, msg):
    print(json.dumps({"stage": stage, "pct": pct, "msg": msg}), flush=True)


def fail(msg):
    say("failed", None, msg)
    sys.exit(1)


def parse_args(argv):
    p = argparse.ArgumentParser(prog="cvn-train.py")
    p.add_argument("--start", required=True)
    p.add_argument("--data", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--final", required=True)
    p.add_argument("--name", default="")
    p.add_argument("--epochs", type=float, default=0.0)
    p.add_argument("--lr", type=float, default=0.0)
    p.add_argument("--rank", type=int, default=0)
    p.add_argument("--max-len", type=int, default=2048)
    p.add_argument("--quant", default="")
    p.add_argument("--keep-adapter", action="store_true")
    p.add_argument("--no-merge", action="store_true")
    p.add_argument("--convert-script", required=True)
    p.add_argument("--quantize-bin", required=True)
    p.add_argument("--hf-cache", default="")
    joined = []
    i = 0
    while i < len(argv):
        if argv[i] in VALUE_OPTIONS and i + 1 < len(argv):
            joined.append(argv[i] + "=" + argv[i + 1])
            i += 2
        else:
            joined.append(argv[i])
            i += 1
    return p.parse_args(joined)


def count_lessons(path):
    with open(path, "r", encoding="utf-8") as f:
        text = f.read()
    return sum(1 for line in text.split("\n") if line.strip())


def choose_defaults(n, epochs, rank, lr):
    if not epochs:
        epochs = 3.0 if n < 200 else 2.0 if n < 2000 else 1.0
    if not rank:
        rank = 8 if n < 100 else 16
    if not lr:
        lr = 0.0002
    return float(epochs), int(rank), float(lr)


def tail(proc):
    text = proc.stderr if (proc.stderr or "").strip() else (proc.stdout or "")
    lines = [line.strip() for line in text.strip().splitlines()]
    return " | ".join(lines[-6:])


def lora_targets(model, torch):
    names = set()
    for full, module in model.named_modules():
        if isinstance(module, torch.nn.Linear) and any(k in full for k in LINEAR_KEYS):
            names.add(full.split(".")[-1])
    return sorted(names) or ["q_proj", "v_proj"]


def known_settings(cls, settings):
    """The settings the installed trainer version knows; the others are left out."""
    try:
        params = inspect.signature(cls.__init__).parameters
    except (TypeError, ValueError):
        return settings
    if any(p.kind == inspect.Parameter.VAR_KEYWORD for p in params.values()):
        return settings
    return {k: v for k, v in settings.items() if k in params}


class Lessons:
    """Turns conversations into token ids and labels, learning only from the assistant's answers."""

    def __init__(self, tok, max_len):
        self.tok = tok
        self.max_len = max_len
        self.fast = bool(getattr(tok, "is_fast", False))
        try:
            self.render([{"role": "system", "content": "s"}, {"role": "user", "content": "u"}], True)
            self.takes_system = True
        except Exception:
            self.takes_system = False

    def render(self, messages, prompt):
        return self.tok.apply_chat_template(messages, tokenize=False, add_generation_prompt=prompt)

    def clean(self, messages):
        kept = [{"role": m["role"], "content": m["content"]}
                for m in (messages or [])
                if isinstance(m, dict) and m.get("role") in ("system", "user", "assistant")
                and isinstance(m.get("content"), str)]
        if not self.takes_system and kept and kept[0]["role"] == "system":
            system = kept.pop(0)["content"]
            if kept and kept[0]["role"] == "user":
                kept[0] = {"role": "user", "content": system + "\n\n" + kept[0]["content"]}
        return kept

    def spans(self, messages, whole):
        if not self.fast:
            return None
        found = []
        try:
            for i, m in enumerate(messages):
                if m["role"] != "assistant":
                    continue
                a = self.render(messages[:i], True)
                b = self.render(messages[:i + 1], False)
                if not b.startswith(a) or not whole.startswith(b):
                    return None
                found.append((len(a), len(b)))
        except Exception:
            return None
        return found

    def encode(self, row):
        """(input_ids, labels, learned_whole), or None for a lesson that gives nothing to learn."""
        messages = self.clean(row.get("messages") if isinstance(row, dict) else None)
        if not any(m["role"] == "assistant" for m in messages):
            return None
        try:
            whole = self.render(messages, False)
        except Exception:
            return None
        spans = self.spans(messages, whole)
        if self.fast:
            enc = self.tok(whole, add_special_tokens=False, return_offsets_mapping=True)
            offsets = list(enc["offset_mapping"])[:self.max_len]
        else:
            enc = self.tok(whole, add_special_tokens=False)
            offsets = None
        ids = list(enc["input_ids"])[:self.max_len]
        if spans is None:
            return ids, list(ids), True
        labels = [tid if any(a <= off[0] < b for a, b in spans) else -100 for tid, off in zip(ids, offsets)]
        if all(label == -100 for label in labels):
            return None
        return ids, labels, False


def main(argv):
    args = parse_args(argv)
    began = time.time()
    os.makedirs(args.out, exist_ok=True)
    if args.hf_cache:
        os.environ.setdefault("HF_HOME", args.hf_cache)
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")

    say("engine", 1, "Loading the engine")
    try:
        import torch
        import datasets
        import transformers
        import peft
    except Exception as e:
        fail("The engine is missing a part: %s. %s" % (e, REINSTALL))
    cuda = bool(torch.cuda.is_available())
    say("engine", 3, "Running on %s" % (torch.cuda.get_device_name(0) if cuda else "processor only"))

    n = count_lessons(args.data)
    if n == 0:
        fail("The lesson book is empty.")
    rows = datasets.load_dataset("json", data_files=args.data, split="train")
    epochs, rank, lr = choose_defaults(n, args.epochs, args.rank, args.lr)

    start = args.start
    gguf = start.lower().endswith(".gguf")
    say("load", 6, "Opening the starting model" + (" (reading a .gguf; this takes longer)" if gguf else ""))
    four_bit = None
    if cuda:
        try:
            four_bit = transformers.BitsAndBytesConfig(
                load_in_4bit=True, bnb_4bit_quant_type="nf4",
                bnb_4bit_compute_dtype=torch.bfloat16, bnb_4bit_use_double_quant=True)
        except Exception:
            four_bit = None
    auto_tok = transformers.AutoTokenizer
    auto_model = transformers.AutoModelForCausalLM
    try:
        if gguf:
            unpacked = os.path.join(args.out, "start-hf")
            if not os.path.exists(os.path.join(unpacked, "config.json")):
                say("load", 7, "Unpacking the .gguf into full precision (one time)")
                folder, name = os.path.split(os.path.abspath(start))
                tok = auto_tok.from_pretrained(folder, gguf_file=name, trust_remote_code=False)
                model = auto_model.from_pretrained(folder, gguf_file=name, torch_dtype=torch.float32,
                                                   trust_remote_code=False)
                for holder in (model, getattr(model, "config", None)):
                    if holder is not None and hasattr(holder, "quantization_config"):
                        try:
                            delattr(holder, "quantization_config")
                        except AttributeError:
                            pass
                model.save_pretrained(unpacked, safe_serialization=True)
                tok.save_pretrained(unpacked)
                config_path = os.path.join(unpacked, "config.json")
                with open(config_path, "r", encoding="utf-8") as f:
                    config = json.load(f)
                config.pop("quantization_config", None)
                with open(config_path, "w", encoding="utf-8") as f:
                    json.dump(config, f, indent=2)
                del model
                gc.collect()
            start = unpacked
        opened = {"trust_remote_code": False, "use_safetensors": True}
        if cuda:
            opened.update(torch_dtype=torch.bfloat16, device_map="auto")
            if four_bit is not None:
                opened["quantization_config"] = four_bit
        else:
            opened.update(torch_dtype=torch.float32)
        tok = auto_tok.from_pretrained(start, trust_remote_code=False)
        model = auto_model.from_pretrained(start, **opened)
    except Exception as e:
        fail("Could not open the starting model: %s" % e)
    if tok.pad_token is None:
        tok.pad_token = tok.eos_token
    trained_4bit = cuda and four_bit is not None
    if trained_4bit:
        model = peft.prepare_model_for_kbit_training(model)
    params_b = sum(p.numel() for p in model.parameters()) / 1_000_000_000
    say("load", 12, "%.2f billion parameters \u00b7 %d lessons \u00b7 %s passes \u00b7 rank %d"
        % (params_b, n, "%g" % epochs, rank))

    lora = peft.LoraConfig(r=rank, lora_alpha=2 * rank, lora_dropout=0.05, bias="none",
                           task_type="CAUSAL_LM", target_modules=lora_targets(model, torch))
    model = peft.get_peft_model(model, lora)

    lessons = Lessons(tok, args.max_len)
    encoded = []
    whole = skipped = 0
    for row in rows:
        got = lessons.encode(row)
        if got is None:
            skipped += 1
            continue
        ids, labels, learned_whole = got
        whole += 1 if learned_whole else 0
        encoded.append({"input_ids": ids, "labels": labels})
    if not encoded:
        fail("None of the lessons has an assistant answer the model can learn from. "
             "Each line needs a messages list with at least one assistant turn.")
    ready = "%d lessons ready \u00b7 learning from the assistant's answers" % len(encoded)
    if whole:
        ready += " \u00b7 %d learned whole (template did not split cleanly)" % whole
    if skipped:
        ready += " \u00b7 %d skipped (no answer or unreadable)" % skipped
    say("load", 14, ready)

    pad_id = tok.pad_token_id if tok.pad_token_id is not None else 0

    def collate(batch):
        longest = max(len(b["input_ids"]) for b in batch)
        ids, labels, mask = [], [], []
        for b in batch:
            fill = longest - len(b["input_ids"])
            ids.append(b["input_ids"] + [pad_id] * fill)
            labels.append(b["labels"] + [-100] * fill)
            mask.append([1] * len(b["input_ids"]) + [0] * fill)
        return {"input_ids": torch.tensor(ids), "labels": torch.tensor(labels),
                "attention_mask": torch.tensor(mask)}

    per_step = 1
    accumulation = 8 if n > 8 else 1
    checkpointing = params_b > 1.0
    if checkpointing and hasattr(model, "enable_input_require_grads"):
        model.enable_input_require_grads()
    settings = known_settings(transformers.TrainingArguments, {
        "output_dir": os.path.join(args.out, "checkpoints"),
        "num_train_epochs": epochs,
        "learning_rate": lr,
        "per_device_train_batch_size": per_step,
        "gradient_accumulation_steps": accumulation,
        "logging_steps": 1,
        "save_strategy": "no",
        "report_to": "none",
        "bf16": cuda,
        "fp16": False,
        "remove_unused_columns": False,
        "gradient_checkpointing": checkpointing,
        "gradient_checkpointing_kwargs": {"use_reentrant": False} if checkpointing else None,
        "lr_scheduler_type": "cosine",
        "warmup_steps": max(1, math.floor(0.03 * n * epochs / 8)),
        "optim": "adamw_torch",
    })
    steps = math.floor(len(encoded) * epochs / max(1, per_step * accumulation)) or 1
    say("train", 15, "Training (%d steps)" % steps)

    class Progress(transformers.TrainerCallback):
        def on_log(self, args_, state, control, logs=None, **kwargs):
            done = state.global_step
            msg = "step %d of %d" % (done, steps)
            if logs and isinstance(logs.get("loss"), (int, float)):
                msg += " \u00b7 loss %.3f" % logs["loss"]
            say("train", 15 + math.floor(70 * min(1.0, done / max(1, steps))), msg)

    trainer = transformers.Trainer(model=model, args=transformers.TrainingArguments(**settings),
                                   train_dataset=encoded, data_collator=collate, callbacks=[Progress()])
    try:
        trainer.train()
    except Exception as e:
        out_of_memory = getattr(torch.cuda, "OutOfMemoryError", None)
        if (out_of_memory is not None and isinstance(e, out_of_memory)) or "CUDA out of memory" in str(e):
            fail("The graphics card ran out of memory. Start from a smaller model, or lower the rank under Advanced.")
        fail("Training stopped: %s" % e)

    adapter = os.path.join(args.out, "adapter")
    if args.keep_adapter or args.no_merge:
        say("save", 86, "Saving the add-on")
        model.save_pretrained(adapter)
        tok.save_pretrained(adapter)
    if args.no_merge:
        say("done", 100, "Add-on saved in %s" % adapter)
        sys.exit(0)

    say("merge", 87, "Folding the lesson into the model")
    hf = os.path.join(args.out, "hf")
    try:
        if trained_4bit:
            model.save_pretrained(adapter)
            tok.save_pretrained(adapter)
            del trainer, model
            gc.collect()
            torch.cuda.empty_cache()
            base = auto_model.from_pretrained(start, torch_dtype=torch.bfloat16, device_map={"": "cpu"},
                                              trust_remote_code=False, use_safetensors=True)
            merged = peft.PeftModel.from_pretrained(base, adapter).merge_and_unload()
            if not args.keep_adapter:
                shutil.rmtree(adapter, ignore_errors=True)
        else:
            merged = model.merge_and_unload()
        merged.save_pretrained(hf, safe_serialization=True)
        tok.save_pretrained(hf)
    except Exception as e:
        fail("Could not fold the lesson in: %s" % e)
    shutil.rmtree(os.path.join(args.out, "checkpoints"), ignore_errors=True)

    say("convert", 92, "Writing the model file")
    f16 = os.path.join(args.out, "model-f16.gguf")
    convert = [sys.executable, args.convert_script, hf, "--outfile", f16, "--outtype", "f16"]
    if args.name:
        convert += ["--model-name=" + args.name]  # one item: a name may begin with "-"
    proc = subprocess.run(convert, capture_output=True, text=True)
    if proc.returncode != 0 or not os.path.exists(f16):
        fail("Could not write the model file: " + tail(proc))

    quant = args.quant or ("Q8_0" if params_b < 2.5 else "Q4_K_M")
    say("convert", 96, "Shrinking to %s" % quant)
    final_dir = os.path.dirname(os.path.abspath(args.final))
    os.makedirs(final_dir, exist_ok=True)
    part = args.final + ".part"
    proc = subprocess.run([args.quantize_bin, f16, part, quant], capture_output=True, text=True)
    if proc.returncode != 0 or not os.path.exists(part):
        fail("Could not shrink the model file: " + tail(proc))
    os.remove(f16)
    final = place_without_replacing(part, args.final)

    seconds = int(time.time() - began)
    size = os.path.getsize(final) / 1_000_000_000
    done = "Finished in %d s \u00b7 %.2f GB \u00b7 %s" % (seconds, size, quant)
    if final != args.final:
        done += " \u00b7 saved as %s, since %s was taken meanwhile" % (os.path.basename(final),
                                                                      os.path.basename(args.final))
    say("done", 100, done)
    print(json.dumps({"result": {
        "final": final,
        "hf_dir": hf,
        "adapter": adapter if os.path.isdir(adapter) else None,
        "params_b": params_b,
        "lessons": n,
        "epochs": epochs,
        "rank": rank,
        "lr": lr,
        "quant": quant,
        "seconds": seconds,
    }}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
