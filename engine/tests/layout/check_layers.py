#!/usr/bin/env python3
"""Checks the shape of the engine and of the product around it.

  check_layers.py includes SOURCE_DIR
      every library source under engine/ includes only its own folder or a lower one, and so
      does every test under engine/tests/<folder>/ (with the tests of those folders, and the
      shared helpers in engine/tests/ whose own includes allow it); relative includes are
      resolved as the compiler resolves them; a header outside the engine (platform/, and for
      the tests sim/, testsupport/) is followed through its own includes to the engine
      folders it stands on;
  check_layers.py probe SOURCE_DIR
      the check refuses (and allows) a table of includes of a made-up source in an engine
      folder, against the headers of the tree;
  check_layers.py product-includes SOURCE_DIR
      no source of the product folders outside the engine (the daemons, platform/, sim/)
      includes test code (testsupport/, a tests/ folder, bench/, fuzz/, tools/), and none but
      the simulators' includes sim/ (with a probe of made-up includes first);
  check_layers.py wording SOURCE_DIR
      no file of the tree (text or name) cites a numbered section of a document or the
      document itself, with a probe of made-up lines first;
  check_layers.py symbols SOURCE_DIR LIBRARY
      the shipped engine library holds no symbol of the simulators under sim/;
  check_layers.py clocks SOURCE_DIR
      no library source but the service provider's reads a clock, itself or through a header
      of the tree outside the engine (with a probe of made-up sources first);
  check_layers.py waits SOURCE_DIR
      no library source but the service provider's sleeps or waits with a time limit, in the
      same way. Comments and string literals are no code to either check.
"""
import bisect
import os
import re
import subprocess
import sys

# Top to bottom. A folder may include itself and whatever it lists; nothing else.
RUNTIME = {"runtime"}
IMGMATH = {"imgmath"} | RUNTIME
ALLOWED = {
    "runtime": RUNTIME,
    "imgmath": IMGMATH,
    "usb": {"usb"} | IMGMATH,
    "formation": {"formation"} | IMGMATH,
    # The spoof stage reads formed composites; formation never asks the spoof stage.
    "spoof": {"spoof", "formation"} | IMGMATH,
    "matcher": {"matcher"} | IMGMATH,
    "identification": {"identification", "matcher"} | IMGMATH,
    "imageservers": {"imageservers", "usb", "formation", "spoof", "matcher",
                     "identification"} | IMGMATH,
}
ALLOWED["core"] = {"core"} | set().union(*ALLOWED.values())

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".c", ".inc")
# Trees outside the engine that its tests may use and its library may not.
OUTSIDE = ("sim", "testsupport", "tools", "fuzz", "bench", "systemtests")


def sources_under(path):
    for root, _, files in os.walk(path):
        for name in sorted(files):
            if name.endswith(SOURCE_ENDINGS):
                yield os.path.join(root, name)


def library_sources(engine):
    for folder in sorted(os.listdir(engine)):
        path = os.path.join(engine, folder)
        if folder == "tests" or not os.path.isdir(path):
            continue
        for source in sources_under(path):
            yield folder, source


def test_sources(engine):
    """Each test source with its folder: engine/tests/<folder>/...; None for the helpers
    directly in engine/tests, which the tests of every folder share."""
    tests = os.path.join(engine, "tests")
    for name in sorted(os.listdir(tests)):
        path = os.path.join(tests, name)
        if os.path.isdir(path):
            for source in sources_under(path):
                yield name, source
        elif name.endswith(SOURCE_ENDINGS):
            yield None, path


def includes(source_dir, path, text=None):
    """(line number, spelled target, the file it names relative to source_dir or None).
    `text` stands for the file's contents when given."""
    if text is None:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    for number, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        target = m.group(2)
        # As the compiler looks: beside the including file for the quoted form, then
        # the tree's root, the one include directory of the engine and its tests.
        places = [os.path.dirname(path)] if m.group(1) == '"' else []
        places.append(source_dir)
        named = None
        for place in places:
            candidate = os.path.normpath(os.path.join(place, target))
            if os.path.isfile(candidate):
                named = os.path.relpath(candidate, source_dir).replace(os.sep, "/")
                break
        if named is None and target.startswith("engine/"):
            named = target  # not in the tree (generated): taken as spelled
        yield number, target, named


def engine_folder(named):
    """'tests' or the library folder a path of the tree lies in, else None."""
    parts = named.split("/")
    if parts[0] != "engine" or len(parts) < 3:
        return None
    return parts[1]


