#!/usr/bin/env python3
"""Builds the seed corpora of the fuzz targets (files seed-*) under tests/fuzz/corpus/.

Seeds come from the shipped data directory (its CFG files, and the Tarvic texts they hold)
and from the string literals of the unit tests, each prefixed with the selector byte that
picks the target's mode. A seed equal to an input waiting under tests/fuzz/pending/ is left
out, so that the corpus run stays green until that fault is mended.

With --reproducers it also writes the reproducers of known faults (files repro-*, listed in
REPRODUCERS below) that are missing from both corpus/ and pending/, into corpus/. Other
reproducers (minimised crashes) are kept as files only.

Run from anywhere: python3 tests/fuzz/make_seed_corpus.py [--reproducers] [<target> ...]
"""

import hashlib
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DATA = os.path.join(ROOT, "VedIvuzidarInfo")
CORPUS = os.path.join(HERE, "corpus")

# The most seeds a target keeps (the CTest run executes each one once).
LIMITS = {"cfg_format": 300, "tarvic_parse": 800, "tarvic_eval": 300, "options": 200, "text": 400,
          "ssql": 200, "log_lines": 360, "protocols": 200, "database_import": 100,
          "log_resume": 120, "super_items": 120}

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0", "a": "\a",
           "b": "\b", "f": "\f", "v": "\v", "?": "?"}


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 == len(text):
            out.append(c)
            i += 1
            continue
        n = text[i + 1]
        if n == "x":
            j = i + 2
            while j < len(text) and j < i + 4 and text[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(chr(int(text[i + 2:j] or "0", 16)))
            i = j
        elif n in "01234567":
            j = i + 1
            while j < len(text) and j < i + 4 and text[j] in "01234567":
                j += 1
            out.append(chr(int(text[i + 1:j], 8)))
            i = j
        else:
            out.append(ESCAPES.get(n, n))
            i += 2
    return "".join(out)


def literals(path):
    """The string literals of a C++ file; adjacent literals are joined."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        source = f.read()
    joined = re.sub(r'"\s*\n\s*"', "", source)
    found = []
    for m in LITERAL.finditer(joined):
        text = unescape(m.group(1))
        if len(text) >= 2 and not text.startswith("#include"):
            found.append(text)
    return found


def data_files(*folders, suffixes=(".cfg", ".cfv")):
    result = []
    for folder in folders:
        top = os.path.join(DATA, folder)
        if os.path.isfile(top):
            result.append(top)
            continue
        for base, _, names in os.walk(top):
            for name in sorted(names):
                if name.endswith(suffixes):
                    result.append(os.path.join(base, name))
    return sorted(result)


def read(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return f.read()


# The values of a CFG text that hold Tarvic: quoted or backquoted values (roughly read;
# good enough for seeds).
VALUE = re.compile(r'=\s*(`(?:[^`\\]|\\.)*`|"(?:[^"\\]|\\.)*")', re.S)


def cfg_values(text):
    values = []
    for m in VALUE.finditer(text):
        v = m.group(1)[1:-1]
        v = v.replace('\\"', '"').replace("\\\\", "\\")
        if len(v) >= 2:
            values.append(v)
    return values


# A sample of the log format library's test: its file below tests/log/samples, its
# format, and the format string it is read by (raw, plain or none).
LIBRARY_SAMPLE = re.compile(r'\{"((?:formats|real)/[^"]+)", "([^"]+)", (?:nullptr|R"\((.*?)\)"|"((?:[^"\\\n]|\\.)*)")')
# The log_lines target reads this many lines of an input.
LOG_LINES_READ = 16

# The date and time format codes the log_lines target picks from (all but the one of each
# without a rule), and a text of each code's layout.
LOG_DATE_CODES = [code for code in range(1, 41) if code != 10]
LOG_TIME_CODES = [code for code in range(1, 20) if code != 7]
LOG_DATE_TEXTS = {
    1: "15/Mar/2010:12:34:56", 2: "Mon Mar 15 12:34:56 GMT-05:00 2010", 3: "2010/03/15 12:34:56",
    4: "03/15/2010:12:34:56", 5: "03/15/10", 6: "03/15/2010", 7: "15/03/10", 8: "15/03/2010", 9: "15Mar10",
    11: "15Mar2010", 12: "5/Mar/2010", 13: "Mar/15/2010", 14: "Mar/15/10", 15: "20100315", 16: "100315",
    17: "2010/3/5", 18: "2010/03/15", 19: "03152010", 20: "20100315123456", 21: "100315-123456",
    22: "3/5/10 1:23", 23: "3/5/10", 24: "3/5/10", 25: "10/3/5", 26: "3/5/2010", 27: "5/3/2010", 28: "5/3/10",
    29: "5/3/10", 30: "0315", 31: "03/15", 32: "Mar/15", 33: "15 Mar", 34: "Mar 15 2010", 35: "2010/Mar/15",
    36: "March/15/2010", 37: "1268656496", 38: "4000000037c219bf2ef02e94", 39: "2010-03-15T12:34:56",
    40: "Mar 15 12:34:56 2010",
}
LOG_TIME_TEXTS = {
    1: "15/Mar/2010:12:34:56", 2: "03/15/2010:12:34:56", 3: "Mon Mar 15 12:34:56 GMT-05:00 2010",
    4: "2010/03/15 12:34:56", 5: "20100315123456", 6: "100315-123456", 8: "12:34:56", 9: "123456",
    10: "2:34:56", 11: "2:3:4", 12: "1234", 13: "2:34", 14: "2:34:56 PM", 15: "2:34 AM", 16: "1268656496",
    17: "4000000037c219bf2ef02e94", 18: "12:34:56.789", 19: "Mar 15 12:34:56 2010",
}


def format_samples():
    """The sample lines of each shipped log format, from the samples the log format
    library's test reads (a format made from a format string gets the string as its first
    line): format name -> list of line lists."""
    source = read(os.path.join(ROOT, "tests/log/log_format_library_test.cpp"))
    samples = {}
    for m in LIBRARY_SAMPLE.finditer(source):
        path = os.path.join(ROOT, "tests/log/samples", m.group(1))
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        string = m.group(3) if m.group(3) is not None else (unescape(m.group(4)) if m.group(4) is not None else None)
        if string is not None:
            lines = [string] + lines
        lines = lines[:LOG_LINES_READ]
        if lines not in samples.setdefault(m.group(2), []):
            samples[m.group(2)].append(lines)
    return samples


def log_formats():
    """The shipped log formats in the order of log_formats (their file names' order)."""
    return sorted(name[:-4] for name in os.listdir(os.path.join(DATA, "log_formats")) if name.endswith(".cfg"))


def log_format_selector(name):
    """The log_lines target's selector byte for the format of that name."""
    return chr(48 + log_formats().index(name))


# Files for the log_resume target: CR LF, lone CR and LF line ends, NULs, a long line, a
# UTF-8 byte-order mark, no line end after the last line.
LOG_RESUME_FILES = [
    "one\ntwo\r\nthree\nfour\n",
    "".join("x line %d of the log\n" % i for i in range(40)) + "two\r\r\nthree\nfour\n",
    "a\rb\rc\r\nd\n\ne\r\r\nf",
    "one\0two\r\nthr\0ee\n\0\n",
    "\xef\xbb\xbfone\r\ntwo\r\n",
    "x" * 300 + "\r\n" + "y" * 5 + "\r\nz",
    "".join('192.0.2.%d - - [15/Mar/2010:12:34:%02d +0000] "GET /p%d HTTP/1.1" 200 %d "-" "Mozilla/5.0"\r\n'
            % (i, i, i, 100 + i) for i in range(6)),
]
# (block size pick, read size pick) pairs of the seeds, taken in turn.
LOG_RESUME_SIZES = [(0, 0), (1, 1), (2, 4), (6, 0), (4, 2), (5, 5), (3, 3), (6, 1)]


def byte_text(values):
    """Bytes as a text that make_seed_corpus writes back as those bytes."""
    return "".join(chr(v) if v < 128 else chr(0xDC00 + v) for v in values)


def log_resume_seeds():
    result = []
    turn = 0
    for text in LOG_RESUME_FILES:
        data = text.encode("latin-1")
        splits = {0, len(data), len(data) // 2}
        for i, c in enumerate(data):
            if c == 13:
                splits.add(i + 1)
                splits.add(i)
        for split in sorted(splits):
            block, read = LOG_RESUME_SIZES[turn % len(LOG_RESUME_SIZES)]
            header = [turn % 4, block, read, split & 255, split >> 8]
            result.append(byte_text(header + list(data)))
            turn += 1
    return result


def seeds():
    s = {name: [] for name in LIMITS}

    # CFG reader: the shipped files as files ('4'), the test texts read without a name check ('0').
    for path in data_files("."):
        s["cfg_format"].append("4" + read(path))
    for text in literals("tests/config/cfg_format_test.cpp") + literals("tests/config/config_tree_test.cpp"):
        if "=" in text or ";" in text:
            s["cfg_format"].append("0" + text)

    # Parser: library texts and configured code as statements ('0'), templates and language
    # texts as template text ('1'), the parser tests in their modes.
    code_files = data_files("lib", suffixes=(".cfv",))
    for path in code_files:
        s["tarvic_parse"].append("0" + read(path))
        s["tarvic_eval"].append("0" + read(path))
    for value in cfg_values(read(os.path.join(DATA, "actions.cfg"))):
        s["tarvic_parse"].append("0" + value)
        s["tarvic_eval"].append("0" + value)
    for path in data_files("templates", "language"):
        text = read(path)
        values = [text] if path.endswith(".cfv") else cfg_values(text)
        for value in values:
            s["tarvic_parse"].append("1" + value)
            s["tarvic_eval"].append("1" + value)
    for test in ("parser_test", "expressions_test", "statements_test"):
        for text in literals("tests/tarvic/%s.cpp" % test):
            s["tarvic_parse"].append("0" + text)
            s["tarvic_parse"].append("4" + text)
    for text in literals("tests/tarvic/template_test.cpp"):
        s["tarvic_parse"].append("1" + text)

    # Interpreter: the evaluation and built-in tests' texts as statements.
    for test in ("evaluate_core_test", "evaluate_text_test", "builtins_strings_test", "builtins_dates_test",
                 "builtins_format_test", "nodes_expansion_test"):
        for text in literals("tests/tarvic/%s.cpp" % test):
            s["tarvic_eval"].append("0" + text)

    # Options: command lines ('0', NUL between arguments), CGI arguments ('1'), web queries ('2'),
    # URL checks ('3' name NUL value) and decoding ('4').
    s["options"] += [
        "0-a\0si", "0-a\0si\0-heading\0My installation", "0-p\0myprof\0-a\0si", "0-p\0MyProf.cfg",
        "0-p\0oldprof", "0-x.y.z\x005", "0-command_line.action\0_clear", "0-a\0si\0-heading\0_group:a = 1",
        "0-a\0{= 1 + 2 =}", "0-v\0egbP", "0-lang\0english", "0-dp\0templates.x", "0-ws\0false", "0\"\"",
        "1-a+si", "1-p+myprof+-a+si", "1view+myprof", "1view+myprof+extra", "1-a+si+-heading+a%20b",
        "2a=si", "2a=si&p=myprof", "2a=si&heading=x", "2p=myprof&dp=templates.x", "2lang=english",
        "2command_line.action=si", "2a=si&x", "2a=%73i", "2a=si&heading=%7B%3D1%3D%7D",
        "3a\0si", "3p\0my prof", "3lang\0english", "3dp\0templates.admin", "3heading\0x<y>",
        "4a%20b", "4%41%4a%zz", "4%", "4%4", "4+%2B+",
    ]

    s["text"] = [
        "2\x01\x02\x03\x04\x05\x06\x07\x08", "2\xff\xff\xff\xff\xff\xff\xff\x7f",
        "4123456\0integer", "41234567\0bandwidth", "43661\0duration", "43\0day_of_week", "41.5\0%.2f",
        "4x\0%s", "4255\0%05x", "41700000000\0strftime:%Y-%m-%d", "4abc\0%d%d", "4abc\0%n",
        "4x\0{= 1 + 1 =}", "4x\0!Encryption:bf-cbc:encrypt", "6%41%42%zz%", "6a+b%20c",
        "7caf\xc3\xa9\0\x00\0\x01", "7\xe2\x82\xac\0\x00\0\x03",
    ]
    # Text functions: the tests' literals in the modes of their subjects, and a few pairs.
    for text in literals("tests/core/numbers_test.cpp"):
        s["text"].append("0" + text)
        s["text"].append("1" + text)
    for text in literals("tests/core/date_time_test.cpp"):
        s["text"].append("3" + text)
    for text in literals("tests/core/base64_md5_test.cpp"):
        s["text"].append("5" + text)
    for text in literals("tests/core/charset_test.cpp"):
        s["text"].append("7" + text + "\0\x00\0\x01")

    # SSQL: statements over t1 and t2 (columns i int, s varchar, f float, h int16, g set).
    # No aggregate that reads a text column as a number: that fault waits in pending/.
    s["ssql"] += [
        "select * from t1", "select i, s, f, h, g from t2", "select i, s from t1 where f > 1 order by s desc",
        "select s, count(*), sum(h), max(i), min(f), avg(f) from t1 group by s order by s",
        "select count(distinct s) from t1", "select set(g) from t1", "select i, set(g) from t1 group by i",
        "select t1.i, t2.s from t1 left join t2 on t1.i = t2.i", "select * from t1 inner join t2 on t1.h = t2.h",
        "select * from t1 right join t2 on t1.s = t2.s where t2.i != 0",
        "select * from t1 where s like 'a%' or i in (1, 2) and not f <= 0", "select * from t1 where s is null",
        "select * from t1 where (i > 1 and (h < 0 or s = 'b')) order by i limit 2", "select distinct s from t1",
        "select i + h, i * 2, -f from t1", "show tables", "use db", "insert into t1 select * from t2",
        "create table t3 (a int, b varchar(10), c float, d int16, e set)", "create table t4 select i, s from t1",
        "delete from t1 where i = 2", "drop table t2", "create index ix on t1 (i)", "drop index ix on t1",
        "alter table t1 add column z int", "alter table t1 drop column h", "select * from t1 where i = -9",
        "select * from t1 where s = 'it''s'", "select count(*) from t1 where g is not null",
    ]

    # Log lines: each format's own samples under that format, and the same lines under
    # the catch-all formats.
    for name, samples in sorted(format_samples().items()):
        for lines in samples:
            s["log_lines"].append(log_format_selector(name) + "\n".join(lines))
            for other in ("syslog", "csv_(Generic)", "w3c_extended"):
                s["log_lines"].append(log_format_selector(other) + "\n".join(lines))
    # Dates and times: a text of each code's layout, alone on the first line, with the
    # selector that picks that code for it (the selector plus the line's number and length,
    # modulo the codes with a rule, as the target picks).
    for codes, texts in ((LOG_DATE_CODES, LOG_DATE_TEXTS), (LOG_TIME_CODES, LOG_TIME_TEXTS)):
        for place, code in enumerate(codes):
            text = texts[code]
            selector = (place - len(text)) % len(codes)
            s["log_lines"].append(chr(48 + selector) + text)
    # User agents: any line is read as one too.
    for text in literals("tests/log/derived_web_fields_test.cpp"):
        if text.startswith("Mozilla") or "bot" in text.lower():
            s["log_lines"].append("0" + text)

    # Log resume: the header (flags, block size pick, read size pick, the first part's
    # length, low byte first) and a file whose first part ends after each CR (where the
    # LF of a CR LF may follow), inside lines and CR LFs, and at the file's ends.
    s["log_resume"] += log_resume_seeds()

    # Protocols: request lines ('0'), info blocks ('1'), PARSED lines ('2'), record values
    # ('3'), FTP listings ('4') and replies ('5': the accepted prefix, then the pieces sent).
    s["protocols"] += [
        "0QUIT", "0GOODBYE", "0LOG AT /var/log/a.log", "0LOG 1234", "0LOG 12 info = {\\n  pathname = \"a\"\\n}\\n",
        "0LOG 99999999999", "0LOG x", "1/var/log/access.log\0build_database\0out.txt\x003\x002\0csv",
        "1C:\\logs\\n.log\0\0\0-1\x000", "2PARSED 10 2 300 280", "2PARSED 10 2 300", "2PARSED 1 2 3 4\r\n",
        "3tab\there\nline%\0%41%zz", "4drwxr-xr-x 2 user group 4096 Jan  5 12:34 logs\r\n"
        "-rw-r--r-- 1 user group 123 Jan  5 12:34 access.log\r\ntotal 12\r\n\0/pub",
        "401-05-20  12:34PM  <DIR>  logs\r\n01-05-20  12:35PM  1234 a.log\r\n\0/",
        "5220\x00220-Welcome\r\n220 ready\r\n", "52\x00250 ok\r\n\x00221 bye\r\n",
        "5331\x00331 Password required\r\n\x00530 Login incorrect\r\n", "5\x00220-a\r\n220-b\r\n220 c\r\n",
        "5250\x00250-mail.example.com\r\n250-SIZE 1000\r\n250 OK\r\n",
    ]

    # The database import: main_table.txt, then item files of the profile's normalized
    # fields ("-" first: no file; anything else first is left off).
    header = "date_time,bottomleveldate,hits,page,host,"
    s["database_import"] += [
        header + "\n1700000000,0,1,1,1,\n\0x1=/index.html\n\0x1=192.0.2.1\n",
        header + "\n1700000000,5,1,2,1,\n-5,0,x,1,1,\n\0x2=/a\n",
        "date_time,hits,\n1700000000,3,\n", "\n", "page,\n1,\n\0-", "date_time,\n99999999999999999999,\n",
        header + "\n" + "1,0,1,1,1,\n" * 5 + "\0x1=a\n2=b\n0=c\n",
    ]
    # Item walkers: for each field ('0' + its place, with its limits; 13 places on, without),
    # the walker tests' items and hostile texts, NUL-separated, so that each input's
    # longer texts come before shorter ones to the same walker.
    items = [t for t in literals("tests/database/super_items_test.cpp") if "\n" not in t and "=" not in t]
    hostile = [
        "", "/", "////////////////", "................", "?/?/?/?/", ":///", "-.-.-.-.-", ".", "a.", ".a",
        "abcdefg/hijklmn/", "a" * 7 + "/" + "b" * 8 + "/" + "c", "1.2.3.4.5.6.7.8.9", "10.0.0.1",
        "".join(chr(c) for c in range(1, 128)), "\x7f\x80\xfe\xff/.:-?_",
        "05/Mar/2024:13:45:07", "05/Mar/2024 13:__:07", "__/___/____ __:__:__", "99/Xyz/0000 99:99:99",
        "x" * 2000 + "/" + "y" * 1000, "/a" * 700, "a." * 700,
    ]
    around = ["/a.b:c-d?e" * 2, "s://h.example/p?q=1/2"]
    for place in range(26):
        selector = chr(48 + place)
        s["super_items"].append(selector + "\0".join(items))
        s["super_items"].append(selector + "\0".join(sorted(hostile, key=len, reverse=True)))
        for text in around:
            s["super_items"].append(selector + "\0".join(text[:n] for n in range(len(text), -1, -1)))
    return s


# Inputs that show known faults: target -> {file name: input}. Each begins with the
# target's selector byte.
REPRODUCERS = {
    "tarvic_parse": {
        "repro-deep-parens": "0" + "(" * 100000,
        "repro-deep-not": "0" + "!" * 100000 + "1",
        "repro-long-sum": "0" + "+".join(["1"] * 20000),
        "repro-crlf-then-syntax-error": "0\r\n*",
        "repro-compound-assignment-chain": "0x" + " += 1" * 36,
        "repro-template-decrement-chain": "1{= x" + "--" * 40 + " =}",
        "repro-dotted-variable-assign-dot": "0v...=.",
        "repro-dotted-variable-assign": "0d... = 1",
        "repro-dotted-variable-increment": "0d...++",
        "repro-dotted-variable-set-by-reference": "0set_by_reference('d...', 1, 1)",
    },
    "tarvic_eval": {
        "repro-evaluate-compiles-itself":
            "0volatile.code = 'evaluate(compile(volatile.code))'; evaluate(compile(volatile.code))",
        "repro-expand-expands-itself": "0volatile.t = '{= expand(volatile.t) =}'; expand(volatile.t)",
        "repro-expand-doubling": "0volatile.x = '$volatile.x$volatile.x'; expand(volatile.x)",
        "repro-expand-doubling-repeated":
            "0volatile.x = '$volatile.x$volatile.x'; while (true) volatile.x = expand(volatile.x)",
        "repro-long-sum": "0" + "+".join(["1"] * 20000),
        "repro-deep-parens": "0" + "(" * 100000,
        "repro-dotted-variable-assign-dot": "0v...=.",
        "repro-dotted-variable-assign": "0d... = 1",
        "repro-dotted-variable-increment": "0d...++",
        "repro-dotted-variable-set-by-reference": "0set_by_reference('d...', 1, 1)",
        "repro-compound-assignment-chain": "0int x = 1; x" + " += 1" * 36,
        "repro-template-decrement-chain": "1{= int x = 1; x" + "--" * 40 + " =}",
        "repro-missing-field-label-leak": "0lang_stats.field_labels.hits",
        # A chain of operators is no nesting: 5000 OR terms run.
        "repro-long-or-chain": "0" + " or ".join(["volatile.x eq 'k'"] * 5000),
        "repro-expand-then-raise": "0convert_base(expand('{= 1 + 1 =}'), 7, 10)",
    },
    "cfg_format": {
        "repro-leaf-then-list": "0a = { b = 1 b = [ x ] }",
        "repro-unnamed-leaf-in-group": "0a = { x = [ 1 ] { } }",
        "repro-child-named-uttl-int": "0a = { uttl_int = 5 }",
        "repro-name-trailing-dot": "0a = { x. = 1 }",
        "repro-name-lone-dot": "0a = { . = 1 }",
        # Found by fuzzing: a leading "." in a name inside an unnamed group of a list makes
        # the node in the list itself, where a name cannot be written; a placeholder node
        # that takes the name "uttl_int" is written without a name.
        "repro-leading-dot-name-in-list-element": "0a = [ { .b = 1 } ]",
        "repro-placeholder-named-uttl-int": "7uttl_int",
        # The same shapes built by code (selector '8'): the writer must keep any name.
        "repro-built-leaf-then-list": "8a\n\tb[]\x011\n\t\tuttl_int\x01x",
        "repro-built-unnamed-leaf-in-group": "8a\n\tuttl_int\x01v",
        "repro-built-name-trailing-dot": "8a\n\tx.\x011",
        "repro-built-name-lone-dot": "8a\n\t.\x011",
    },
    "options": {
        "repro-web-root-group": "2root = { command_line.action = x }",
        "repro-web-root-group-plus": "2root+=+{+command_line.action+=+x+}",
        "repro-web-root-group-new-node": "2root+=+{+command_line.zz+=+x+}",
        "repro-web-unnamed-group": "2{ zz = 1 }",
        "repro-web-unnamed-group-plus": "2{+zz+=+1+}",
        "repro-cgi-root-group": "1root+=+{+zz+=+1+}",
        "repro-web-value-backslash": "2a=si&heading=x%5Cy",
        "repro-web-value-quote": "2a=si&heading=%22x%22",
        "repro-web-value-plus-space-hash": "2a=si&heading=a+b%20c%23d",
        "repro-web-encoded-ampersand": "2a=si&heading=x%26p%3Dmyprof",
        "repro-cgi-encoded-ampersand": "1a=si&heading=x%26p%3Dmyprof",
        "repro-command-line-quote": "0-a\0si\0-heading\0it's",
        "repro-command-line-tab": "0-a\0si\0-heading\0a\tb",
        # Found by fuzzing: a command-line option path ending in "." raises an internal
        # error and leaks the node it took for the empty last name.
        "repro-command-line-trailing-dot-path": "0-x.\x001",
    },
    "protocols": {
        # Found by fuzzing: a backslash before an "n" in an info value (a Windows path)
        # came back as a line end.
        "repro-info-block-backslash-n": "1C:\\logs\\new.log\0x\\n",
    },
    "ssql": {
        # Known and not mended yet (the SSQL issue): an aggregate that reads a text column
        # as a number gives a cell whose text is read far beyond the table's strings.
        "repro-sum-of-varchar": "select sum(s) from t1",
        "repro-max-of-varchar": "select max(s) from t1",
    },
    "log_lines": {
        # Found by fuzzing: a context that ran a format's detection expression kept the
        # text of its last match when it ended.
        "repro-detection-match-subject": "0" + "x" * 200,
        # A parenthesis or a backslash written in a format string opened a capture group
        # of no field, so the later fields took their neighbours' values.
        "repro-format-string-escaped-parenthesis": log_format_selector("apache_custom")
        + "%h \\(%u\\) %>s\n192.0.2.1 (bob) 200",
        "repro-proxy-format-string-backslash": log_format_selector("tessaly_custom") + "%a \\%u\n192.0.2.1 \\bob",
        # A date_time code after a code giving the date and the time added a group for a field
        # the profile derives from those two, so the later fields took their neighbours' values.
        "repro-proxy-custom-date-time-with-date-and-time": log_format_selector("tessaly_custom")
        + "%h %u %t %r %Ls Googl15226635e-Read-Aloudlice 10:03",
        # A macOS version of many digits overflowed.
        "repro-mac-version-digits": "0Mozilla/5.0 (Macintosh; Intel Mac OS X 99999999999999999999_1)",
    },
    "text": {
        "repro-parse-int64-min": "0-9223372036854775808",
        "repro-parse-long-digits": "099999999999999999999999999999",
        "repro-charset-ignore-long-text": "7a" + "\u20ac" + "b" * 9000,
    },
}


def write_reproducers():
    for target, inputs in REPRODUCERS.items():
        folder = os.path.join(CORPUS, target)
        waiting = os.path.join(HERE, "pending", target)
        os.makedirs(folder, exist_ok=True)
        for name, text in inputs.items():
            if os.path.exists(os.path.join(folder, name)) or os.path.exists(os.path.join(waiting, name)):
                continue
            with open(os.path.join(folder, name), "wb") as f:
                f.write(text.encode("utf-8"))
            print("wrote %s/%s" % (target, name))


def known_inputs(target):
    """The inputs no seed repeats: the reproducers waiting under pending/ and those already
    in the corpus."""
    found = set()
    for folder, prefix in ((os.path.join(HERE, "pending", target), ""), (os.path.join(CORPUS, target), "repro-")):
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                if name.startswith(prefix):
                    with open(os.path.join(folder, name), "rb") as f:
                        found.add(f.read())
    return found


def main():
    arguments = sys.argv[1:]
    if "--reproducers" in arguments:
        write_reproducers()
    # Targets named on the command line have their seeds made anew; all of them without.
    chosen = [a for a in arguments if not a.startswith("--")]
    for target, texts in seeds().items():
        if chosen and target not in chosen:
            continue
        waiting = known_inputs(target)
        folder = os.path.join(CORPUS, target)
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            if name.startswith("seed-"):
                os.remove(os.path.join(folder, name))
        kept, seen = 0, set()
        for text in texts:
            data = text.encode("utf-8", errors="surrogateescape")
            if data in waiting:
                continue
            digest = hashlib.sha1(data).hexdigest()[:12]
            if digest in seen:
                continue
            seen.add(digest)
            with open(os.path.join(folder, "seed-" + digest), "wb") as f:
                f.write(data)
            kept += 1
            if kept >= LIMITS[target]:
                break
        print("%s: %d seeds" % (target, kept))
    return 0


if __name__ == "__main__":
    sys.exit(main())
