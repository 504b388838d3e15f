#!/usr/bin/env python3
# Finds, across lines, the coroutine shapes that g++ 12 miscompiles in C++ sources, and fails when
# it finds one:
#   - a co_await inside a braced or aggregate initialiser (`T x{a, co_await f()}`);
#   - a co_await inside `&&`, `||` or `?:` (`if (a && co_await f())`);
#   - a `?:`, braced or lambda temporary in a co_await's operand (`co_await g(c ? a : b)`,
#     `co_await g(T{...})`, `co_await f(x, [&] {...})`), and an operand of asio's awaitable operators
#     that is not a named local (`co_await (f() || g())`; `co_await (a || std::move(b))` is fine);
#   - a co_await in an argument list beside other temporaries (`h(std::string("x"), co_await f())`).
# Await into a named local first. With no arguments it reads src/ beside this script; otherwise the
# files and folders given.
import os
import re
import sys

SUFFIXES = (".cpp", ".hpp", ".cc", ".h", ".ipp")
TOKEN = re.compile(r"""
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)")
  | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<op>::|->\*?|&&|\|\||\.\.\.|[-+*/%^&|=!<>]=|<<=|>>=|<=>|\+\+|--|<<|[^\s])
""", re.VERBOSE | re.DOTALL)

OPEN = {"(": ")", "[": "]", "{": "}"}
BLOCK_BEFORE = {";", "{", "}", ":", ")", "]", "else", "do", "try", "mutable", "noexcept", "const",
                "override", "final", "constexpr", "consteval"}
TYPE_DEFINERS = {"struct", "class", "union", "enum", "namespace", "extern"}
TYPE_TOKENS = {"::", "<", ">", ",", "*", "&", "&&", "const", "typename"}
CONTROL = {"if", "while", "for", "switch", "catch", "sizeof", "alignof", "decltype", "noexcept",
           "requires", "static_assert", "return", "co_return", "co_await", "throw"}
# Calls whose result names what they are given rather than making a new value.
NAMING_CALLS = {"std::move", "std::forward", "std::ref", "std::cref", "std::as_const"}
REGION_BOUNDS = {",", ";", "=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=",
                 "return", "co_return", "throw", "co_yield"}


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind, self.text, self.line = kind, text, line


def tokens_of(text):
    out, line, pos = [], 1, 0
    # Preprocessor lines (with their continuations) hold no statements.
    text = re.sub(r"(?m)^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", lambda m: "\n" * m.group(0).count("\n"), text)
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if m is None:
            raise ValueError(f"cannot read the text at line {line}")
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        if kind not in ("ws", "comment"):
            kind = "str" if kind == "raw" else kind
            out.append(Token(kind, m.group(0), line))
        line += m.group(0).count("\n")
        pos = m.end()
    return out