def outside_needs(source_dir, named, cache, seen=frozenset()):
    """The library folders a file outside the engine stands on, through the files outside
    the engine that it includes; with the first such engine include, for the message."""
    if named in cache:
        return cache[named]
    path = os.path.join(source_dir, named)
    total = {}
    if os.path.isfile(path):
        for _, _, inner in includes(source_dir, path):
            if inner is None or inner in seen:
                continue
            folder = engine_folder(inner)
            if folder == "tests":
                continue
            if folder is not None:
                total.setdefault(folder, inner)
            elif inner.split("/")[0] != "engine":
                for f, via in outside_needs(source_dir, inner, cache, seen | {named}).items():
                    total.setdefault(f, via)
    cache[named] = total
    return total


def shared_helper_needs(source_dir, helpers):
    """The library folders each shared test helper stands on, through the helpers it
    includes too."""
    direct = {}
    for path in helpers:
        rel = os.path.relpath(path, source_dir).replace(os.sep, "/")
        folders, others = set(), set()
        for _, _, named in includes(source_dir, path):
            if named is None:
                continue
            folder = engine_folder(named)
            if folder == "tests":
                parts = named.split("/")
                if len(parts) == 3:
                    others.add(named)
                else:
                    folders.add(parts[2])
            elif folder is not None:
                folders.add(folder)
        direct[rel] = (folders, others)
    needs = {}

    def resolve(rel, seen):
        if rel in needs:
            return needs[rel]
        folders, others = direct.get(rel, (set(), set()))
        total = set(folders)
        for other in others:
            if other not in seen:
                total |= resolve(other, seen | {other})
        needs[rel] = total
        return total

    for rel in direct:
        resolve(rel, {rel})
    return needs


def file_faults(source_dir, folder, path, is_test, helper_needs, outside_cache, text=None):
    """What one source of engine/<folder> (engine/tests/<folder> for a test) includes against
    the layering."""
    faults = []
    rel = os.path.relpath(path, source_dir).replace(os.sep, "/")
    where = f"engine/tests/{folder}" if is_test else f"engine/{folder}"
    if folder not in ALLOWED:
        return [f"{rel}: folder {where}/ has no place in the layering"]
    allowed = ALLOWED[folder]
    for number, target, named in includes(source_dir, path, text):
        if named is None:
            continue
        parts = named.split("/")
        if not is_test and (parts[0] in OUTSIDE or (parts[0] != "engine" and "tests" in parts[:-1])):
            faults.append(f"{rel}:{number}: the engine includes {target}")
            continue
        if parts[0] != "engine":
            # A header outside the engine brings in whatever it includes.
            needs = outside_needs(source_dir, named, outside_cache)
            for higher in sorted(set(needs) - allowed):
                faults.append(f"{rel}:{number}: {where} includes {target}, which stands on "
                              f"higher engine/{higher} ({needs[higher]})")
            continue
        to = engine_folder(named)
        if to is None:
            continue
        if to == "tests":
            if not is_test:
                faults.append(f"{rel}:{number}: the engine includes its test {target}")
            elif len(parts) == 3:
                higher = sorted(helper_needs.get(named, set()) - allowed)
                if higher:
                    faults.append(f"{rel}:{number}: {where} includes {target}, which stands on "
                                  f"higher {', '.join('engine/' + h for h in higher)}")
            elif parts[2] not in allowed:
                faults.append(f"{rel}:{number}: {where} includes higher {target}")
        elif to not in allowed:
            faults.append(f"{rel}:{number}: {where} includes higher {target}"
                          + (f" ({named})" if named != target else ""))
    return faults


def check_includes(source_dir):
    engine = os.path.join(source_dir, "engine")
    faults = []
    library = tests = 0
    outside_cache = {}

    def check(folder, path, is_test, helper_needs):
        faults.extend(file_faults(source_dir, folder, path, is_test, helper_needs, outside_cache))

    for folder, path in library_sources(engine):
        library += 1
        check(folder, path, False, {})
    if os.path.isdir(os.path.join(engine, "tests")):
        listed = list(test_sources(engine))
        helper_needs = shared_helper_needs(source_dir, [p for f, p in listed if f is None])
        for folder, path in listed:
            tests += 1
            if folder is not None:
                check(folder, path, True, helper_needs)
    if library == 0:
        faults.append("no engine sources found under " + engine)
    if tests == 0:
        faults.append("no engine test sources found under " + os.path.join(engine, "tests"))
    for fault in faults:
        print(fault)
    print(f"{library} engine sources and {tests} test sources read, {len(faults)} includes point up")
    return 1 if faults else 0


