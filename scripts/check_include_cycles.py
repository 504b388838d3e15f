#!/usr/bin/env python3
# Fails when the folders of src/ include each other in a cycle.
#
# A folder is the directory a file sits in (src/core/turn, src/server/api/handlers); a folder
# depends on another when one of its .hpp/.cpp files has `#include "..."` of a file there (the
# name read relative to src/ or to the including file's folder). The folders must depend downward
# only. The layering, lowest first:
#
#   core/common -> core/record -> core/config, core/store -> providers, runtime, tools ->
#   core/state (the engine state's declaration and its settings changes) -> the subsystems of core/
#   (chat, people, account, sync, phone, office, ...) -> core/turn -> core/assembly (the engine
#   state made from every subsystem's part) -> server/api, server/api/records -> server/api/handlers
#   -> server -> desktop
#
# Nested folders count apart: server/api is a folder of its own beside server, so server and
# server/api including each other is a cycle like any other.
#
# A subsystem takes the narrow part of the state it needs (a small context or interface declared in
# its own folder), not the whole engine state; a type many folders use lives in the lowest folder
# that needs it.
#
# Every strongly connected group of folders is printed with one include per step (file:line). An
# edge that closes a cycle fails the check unless scripts/include_cycles_allowed.txt lists it
# ("from-folder -> to-folder", one a line); that list only shrinks, and an entry that no longer
# closes a cycle fails the check too, so it is taken out when its cycle is broken.
#
#   check_include_cycles.py [SRC]            the check
#   check_include_cycles.py --counts [SRC]   the measures of the tree's layering
#   --allowed=FILE                           another list of allowed edges
import os
import re
import sys