class Source:
    def __init__(self, path, text):
        self.path = path
        self.t = tokens_of(text)
        self.match = {}    # an opening bracket's index -> its closing bracket's index
        self.opened = {}   # a closing bracket's index -> its opening bracket's index
        self.kind = {}     # an opening brace's index -> "block" or "init"
        self.awaits = []   # (index of a co_await, the brackets open around it, innermost last)
        stack = []
        for i, tok in enumerate(self.t):
            if tok.text in OPEN and tok.kind == "op":
                if tok.text == "{":
                    self.kind[i] = self.brace_kind(i, stack)
                stack.append(i)
            elif tok.text in (")", "]", "}") and tok.kind == "op":
                if not stack or OPEN[self.t[stack[-1]].text] != tok.text:
                    raise ValueError(f"{path}:{tok.line}: unbalanced '{tok.text}'")
                self.match[stack[-1]] = i
                self.opened[i] = stack.pop()
            elif tok.text == "co_await":
                self.awaits.append((i, list(stack)))

    def text(self, i):
        return self.t[i].text if 0 <= i < len(self.t) else ""

    def brace_kind(self, i, stack):
        before = self.text(i - 1)
        outer = self.kind.get(stack[-1], "other") if stack else "block"
        if before == "{":
            return "init" if outer == "init" else "block"
        if before in BLOCK_BEFORE:
            return "block"
        if self.t[i - 1].kind == "id" or before == ">":
            # A trailing return type (`-> asio::awaitable<void> {`), or a type's or namespace's body.
            j = i - 1
            while j >= 0 and (self.t[j].kind == "id" or self.t[j].text in TYPE_TOKENS or self.t[j].text == ")"):
                j = self.opened[j] - 1 if self.t[j].text == ")" else j - 1
            if self.text(j) == "->":
                return "block"
            start = self.statement_start(i, stack)
            words = {self.text(k) for k in range(start, i)}
            if words & TYPE_DEFINERS:
                return "block"
        return "init"

    def statement_start(self, i, stack):
        # The first token after the last `;`, `{` or `}` at the depth of index i.
        floor = stack[-1] if stack else -1
        j = i - 1
        while j > floor:
            tok = self.t[j]
            if tok.text in (")", "]", "}"):
                j = self.open_of(j)
            elif tok.text in (";", "{"):
                break
            j -= 1
        return j + 1

    def open_of(self, close):
        return self.opened[close]

    # ---- the pieces of an expression ----------------------------------------------------------

    def skip(self, i):
        """The index after the token at i, or after the whole bracket group opened at i."""
        return self.match[i] + 1 if i in self.match else i + 1

    def top_level(self, start, end):
        """Indices in [start, end) at the depth of start."""
        i = start
        while i < end:
            yield i
            i = self.skip(i)

    def operand_end(self, i):
        """The end of the unary expression that starts at index i (a co_await's operand)."""
        n = len(self.t)
        while i < n and self.text(i) in ("co_await", "*", "&", "!", "-", "+", "~"):
            i += 1
        if self.text(i) == "(":
            i = self.skip(i)
        while i < n:
            tok = self.t[i]
            if tok.kind in ("id", "num", "str", "chr") or tok.text in ("::", ".", "->"):
                i += 1
            elif tok.text in ("(", "[", "{"):
                i = self.skip(i)
            elif tok.text == "<" and self.t[i - 1].kind == "id":
                close = self.template_close(i)
                if close < 0:
                    break
                i = close + 1
            else:
                break
        return i

    def template_close(self, i):
        depth, j = 0, i
        while j < len(self.t):
            text = self.text(j)
            if text == "<":
                depth += 1
            elif text == ">":
                depth -= 1
                if depth == 0:
                    return j
            elif text in (";", "{", "}", ")", "&&", "||"):
                return -1
            j = self.skip(j) if text in ("(", "[") else j + 1
        return -1

    def is_lambda(self, i):
        before = self.t[i - 1] if i > 0 else None
        return self.text(i) == "[" and (before is None or (before.kind == "op" and before.text not in (")", "]")))

    def temporaries_in(self, start, end):
        """What in [start, end) makes a ?:, braced or lambda temporary, as (index, what)."""
        found = []
        i = start
        while i < end:
            text = self.text(i)
            if text == "?":
                found.append((i, "a ?: temporary"))
            elif text == "[" and self.is_lambda(i):
                found.append((i, "a lambda temporary"))
                i = self.lambda_end(i)
                continue
            elif text == "{" and self.kind.get(i) == "init":
                found.append((i, "a braced temporary"))
                i = self.skip(i)
                continue
            i += 1
        return found

    def lambda_end(self, i):
        j = self.skip(i)
        while j < len(self.t) and not (self.text(j) == "{" and self.kind.get(j) == "block"):
            j = self.skip(j) if self.text(j) in ("(", "[") else j + 1
        return self.skip(j)

    def names_a_local(self, start, end):
        """Whether [start, end) is `name`, `a.b` or std::move of one (or the `...` of a fold over a
        pack of them)."""
        words = [self.text(k) for k in range(start, end)]
        if words == ["..."]:
            return True
        if words[:4] == ["std", "::", "move", "("] and words[-1] == ")":
            words = words[4:-1]
        return bool(words) and all(w in (".", "->") or re.fullmatch(r"[A-Za-z_]\w*", w) for w in words) and \
            re.fullmatch(r"[A-Za-z_]\w*", words[0]) is not None

    def is_call(self, open_paren):
        if self.text(open_paren) != "(" or open_paren == 0:
            return False
        before = self.t[open_paren - 1]
        return (before.kind == "id" and before.text not in CONTROL) or before.text in (">", ")", "]")

    def callee(self, open_paren):
        j = open_paren - 1
        if self.text(j) == ">":
            depth = 0
            while j >= 0:
                if self.text(j) == ">":
                    depth += 1
                elif self.text(j) == "<":
                    depth -= 1
                    if depth == 0:
                        break
                j -= 1
            j -= 1
        words = []
        while j >= 0 and (self.t[j].kind == "id" or self.text(j) == "::"):
            if words and self.t[j].kind == "id" and words[0] != "::":
                break
            words.insert(0, self.text(j))
            j -= 1
        return "".join(words)

    def makes_value(self, start, end):
        """Whether the argument [start, end) makes a temporary: a call, a literal string, a ?:, a
        braced or lambda value."""
        if self.temporaries_in(start, end):
            return True
        for k in range(start, end):
            if self.t[k].kind == "str":
                return True
            if self.text(k) == "(" and k > start and (self.t[k - 1].kind == "id" or self.text(k - 1) == ">"):
                if self.callee(k) not in NAMING_CALLS and self.text(k - 1) not in CONTROL:
                    return True
        return False

    # ---- the shapes ---------------------------------------------------------------------------

    def problems(self):
        for at, open_around in self.awaits:
            # Only the brackets of the statement the co_await is in: up to the innermost block.
            inner = []
            for o in reversed(open_around):
                if self.text(o) == "{" and self.kind[o] == "block":
                    break
                inner.insert(0, o)
            floor = open_around[len(open_around) - len(inner) - 1] if len(inner) < len(open_around) else -1
            yield from self.shapes(at, floor, inner)

    def shapes(self, at, floor, inner):
        line = self.t[at].line
        for o in inner:
            if self.text(o) == "{":
                yield line, "co_await inside a braced initialiser"
                return
        # The groups around the co_await, innermost first, ending with the statement itself.
        groups = [(o + 1, self.match[o]) for o in reversed(inner)]
        statement_end = self.match.get(floor, len(self.t)) if floor >= 0 else len(self.t)
        groups.append((self.statement_start(at if not inner else inner[0], [floor] if floor >= 0 else []),
                       statement_end))
        target = at
        for n, (start, end) in enumerate(groups):
            if n > 0:
                target = inner[len(inner) - n]   # the group holding the co_await, within this one
            # The expression around it: bounded by commas, assignments and statement ends.
            tops = list(self.top_level(start, end))
            if n == len(groups) - 1:
                stop = next((k for k in tops if k > target and self.text(k) == ";"), end)
                tops = [k for k in tops if k < stop]
            left = [k for k in tops if k < target]
            right = [k for k in tops if k > target]
            lo = max([k for k in left if self.text(k) in REGION_BOUNDS], default=start - 1)
            hi = min([k for k in right if self.text(k) in REGION_BOUNDS], default=end)
            region = [self.text(k) for k in tops if lo < k < hi]
            if "&&" in region or "||" in region:
                yield line, "co_await inside && or ||"
            if "?" in region:
                yield line, "co_await inside ?:"
            if n < len(inner) and self.is_call(start - 1):
                args, piece = [], start
                for k in tops:
                    if self.text(k) == ",":
                        args.append((piece, k))
                        piece = k + 1
                args.append((piece, end))
                for a, b in args:
                    if not (a <= target < b) and self.makes_value(a, b):
                        yield line, "co_await in an argument list beside a temporary"
                        break
        end = self.operand_end(at + 1)
        for k, what in self.temporaries_in(at + 1, end):
            yield line, f"{what} in a co_await's operand"
        if self.text(at + 1) == "(" and self.match.get(at + 1, -1) + 1 == end:
            start, stop = at + 2, self.match[at + 1]
            tops = list(self.top_level(start, stop))
            cuts = [k for k in tops if self.text(k) in ("&&", "||")]
            if cuts:
                bounds = [start - 1] + cuts + [stop]
                for a, b in zip(bounds, bounds[1:]):
                    if not self.names_a_local(a + 1, b):
                        yield line, "an awaitable operator's operand that is not a named local"
                        break