# (folder, a test's folder or the library's, the include, whether the check refuses it)
PROBES = [
    ("runtime", False, '#include "platform/zylink/K600.h"', True),   # K600.h includes engine/core
    ("core", False, '#include "platform/zylink/K600.h"', False),
    ("runtime", False, '#include "engine/core/ICmd.h"', True),
    ("runtime", False, '#include "platform/fixed_paths.h"', False),
    ("runtime", False, '#include "testsupport/wait.h"', True),       # the library takes no test helper
    ("core", False, '#include "bench/engine/capture_host.h"', True),  # nor a benchmark's
    ("core", False, '#include "pellam/tests/jpeg_decode.h"', True),   # nor another's test
    ("runtime", True, '#include "testsupport/engine/stepped_clock.h"', False),
    ("runtime", True, '#include "testsupport/engine/sa_r50_sensor.h"', True),  # stands on engine/usb
    ("usb", True, '#include "testsupport/engine/sa_r50_sensor.h"', False),
]


def check_probes(source_dir):
    wrong = 0
    for folder, is_test, line, refused in PROBES:
        base = os.path.join(source_dir, "engine", "tests" if is_test else "", folder)
        path = os.path.join(base, "LayerProbe.cpp")
        faults = file_faults(source_dir, folder, path, is_test, {}, {}, text=line + "\n")
        where = ("engine/tests/" if is_test else "engine/") + folder
        if bool(faults) != refused:
            wrong += 1
            print(f"{where}: {line}: {'allowed' if refused else 'refused'}, should be "
                  f"{'refused' if refused else 'allowed'} {faults}")
        else:
            print(f"{where}: {line}: {'refused: ' + faults[0] if refused else 'allowed'}")
    print(f"{len(PROBES)} probe includes, {wrong} judged wrongly")
    return 1 if wrong else 0


def verdict(faults, files, summary):
    """Prints the faults and the summary: 1 when there are faults or nothing was read."""
    for fault in faults:
        print(fault)
    print(summary)
    return 1 if faults or files == 0 else 0


# ---- product code outside the engine: no source that ships or runs as the system (the
# daemons, their platform layers, the simulators scripts/run starts) includes test code; none
# but the simulators' includes a simulator, which the shipped code must not know it talks to.
PRODUCT = ("platform", "brevane", "pellam", "server", "tarsel", "tovelink", "varnel", "sim")
# Folders of test code, tools and data; engine/ has a check of its own.
NOT_PRODUCT = ("engine", "testsupport", "bench", "fuzz", "systemtests", "tools", "testdata",
               "cmake", "scripts")
TEST_CODE = ("testsupport", "bench", "fuzz", "systemtests", "tools")


def is_test_path(named):
    parts = named.split("/")
    return parts[0] in TEST_CODE or "tests" in parts[:-1]


def product_faults(source_dir, rel, text):
    """What one product source outside the engine (rel to source_dir) includes against the
    rule: test code anywhere, a simulator unless it is one."""
    if is_test_path(rel):
        return []  # a test of the folder
    faults = []
    path = os.path.join(source_dir, rel)
    folder = rel.split("/")[0]
    for number, target, named in includes(source_dir, path, code_only(text, keep_strings=True)):
        if named is None and target.split("/")[0] in TEST_CODE:
            named = target  # not in the tree: taken as spelled
        if named is None:
            continue
        if is_test_path(named):
            faults.append(f"{rel}:{number}: product code includes {target}, which is not")
        elif named.split("/")[0] == "sim" and folder != "sim":
            faults.append(f"{rel}:{number}: {folder}/ includes the simulator's {target}")
    return faults


# (a made-up source of the tree, one include, whether the check refuses it).
PRODUCT_PROBES = [
    ("sim/multispectral/multispectral.cpp", '#include "testsupport/testdata.h"', True),
    ("sim/multispectral/multispectral.cpp", '#include "../../testsupport/testdata.h"', True),
    ("sim/quintor-sim/SimBoard.cpp", '#include "engine/tests/engine_config_support.h"', True),
    ("sim/multispectral/finger_feeder.cpp", '#include "sim/usb/usb_sim.h"', False),
    ("sim/multispectral/multispectral.cpp", '#include "engine/usb/VideoLine.h"', False),
    ("sim/multispectral/tests/multispectral_test.cpp", '#include "testsupport/testdata.h"', False),
    ("pellam/src/CController.cpp", '#include "sim/quintor-sim/SimBoard.h"', True),
    ("pellam/src/CController.cpp", '#include "testsupport/wait.h"', True),
    ("tarsel/src/card_data.cpp", "#include <testsupport/broker.h>", True),
    ("tovelink/utils.cpp", '#include "tools/gen/fingers/SyntheticFingers.h"', True),
    ("brevane/xmCmd.cpp", '#include "fuzz/fuzz_support.h"', True),
    ("platform/fixed_paths.cpp", '#include "testsupport/temp_dir.h"', True),
    ("varnel/src/timer.cpp", '#include "platform/monotonic_ms.h"', False),
    ("server/src/config_store.cpp", '/* #include "testsupport/wait.h" */', False),
    ("server/tests/config_store_test.cpp", '#include "testsupport/wait.h"', False),
    ("bench/engine/capture_bench.cpp", '#include "testsupport/testdata.h"', False),
]