SUFFIXES = (".cpp", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
HERE = os.path.dirname(os.path.abspath(__file__))


def sources(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SUFFIXES):
                yield os.path.join(root, name)


def rel(src, path):
    return os.path.relpath(path, src).replace(os.sep, "/")


def folder_of(name):
    return os.path.dirname(name) or "."


def read_includes(src):
    """Maps each file (relative to src) to its project includes: [(target file, line)]."""
    files = {rel(src, p): p for p in sources(src)}
    includes = {}
    for name, path in files.items():
        found = []
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                beside = os.path.normpath(os.path.join(folder_of(name), target)).replace(os.sep, "/")
                if target in files:
                    found.append((target, number))
                elif beside in files:
                    found.append((beside, number))
        includes[name] = found
    return includes


def folder_graph(includes):
    """Maps (from folder, to folder) to the first include that makes the edge: (file, line)."""
    edges = {}
    for name in sorted(includes):
        for target, number in includes[name]:
            a, b = folder_of(name), folder_of(target)
            if a != b and (a, b) not in edges:
                edges[(a, b)] = (name, number)
    return edges


def components(nodes, edges):
    """Tarjan's strongly connected components, each of more than one folder."""
    after = {n: [] for n in nodes}
    for a, b in edges:
        after[a].append(b)
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(start):
        work = [(start, iter(sorted(after[start])))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, it = work[-1]
            advanced = False
            for nxt in it:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(after[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    group.append(n)
                    if n == node:
                        break
                if len(group) > 1:
                    found.append(sorted(group))

    for n in sorted(nodes):
        if n not in index:
            visit(n)
    return found


def cycle_through(group, edges, first):
    """One shortest cycle from `first` back to itself inside the group, as a list of folders."""
    members = set(group)
    after = {}
    for a, b in edges:
        if a in members and b in members:
            after.setdefault(a, []).append(b)
    previous = {first: None}
    queue = [first]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(after.get(node, [])):
            if nxt == first:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [first]
            if nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return [first]


def without(edges, dropped):
    return {e: w for e, w in edges.items() if e not in dropped}


def closing_edges(edges):
    """The edges that lie inside a strongly connected group of folders."""
    nodes = {n for e in edges for n in e}
    inside = set()
    for group in components(nodes, edges):
        members = set(group)
        inside |= {e for e in edges if e[0] in members and e[1] in members}
    return inside


def read_allowed(path):
    allowed = set()
    if not os.path.exists(path):
        return allowed
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            parts = [p.strip() for p in line.split("->")]
            if len(parts) != 2 or not all(parts):
                sys.exit(f"{path}:{number}: expected \"from-folder -> to-folder\", got {line!r}")
            allowed.add((parts[0], parts[1]))
    return allowed


def engine_state_declarations(src):
    """Declarations in the headers of core/ that take the whole engine state as a parameter."""
    count = 0
    call = re.compile(r"\b\w+\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)")
    for path in sources(os.path.join(src, "core")):
        if not path.endswith(".hpp"):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        text = re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.DOTALL)
        for m in call.finditer(text):
            if re.search(r"\bEngineState\b\s*(?:>\s*)?(?:const\s*)?[&*]?\s*\w*\s*(?:,|$)", m.group(1)):
                count += 1
    return count


def counts(src, includes, edges):
    nodes = {folder_of(n) for n in includes}
    groups = components(nodes, edges)
    largest = max((len(g) for g in groups), default=0)
    mutual = {tuple(sorted(e)) for e in edges if (e[1], e[0]) in edges}
    core_folders = {n for n in nodes if n.startswith("core/")}
    in_cycle = {n for g in groups for n in g}
    engine = includes.get("core/state/state.hpp", [])

    def reaches(header):
        units = [n for n in includes if n.endswith(".cpp")]
        hit = 0
        for unit in units:
            seen, todo = {unit}, [unit]
            while todo:
                for target, _ in includes.get(todo.pop(), []):
                    if target not in seen:
                        seen.add(target)
                        todo.append(target)
            hit += header in seen
        return hit, len(units)

    hit, units = reaches("core/config/records.hpp")
    print(f"folders in cycles: {len(in_cycle)} in {len(groups)} group(s); largest group: {largest}")
    print(f"core folders in a cycle: {len(core_folders & in_cycle)} of {len(core_folders)}")
    print(f"mutual folder pairs: {len(mutual)}")
    for a, b in sorted(mutual):
        print(f"  {a} <-> {b}")
    print(f"core-header declarations taking EngineState: {engine_state_declarations(src)}")
    print(f"project headers core/state/state.hpp includes: {len(engine)}")
    print(f"translation units reaching core/config/records.hpp: {hit} of {units}")


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    src = os.path.abspath(args[0] if args else os.path.join(HERE, "..", "src"))
    includes = read_includes(src)
    edges = folder_graph(includes)
    if "--counts" in argv:
        counts(src, includes, edges)
        return 0
    allowed_path = next((a.split("=", 1)[1] for a in argv if a.startswith("--allowed=")),
                        os.path.join(HERE, "include_cycles_allowed.txt"))
    allowed = read_allowed(allowed_path)
    inside = closing_edges(edges)
    failed = False
    # An allowed edge that is gone, or no longer closes a cycle, comes off the list.
    for a, b in sorted(allowed - inside):
        print(f"{allowed_path}: \"{a} -> {b}\" no longer closes a cycle: take it off the list")
        failed = True
    # The cycles left once the allowed edges are taken out are new ones.
    rest = without(edges, allowed)
    nodes = {n for e in edges for n in e}
    for group in components(nodes, rest):
        failed = True
        print(f"include cycle between {len(group)} folders of src/: {', '.join(group)}")
        # A shortest cycle through each folder of the group, each printed once.
        shown = set()
        for first in group:
            steps = cycle_through(group, rest, first)
            turn = steps.index(min(steps[:-1]))
            key = tuple(steps[turn:-1] + steps[:turn])
            if key in shown:
                continue
            shown.add(key)
            print("  cycle:")
            for a, b in zip(steps, steps[1:]):
                name, number = rest[(a, b)]
                print(f"    {a} -> {b}   ({name}:{number})")
    if failed:
        return 1
    if allowed:
        print(f"no new include cycle; {len(allowed)} allowed edge(s) still close one")
    else:
        print("no include cycle between the folders of src/")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
