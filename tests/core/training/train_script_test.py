"""The training script under Debian's python3 against the stand-ins of tests/support/train_stubs:
its progress lines, its defaults, the lessons it learns from, its failures and the files it leaves."""
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "cvn-train.py")
STUBS = os.path.join(ROOT, "tests", "support", "train_stubs")


def load_script():
    spec = importlib.util.spec_from_file_location("cvn_train", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def chat(question, answer, system=None):
    messages = [{"role": "system", "content": system}] if system else []
    return {"messages": messages + [{"role": "user", "content": question}, {"role": "assistant", "content": answer}]}


class Run:
    """One run of the script: its exit status, its output lines (parsed) and the stand-ins' call log."""

    def __init__(self, status, stdout, stderr, log):
        self.status = status
        self.raw = stdout.splitlines()
        self.lines = [json.loads(line) for line in self.raw]
        self.stderr = stderr
        self.log = log

    def progress(self):
        return [(l["stage"], l["pct"]) for l in self.lines if "stage" in l]

    def msg(self, stage, pct):
        return next(l["msg"] for l in self.lines if l.get("stage") == stage and l.get("pct") == pct)

    def calls(self, name):
        return [entry for entry in self.log if entry["call"] == name]


class TrainScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cvn-train-test-")
        self.out = os.path.join(self.dir, "job")
        self.final = os.path.join(self.dir, "models", "mine.gguf")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_folder(self, **stub):
        folder = os.path.join(self.dir, "start")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"stub": stub}, f)
        return folder

    def book(self, lessons, name="book.jsonl"):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            for lesson in lessons:
                f.write((lesson if isinstance(lesson, str) else json.dumps(lesson)) + "\n")
        return path

    def run_script(self, start, data, *options, env=None, stubs=True):
        log = os.path.join(self.dir, "calls.jsonl")
        if os.path.exists(log):
            os.remove(log)
        environment = {k: v for k, v in os.environ.items() if not k.startswith("CVN_STUB")}
        environment.pop("PYTHONPATH", None)
        if stubs:
            environment["PYTHONPATH"] = STUBS
        environment["CVN_STUB_LOG"] = log
        environment.update(env or {})
        # Without the stand-ins, and without any site packages: the engine's libraries are missing.
        argv = [sys.executable] + ([] if stubs else ["-S"]) + [
            SCRIPT, "--start", start, "--data", data, "--out", self.out, "--final", self.final,
            "--convert-script", os.path.join(STUBS, "fake_convert.py"),
            "--quantize-bin", os.path.join(STUBS, "fake_quantize"), *options]
        proc = subprocess.run(argv, capture_output=True, text=True, env=environment, timeout=60)
        entries = []
        if os.path.exists(log):
            with open(log) as f:
                entries = [json.loads(line) for line in f]
        return Run(proc.returncode, proc.stdout, proc.stderr, entries)

    # ---- a finished model ----------------------------------------------------------------------------

    def test_a_finished_model_reports_every_stage_and_its_result(self):
        run = self.run_script(self.start_folder(params=1_230_000_000),
                              self.book([chat("q%d" % i, "a%d" % i) for i in range(150)] + ["", "  "]),
                              "--name", "-Mine-")
        self.assertEqual(run.status, 0, run.stderr)
        stages = run.progress()
        self.assertEqual(stages[:6], [("engine", 1), ("engine", 3), ("load", 6), ("load", 12), ("load", 14),
                                      ("train", 15)])
        self.assertEqual(stages[-4:], [("merge", 87), ("convert", 92), ("convert", 96), ("done", 100)])
        self.assertTrue(all(s == "train" and 15 <= p <= 85 for s, p in stages[6:-4]))
        self.assertEqual(stages[-5], ("train", 85))
        self.assertEqual(run.msg("engine", 3), "Running on processor only")
        self.assertEqual(run.msg("load", 12), "1.23 billion parameters \u00b7 150 lessons \u00b7 3 passes \u00b7 rank 16")
        self.assertEqual(run.msg("load", 14), "150 lessons ready \u00b7 learning from the assistant's answers")
        self.assertEqual(run.msg("train", 15), "Training (56 steps)")
        self.assertEqual(run.msg("convert", 96), "Shrinking to Q8_0")
        self.assertRegex(run.msg("done", 100), r"^Finished in \d+ s \u00b7 0\.00 GB \u00b7 Q8_0$")
        self.assertIn("step 1 of 56 \u00b7 loss 2.000", [l["msg"] for l in run.lines if "msg" in l])
        # The JSON library's own form: spaces after colons and commas, everything beyond ASCII escaped.
        self.assertEqual(run.raw[0], '{"stage": "engine", "pct": 1, "msg": "Loading the engine"}')
        self.assertIn("\\u00b7", run.raw[3])

        result = run.lines[-1]["result"]
        self.assertEqual(list(result), ["final", "hf_dir", "adapter", "params_b", "lessons", "epochs", "rank", "lr",
                                        "quant", "seconds"])
        self.assertEqual((result["final"], result["hf_dir"], result["adapter"]),
                         (self.final, os.path.join(self.out, "hf"), None))
        self.assertEqual((result["lessons"], result["epochs"], result["rank"], result["lr"], result["quant"]),
                         (150, 3.0, 16, 0.0002, "Q8_0"))
        self.assertAlmostEqual(result["params_b"], 1.23)
        self.assertTrue(os.path.exists(self.final))
        for gone in (self.final + ".part", os.path.join(self.out, "model-f16.gguf"),
                     os.path.join(self.out, "checkpoints"), os.path.join(self.out, "adapter")):
            self.assertFalse(os.path.exists(gone), gone)

        # Opened without code of the model's own, from safetensors, in 32-bit floats on the processor.
        opened = run.calls("AutoModelForCausalLM.from_pretrained")[0]
        self.assertEqual((opened["trust_remote_code"], opened["use_safetensors"], opened["torch_dtype"]),
                         (False, True, "float32"))
        self.assertNotIn("device_map", opened)
        self.assertEqual(run.calls("AutoTokenizer.from_pretrained")[0]["trust_remote_code"], False)
        self.assertEqual(run.calls("LoraConfig")[0]["target_modules"], ["k_proj", "o_proj", "q_proj", "up_proj",
                                                                        "v_proj"])
        self.assertEqual({k: run.calls("LoraConfig")[0][k] for k in ("r", "lora_alpha", "lora_dropout", "bias")},
                         {"r": 16, "lora_alpha": 32, "lora_dropout": 0.05, "bias": "none"})
        trainer = run.calls("TrainingArguments")[0]
        self.assertEqual((trainer["gradient_accumulation_steps"], trainer["learning_rate"], trainer["warmup_steps"],
                          trainer["gradient_checkpointing"], trainer["bf16"], trainer["save_strategy"]),
                         (8, 0.0002, 1, True, False, "no"))
        self.assertEqual(len(run.calls("enable_input_require_grads")), 1)
        # The converter gets the display name even when it begins with a dash.
        convert = run.calls("convert")[0]["argv"]
        self.assertEqual(convert, [os.path.join(self.out, "hf"), "--outfile", os.path.join(self.out, "model-f16.gguf"),
                                   "--outtype", "f16", "--model-name=-Mine-"])
        self.assertEqual(run.calls("quantize")[0]["argv"][1:], [self.final + ".part", "Q8_0"])

    def test_a_model_file_of_that_name_made_meanwhile_is_kept(self):
        # A download or an import took the name, and its next one, while the job ran.
        os.makedirs(os.path.dirname(self.final))
        taken = {self.final: b"downloaded", self.final[:-5] + "-2.gguf": b"imported"}
        for path, data in taken.items():
            with open(path, "wb") as f:
                f.write(data)
        run = self.run_script(self.start_folder(params=1_230_000_000), self.book([chat("q", "a")] * 20))
        self.assertEqual(run.status, 0, run.stderr)
        for path, data in taken.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, path)
        placed = os.path.join(os.path.dirname(self.final), "mine-3.gguf")
        self.assertEqual(run.lines[-1]["result"]["final"], placed)
        self.assertTrue(os.path.exists(placed))
        self.assertFalse(os.path.exists(self.final + ".part"))
        self.assertRegex(run.msg("done", 100), r"^Finished in \d+ s \u00b7 0\.00 GB \u00b7 Q8_0 \u00b7 saved as "
                                               r"mine-3\.gguf, since mine\.gguf was taken meanwhile$")

    def test_the_defaults_follow_the_size_of_the_book(self):
        script = load_script()
        cases = [  # lessons, given (epochs, rank, lr), chosen
            (99, (0, 0, 0), (3.0, 8, 0.0002)),
            (150, (0, 0, 0), (3.0, 16, 0.0002)),
            (199, (0, 0, 0), (3.0, 16, 0.0002)),
            (200, (0, 0, 0), (2.0, 16, 0.0002)),
            (1999, (0, 0, 0), (2.0, 16, 0.0002)),
            (2000, (0, 0, 0), (1.0, 16, 0.0002)),
            (10, (0.5, 4, 0.001), (0.5, 4, 0.001)),
        ]
        for n, given, chosen in cases:
            self.assertEqual(script.choose_defaults(n, *given), chosen, n)
        # Gradient accumulation: 1 up to 8 lessons, 8 above.
        for lessons, accumulation in ((8, 1), (9, 8)):
            run = self.run_script(self.start_folder(), self.book([chat("q", "a")] * lessons))
            self.assertEqual(run.status, 0, run.stderr)
            self.assertEqual(run.calls("TrainingArguments")[0]["gradient_accumulation_steps"], accumulation)

    def test_the_quantisation_follows_the_size_of_the_model(self):
        for params, quant in ((2_400_000_000, "Q8_0"), (2_500_000_000, "Q4_K_M")):
            run = self.run_script(self.start_folder(params=params), self.book([chat("q", "a")]))
            self.assertEqual(run.lines[-1]["result"]["quant"], quant, params)
        run = self.run_script(self.start_folder(params=2_500_000_000), self.book([chat("q", "a")]), "--quant", "F16")
        self.assertEqual(run.lines[-1]["result"]["quant"], "F16")

    # ---- what is learned -----------------------------------------------------------------------------

    def learned(self, run):
        """Each kept lesson as (its rendered text, the characters it learns)."""
        out = []
        for lesson in run.calls("Trainer.train")[0]["lessons"]:
            text = "".join(chr(i) for i in lesson["input_ids"])
            out.append((text, "".join(chr(t) for t in lesson["labels"] if t != -100)))
        return out

    def test_only_the_assistants_answers_are_learned(self):
        book = self.book([
            chat("hi", "hello", system="be kind"),
            {"messages": [{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"},
                          {"role": "tool", "content": "x"}, {"role": "user", "content": 5},
                          {"role": "user", "content": "c"}, {"role": "assistant", "content": "d"}]},
            {"messages": [{"role": "user", "content": "no answer"}]},
            {"other": 1},
            chat("x" * 3000, "beyond the cut"),
        ])
        run = self.run_script(self.start_folder(), book)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(self.learned(run), [
            ("<system>be kind</system><user>hi</user><assistant>hello</assistant>", "hello</assistant>"),
            ("<user>a</user><assistant>b</assistant><user>c</user><assistant>d</assistant>",
             "b</assistant>d</assistant>"),
        ])
        self.assertEqual(run.msg("load", 14), "2 lessons ready \u00b7 learning from the assistant's answers"
                                              " \u00b7 3 skipped (no answer or unreadable)")
        # Batches are padded on the right.
        collated = run.calls("collated")[0]
        self.assertEqual([len(row) for row in collated["input_ids"]], [76, 76])
        self.assertEqual(collated["labels"][0][-1], -100)
        self.assertEqual(collated["attention_mask"][0][-1], 0)
        self.assertEqual(collated["attention_mask"][1][-1], 1)

    def test_templates_that_do_not_split_cleanly_learn_whole_lessons(self):
        cases = [  # stand-in settings, the first lesson's text, what it learns, the load 14 line
            ({"template": "no-system"}, "<user>be kind\n\nhi</user><assistant>hello</assistant>",
             "hello</assistant>", "2 lessons ready \u00b7 learning from the assistant's answers"),
            ({"fast": False}, "<system>be kind</system><user>hi</user><assistant>hello</assistant>",
             "<system>be kind</system><user>hi</user><assistant>hello</assistant>",
             "2 lessons ready \u00b7 learning from the assistant's answers"
             " \u00b7 2 learned whole (template did not split cleanly)"),
            ({"template": "messy"}, "<system>be kind</system><user>hi</user><assistant>hello</assistant>",
             "<system>be kind</system><user>hi</user><assistant>hello</assistant>",
             "2 lessons ready \u00b7 learning from the assistant's answers"
             " \u00b7 2 learned whole (template did not split cleanly)"),
        ]
        book = self.book([chat("hi", "hello", system="be kind"), chat("q", "a")])
        for stub, text, learned, line in cases:
            run = self.run_script(self.start_folder(**stub), book)
            self.assertEqual(run.status, 0, run.stderr)
            self.assertEqual(self.learned(run)[0], (text, learned), stub)
            self.assertEqual(run.msg("load", 14), line, stub)

    # ---- failures ------------------------------------------------------------------------------------

    def test_every_foreseen_failure_is_one_failed_line(self):
        tail = " | ".join("converter trouble %d" % i for i in range(5, 11))
        cases = [  # stand-in settings, book, extra environment, the failure's message
            ({}, [], {}, "The lesson book is empty."),
            ({}, [{"messages": [{"role": "user", "content": "q"}]}], {},
             "None of the lessons has an assistant answer the model can learn from. Each line needs a messages "
             "list with at least one assistant turn."),
            ({"oom": True}, [chat("q", "a")], {},
             "The graphics card ran out of memory. Start from a smaller model, or lower the rank under Advanced."),
            ({"train_error": "boom"}, [chat("q", "a")], {}, "Training stopped: boom"),
            ({}, [chat("q", "a")], {"CVN_STUB_CONVERT_FAIL": "1"}, "Could not write the model file: " + tail),
            ({}, [chat("q", "a")], {"CVN_STUB_QUANTIZE_FAIL": "1"}, "Could not shrink the model file: unknown type Q8_0"),
        ]
        for stub, lessons, env, message in cases:
            run = self.run_script(self.start_folder(**stub), self.book(lessons), env=env)
            self.assertEqual(run.status, 1, message)
            self.assertEqual(run.lines[-1], {"stage": "failed", "pct": None, "msg": message})
            self.assertFalse(os.path.exists(self.final), message)

        run = self.run_script(os.path.join(self.dir, "nowhere"), self.book([chat("q", "a")]))
        self.assertEqual(run.status, 1)
        self.assertTrue(run.lines[-1]["msg"].startswith("Could not open the starting model: "), run.lines[-1])

    def test_without_the_engines_libraries_it_names_the_missing_part(self):
        run = self.run_script(self.start_folder(), self.book([chat("q", "a")]), stubs=False)
        self.assertEqual(run.status, 1, run.stderr)
        self.assertEqual(run.progress(), [("engine", 1), ("failed", None)])
        self.assertEqual(run.lines[-1]["msg"], "The engine is missing a part: No module named 'torch'. Reinstall it "
                                               "from Settings \u2192 Models \u2192 Training.")

    # ---- the add-on and the starting points ---------------------------------------------------------

    def test_the_add_on_alone_ends_with_its_done_line(self):
        run = self.run_script(self.start_folder(), self.book([chat("q", "a")]), "--no-merge")
        self.assertEqual(run.status, 0, run.stderr)
        adapter = os.path.join(self.out, "adapter")
        self.assertEqual(run.progress()[-2:], [("save", 86), ("done", 100)])
        self.assertEqual(run.lines[-1], {"stage": "done", "pct": 100, "msg": "Add-on saved in " + adapter})
        self.assertTrue(os.path.exists(os.path.join(adapter, "adapter_config.json")))
        self.assertFalse(os.path.exists(self.final))

    def test_four_bit_training_merges_again_on_the_processor(self):
        adapter = os.path.join(self.out, "adapter")
        for keep, kept in ((["--keep-adapter"], adapter), ([], None)):
            shutil.rmtree(self.out, ignore_errors=True)
            run = self.run_script(self.start_folder(), self.book([chat("q", "a")]), *keep, env={"CVN_STUB_CUDA": "1"})
            self.assertEqual(run.status, 0, run.stderr)
            self.assertEqual(run.msg("engine", 3), "Running on Stub Card 0")
            self.assertEqual(run.lines[-1]["result"]["adapter"], kept)
            self.assertEqual(os.path.isdir(adapter), kept is not None)
            self.assertEqual(run.calls("BitsAndBytesConfig")[0],
                             {"call": "BitsAndBytesConfig", "load_in_4bit": True, "bnb_4bit_quant_type": "nf4",
                              "bnb_4bit_compute_dtype": "bfloat16", "bnb_4bit_use_double_quant": True})
            self.assertEqual(len(run.calls("prepare_model_for_kbit_training")), 1)
            first, again = run.calls("AutoModelForCausalLM.from_pretrained")
            self.assertEqual((first["torch_dtype"], first["device_map"], first["quantization_config"]),
                             ("bfloat16", "auto", "4-bit"))
            self.assertEqual((again["torch_dtype"], again["device_map"]), ("bfloat16", {"": "cpu"}))
            self.assertEqual(run.calls("PeftModel.from_pretrained")[0]["had_adapter"], True)

    def test_a_gguf_start_is_unpacked_once_per_work_folder(self):
        gguf = os.path.join(self.dir, "Start.GGUF")
        with open(gguf, "w") as f:
            json.dump({"stub": {"params": 500_000_000}}, f)
        book = self.book([chat("q", "a")])
        run = self.run_script(gguf, book)
        self.assertEqual(run.status, 0, run.stderr)
        self.assertEqual(run.msg("load", 6), "Opening the starting model (reading a .gguf; this takes longer)")
        self.assertEqual(run.msg("load", 7), "Unpacking the .gguf into full precision (one time)")
        unpacked = os.path.join(self.out, "start-hf")
        with open(os.path.join(unpacked, "config.json")) as f:
            config = f.read()
        self.assertNotIn("quantization_config", config)
        self.assertIn('\n  "stub"', config)
        loads = run.calls("AutoModelForCausalLM.from_pretrained")
        self.assertEqual([(l["gguf_file"], l["torch_dtype"]) for l in loads], [("Start.GGUF", "float32"), (None, "float32")])
        self.assertEqual(loads[1]["path"], unpacked)

        again = self.run_script(gguf, book)
        self.assertEqual(again.status, 0, again.stderr)
        self.assertNotIn(("load", 7), again.progress())
        self.assertEqual([l["gguf_file"] for l in again.calls("AutoModelForCausalLM.from_pretrained")], [None])


if __name__ == "__main__":
    unittest.main()