def top_folders(source_dir):
    for name in sorted(os.listdir(source_dir)):
        if not name.startswith((".", "build")) and os.path.isdir(os.path.join(source_dir, name)):
            yield name


def product_sources(source_dir, folder):
    for path in sources_under(os.path.join(source_dir, folder)):
        rel = os.path.relpath(path, source_dir).replace(os.sep, "/")
        if not is_test_path(rel):
            yield rel, path


def check_product_includes(source_dir):
    faults = []
    for rel, line, refused in PRODUCT_PROBES:
        found = product_faults(source_dir, rel, line + "\n") if rel.split("/")[0] in PRODUCT else []
        if bool(found) != refused:
            faults.append(f"probe: {rel}: {line}: {'allowed' if refused else found}")
    files = 0
    for folder in top_folders(source_dir):
        if folder in PRODUCT:
            for rel, path in product_sources(source_dir, folder):
                files += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    faults.extend(product_faults(source_dir, rel, f.read()))
        elif folder not in NOT_PRODUCT and next(sources_under(os.path.join(source_dir, folder)), None):
            faults.append(f"{folder}/: sources in a folder that is neither product nor test code")
    return verdict(faults, files,
                   f"{files} product sources outside the engine and {len(PRODUCT_PROBES)} probe "
                   f"includes read, {len(faults)} includes of test code or a simulator, unknown "
                   f"folders or probes judged wrongly")


# ---- time: only the service provider reads a clock, sleeps or waits with a time limit (the
# engine's board clock, its work clock and the wall clock; its pauses and timed waits); every
# other file of the engine takes time from it, so a test clock reaches all of them.

# What can hide a word from the compiler, each with its group that is blanked out. A number
# with digit separators (1'000) is read whole, so that its quotes open no character literal.
HIDING = re.compile(
    r"(?=[/\"'\duULR])(?:"
    r"(?P<line>//[^\n]*)"
    r"|(?P<block>/\*.*?(?:\*/|\Z))"
    r'|(?<![\w])(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\((?P<raw>.*?)(?:\)(?P=delim)"|\Z)'
    r"|(?<![\w.])\d[\w.]*'\w(?:[\w.]|'(?=\w))*"
    r'|"(?P<string>(?:\\.|[^"\\\n])*)"?'
    r"|'(?P<char>(?:\\.|[^'\\\n])*)'?)",
    re.S)
NOT_A_LINE_BREAK = re.compile(r"[^\n]")


def code_only(text, keep_strings=False):
    """The text with comments (and, unless keep_strings, the contents of string and character
    literals) blanked out, line breaks kept, so a word there is no code and lines keep their
    numbers."""
    hidden = ("line", "block") if keep_strings else ("line", "block", "raw", "string", "char")
    out = []
    at = 0
    for m in HIDING.finditer(text):
        g = m.lastgroup
        if g in hidden:
            start, end = m.span(g)
            out.append(text[at:start])
            out.append(NOT_A_LINE_BREAK.sub(" ", text[start:end]))
            at = end
    out.append(text[at:])
    return "".join(out)


CALL = r"(?<![\w.>:])(?:std::|::)?"  # a free function, not a member or another namespace's
CLOCK_READ = re.compile(
    r"\b(?:steady_clock|system_clock|high_resolution_clock|utc_clock|tai_clock|gps_clock|file_clock"
    r"|gettimeofday|clock_gettime|timespec_get|ftime|getrusage"
    r"|__rdtscp?|_rdtsc|__builtin_ia32_rdtscp?|__builtin_readcyclecounter)\b"
    r"|" + CALL + r"(?:time|clock)\s*\(\s*(?:nullptr|NULL|0|&\s*\w+)?\s*\)"
    r"|" + CALL + r"times\s*\(")
# The cycle counter read by inline assembly: the instruction is a string.
CLOCK_ASM = re.compile(r"\brdtscp?\b")
# A pause or a wait with a time limit. A wait without one (a condition variable's wait, a
# semaphore's) reads no clock and may stand anywhere.
TIMED_WAIT = re.compile(
    r"\b(?:sleep_for|sleep_until|usleep|nanosleep|clock_nanosleep|wait_for|wait_until"
    r"|try_lock_for|try_lock_until|try_acquire_for|try_acquire_until"
    r"|pselect|ppoll|epoll_wait|epoll_pwait2?"
    r"|pthread_cond_timedwait|pthread_cond_clockwait|pthread_mutex_timedlock|pthread_mutex_clocklock"
    r"|pthread_rwlock_(?:timed|clock)\w+|pthread_timedjoin_np|pthread_clockjoin_np"
    r"|sem_timedwait|sem_clockwait|sigtimedwait|mq_timedreceive|mq_timedsend"
    r"|timerfd_create|timerfd_settime|setitimer|timer_settime)\b"
    r"|" + CALL + r"(?:sleep|select|poll|alarm|ualarm)\s*\(")