# The checker's own check, run first: each shape is found in the lines marked with it, and nothing in
# the allowed lines.
SAMPLES = r"""
asio::awaitable<void> f() {
    T a{1, co_await g()};                          // braced initialiser
    co_return T{co_await g()};                     // braced initialiser
    h({co_await g(), 2});                          // braced initialiser
    co_return T{
        .a = co_await g(),                         // braced initialiser
    };
    co_await g(c ? a : b);                         // ?: temporary
    co_await g(Options{1, 2});                     // braced temporary
    co_await g(x,                                  // braced temporary
               {});
    co_await g(x, [&] { return 1; });              // lambda temporary
    if (a && co_await g()) {}                      // && or ||
    bool b = a ||
        co_await g();                              // && or ||
    auto v = c ? co_await g() : 0;                 // inside ?:
    h(std::string("x"), co_await g());             // beside a temporary
    auto r = co_await (f1() || std::move(b));      // not a named local
    auto x = co_await g();                         // allowed
    auto&& y = co_await g();                       // allowed
    co_await g(std::move(x), y, 3);                // allowed
    auto p = co_await (std::move(a) || std::move(b));  // allowed
    auto q = co_await (a && std::move(b));         // allowed
    co_return co_await (... || std::move(steps));  // allowed
    if (a && b) co_return co_await g();            // allowed
    if (!co_await g()) {}                          // allowed
    co_return json_response(co_await g());         // allowed
    auto l = [&]() -> asio::awaitable<std::pair<decltype(g(0)), int>> { co_await g(); };  // allowed
    asio::co_spawn(ex, [s]() -> asio::awaitable<void> { co_await s->run(); }, asio::detached);  // allowed
    forwarded(std::move(there), co_await asio::this_coro::executor);  // allowed
    const std::string s = "co_await a && b ? c : {d}";  // allowed
}
"""


