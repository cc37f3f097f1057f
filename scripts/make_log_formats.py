#!/usr/bin/env python3
"""Writes the shipped log format library, VedIvuzidarInfo/log_formats/*.cfg.

Each format below is described once (label, data type, detection test, parsing rule,
date and time formats, log fields); its database fields follow from the types of its
log fields, by the same rules that profile creation applies to fields it learns from
data. Run it after changing a description:

    python3 scripts/make_log_formats.py

apache_combined.cfg is written by hand and left alone here.

Regular expressions are POSIX extended ones: every parenthesised group captures, and
capture group i + 1 fills the log field at position i, so a group that only makes a part
optional still gets a field (one without a database field).
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "VedIvuzidarInfo", "log_formats")

# Pieces of expressions used by several formats.
MON_DD = r"[A-Z][a-z][a-z] [ 0-9]?[0-9]"
HMS = r"[0-9][0-9]:[0-9][0-9]:[0-9][0-9]"
ISO = r"[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T" + HMS + r"[^ ]*"
CLF_DATE = r"\[[0-9]+/[A-Za-z]+/[0-9]+:" + HMS + r"( [^]]*)?\]"
SYSLOG_HEAD = "^" + MON_DD + " " + HMS + "[.0-9]* "


class F:
    """One log field: name, type, column (index, subindex; 0/0 when a capture group
    fills it), and whether it gets a database field of its own."""

    def __init__(self, name, type="flat", index=0, subindex=0, dividers="", ltr=False, leading=False,
                 case=False, db=True):
        self.name, self.type, self.index, self.subindex = name, type, index, subindex
        self.dividers, self.ltr, self.leading, self.case, self.db = dividers, ltr, leading, case, db


def host(name="host", **kw):
    return F(name, "host", dividers=".", **kw)


def page(name="page", **kw):
    return F(name, "page", dividers="/", ltr=True, leading=True, **kw)


def quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t") + '"'


def database_fields(fields, firewall):
    """The database fields for the log fields, in the order profile creation makes them."""
    out = []
    dates_done = hosts_done = pages_done = False

    def add(name, log_field=None, top=0, bottom=2, display=None, leaves=False):
        out.append((name, log_field or name, top, bottom, display, leaves))

    for f in fields:
        if not f.db:
            continue
        if f.type in ("date", "time", "date_time"):
            if not dates_done:
                add("date_time", bottom=3, display="date_time")
                add("day_of_week", display="day_of_week")
                add("hour_of_day", display="hour_of_day")
                dates_done = True
        elif f.type == "host" and not hosts_done:
            add(f.name, top=99, bottom=99, leaves=True)
            add("domain_description")
            add("location", bottom=3)
            hosts_done = True
        elif f.type == "agent":
            add("web_browser")
            add("operating_system")
            add("spider")
        elif f.type == "url":
            add(f.name, top=1, bottom=3)
            add("search_engine")
            add("search_phrase")
            add("referrer_description")
        elif f.type == "page" and not pages_done:
            if firewall:
                add(f.name, top=1, bottom=2)
            else:
                add(f.name, bottom=9, display="page")
                add("file_type")
                add("worm")
            pages_done = True
        elif f.type == "size":
            pass  # summed as the numerical field "bytes" below
        else:
            add(f.name)
    return out


def write_format(fmt):
    name = fmt["name"]
    fields = fmt["fields"]
    firewall = fmt.get("server_type") == "firewall"
    lines = []
    w = lines.append
    for comment in fmt["about"].strip().splitlines():
        w("# " + comment.strip() if comment.strip() else "#")
    w("#")
    for sample in fmt["samples"]:
        w("#   " + sample)
    w("# (This file is written by scripts/make_log_formats.py.)")
    w(quote(name) + " = {" if not name.replace("_", "").isalnum() else name + " = {")
    w("  log = {")
    w("    format = {")
    w("      format_label = " + quote(fmt["label"]))
    if "detect" in fmt:
        w("      autodetect_regular_expression = " + quote(fmt["detect"]))
    else:
        w("      autodetect_expression = " + quote(fmt["detect_code"]))
    # A format read by a format string that profile creation compiles into the fields
    # and the parsing expression; without the string it has neither.
    if fmt.get("format_string"):
        w("      needs_format_string = \"true\"")
    if "detect_lines" in fmt:
        w("      autodetect_lines = " + quote(str(fmt["detect_lines"])))
    # A broad format fits a whole family of logs: a format of that family that fits the
    # data too is the better answer and is listed before it.
    if fmt.get("broad"):
        w("      autodetect_broad = \"true\"")
    w("      parsing_regular_expression = " + quote(fmt.get("regex", "")))
    w("      field_separator = " + quote(fmt.get("separator", "")))
    for key in ("treat_brackets_as_quotes", "treat_apostrophes_as_quotes", "common_log_format", "ignore_quotes"):
        w("      %s = %s" % (key, quote("true" if fmt.get(key) else "false")))
    w("      parse_only_with_filters = " + quote("true" if fmt.get("parse_only_with_filters") else "false"))
    # Header lines in the data redefine the columns only for formats that have them.
    w("      ignore_format_lines = " + quote("false" if fmt.get("headers") else "true"))
    w("      date_format = " + quote(fmt["date"]))
    w("      time_format = " + quote(fmt["time"]))
    if firewall:
        w("      server_type = \"firewall\"")
    # Formats whose events span several lines keep unfinished events this many lines.
    if "collected_entry_lifespan" in fmt:
        w("      collected_entry_lifespan = " + quote(str(fmt["collected_entry_lifespan"])))
        w("      discard_expired_entries = " + quote("true" if fmt.get("discard_expired_entries") else "false"))
    w("    }")
    w("    miscellaneous = {")
    w("      log_data_type = " + quote(fmt["data_type"]))
    w("    }")
    # The lines of one event must meet in one collected entry, so they are all parsed
    # by one process: blocks handed to parsing servers would split events between them.
    if "collected_entry_lifespan" in fmt:
        w("    processing = {")
        w("      distributed = {")
        w("        method = \"one_processor\"")
        w("      }")
        w("    }")
    w("    fields = {")
    for f in fields:
        w("      %s = {" % f.name)
        w("        label = \"$lang_stats.field_labels.%s\"" % f.name)
        w("        type = " + quote(f.type))
        w("        index = \"%d\"" % f.index)
        w("        subindex = \"%d\"" % f.subindex)
        w("        hierarchy_dividers = " + quote(f.dividers))
        w("        left_to_right = " + quote("true" if f.ltr else "false"))
        w("        leading_divider = " + quote("true" if f.leading else "false"))
        w("        case_sensitive = " + quote("true" if f.case else "false"))
        w("      }")
    w("    }")
    if fmt.get("parsing_filters"):
        w("    parsing_filters = {")
        for filter_name, code in fmt["parsing_filters"]:
            w("      %s = %s" % (filter_name, quote(code)))
        w("    }")
    w("  }")
    w("  database = {")
    w("    fields = {")
    for dbname, log_field, top, bottom, display, leaves in database_fields(fields, firewall):
        w("      %s = {" % dbname)
        w("        label = \"$lang_stats.field_labels.%s\"" % dbname)
        w("        type = \"string\"")
        w("        log_field = " + quote(log_field))
        if display:
            w("        display_format_type = " + quote(display))
        w("        suppress_top = \"%d\"" % top)
        w("        suppress_bottom = \"%d\"" % bottom)
        if leaves:
            w("        always_include_leaves = \"true\"")
        w("      }")
    sizes = [f for f in fields if f.type == "size" and f.db]
    if sizes:
        w("      bytes = {")
        w("        label = \"$lang_stats.field_labels.bytes\"")
        w("        type = \"int\"")
        w("        log_field = " + quote(sizes[0].name))
        w("        aggregation_method = \"sum\"")
        w("        display_format_type = \"bandwidth\"")
        w("      }")
    w("    }")
    w("  }")
    w("}")
    path = os.path.join(OUT, name + ".cfg")
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    return [f.name for f in fields]


def ncsa(name, label, about, samples, detect, fields, date_index, extra=None):
    return dict(name=name, label=label, about=about, samples=samples, detect=detect, data_type="web",
                treat_brackets_as_quotes=True, common_log_format=True, date="dd/mmm/yyyy:hh:mm:ss",
                time="dd/mmm/yyyy:hh:mm:ss", fields=fields)


def clf_fields(first_index):
    i = first_index
    return [
        host(index=i),
        F("logname", index=i + 1, db=False),
        F("authenticated_user", index=i + 2),
        F("date_time", "date_time", index=i + 3, subindex=1),
        F("timezone", index=i + 3, subindex=2, db=False),
        F("operation", index=i + 4, subindex=1),
        F("page", "page", index=i + 4, subindex=2, dividers="/", ltr=True, leading=True),
        F("protocol", index=i + 4, subindex=3),
        F("server_response", "response", index=i + 5),
        F("size", "size", index=i + 6),
    ]


def referrer_agent(first_index):
    return [F("referrer", "url", index=first_index, dividers="/", ltr=True),
            F("agent", "agent", index=first_index + 1)]


# A quoted field as Apache writes it: a quote inside it is written \", a backslash \\.
QUOTED = r'"([^"\\]|\\.)*"'
CLF_REQUEST = " " + QUOTED + r" [0-9]+ [-0-9]+"
SYSLOG_FIELDS = lambda: [F("date", "date"), F("time", "time"), F("logging_host"), F("program"),
                         F("process_id", db=False), F("message", db=False)]
SYSLOG_REGEX = "^(" + MON_DD + ") (" + HMS + r")[.0-9]* ([^ ]+) ([^ :[]+)\[?([0-9]*)\]?:? (.*)$"

FORMATS = [
    ncsa("apache_common", "Apache/NCSA common log format",
         """The NCSA common log format (Apache's LogFormat "%h %l %u %t \\"%r\\" %>s %b",
         nginx and most web servers): host, identity, user, date, request, status and size.
         Lines are split into tokens at white space, with brackets and double quotes
         grouping text.""",
         ['uplherc.upl.com - - [01/Aug/1995:00:00:07 -0400] "GET / HTTP/1.0" 304 0'],
         "^[^ ]+ [^ ]+ [^ ]+ " + CLF_DATE + CLF_REQUEST + "[[:space:]]*$", clf_fields(1), 4),
    ncsa("apache_combined_extra_fields", "Apache/NCSA combined log format with extra fields",
         """The combined log format followed by further columns, as nginx writes it with
         "$http_x_forwarded_for" or Apache with %D or %T at the end. The first extra column
         is kept as forwarded_for.""",
         ['12.34.56.78 - - [20/Jan/2015:19:53:28 +0100] "GET /pma/scripts/setup.php HTTP/1.1" 404 47 "-" "-" "-"'],
         "^[^ ]+ [^ ]+ [^ ]+ " + CLF_DATE + CLF_REQUEST + " " + QUOTED + " " + QUOTED + " [^ ]",
         clf_fields(1) + referrer_agent(8) + [F("forwarded_for", index=10, db=False)], 4),
    ncsa("apache_vhost_combined", "Apache combined log format with virtual host",
         """Apache's "vhost_combined" layout, the combined format after the virtual host's
         name ("%v %h %l %u %t \\"%r\\" %>s %b \\"%{Referer}i\\" \\"%{User-Agent}i\\"", also with
         "%v:%p" first).""",
         ['www.example.com 192.0.2.222 - - [18/Aug/2024:21:08:39 +0100] "GET / HTTP/1.1" 403 332 "-" "Mozilla/5.0"'],
         "^[^ ]+ [^ ]+ [^ ]+ [^ ]+ " + CLF_DATE + CLF_REQUEST + " " + QUOTED + ' "',
         [F("virtual_host", index=1)] + clf_fields(2) + referrer_agent(9), 5),
    ncsa("apache_vhost_common", "Apache common log format with virtual host",
         """Apache's common layout after the virtual host's name ("%v %h %l %u %t \\"%r\\" %>s
         %b").""",
         ['www.example.com 192.0.2.222 - - [18/Aug/2024:21:08:39 +0100] "GET / HTTP/1.1" 403 332'],
         "^[^ ]+ [^ ]+ [^ ]+ [^ ]+ " + CLF_DATE + CLF_REQUEST + "[[:space:]]*$",
         [F("virtual_host", index=1)] + clf_fields(2), 5),
    ncsa("squid_common", "Squid common log format",
         """Squid's access log in the common layout (emulate_httpd_log), which ends with
         the cache result and hierarchy code, as in TCP_MISS:HIER_DIRECT.""",
         ['192.0.2.4 - - [10/Oct/2000:13:55:36 +0000] "GET http://example.com/ HTTP/1.0" 200 1234 TCP_MISS:HIER_DIRECT'],
         "^[^ ]+ [^ ]+ [^ ]+ " + CLF_DATE + CLF_REQUEST + " [A-Z_]+:[A-Z_]+[[:space:]]*$",
         clf_fields(1) + [F("cache_result", index=8)], 4),
    dict(name="web_access_(Generic)", label="Web access log with bracketed dates (generic)",
         about="""A catch-all for access logs in the family of the common log format whose
         columns are out of the usual order or have extra columns: the first token is the
         host, the bracketed date, the first quoted request and the status and size after
         it are found wherever they stand, and a referrer and agent in quotes after them.""",
         samples=['66.249.66.1 - - - [31/Jan/2015:14:29:44 ] example.org "GET / HTTP/1.1" 200 814 "-" "Mozilla/5.0" + 293'],
         detect=r'^[^ ]+ .*\[[0-9]+/[A-Za-z]+/[0-9]+:' + HMS + r'[^]]*\][^"]*' + QUOTED + r' [0-9]+ [-0-9]+',
         regex=r'^([^ ]+) [^[]*\[([0-9]+/[A-Za-z]+/[0-9]+:' + HMS + r')[^]]*\][^"]*"([^ "]*) ([^ "]*) ([^"]*)" ([0-9]+) ([-0-9]+) ?"?([^"]*)"? ?"?([^"]*)',
         data_type="web", date="dd/mmm/yyyy:hh:mm:ss", time="dd/mmm/yyyy:hh:mm:ss",
         fields=[host(), F("date_time", "date_time"), F("operation"), page(), F("protocol"),
                 F("server_response", "response"), F("size", "size"),
                 F("referrer", "url", dividers="/", ltr=True), F("agent", "agent")]),
    dict(name="w3c_extended", label="W3C extended log format (IIS, HTTP Server API, web caches)",
         about="""The W3C extended log format as Microsoft IIS (all versions), the HTTP Server
         API, Oracle Web Cache, Incapsula and others write it. Its columns are named by the
         "#Fields:" header line of the data, which defines the log fields; a later header
         line with other columns redefines them.""",
         samples=["#Fields: date time s-ip cs-method cs-uri-stem cs-uri-query s-port cs-username c-ip cs(User-Agent) sc-status",
                  "#Version: 1.0"],
         # Its "#Version:" and "#Date:" directives mark the family whatever its columns are
         # named (firewalls and proxies write it with columns of their own).
         detect=r"^(#Fields:.*[ \t](c-ip|s-ip|cs-[a-z]|sc-[a-z]|cs\()|#Version:[ \t]*[0-9]|#Date:[ \t]*[0-9])",
         detect_lines=20, headers=True, broad=True,
         data_type="web", date="auto", time="hh:mm:ss", fields=[]),
    dict(name="iis_native", label="Microsoft IIS log format (native, comma-separated)",
         about="""IIS's own log format ("Microsoft IIS Log File Format"): fifteen columns
         separated by a comma and a space, with the date as m/d/yy.""",
         samples=["192.168.114.201, -, 03/20/01, 7:55:20, W3SVC2, SERVER, 172.21.13.45, 4502, 163, 3223, 200, 0, GET, /DeptLogo.gif, -,"],
         detect=r"^[^, ]+, [^,]*, [0-9]+/[0-9]+/[0-9]+, [0-9]+:[0-9]+:[0-9]+, [^,]*, [^,]*, [^,]*, [0-9]+, ",
         regex="^" + ", ".join(["([^,]*)"] * 15) + ",?",
         data_type="web", date="m/d/yy", time="h:m:s",
         fields=[host(), F("authenticated_user"), F("date", "date"), F("time", "time"), F("service_name"),
                 F("server_name"), F("server_ip"), F("time_taken", db=False), F("bytes_received", db=False),
                 F("size", "size"), F("server_response", "response"), F("windows_status", db=False),
                 F("operation"), page(), F("parameters", db=False)]),
    dict(name="squid_native", label="Squid native access log",
         about="""Squid's native access.log: the time in seconds since 1970 with milliseconds,
         the elapsed time, the client, the cache result and status, the size, the method,
         the URL, the user, the hierarchy code and peer, and the content type.""",
         samples=["1522663539.541     61 192.168.11.2 TCP_MISS/301 3857 GET http://yahoo.co.jp/ - HIER_DIRECT/182.22.59.229 text/html"],
         detect=r"^[0-9]{9,10}\.[0-9]{3} +[0-9]+ [^ ]+ [A-Z_]+/[0-9]{3} [0-9]+ [^ ]+ [^ ]+ ",
         regex=r"^([0-9]+\.[0-9]+) +([0-9]+) ([^ ]+) ([^ /]+)/([0-9]+) ([0-9]+) ([^ ]+) ([^ ]+) ([^ ]+) ([^ /]+)/([^ ]+) ?([^ ]*)",
         data_type="proxy", date="seconds_since_jan1_1970", time="seconds_since_jan1_1970",
         fields=[F("date_time", "date_time"), F("duration", db=False), host(), F("cache_result"),
                 F("server_response", "response"), F("size", "size"), F("operation"),
                 page("url"), F("authenticated_user"), F("hierarchy_code"), F("peer_host", db=False),
                 F("content_type")]),
    dict(name="proxifier", label="Proxifier log",
         about="""The Proxifier client's log: the date as month.day (no year; the profile's
         default year applies) and the time in brackets, the program, the destination
         and what happened.""",
         samples=["[10.30 16:49:07] chrome.exe - proxy.example.edu:5070 close, 0 bytes sent, 0 bytes received, lifetime 00:01"],
         detect=r"^\[[0-9][0-9]\.[0-9][0-9] " + HMS + r"\] [^ ]+ (\*[0-9]+ )?- ",
         regex=r"^\[([0-9][0-9]\.[0-9][0-9]) (" + HMS + r")\] ([^ ]+) (\*[0-9]+ )?- ([^ ]*) (.*)$",
         data_type="proxy", date="mm/dd", time="hh:mm:ss",
         fields=[F("date", "date"), F("time", "time"), F("program"), F("program_bits", db=False), F("destination"),
                 F("message", db=False)]),
    dict(name="apache_error", label="Apache error log",
         about="""Apache's error_log (1.3 to 2.4): the date in brackets (with microseconds in
         2.4), the level (module:level in 2.4), the process, the client and the message.""",
         samples=["[Sat Mar 15 16:04:06.105212 2010] [core:error] [pid 17408] [client 192.0.2.1:55280] AH00126: Invalid URI in request"],
         detect=r"^\[[A-Z][a-z][a-z] " + MON_DD + " " + HMS + r"(\.[0-9]+)? [0-9]{4}\] \[[a-z_0-9]*:?[a-z]+\] ",
         regex=r"^\[[A-Z][a-z][a-z] (" + MON_DD + " " + HMS + r"[.0-9]* [0-9]{4})\] \[([^]]*)\] (\[pid [^]]*\] )?(\[client ([0-9.]+)(:[0-9]+)?\] )?(.*)$",
         data_type="web_error", date="mmm dd hh:mm:ss yyyy", time="mmm dd hh:mm:ss yyyy",
         fields=[F("date_time", "date_time"), F("severity"), F("process", db=False), F("client_part", db=False),
                 host("client"), F("client_port", db=False), F("message", db=False)]),
    dict(name="nginx_error", label="nginx error log",
         about="""nginx's error.log: date and time, level, process and thread, the connection
         number and the message.""",
         samples=['2015/01/20 19:53:28 [error] 12345#0: *1 open() "/var/www/pma/setup.php" failed (2: No such file or directory), client: 192.0.2.3'],
         detect=r"^[0-9]{4}/[0-9]{2}/[0-9]{2} " + HMS + r" \[[a-z]+\] [0-9]+#[0-9]+: ",
         regex=r"^([0-9]{4}/[0-9]{2}/[0-9]{2} " + HMS + r") \[([a-z]+)\] ([0-9]+)#([0-9]+): (\*[0-9]+ )?(.*)$",
         data_type="web_error", date="yyyy/mm/dd hh:mm:ss", time="yyyy/mm/dd hh:mm:ss",
         fields=[F("date_time", "date_time"), F("severity"), F("process_id", db=False), F("thread_id", db=False),
                 F("connection", db=False), F("message", db=False)]),
    dict(name="syslog", label="Syslog (BSD, RFC 3164)",
         about="""The traditional syslog layout of /var/log/messages, syslog and the like:
         month and day (no year; the profile's default year applies), time, host, program
         with its process id, and the message.""",
         samples=["Jun  9 06:06:20 combo syslog: klogd startup succeeded"],
         detect=SYSLOG_HEAD + r"[^ ]+ [^ :[]+(\[[0-9]+\])?: ", broad=True,
         regex=SYSLOG_REGEX, data_type="syslog", date="mmm dd", time="hh:mm:ss", fields=SYSLOG_FIELDS()),
    dict(name="sshd_syslog", label="OpenSSH server (syslog)",
         about="""The OpenSSH daemon's messages in syslog (auth.log, secure): logins, failed
         passwords, invalid users and disconnects, in the syslog layout. A parsing filter
         takes the outcome, the user and the client's address from the messages of
         logins.""",
         samples=["Dec 10 06:55:46 LabSZ sshd[24200]: Invalid user webmaster from 173.234.31.186"],
         detect=SYSLOG_HEAD + r"[^ ]+ sshd\[[0-9]+\]: ",
         regex=SYSLOG_REGEX, data_type="syslog", date="mmm dd", time="hh:mm:ss",
         fields=SYSLOG_FIELDS() + [F("login_event"), F("user"), host("client_ip")],
         parsing_filters=[("login_fields",
                           "if (matches_regular_expression(message, '^(Accepted|Failed) ([^ ]+) for (invalid user )?([^ ]*) from ([^ ]+) port ')) then ("
                           "login_event = $1 . ' ' . $2; user = $4; client_ip = $5"
                           ") else if (matches_regular_expression(message, '^Invalid user ([^ ]*) from ([^ ]+)')) then ("
                           "login_event = 'Invalid user'; user = $1; client_ip = $2"
                           ")")]),
    dict(name="postfix_messages", label="Postfix mail server, one entry per message (syslog)",
         about="""Postfix's messages in syslog, gathered into one entry per mail message: the
         lines of one message share its queue id (smtpd's client, cleanup's message-id,
         qmgr's sender and size, the delivery agent's recipient and status, qmgr's
         "removed"). The parsing filters collect the fields under the queue id and accept
         the message at "removed"; a message whose last line never comes (still deferred)
         is accepted when it has waited collected_entry_lifespan lines. Lines themselves
         are no entries.""",
         samples=["Mar  3 10:15:02 mx1 postfix/qmgr[1502]: 4F2A81C0412: removed"],
         detect=SYSLOG_HEAD + r"[^ ]+ postfix/[a-z]+\[[0-9]+\]: [0-9A-F]{6,}: ",
         regex=SYSLOG_REGEX, data_type="syslog", date="mmm dd", time="hh:mm:ss",
         parse_only_with_filters=True, collected_entry_lifespan=1000, discard_expired_entries=False,
         fields=[F("date", "date"), F("time", "time"), F("logging_host"), F("program", db=False),
                 F("process_id", db=False), F("message", db=False), F("message_id", db=False),
                 F("client_name"), host("client_ip"), F("sender"), F("size", "size"), F("recipient"),
                 F("relay"), F("status"), F("dsn", db=False), F("delay_seconds", db=False)],
         parsing_filters=[("collect_message_lines",
                           # The date, time and host of a message are those of its cleanup line,
                           # which every message has once.
                           "collect_fields_using_regexp('^(" + MON_DD + ") (" + HMS + ")[.0-9]* ([^ ]+) postfix/cleanup[[][0-9]+[]]: ([0-9A-F]+): message-id=<?([^<>]*)>?$', "
                           "'date,time,logging_host,*KEY*,message_id'); "
                           "collect_fields_using_regexp(' postfix/smtpd[[][0-9]+[]]: ([0-9A-F]+): client=([^ []*)[[]([^]]*)[]]', "
                           "'*KEY*,client_name,client_ip'); "
                           "collect_fields_using_regexp(' postfix/qmgr[[][0-9]+[]]: ([0-9A-F]+): from=<([^>]*)>, size=([0-9]+),', "
                           "'*KEY*,sender,size'); "
                           # A delivery attempt: its name=value list (relay, delay, dsn, status;
                           # the map names the fields they go to), then the recipient and the
                           # status word alone.
                           "collect_listed_fields_using_regexp(' postfix/[a-z]+[[][0-9]+[]]: ([0-9A-F]+): to=<[^>]*>, (.*)$', ', ', '=', "
                           "'relay=relay|delay=delay_seconds|dsn=dsn|status=status'); "
                           "collect_fields_using_regexp(' postfix/[a-z]+[[][0-9]+[]]: ([0-9A-F]+): to=<([^>]*)>.* status=([a-z]+)', "
                           "'*KEY*,recipient,status'); "
                           "accept_collected_entry_using_regexp(' postfix/qmgr[[][0-9]+[]]: ([0-9A-F]+): removed$', 'false')")]),
    dict(name="postfix_syslog", label="Postfix mail server (syslog)",
         about="""Postfix's messages in syslog (mail.log, maillog): the program is
         postfix/<daemon>, such as postfix/smtpd. A parsing filter takes the client's name
         and address ("from name[address]") from the messages that have them.""",
         samples=["Feb 21 09:21:54 mail postfix/smtpd[14398]: NOQUEUE: reject: RCPT from example.com[192.0.43.10]: 450 4.7.1"],
         detect=SYSLOG_HEAD + r"[^ ]+ postfix/[a-z]+\[[0-9]+\]: ",
         regex=SYSLOG_REGEX, data_type="syslog", date="mmm dd", time="hh:mm:ss",
         fields=SYSLOG_FIELDS() + [F("client_name"), host("client_ip")],
         parsing_filters=[("client_fields",
                           "if (matches_regular_expression(message, ' from ([^ []*)[[]([0-9a-fA-F.:]+)[]]')) then ("
                           "client_name = $1; client_ip = $2)")]),
    dict(name="syslog_bsd_priority", label="Syslog with facility and priority (FreeBSD syslogd -v)",
         about="""FreeBSD's syslogd -v writes the facility and priority as <f.p> before the
         host, as numbers (<4.6>) or, with -vv, as names (<auth.info>).""",
         samples=["Apr  2 17:51:32 <4.6> pancake sshd[55628]: Invalid user r00t from 192.0.2.100",
                  "Apr  2 17:51:32 <auth.info> pancake sshd[55628]: Invalid user r00t from 192.0.2.100"],
         detect=SYSLOG_HEAD + r"<[0-9a-z]+\.[0-9a-z]+> [^ ]+ ",
         regex="^(" + MON_DD + ") (" + HMS + r") <([0-9a-z]+\.[0-9a-z]+)> ([^ ]+) ([^ :[]+)\[?([0-9]*)\]?:? (.*)$",
         data_type="syslog", date="mmm dd", time="hh:mm:ss",
         fields=[F("date", "date"), F("time", "time"), F("priority"), F("logging_host"), F("program"),
                 F("process_id", db=False), F("message", db=False)]),
    dict(name="syslog_iso8601", label="Syslog with ISO 8601 dates (rsyslog, syslog-ng)",
         about="""rsyslog's and syslog-ng's high-precision layout: an ISO 8601 date and time
         with fractions and zone, then host, program with its process id, and the
         message.""",
         samples=["2020-05-31T00:00:45.738158+00:00 localhost systemd[1]: Reloaded System Logging Service."],
         detect="^" + ISO + r" [^ ]+ [^ :[]+(\[[0-9]+\])?: ", broad=True,
         regex="^(" + ISO + r") ([^ ]+) ([^ :[]+)\[?([0-9]*)\]?: ?(.*)$",
         data_type="syslog", date="yyyy/mm/dd hh:mm:ss", time="yyyy/mm/dd hh:mm:ss",
         fields=[F("date_time", "date_time"), F("logging_host"), F("program"), F("process_id", db=False),
                 F("message", db=False)]),
    dict(name="syslog_rfc5424", label="Syslog protocol (RFC 5424)",
         about="""The syslog protocol of RFC 5424: priority and version, ISO date, host,
         application, process id, message id, structured data and message.""",
         samples=["<14>1 2021-03-06T04:07:38.251280+00:00 hostname log_tag - - -  this is info"],
         detect=r"^<[0-9]+>1 [0-9]{4}-[0-9]{2}-[0-9]{2}T", broad=True,
         regex=r"^<([0-9]+)>1 (" + ISO + r") ([^ ]+) ([^ ]+) ([^ ]+) ([^ ]+) (-|\[.*\]) (.*)$",
         data_type="syslog", date="yyyy/mm/dd hh:mm:ss", time="yyyy/mm/dd hh:mm:ss",
         fields=[F("priority"), F("date_time", "date_time"), F("logging_host"), F("program"),
                 F("process_id", db=False), F("message_id", db=False), F("structured_data", db=False),
                 F("message", db=False)]),
    dict(name="syslog_timestamp_(Generic)", label="Lines starting with a syslog date (generic)",
         about="""A catch-all for lines that begin with a syslog date and time (month, day,
         time) and go on in any way; the rest of the line is the message.""",
         samples=["Mar 11 09:39:39: --- last message repeated 5 times ---"],
         detect="^" + MON_DD + " " + HMS + "[.0-9]*:? ",
         regex="^(" + MON_DD + ") (" + HMS + r")[.0-9]*:? (.*)$",
         data_type="syslog", date="mmm dd", time="hh:mm:ss",
         fields=[F("date", "date"), F("time", "time"), F("message", db=False)]),
    dict(name="iso_timestamp_(Generic)", label="Lines starting with an ISO 8601 date (generic)",
         about="""A catch-all for lines that begin with an ISO 8601 date and time
         (yyyy-mm-dd hh:mm:ss, with "T" or a space, fractions and zone allowed); the rest
         of the line is the message.""",
         samples=["2024-02-03 10:11:12,345 INFO Server started"],
         detect=r"^[0-9]{4}-[0-9]{2}-[0-9]{2}[T ]" + HMS + "[^\t]*$",
         regex=r"^([0-9]{4}-[0-9]{2}-[0-9]{2}[T ]" + HMS + r")[^ ]* (.*)$",
         data_type="generic", date="yyyy/mm/dd hh:mm:ss", time="yyyy/mm/dd hh:mm:ss",
         fields=[F("date_time", "date_time"), F("message", db=False)]),
    dict(name="csv_(Generic)", label="Comma-separated values with a title row (generic)",
         about="""Comma-separated data whose first line names the columns; the title row
         defines the log fields (date and time columns named "date" and "time"). The data
         type "csv" makes the log reader take the first line as that title row.""",
         samples=['"date","time","client","page","status"'],
         detect=r'^"?[A-Za-z][-A-Za-z0-9 _()]*"?(,"?[A-Za-z][-A-Za-z0-9 _()]*"?){2,}[[:space:]]*$',
         headers=True, separator=",", data_type="csv", date="auto", time="auto", fields=[]),
    dict(name="tsv_(Generic)", label="Tab-separated values starting with a date (generic)",
         about="""Tab-separated lines whose first column is an ISO 8601 date and time; the
         other columns are kept as column_2 to column_9.""",
         samples=["2024-02-03 10:11:12\tlogin\talice\t192.0.2.7"],
         detect=r"^[0-9]{4}-[0-9]{2}-[0-9]{2}[T ]" + HMS + "[^\t]*\t[^\t]*\t",
         separator="\t", data_type="generic", date="yyyy/mm/dd hh:mm:ss", time="yyyy/mm/dd hh:mm:ss",
         fields=[F("date_time", "date_time", index=1)] + [F("column_%d" % n, index=n) for n in range(2, 10)]),
    dict(name="netscape", label="Netscape/iPlanet/Sun ONE web server log",
         about="""The access log of the Netscape, iPlanet and Sun ONE web servers. Its first
         line, "format=", names the columns; that header line defines the log fields.""",
         samples=['format=%Ses->client.ip% - %Req->vars.auth-user% [%SYSDATE%] "%Req->reqpb.clf-request%" %Req->srvhdrs.clf-status% %Req->vars.p2c-cl%'],
         detect=r"^format=%", headers=True, separator=" ", data_type="web",
         treat_brackets_as_quotes=True, common_log_format=True,
         date="dd/mmm/yyyy:hh:mm:ss", time="dd/mmm/yyyy:hh:mm:ss", fields=[]),
    dict(name="webstar", label="WebSTAR web server log",
         about="""The log of the WebSTAR web server (Mac OS). Its "!!LOG_FORMAT" line names the
         columns, which are separated by tabs; that header line defines the log fields.""",
         samples=["!!LOG_FORMAT DATE TIME RESULT HOSTNAME URL BYTES_SENT AGENT REFERER"],
         detect=r"^!!LOG_FORMAT ", headers=True, separator="\t", data_type="web",
         date="m/d/y", time="hh:mm:ss", fields=[]),
    dict(name="checkpoint_fw1_export", label="Check Point FireWall-1 log export (fw logexport)",
         server_type="firewall",
         about="""Check Point FireWall-1 logs exported by "fw logexport": a title row of column
         names ("num;date;time;orig;...") and lines of values separated by ";" (or by the
         byte 0xF2). The title row defines the log fields.""",
         samples=["num;date;time;orig;type;action;alert;i/f_name;i/f_dir;proto;src;dst;service;s_port;len;rule;"],
         detect="^num(;|[^ -~])date(;|[^ -~])time(;|[^ -~])", headers=True, separator=";", data_type="firewall",
         date="dmmmyyyy", time="auto", fields=[]),
    dict(name="checkpoint_fw1ng_export", label="Check Point FireWall-1 NG log export",
         server_type="firewall",
         about="""Check Point FireWall-1 NG logs exported as text: a title row of quoted column
         names ("Number" "Date" "Time" ...) and lines of quoted values separated by spaces.
         The title row defines the log fields.""",
         samples=['"Number" "Date" "Time" "Interface" "Origin" "Type" "Action" "Service" "Source Port" "Source" "Destination" "Protocol" "Rule"'],
         detect=r'^"Number" "Date" "Time" ', headers=True, separator=" ", data_type="firewall",
         date="dmmmyyyy", time="h:m:s", fields=[]),
    dict(name="windows_firewall", label="Windows Firewall log (pfirewall.log)", server_type="firewall",
         about="""The Windows Firewall's pfirewall.log, a W3C-style log whose "#Fields:" line
         names the columns: date, time, action, protocol, addresses and ports, size, TCP
         details and path.""",
         samples=["2006-09-20 10:38:21 DROP TCP 192.168.72.196 10.20.72.12 445 2459 48 SA 4175551841 892874455 17520 - - - RECEIVE"],
         detect=r"^(#Software: Microsoft Windows Firewall|#Fields: date time action protocol src-ip|[0-9]{4}-[0-9]{2}-[0-9]{2} "
         + HMS + r" (ALLOW|DROP|OPEN|CLOSE|OPEN-INBOUND|INFO-EVENTS-LOST) )",
         headers=True, data_type="firewall", date="auto", time="hh:mm:ss",
         fields=[F("date", "date", index=1), F("time", "time", index=2), F("action", index=3),
                 F("protocol", index=4), host("src_ip", index=5), F("dst_ip", index=6), F("src_port", index=7),
                 F("dst_port", index=8), F("size", "size", index=9), F("tcpflags", index=10, db=False),
                 F("tcpsyn", index=11, db=False), F("tcpack", index=12, db=False), F("tcpwin", index=13, db=False),
                 F("icmptype", index=14, db=False), F("icmpcode", index=15, db=False), F("info", index=16, db=False),
                 F("path", index=17)]),
    dict(name="netfilter_iptables", label="Linux netfilter (iptables LOG) firewall", server_type="firewall",
         about="""Packets logged by the Linux kernel's netfilter LOG target, as syslog writes
         them: an optional log prefix, the interfaces, the MAC header, source and
         destination, length, protocol and ports.""",
         samples=["Sep 27 20:56:38 ubuntu-focal kernel: [  203.842973] IPTABLES-DROP: IN=lo OUT= MAC=00:00:00:00:00:00:00:00:00:00:00:00:08:00 SRC=127.0.0.1 DST=127.0.0.53 LEN=76 TOS=0x00 PREC=0x00 TTL=64 ID=25029 DF PROTO=UDP SPT=49007 DPT=53 LEN=56"],
         detect=SYSLOG_HEAD + r"[^ ]+ kernel: .*IN=[^ ]* OUT=[^ ]* .*SRC=[0-9a-fA-F.:]+ DST=",
         regex="^(" + MON_DD + ") (" + HMS + r") ([^ ]+) kernel: (\[ *[0-9.]+\] )?(.*)IN=([^ ]*) OUT=([^ ]*) (MAC=([^ ]*) )?SRC=([^ ]+) DST=([^ ]+) LEN=([0-9]+) .*PROTO=([^ ]+)( SPT=([0-9]+) DPT=([0-9]+))?",
         data_type="firewall", date="mmm dd", time="hh:mm:ss",
         fields=[F("date", "date"), F("time", "time"), F("logging_host"), F("kernel_time", db=False),
                 F("log_prefix"), F("in_interface"), F("out_interface"), F("mac_part", db=False),
                 F("mac_address", db=False), host("src_ip"), F("dst_ip"), F("size", "size"), F("protocol"),
                 F("ports", db=False), F("src_port"), F("dst_port")]),
    dict(name="netfilter_key_value", label="Linux netfilter (iptables LOG) packet lines", server_type="firewall",
         about="""Packets logged by the Linux kernel's netfilter LOG target as the kernel
         writes them, without a syslog date and host (dmesg, the kernel's ring buffer,
         ulogd's text files and exports of them): an optional kernel time, an optional log
         prefix, the interfaces, the MAC header, source and destination, length, protocol
         and ports. The lines carry no date. The same lines in syslog are the format
         netfilter_iptables.""",
         samples=["IN=eth0 OUT= MAC=52:54:00:12:35:02:52:54:00:12:35:03:08:00 SRC=203.0.113.9 DST=192.0.2.10 LEN=60 TOS=0x00 PREC=0x00 TTL=52 ID=4242 DF PROTO=TCP SPT=51234 DPT=22 WINDOW=64240 RES=0x00 SYN URGP=0",
                  "[ 8811.124551] UFW BLOCK IN=wlp2s0 OUT= MAC=01:00:5e:00:00:fb:3c:22:fb:0a:11:22:08:00 SRC=192.168.1.23 DST=224.0.0.251 LEN=32 TOS=0x00 PREC=0xC0 TTL=1 ID=0 DF PROTO=2"],
         detect=r"(^|[] :])IN=[^ ]* OUT=[^ ]* (MAC=[^ ]* )?SRC=[0-9a-fA-F.:]+ DST=[0-9a-fA-F.:]+ LEN=[0-9]+ ",
         broad=True,
         regex=r"^(\[ *[0-9.]+\] )?(.*)IN=([^ ]*) OUT=([^ ]*) (MAC=([^ ]*) )?SRC=([^ ]+) DST=([^ ]+) LEN=([0-9]+) .*PROTO=([^ ]+)( SPT=([0-9]+) DPT=([0-9]+))?",
         data_type="firewall", date="auto", time="auto",
         fields=[F("kernel_time", db=False), F("log_prefix"), F("in_interface"), F("out_interface"),
                 F("mac_part", db=False), F("mac_address", db=False), host("src_ip"), F("dst_ip"), F("size", "size"),
                 F("protocol"), F("ports", db=False), F("src_port"), F("dst_port")]),
    dict(name="pfsense_filterlog", label="pfSense/OPNsense filter log (syslog)", server_type="firewall",
         about="""The pf packet filter's log of pfSense and OPNsense (filterlog) in the
         traditional syslog layout: rule, tracker, interface, reason, action, direction and
         IP version, then the protocol details as comma-separated values.""",
         samples=["Sep 28 10:38:09 pfSense filterlog: 53,,,1000000301,em0,match,block,in,4,0x0,,64,420,0,none,6,tcp,460,10.0.2.2,10.0.2.15,53742,22,420,PA,29633380:29633800,3617062173,65535,,"],
         detect=SYSLOG_HEAD + r"[^ ]+ filterlog(\[[0-9]+\])?: [0-9]*,",
         regex="^(" + MON_DD + ") (" + HMS + r") ([^ ]+) filterlog\[?[0-9]*\]?: ([0-9]*),([^,]*),([^,]*),([^,]*),([^,]*),([^,]*),([^,]*),([^,]*),([46]),(.*)$",
         data_type="firewall", date="mmm dd", time="hh:mm:ss",
         fields=[F("date", "date"), F("time", "time"), F("logging_host"), F("rule"), F("subrule", db=False),
                 F("anchor", db=False), F("tracker", db=False), F("interface"), F("reason"), F("action"),
                 F("direction"), F("ip_version"), F("details", db=False)]),
    dict(name="pfsense_filterlog_rfc5424", label="pfSense/OPNsense filter log (RFC 5424 syslog)",
         server_type="firewall",
         about="""The pf filter log of pfSense and OPNsense sent as RFC 5424 syslog.""",
         samples=["<134>1 2025-11-06T11:32:42.868451+00:00 firewall.lan filterlog 92653 - - 7,,,1000000102,vtnet0.5,match,block,in,4,0x0,,64,19008,0,DF,6,tcp,60,192.168.5.6,192.168.1.100,42970,80,0,S,523876198,,64240,,mss"],
         detect=r"^<[0-9]+>1 [0-9]{4}-[0-9]{2}-[0-9]{2}T[^ ]+ [^ ]+ filterlog [0-9-]+ ",
         regex=r"^<[0-9]+>1 (" + ISO + r") ([^ ]+) filterlog [0-9-]+ [^ ]+ (-|\[[^]]*\]) ([0-9]*),([^,]*),([^,]*),([^,]*),([^,]*),([^,]*),([^,]*),([^,]*),([46]),(.*)$",
         data_type="firewall", date="yyyy/mm/dd hh:mm:ss", time="yyyy/mm/dd hh:mm:ss",
         fields=[F("date_time", "date_time"), F("logging_host"), F("structured_data", db=False), F("rule"),
                 F("subrule", db=False), F("anchor", db=False), F("tracker", db=False), F("interface"),
                 F("reason"), F("action"), F("direction"), F("ip_version"), F("details", db=False)]),
    dict(name="paloalto", label="Palo Alto Networks PAN-OS log (syslog CSV)", server_type="firewall",
         about="""PAN-OS traffic and threat logs sent by syslog: comma-separated values after
         the syslog date and host, with the receive time, serial number, type, source and
         destination (also after NAT), rule, users, application, virtual system and
         zones; the rest is kept as details.""",
         samples=["2023-07-06T08:11:40+02:00 paloalto.example 1,2023/07/06 08:11:40,016401002737,THREAT,vulnerability,2561,2023/07/06 08:11:40,1.2.3.2,1.2.3.3,1.2.3.2,2.2.2.3,TestRule,,,ssh,vsys123,Untrust,DMZ,vlan.123"],
         detect=r"^[^ ]+ [^ ]+ [0-9]+,[0-9]{4}/[0-9]{2}/[0-9]{2} " + HMS + ",[^,]*,(TRAFFIC|THREAT|SYSTEM|CONFIG|HIPMATCH|GLOBALPROTECT|USERID|DECRYPTION),",
         regex=r"^[^ ]+ ([^ ]+) [0-9]+,([0-9]{4}/[0-9]{2}/[0-9]{2} " + HMS + r"),([^,]*),([^,]*),([^,]*),[^,]*,[^,]*," + ",".join(["([^,]*)"] * 11) + ",?(.*)$",
         data_type="firewall", date="yyyy/mm/dd hh:mm:ss", time="yyyy/mm/dd hh:mm:ss",
         fields=[F("logging_host"), F("date_time", "date_time"), F("serial_number", db=False), F("log_type"),
                 F("log_subtype"), host("src_ip"), F("dst_ip"), F("nat_src_ip", db=False), F("nat_dst_ip", db=False),
                 F("rule"), F("src_user"), F("dst_user"), F("application"), F("virtual_system", db=False),
                 F("src_zone"), F("dst_zone"), F("details", db=False)]),
    dict(name="mikrotik", label="MikroTik RouterOS log (syslog)", server_type="firewall",
         about="""MikroTik RouterOS messages sent by remote syslog with ISO dates: host, the
         topics (such as firewall,info) and the message, which for firewall rules names
         the chain, interfaces, protocol and addresses.""",
         samples=["2023-03-19T12:34:09.757188+01:00 10.120.127.1 system,error,critical login failure for user admin from 10.127.0.35 via winbox"],
         detect="^" + ISO + r" [^ ]+ (firewall|system|account|dhcp|interface|wireless|script|info|error|warning|critical)(,[a-z]+)+ ",
         regex="^(" + ISO + r") ([^ ]+) ([a-z]+(,[a-z]+)*) (.*)$",
         data_type="firewall", date="yyyy/mm/dd hh:mm:ss", time="yyyy/mm/dd hh:mm:ss",
         fields=[F("date_time", "date_time"), F("logging_host"), F("topics"), F("last_topic", db=False),
                 F("message", db=False)]),
    dict(name="cisco_pix_asa", label="Cisco PIX/ASA/FWSM firewall (syslog)", server_type="firewall",
         about="""Cisco PIX, ASA and FWSM messages: %PIX-<level>-<message number>: text, after
         a syslog date and host.""",
         samples=["Sep  7 06:25:17 PIXName %PIX-7-710005: UDP request discarded from 0.0.0.0/68 to outside:255.255.255.255/67"],
         detect=r"^(" + MON_DD + " " + HMS + r" [^ ]+ (: )?)?%(PIX|ASA|FWSM)-[0-7]-[0-9]+: ",
         regex="^(" + MON_DD + ") (" + HMS + r") ([^ ]+) (: )?%(PIX|ASA|FWSM)-([0-7])-([0-9]+): (.*)$",
         data_type="firewall", date="mmm dd", time="hh:mm:ss",
         fields=[F("date", "date"), F("time", "time"), F("logging_host"), F("colon", db=False), F("product"),
                 F("severity"), F("message_id"), F("message", db=False)]),
    dict(name="checkpoint_syslog", label="Check Point FireWall-1 (syslog)", server_type="firewall",
         about="""Check Point FireWall-1 log lines sent by syslog: the firewall's own date and
         time, the action, origin, direction and interface, and "key: value;" pairs.""",
         samples=["Apr 11 11:04:48 hostng Checkpoint: 21Aug2007 12:00:00 accept 10.10.10.2 >eth0 rule: 100; service_id: nbdatagram; src: 10.10.10.3; dst: 10.10.10.255; proto: udp;"],
         detect=SYSLOG_HEAD + r"[^ ]+ Checkpoint: +[0-9]{1,2}[A-Z][a-z][a-z][0-9]{4} " + HMS + " ",
         regex=SYSLOG_HEAD + r"([^ ]+) Checkpoint: +([0-9]{1,2}[A-Z][a-z][a-z][0-9]{4}) (" + HMS + r") ([^ ]+) +([^ ]+) ([<>]?)([^ ]*) ?(.*)$",
         data_type="firewall", date="dmmmyyyy", time="hh:mm:ss",
         fields=[F("logging_host"), F("date", "date"), F("time", "time"), F("action"), F("origin"),
                 F("direction"), F("interface"), F("details", db=False)]),
    dict(name="sonicwall", label="SonicWall firewall (syslog)", server_type="firewall",
         about="""SonicWall's key=value syslog messages: the firewall's id, serial number and
         time, the priority, category, message number and text, and the rest of the
         pairs (connection, source, destination, protocol and counts).""",
         samples=['Jan  3 13:45:36 192.168.5.1 id=firewall sn=000SERIAL time="2007-01-03 14:48:06" fw=1.1.1.1 pri=6 c=262144 m=98 msg="Connection Opened" n=23419 src=2.2.2.2:36701:WAN dst=1.1.1.1:50000:WAN proto=tcp/50000'],
         detect=r'(^|[ ])id=[^ ]+ sn=[^ ]+ time="[0-9]{4}-[0-9]{2}-[0-9]{2} ' + HMS + '"',
         regex=r'id=([^ ]+) sn=([^ ]+) time="([0-9]{4}-[0-9]{2}-[0-9]{2} ' + HMS + r')" fw=([^ ]+) pri=([0-9]+) c=([0-9]+) m=([0-9]+) msg="([^"]*)" ?(.*)$',
         data_type="firewall", date="yyyy/mm/dd hh:mm:ss", time="yyyy/mm/dd hh:mm:ss",
         fields=[F("firewall_id"), F("serial_number", db=False), F("date_time", "date_time"), F("firewall_ip"),
                 F("priority"), F("category"), F("message_id"), F("message"), F("details", db=False)]),
]