CLOCK_OWNER = "runtime/POSIXServiceProvider.cpp"
# Where the provider's own pieces wait: each file with the words it may use. The native
# event (QNSync.cpp) is what the provider's event waits block on.
WAIT_OWNERS = {CLOCK_OWNER: None, "runtime/QNSync.cpp": {"pthread_cond_timedwait"}}


class Code:
    """A source's text with its two views: no comments and no literals' contents (`code`),
    no comments (`with_strings`, where an include's name and an asm's instruction stay)."""

    def __init__(self, text):
        self.text = text
        self.code = code_only(text)
        self.with_strings = code_only(text, keep_strings=True)


def uses(code, kind):
    """(line number, word, line) of each clock read (kind "clock") or each sleep or timed wait
    (kind "wait") in the code of a source."""
    views = [(code.code, CLOCK_READ), (code.with_strings, CLOCK_ASM)] if kind == "clock" \
        else [(code.code, TIMED_WAIT)]
    lines = None
    for view, regex in views:
        for m in regex.finditer(view):
            if lines is None:
                lines = code.text.splitlines()
            number = view.count("\n", 0, m.start()) + 1
            word = re.match(r"[\w:]*", m.group(0).lstrip(":")).group(0) or m.group(0)
            yield number, word, lines[number - 1].strip()


def tree_header_uses(source_dir, named, kind, cache, seen=frozenset()):
    """The first use of `kind` in a header of the tree outside the engine, in the source of
    the same name beside it (what its functions do), or in what those include outside the
    engine: (where, word), or None."""
    key = (named, kind)
    if key in cache:
        return cache[key]
    cache[key] = None
    stem = os.path.splitext(named)[0]
    found = None
    for part in [named] + [stem + e for e in (".cpp", ".c") if stem + e != named]:
        path = os.path.join(source_dir, part)
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            code = Code(f.read())
        for number, word, _ in uses(code, kind):
            found = (f"{part}:{number}", word)
            break
        for _, _, inner in includes(source_dir, path, code.with_strings):
            if found:
                break
            if inner is None or inner in seen or inner.split("/")[0] == "engine":
                continue
            found = tree_header_uses(source_dir, inner, kind, cache, seen | {named})
        if found:
            break
    cache[key] = found
    return found


def time_faults(source_dir, relative, code, kind, cache):
    """What one engine library source (relative to engine/) does with time against the rule."""
    owners = {CLOCK_OWNER: None} if kind == "clock" else WAIT_OWNERS
    if relative in owners and owners[relative] is None:
        return []
    allowed = owners.get(relative) or set()
    faults = [f"engine/{relative}:{number}: {line}"
              for number, word, line in uses(code, kind) if word not in allowed]
    path = os.path.join(source_dir, "engine", relative)
    for number, target, named in includes(source_dir, path, code.with_strings):
        if named is None or named.split("/")[0] == "engine":
            continue
        found = tree_header_uses(source_dir, named, kind, cache)
        if found:
            what = "reads a clock" if kind == "clock" else "sleeps or waits on time"
            faults.append(f"engine/{relative}:{number}: includes {target}, which {what} "
                          f"({found[1]} at {found[0]})")
    return faults