def check_samples():
    source = Source("sample", SAMPLES)
    found = {}
    for line, what in source.problems():
        found.setdefault(line, []).append(what)
    wrong = []
    for number, text in enumerate(SAMPLES.split("\n"), start=1):
        if "//" not in text:
            continue
        mark = text.split("//")[-1].strip()
        got = found.get(number, [])
        if mark == "allowed" and got:
            wrong.append(f"sample line {number} is allowed but was found: {got}")
        elif mark != "allowed" and not any(mark in what for what in got):
            wrong.append(f"sample line {number} has {mark!r} but was found: {got}")
    return wrong


def files_in(paths):
    for path in paths:
        if os.path.isdir(path):
            for root, dirs, names in os.walk(path):
                dirs.sort()
                for name in sorted(names):
                    if name.endswith(SUFFIXES):
                        yield os.path.join(root, name)
        else:
            yield path


def main(argv):
    paths = argv[1:] or [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")]
    wrong = check_samples()
    if wrong:
        print("\n".join(["the checker misreads its samples:"] + wrong))
        return 2
    found = 0
    for path in files_in(paths):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if "co_await" not in text:
            continue
        source = Source(os.path.relpath(path), text)
        seen = set()
        for line, what in source.problems():
            if (line, what) not in seen:
                seen.add((line, what))
                print(f"{source.path}:{line}: {what}; await into a named local first")
                found += 1
    if found:
        print(f"{found} coroutine shape(s) that g++ 12 miscompiles")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