# Formats made from a server's own format string (create_profile -log_format_string): the
# string gives the fields, the date and time formats and the parsing expression when the
# profile is created. No data is detected as one of them.
FORMATS += [
    dict(name="apache_custom", label="Apache custom log format (from a LogFormat string)",
         about="""Any access log that Apache writes with a LogFormat of its own: the profile
         is made from that LogFormat string, whose %-codes give the columns.""",
         samples=['%h %l %u %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i" %D'],
         detect_code="false", format_string=True, data_type="web", date="auto", time="auto", fields=[]),
    dict(name="ez_proxy_custom", label="EZproxy custom log format (from a LogFormat string)",
         about="""EZproxy's access log written with its own LogFormat directive: the profile
         is made from that string, whose %-codes give the columns.""",
         samples=['%h %l %u %t "%r" %s %b'],
         detect_code="false", format_string=True, data_type="proxy", date="auto", time="auto", fields=[]),
    dict(name="tessaly_custom", label="Proxy custom log format (from a format string of named columns)",
         about="""A proxy log whose layout is given as a string of %-codes naming its columns
         (%a source IP, %t date and time, %r request, %s status, %b bytes ...): the profile
         is made from that string.""",
         samples=["%h %u %t %r %s %b %w"],
         detect_code="false", format_string=True, data_type="proxy", date="auto", time="auto", fields=[]),
]


def main():
    names = set()
    for fmt in FORMATS:
        names.update(write_format(fmt))
    if "--labels" in sys.argv:
        print(" ".join(sorted(names)))


if __name__ == "__main__":
    main()