# (a made-up source, whether it reads a clock, whether it sleeps or waits on time, and the
# file it stands for when not one of engine/core): the checks' own probe.
TIME_PROBES = [
    ("std::srand(static_cast<unsigned>(std::time(nullptr)));", True, False),
    ("gettimeofday(&tv, nullptr);", True, False),
    ("auto t = std::chrono::steady_clock::now();", True, False),
    ("clock_gettime(CLOCK_MONOTONIC, &ts);", True, False),
    ("const clock_t c = clock();", True, False),
    ("timespec_get(&ts, TIME_UTC);", True, False),
    ("const clock_t ticks = times(&usage);", True, False),
    ("const uint64_t cycles = __rdtsc();", True, False),
    ('asm volatile("rdtsc" : "=a"(lo), "=d"(hi));', True, False),
    ('#include "platform/monotonic_ms.h"\nconst int64_t t = platform::monotonicMs();', True, False),
    ("int n = 1'000; time_t t = time(0);", True, False),   # a digit separator is no quote
    ("const char q = '\\''; time_t t = ::time(nullptr);", True, False),
    ("std::this_thread::sleep_for(std::chrono::milliseconds(5));", False, True),
    ("std::this_thread::sleep_until(next);", False, True),
    ("usleep(1000);", False, True),
    ("nanosleep(&req, &rem);", False, True),
    ("sleep(1);", False, True),
    ("done.wait_for(lock, limit, [&] { return ready; });", False, True),
    ("done.wait_until(lock, deadline);", False, True),
    ("const int n = select(fd + 1, &readable, nullptr, nullptr, &tv);", False, True),
    ("if (::poll(&pfd, 1, 10) > 0) Read();", False, True),
    ("sem_timedwait(sem, &deadline);", False, True),
    ("pthread_cond_timedwait(&cond, &mutex, &deadline);", False, True),
    # Neither: comments, strings, the provider's calls, words that only look alike.
    ("/* steady_clock::now() and\n   gettimeofday(&tv, nullptr) are not read here */", False, False),
    ("// sleep_for(5) would wait on the real clock", False, False),
    ('Log("steady_clock: time() went back, usleep(1)");', False, False),
    ('const char* s = R"(clock_gettime(CLOCK_MONOTONIC, &ts); poll(p, 1, 0))";', False, False),
    ("uint32_t t = provider->GetTime();", False, False),
    ("const uint64_t started = WorkClockMs();", False, False),
    ("int64_t getTime() { return WallClockMs(); }", False, False),
    ("GetServiceProvider()->Sleep(1);", False, False),
    ("m_pEvent->PendEvent(timeoutMs);", False, False),
    ("cv_.wait(lock);", False, False),
    ("const int times = 3; record.times(2); Stage::clock();", False, False),
    ('#include "platform/brevane/sysclock.h"', True, False),  # its source reads the clock
    ('#include "platform/fixed_paths.h"', False, False),
    ("/*\n#include \"platform/monotonic_ms.h\"\n*/", False, False),
    # The provider's own files.
    ("clock_gettime(CLOCK_MONOTONIC, &ts); nanosleep(&req, &rem);", False, False, CLOCK_OWNER),
    ("pthread_cond_timedwait(&m_Cond, &m_Mutex, &deadline);", False, False, "runtime/QNSync.cpp"),
    ("usleep(1000);", False, True, "runtime/QNSync.cpp"),
    ("clock_gettime(CLOCK_MONOTONIC, &ts);", True, False, "runtime/QNSync.cpp"),
]


def check_time(source_dir, kind):
    engine = os.path.join(source_dir, "engine")
    faults = []
    cache = {}
    for line, reads, waits, *stands_for in TIME_PROBES:
        expected = reads if kind == "clock" else waits
        relative = stands_for[0] if stands_for else "core/TimeProbe.cpp"
        found = time_faults(source_dir, relative, Code(line + "\n"), kind, cache)
        if bool(found) != expected:
            faults.append(f"probe: {line!r}: judged {'nothing' if expected else found}")
    files = 0
    for folder, path in library_sources(engine):
        files += 1
        relative = os.path.relpath(path, engine).replace(os.sep, "/")
        with open(path, encoding="utf-8", errors="replace") as f:
            faults.extend(time_faults(source_dir, relative, Code(f.read()), kind, cache))
    what = "clock reads" if kind == "clock" else "sleeps and timed waits"
    return verdict(faults, files,
                   f"{files} engine sources and {len(TIME_PROBES)} probe sources read, "
                   f"{len(faults)} {what} outside the service provider or probes judged wrongly")


# ---- wording: a comment, test, script or file name says what the code does, never which
# numbered section of a document asks for it. Refused: the section word with a number, after
# an article or a word such as "both" (with or without one word between), or as the subject
# of a verb (says, asks, names); a section number after the sign for one, after "section" or
# alone in brackets in the document's own form (a number, a dot, three digits from 100 to
# 299); the document's file names, and the document itself by its name or short name. Allowed:
# the words in their ordinary sense ("part of the frame", "section 0" of a file the product
# writes, "spec" as a name in the code) and a published standard's numbered part or clause
# right after its designation ("ISO/IEC 19794 <S> 2", "X.690 8.3.1"). The probes below write
# the section word as <S>, the document's file stem as <D>, its overview's stem as <O>, the
# short name as <W>, the sign as <P> and a section number as <N>, so that this file reads as
# any other.
SECTION = "Part"
DOCUMENT = "piece"
OVERVIEW = "overview"
SHORT = "spec"
SIGN = "\u00a7"
# Words that make the section word a name: "the <S>", "both <S>s", "a later <S>".
DETERMINER = (r"(?:[Tt]he|[Tt]his|[Tt]hat|[Tt]hese|[Tt]hose|[Ee]ach|[Ee]very|[Aa]n?|[Aa]nother|"
              r"[Oo]ur|[Ii]ts|[Ww]hich|[Ww]hose|[Bb]oth|[Aa]ll|[Aa]ny|[Ss]ome|[Nn]o|[Oo]ther|"
              r"[Ee]ither|[Nn]either|[Ss]everal|[Tt]wo|[Tt]hree|[Ss]ame)")
CITING_VERB = r"(?:says?|asks?|names?|wants?|requires?|specifies|describes?|lists?|keeps?|gives?)"
# A section number as the document writes it: 9.104.
DOCUMENT_NUMBER = r"\d{1,2}\.[12]\d\d"
CITATION = re.compile(
    rf"\b{SECTION}s?\s+\d+(?:\.\d+)?\b"
    rf"|\b{DETERMINER}\s+(?:[a-z]+\s+)?{SECTION}s?\b"
    rf"|\b{SECTION}s?\s+{CITING_VERB}\b"
    rf"|\b{DOCUMENT}s?[-_ ]?\d{{1,2}}\b"
    rf"|\b{OVERVIEW}\.md\b"
    rf"|{SIGN}+\s*\d"
    r"|\b[Ss]ections?\s+\d+\.\d+"
    rf"|\({DOCUMENT_NUMBER}(?:\s*(?:,|and)\s*{DOCUMENT_NUMBER})*\)"
    rf"|(?i:\b{SHORT}ifications?\b)"
    rf"|\b(?:[Tt]he|[Tt]his|[Tt]hat|[Oo]ur|[Ii]ts|[Pp]er)\s+{SHORT}(?:s|'s)?\b"
    rf"|\b{SHORT}(?:s|'s)?\s+{CITING_VERB}\b")
# Numbered forms a published standard may own, when its designation comes right before them.
OWN_NUMBER = re.compile(rf"{SECTION}|[Ss]ection|{SIGN}")
STANDARD_NAME = r"(?:ISO|IEC|ANSI|INCITS|NIST|FIPS|ITU(?:-T)?|IEEE|ETSI|RFC|SP|X)"
DESIGNATION = re.compile(rf"\b{STANDARD_NAME}(?:[/ ]{STANDARD_NAME})*[ .-]?\d[\w:.-]*,?\s*$")
# Comment and quote marks at a line's start, so that a phrase broken over two comment lines
# reads as one.
LEAD = re.compile(r"^\s*(?:///?|#+|\*+|/\*+|--|;+)?\s*")
CITING_NAME = re.compile(r"(?i)(?:^|[/_.-])(?:part|piece)[-_ ]?\d")
TEXT_LIMIT = 4 << 20


def citations(text):
    """(line number, phrase) of each citation in a text, also across a line break."""
    starts = []
    joined = []
    at = 0
    for line in text.split("\n"):
        body = line[LEAD.match(line).end():]
        starts.append(at)
        joined.append(body)
        at += len(body) + 1
    flat = " ".join(joined)
    for m in CITATION.finditer(flat):
        if OWN_NUMBER.match(m.group(0)) and DESIGNATION.search(flat[max(0, m.start() - 40):m.start()]):
            continue  # "ISO/IEC 19794 <S> 2": a published standard's part
        number = bisect.bisect_right(starts, m.start())
        yield number, m.group(0)


# (a text, whether it is refused).
PLACEHOLDERS = {"<S>": SECTION, "<D>": DOCUMENT, "<O>": OVERVIEW, "<W>": SHORT, "<P>": SIGN, "<N>": "9.104"}


def filled(text):
    for mark, word in PLACEHOLDERS.items():
        text = text.replace(mark, word)
    return text


CITATION_PROBES = [(filled(text), refused) for text, refused in [
    ("// operands normalised by the caller where the <S> says so).", True),
    ("  // The <S>'s detection reads a zero 2-byte length as ISO.", True),
    ("// and the <S>'s transfer would carry no request", True),
    ("  // the largest 16 MiB members, the\n  // <S>'s refused case", True),
    ("# Waits that <S> 4.2 specifies as polls stay polls.", True),
    ("/* as <S>s 3.1 and 3.2 describe */", True),
    ("// <S> 6 names the reply", True),
    ("// each <S> keeps its own numbering", True),
    ("See <D>-03.md for the frames.", True),
    ("// as the <W>ification requires", True),
    ("// The <W>IFICATIONS differ here", True),
    ("// the <W>'s table", True),
    ("// <W> says the reply is dropped", True),
    ("// see <O>.md", True),
    ("// <P><N>", True),
    ("// as <P><P> 4.2 and 4.3 say", True),
    ("// section <N>", True),
    ("// Sections <N> and <N> agree", True),
    ("// (<N>)", True),
    ("// the order (<N>, <N>) keeps", True),
    ("// a <S>'s table", True),
    ("// the same <S> keeps", True),
    ("// both <S>s agree", True),
    ("// as a later\n// <S> has it", True),
    ("// see <D> 03", True),
    ("// <D>03 keeps it", True),
    ("// ANSI form, as <S> 8.104 says", True),
    ("// ISO records: <S> 9.111 keeps their order", True),
    ("  // Part of the window lies outside the canvas.", False),
    ("  // Parts outside the window's range are left as they are.", False),
    ("// a piecewise-linear table. Part of the library's surface.", False),
    ("  // 16807 * s split at bit 16: the high part's overflow folds back in,", False),
    ("  const Bytes part25 = Finger(1000, 0, 0, 25);", False),
    ('#include "pellam/src/ZylinkRequestParts.h"', False),
    ("// records of ISO/IEC 19794 Part 2, the published form", False),
    ("// the exponential piece forms k x in single precision", False),
    ("  spec.minutiae = 30;", False),
    ("// part of the frame, the part done", False),
    ('      {"version 8 in section 0", [](ModelImage& m) { m.version[0] = 8; }},', False),
    ("// the sections of the record are read in order", False),
    ("// a copy of the\n// given <W>'s template (or none when no <W> is given)", False),
    ("  templatetest::Spec spec; std::vector<Spec> specs;", False),
    ("// as the caller specified; the specifics differ", False),
    ("// An INTEGER has at least one content octet (X.690 8.3.1)", False),
    ("// FIPS 197 5.2: x^(i-1) in GF(2^8)", False),
    ("// the usmStats counters of RFC 3414 section 3.2, as agents send them", False),
    ("// RFC 3414 <P>3.2 keeps the order", False),
    ("  // 384^2 -> 576 (2.25); 576 * 384 -> 864 (3.375)", False),
    ("// an overview of the frames; two pieces of 3 bytes", False),
]]


def tree_files(source_dir):
    """Every file of the tree but the version control's and the build folders'."""
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")) and d != "__pycache__")
        for name in sorted(files):
            path = os.path.join(root, name)
            yield os.path.relpath(path, source_dir).replace(os.sep, "/"), path


def check_wording(source_dir):
    faults = []
    for text, refused in CITATION_PROBES:
        found = list(citations(text))
        if bool(found) != refused:
            faults.append(f"probe: {text!r}: {'allowed' if refused else found}")
    files = 0
    for rel, path in tree_files(source_dir):
        if CITING_NAME.search(rel):
            faults.append(f"{rel}: a file name that cites a section")
        if os.path.getsize(path) > TEXT_LIMIT:
            continue
        with open(path, "rb") as f:
            data = f.read()
        if b"\0" in data[:8192]:
            continue  # not text
        files += 1
        for number, phrase in citations(data.decode("utf-8", errors="replace")):
            faults.append(f"{rel}:{number}: {phrase}")
    return verdict(faults, files,
                   f"{files} text files and {len(CITATION_PROBES)} probe texts read, "
                   f"{len(faults)} citations of a document's sections or probes judged wrongly")


def simulator_sources(source_dir):
    """Every source in a folder named sim, wherever it stands."""
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        parts = os.path.relpath(root, source_dir).split(os.sep)
        if "sim" in parts:
            for name in files:
                yield root, name


def simulator_names(source_dir):
    """Namespaces and Sim* classes the simulators define."""
    names = set()
    ns = re.compile(r"^\s*namespace\s+([A-Za-z_]\w*)")
    cls = re.compile(r"^\s*(?:class|struct)\s+(Sim[A-Z]\w*)")
    for root, name in simulator_sources(source_dir):
        if not name.endswith((".h", ".cpp")):
            continue
        with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = ns.match(line)
                if m:
                    names.add(m.group(1) + "::")
                m = cls.match(line)
                if m:
                    names.add(m.group(1))
    names.add("QuintorSim")
    return names


def check_symbols(source_dir, library):
    names = simulator_names(source_dir)
    out = subprocess.run(["nm", "-C", library], check=True, capture_output=True, text=True).stdout
    pattern = re.compile(r"(?<![A-Za-z0-9_])(" + "|".join(re.escape(n) for n in sorted(names)) + ")")
    hits = [line for line in out.splitlines() if pattern.search(line)]
    for line in hits[:40]:
        print(line)
    print(f"{len(out.splitlines())} symbols read, {len(hits)} of the simulators "
          f"({len(names)} names: {' '.join(sorted(names))})")
    return 1 if hits else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "includes":
        return check_includes(argv[2])
    if len(argv) >= 3 and argv[1] == "product-includes":
        return check_product_includes(argv[2])
    if len(argv) >= 3 and argv[1] == "wording":
        return check_wording(argv[2])
    if len(argv) >= 3 and argv[1] == "probe":
        return check_probes(argv[2])
    if len(argv) >= 3 and argv[1] == "clocks":
        return check_time(argv[2], "clock")
    if len(argv) >= 3 and argv[1] == "waits":
        return check_time(argv[2], "wait")
    if len(argv) >= 4 and argv[1] == "symbols":
        return check_symbols(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
