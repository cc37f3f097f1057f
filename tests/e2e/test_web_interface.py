#!/usr/bin/env python3
"""The web interface in a real browser, end to end.

The built QuorlinCL serves a fresh copy of the shipped data directory on a free loopback
port; headless Chromium, driven by Selenium, then does what a first user does: the
set-up creates the administrator, who logs in, makes a profile from the shipped sample
log with the wizard and watches its build; the figures the report pages show are checked
against counts computed here straight from the log. A line whose URL holds a <script>
must show as text and run nothing, a page of another site must not be able to make the
administrator's browser change the database (by a link or by a form it posts), a user
who is no administrator must see only the profile granted to him, and no page may log a
console error or fail to load an asset.

The steps run in order and share the browser. A step whose page is not in the data
directory yet (the server answers "Couldn't find node ... in templates") is skipped
with that reason, and so are the steps that need what it should have made. A failing
step leaves a screenshot and the page's HTML in the output folder.

Environment: QUORLIN_CL_PATH (the built program), QUORLIN_SOURCE_DIR (the source tree),
QUORLIN_E2E_OUTPUT_DIR (screenshots; default: a folder "e2e-output" here). Exit status 77
when selenium, Chromium or its driver is missing (CTest shows the test as skipped).
"""

import collections
import functools
import html
import http.server
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

try:
    from selenium import webdriver
    from selenium.common.exceptions import (NoAlertPresentException, NoSuchElementException,
                                            StaleElementReferenceException, TimeoutException,
                                            UnexpectedAlertPresentException, WebDriverException)
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    SELENIUM_MISSING = None
except ImportError as error:  # pragma: no cover - depends on the machine
    SELENIUM_MISSING = "python module selenium is missing (%s); install Debian's python3-selenium" % error

SKIP_STATUS = 77
# How long a wait for a page's state may last: a loaded machine with two cores and the
# sanitized program may take this long for a page. Every wait ends as soon as what it
# waits for holds, so an idle machine waits no longer for it.
WAIT = 30
# How long a page may take to load, after a click as after an address.
PAGE_LOAD = 60
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QUORLIN_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
PROGRAM = os.environ.get("QUORLIN_CL_PATH", os.path.join(SOURCE_DIR, "build-test", "QuorlinCL"))
OUTPUT_DIR = os.environ.get("QUORLIN_E2E_OUTPUT_DIR", os.path.join(os.getcwd(), "e2e-output"))
SAMPLE_LOG = os.path.join(SOURCE_DIR, "samples", "logs", "elastic_apache_logs_2015.log")
PROFILE = "e2e_sample"
OTHER_PROFILE = "e2e_other"
VIEWER = "viewer"
# A hit whose URL and user agent carry markup; it is added to the log before the build.
SCRIPT_PAGE = "/e2e/<script>alert(1)</script>.html"
SCRIPT_LINE = ('10.9.8.7 - - [20/May/2015:23:59:59 +0000] "GET %s HTTP/1.1" 200 512 "-" '
               '"E2E<script>alert(2)</script>"\n' % SCRIPT_PAGE)
MONTHS = {m: i + 1 for i, m in enumerate("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split())}
LINE = re.compile(r'^(\S+) \S+ \S+ \[(\d+)/(\w+)/(\d+):[^\]]*\] "\S+ (\S+)[^"]*" (\d+) ')


def log_counts(path):
    """Hits of the combined-format log: in all, per page, per day (YYYY-MM-DD), per
    status code, and per page on each day."""
    counts = {"hits": 0, "pages": collections.Counter(), "days": collections.Counter(),
              "codes": collections.Counter(), "day_pages": collections.defaultdict(collections.Counter)}
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            found = LINE.match(line)
            if not found:
                continue
            host, day, month, year, page, code = found.groups()
            date = "%04d-%02d-%02d" % (int(year), MONTHS[month], int(day))
            counts["hits"] += 1
            # A folder's own address is its default page, as the program stores it.
            if page.endswith("/"):
                page += "{default}"
            counts["pages"][page] += 1
            counts["days"][date] += 1
            counts["codes"][code] += 1
            counts["day_pages"][date][page] += 1
    return counts


def number(text):
    """The integer a cell shows ("1,234" or "1 234" too)."""
    digits = re.sub(r"[^0-9]", "", text)
    if not digits:
        raise AssertionError("no number in %r" % text)
    return int(digits)


class OtherSite:
    """Pages of another origin: Python's http.server on a loopback port of its own,
    serving the pages given (name: HTML) while the context lasts. requests lists the
    requests for anything else."""

    def __init__(self, pages):
        self.folder = tempfile.mkdtemp(prefix="quorlin-e2e-site-")
        for name, body in pages.items():
            with open(os.path.join(self.folder, name), "w") as page:
                page.write('<!DOCTYPE html><html><head><link rel="icon" href="data:,"></head><body>%s</body></html>'
                           % body)
        self.requests = []
        site = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *arguments, **options):
                super().__init__(*arguments, directory=site.folder, **options)

            def do_GET(self):
                if self.path.lstrip("/") not in pages:
                    site.requests.append(self.path)
                super().do_GET()

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)


class Pending(unittest.SkipTest):
    """A page the interface does not ship yet."""


class Server:
    """QuorlinCL serving a scratch copy of the shipped data directory."""

    def __init__(self, folder):
        self.folder = folder
        self.bin = os.path.join(folder, "bin")
        os.makedirs(self.bin)
        self.program = os.path.join(self.bin, os.path.basename(PROGRAM))
        try:
            os.link(PROGRAM, self.program)
        except OSError:
            shutil.copy2(PROGRAM, self.program)
        self.data = os.path.join(self.bin, "VedIvuzidarInfo")
        shutil.copytree(os.path.join(SOURCE_DIR, "VedIvuzidarInfo"), self.data)
        # The sanitizer build spends seconds on each full-strength password hash; the
        # test's passwords need only be hashed, not hard to guess.
        preferences = os.path.join(self.data, "preferences.cfg")
        with open(preferences) as f:
            text = f.read()
        assert 'password_hash_iterations = "600000"' in text
        with open(preferences, "w") as f:
            f.write(text.replace('password_hash_iterations = "600000"', 'password_hash_iterations = "1000"'))
        self.process = None
        self.output_path = os.path.join(folder, "server-output.txt")
        self.url = None

    def run(self, *arguments):
        """A command-line run of the program on the same data directory."""
        done = subprocess.run([self.program] + list(arguments), cwd=self.bin, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
        if done.returncode != 0:
            raise AssertionError("QuorlinCL %s failed (%d):\n%s" % (" ".join(arguments), done.returncode, done.stdout))
        return done.stdout

    def start(self):
        environment = dict(os.environ, WEB_SERVER_PORT="0")
        self.output = open(self.output_path, "w+")
        self.process = subprocess.Popen([self.program], cwd=self.bin, stdout=self.output, stderr=subprocess.STDOUT,
                                        env=environment, start_new_session=True)
        deadline = time.monotonic() + 60
        marker = "serving its web interface at "
        while time.monotonic() < deadline:
            with open(self.output_path) as shown:
                text = shown.read()
            at = text.find(marker)
            if at >= 0 and "\n" in text[at:]:
                url = text[at + len(marker):].split("\n", 1)[0].strip()
                # Before the first set-up the printed URL carries the set-up token.
                self.printed_url = url
                self.url = url.split("?", 1)[0]
                if not self.url.endswith("/"):
                    self.url += "/"
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError("the server printed no URL:\n" + open(self.output_path).read())

    def page(self, name, **options):
        query = [("dp", name)] + list(options.items())
        return self.url + "?" + urllib.parse.urlencode(query)

    def stop(self):
        if self.process is None:
            return
        # The supervisor and its serving process stop when IPC/Terminate appears.
        try:
            with open(os.path.join(self.data, "IPC", "Terminate"), "w") as terminate:
                terminate.write("DIE\n")
            self.process.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process = None
        self.output.close()


def step(*needs):
    """A step of the scenario: skipped when a step it needs did not succeed; on failure
    the screenshot and the HTML of the page go to the output folder."""

    def wrap(method):
        @functools.wraps(method)
        def run(self):
            cls = type(self)
            for need in needs:
                if need not in cls.done:
                    self.skipTest("needs the step '%s', which did not succeed" % need)
            # What earlier steps left in the console is theirs.
            self.driver.get_log("browser")
            started = time.monotonic()
            try:
                method(self)
            except unittest.SkipTest:
                raise
            except BaseException:
                self.keep_evidence(method.__name__)
                raise
            finally:
                sys.stderr.write("(%.1f s) " % (time.monotonic() - started))
            # What the step did worked: the steps after it may go on, whatever the
            # console says.
            cls.done.add(method.__name__.split("_", 2)[2])
            self.check_browser_log(method.__name__)
        return run
    return wrap


@unittest.skipIf(SELENIUM_MISSING, SELENIUM_MISSING)
class WebInterfaceTest(unittest.TestCase):
    done = set()
    refused_urls = []

    @classmethod
    def setUpClass(cls):
        cls.chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        cls.chromedriver = shutil.which("chromedriver") or (
            "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
        if not cls.chromium or not cls.chromedriver:
            raise unittest.SkipTest("Chromium or its driver is missing; install Debian's chromium and chromium-driver")
        if not os.access(PROGRAM, os.X_OK):
            raise AssertionError("no built program at %s (QUORLIN_CL_PATH)" % PROGRAM)
        os.makedirs(OUTPUT_DIR, exist_ok=True)
        cls.scratch = tempfile.mkdtemp(prefix="quorlin-e2e-")
        cls.server = Server(cls.scratch)
        # The log the wizard reads: the shipped sample with one hit carrying markup.
        cls.log = os.path.join(cls.scratch, "logs", "elastic_apache_logs_2015.log")
        os.makedirs(os.path.dirname(cls.log))
        shutil.copyfile(SAMPLE_LOG, cls.log)
        with open(cls.log, "a") as log:
            log.write(SCRIPT_LINE)
        cls.counts = log_counts(cls.log)
        cls.admin = "admin"
        cls.admin_password = secrets.token_urlsafe(12)
        cls.viewer_password = secrets.token_urlsafe(12)
        cls.server.start()

        options = webdriver.ChromeOptions()
        options.binary_location = cls.chromium
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--disable-background-networking", "--disable-extensions", "--no-first-run",
                         "--window-size=1280,1000", "--user-data-dir=" + os.path.join(cls.scratch, "chromium")):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        # An alert stays open, so that the step that caused it sees it.
        options.set_capability("unhandledPromptBehavior", "ignore")
        try:
            cls.driver = webdriver.Chrome(service=Service(cls.chromedriver), options=options)
        except Exception:
            cls.server.stop()
            raise
        cls.driver.set_page_load_timeout(PAGE_LOAD)

    @classmethod
    def tearDownClass(cls):
        driver = getattr(cls, "driver", None)
        if driver is not None:
            driver.quit()
        server = getattr(cls, "server", None)
        if server is not None:
            server.stop()
            shutil.copyfile(server.output_path, os.path.join(OUTPUT_DIR, "server-output.txt"))
        if getattr(cls, "scratch", None):
            shutil.rmtree(cls.scratch, ignore_errors=True)

    # ---- helpers

    def keep_evidence(self, name):
        try:
            self.driver.switch_to.alert.dismiss()
        except Exception:
            pass
        try:
            self.driver.save_screenshot(os.path.join(OUTPUT_DIR, name + ".png"))
            with open(os.path.join(OUTPUT_DIR, name + ".html"), "w") as page:
                page.write(self.driver.page_source)
        except Exception as error:
            sys.stderr.write("no screenshot of %s: %s\n" % (name, error))

    def check_browser_log(self, name):
        """No console error and no failed request since the last look."""
        self.assert_no_alert()
        errors = [entry["message"] for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"
                  and not any(entry["message"].startswith(url + " ") for url in self.refused_urls)]
        if errors:
            self.keep_evidence(name)
        self.assertEqual(errors, [], "console errors or failed requests in step %s" % name)

    def assert_no_alert(self):
        try:
            alert = self.driver.switch_to.alert
            text = alert.text
            alert.dismiss()
        except NoAlertPresentException:
            return
        self.fail("a script of the page opened an alert: %r" % text)

    def open(self, page, **options):
        self.driver.get(self.server.page(page, **options))
        self.assert_no_alert()
        self.require_shipped()

    # Reading a page that is settled. A click that leads to another page may return while
    # the page shown is still the old one (the more so on a loaded machine): an element
    # found then is the old page's, and reading it once the new page has replaced it fails
    # as stale, or worse, reads the old page. So a click that leaves the page waits for
    # the new one (follow), and every read finds its elements afresh inside a wait, which
    # finds them again when a new page replaced them between the find and the read.

    def until(self, condition, timeout=WAIT, message=""):
        """The first true value of condition(driver), tried again while the elements it
        looks for are missing or were replaced by a new page."""
        return WebDriverWait(self.driver, timeout, poll_frequency=0.1,
                             ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)
                             ).until(condition, message)

    def read(self, reader, timeout=WAIT):
        """What reader(driver) reads, from fresh finds of the elements it reads."""
        return self.until(lambda d: (reader(d),), timeout)[0]

    def require_shipped(self):
        """Skips the step when the server says the page's template is not shipped."""
        body = self.read(lambda d: d.find_element(By.TAG_NAME, "body").text)
        missing = re.search(r"Couldn't find node \S+ in|Unknown configuration group \S+ in node", body)
        if missing:
            page = urllib.parse.parse_qs(urllib.parse.urlparse(self.driver.current_url).query).get("dp", ["?"])[0]
            raise Pending("expected-pending: the page %s is not shipped yet (the server says: %s)"
                          % (page, missing.group(0)))
        # The report page renders most element types through templates of their own.
        missing = re.search(r"Unknown report element type '(\w+)'", body)
        if missing:
            raise Pending("expected-pending: the template report_elements.%s is not shipped yet" % missing.group(1))

    def element(self, css, timeout=WAIT):
        """The first element css matches, once there is one (to click or type into)."""
        return self.wanted(css, lambda d: d.find_element(By.CSS_SELECTOR, css), timeout)

    def text(self, css, timeout=WAIT):
        """The text of the first element css matches."""
        return self.wanted(css, lambda d: d.find_element(By.CSS_SELECTOR, css).text, timeout)

    def attribute(self, css, name):
        """The attribute (or property) name of the first element css matches."""
        return self.wanted(css, lambda d: d.find_element(By.CSS_SELECTOR, css).get_attribute(name))

    def wanted(self, css, reader, timeout=WAIT):
        """What reader reads from the element css; a page without it fails the step (or
        skips it, when the page is not shipped)."""
        try:
            return self.read(reader, timeout)
        except TimeoutException:
            self.require_shipped()
            raise AssertionError("no element %s on %s" % (css, self.driver.current_url))

    def elements(self, css):
        """The elements css matches on the page shown (a page left settled by open, follow
        or a wait for one of its elements)."""
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def texts(self, css):
        """The texts of the elements css matches."""
        return self.read(lambda d: [found.text for found in d.find_elements(By.CSS_SELECTOR, css)])

    def follow(self, target):
        """Clicks target (a CSS selector, or an element of the page shown), which leads to
        another page, and returns once that page is loaded in place of the one shown."""
        self.leave(lambda: (self.element(target) if isinstance(target, str) else target).click())

    def leave(self, action):
        """Does action, which leads to another page, and returns once the page shown has
        been replaced by one that has loaded (a redirection in between included)."""
        url = self.driver.current_url
        shown = self.driver.find_element(By.TAG_NAME, "html")
        action()

        def loaded(driver):
            try:
                shown.tag_name
                return False
            except (StaleElementReferenceException, NoSuchElementException):
                pass
            except WebDriverException as error:
                # Asked while the old document is being torn down, the driver may answer
                # with a general error that the element's node no longer belongs to the
                # document: the page was replaced all the same.
                if "does not belong to the document" not in str(error):
                    raise
            return driver.execute_script("return document.readyState") == "complete"

        try:
            self.until(loaded, PAGE_LOAD, "the page %s was not replaced by another" % url)
        except UnexpectedAlertPresentException:
            self.assert_no_alert()
            raise

    def show_login_form(self):
        """The authentication page, after logging out whoever is logged in (the login
        form the browser already shows, as after a log-out, serves as it is)."""
        if self.elements("#login-form") and not self.elements("#nav-logout"):
            self.assert_no_alert()
            return
        self.open("index")
        if not self.elements("#login-form") and self.elements("#nav-logout"):
            self.log_out()
        self.element("#login-form")

    def log_in(self, username, password):
        self.show_login_form()
        self.element("#username").clear()
        self.element("#username").send_keys(username)
        self.element("#password").send_keys(password)
        self.follow("#login-button")
        self.assert_no_alert()
        self.assertEqual(self.elements("#login-form"), [], "the login form is shown again: the login failed")
        self.assertEqual(self.text("#nav-user").strip(), username)

    def log_out(self):
        self.follow("#nav-logout")
        self.element("#login-form")

    def report(self, report_name, reuse=False, **options):
        """The report page; with reuse, the page the browser already shows when it is
        that very page (an earlier step left it there, untouched), else loaded."""
        if reuse and self.driver.current_url == self.server.page("report", p=PROFILE, rn=report_name, **options):
            self.assert_no_alert()
            self.require_shipped()
        else:
            self.open("report", p=PROFILE, rn=report_name, **options)
        self.element("main")

    def overview_hits(self):
        return number(self.text("#overview-hits .num"))

    def row_item(self, cell):
        """The item a row stands for: the value its drill-down filters on (the cell may
        show a label in its place), else the cell's text."""
        for link in cell.find_elements(By.CSS_SELECTOR, "a.drill-link"):
            query = urllib.parse.parse_qs(urllib.parse.urlparse(link.get_attribute("href")).query)
            # The row's own condition is the last one: a drilled-down page's link keeps the
            # conditions before it, each in parentheses.
            found = re.findall(r'within "((?:[^"\\]|\\.)*)"', query.get("filters", [""])[-1])
            if found:
                return found[-1].replace('\\"', '"').replace("\\\\", "\\")
        return cell.text.strip()

    def table_rows(self, element):
        """The rows of a report table: (item, first numerical cell, the row)."""
        css = 'table.report-table[data-element="%s"]' % element
        self.element(css)

        def rows(driver):
            found = []
            for row in driver.find_element(By.CSS_SELECTOR, css).find_elements(By.CSS_SELECTOR, "tr.report-row"):
                cells = row.find_elements(By.CSS_SELECTOR, "td, th")
                # The hits column where the table names its columns, else the first figure.
                numbers = row.find_elements(By.CSS_SELECTOR, '.num[data-column="hits"]') or \
                    row.find_elements(By.CSS_SELECTOR, ".num")
                found.append((self.row_item(cells[0]), number(numbers[0].text) if numbers else None, row))
            return found
        return self.read(rows)

    # ---- the scenario

    @step()
    def test_01_setup(self):
        """Before the first set-up every page is the set-up page; opened from the address
        the server printed (with its set-up token), it creates the administrator."""
        self.assertIn("setup_token=", self.server.printed_url)
        self.driver.get(self.server.printed_url)
        self.require_shipped()
        self.element("#setup-username").send_keys(self.admin)
        self.element("#setup-password").send_keys(self.admin_password)
        self.element("#setup-password-again").send_keys(self.admin_password)
        self.follow("#setup-button")
        self.element("#setup-complete")
        with open(os.path.join(self.server.data, "system.cfg")) as system:
            self.assertIn("setup_done", system.read())
        with open(os.path.join(self.server.data, "users.cfg")) as users:
            self.assertNotIn(self.admin_password, users.read(), "the password is stored in the clear")

    @step("setup")
    def test_02_wrong_password(self):
        self.show_login_form()
        self.element("#username").send_keys(self.admin)
        self.element("#password").send_keys(self.admin_password + "x")
        self.follow("#login-button")
        self.assertTrue(self.text("#login-error").strip(), "the failure shows no message")
        self.assertEqual(self.attribute("#password", "value"), "", "the password field is prefilled")

    @step("setup")
    def test_03_login(self):
        self.log_in(self.admin, self.admin_password)
        self.element("#nav-admin")
        self.element("#profile-list")

    @step("login")
    def test_04_wizard(self):
        """The wizard detects the combined format of the sample log, creates the profile
        and starts its build."""
        self.open("index")
        self.follow("#create-profile-link")
        self.require_shipped()
        path = self.element("#wizard-log-path")
        path.clear()
        path.send_keys(self.log)
        if not self.elements("#wizard-detected-format, #wizard-format"):
            forward = self.elements("#wizard-next")
            self.leave(forward[0].click if forward else path.submit)
        self.element("#wizard-detected-format, #wizard-format")

        def format_shown(driver):
            detected = driver.find_element(By.CSS_SELECTOR, "#wizard-detected-format, #wizard-format")
            shown = detected.text + " " + (detected.get_attribute("data-format") or "")
            choice = driver.find_elements(By.CSS_SELECTOR, "select#wizard-format")
            if choice:
                shown += " " + choice[0].find_element(By.CSS_SELECTOR, "option:checked").text
            return shown
        self.assertRegex(self.read(format_shown).lower(), r"combined", "the wizard did not detect the combined format")
        # The format may be confirmed on a step of its own before the name is asked.
        if not self.elements("#wizard-profile-name"):
            self.follow("#wizard-next")
        name = self.element("#wizard-profile-name")
        name.clear()
        name.send_keys(PROFILE)
        self.follow("#wizard-create")
        self.require_shipped()
        self.assertTrue(os.path.exists(os.path.join(self.server.data, "profiles", PROFILE + ".cfg")),
                        "the wizard made no profile file")

    @step("wizard")
    def test_05_progress(self):
        """The build's progress page reaches its end and links to the reports."""
        # While the build runs, the page loads itself again every two seconds: every read
        # finds its element afresh.
        self.element("#progress-step")
        self.element("#progress-done", timeout=150)
        self.assertIn("p=" + PROFILE, self.attribute("#progress-report-link", "href"))
        self.add_reports()

    def add_reports(self):
        """The profile's reports that the following steps read, written into its file
        beside whatever reports it has."""
        path = os.path.join(self.server.data, "profiles", PROFILE + ".cfg")
        with open(path, newline="") as profile:
            text = profile.read()
        eol = "\r\n" if "\r\n" in text else "\n"
        reports = [
            'e2e_main = { label = "E2E main" report_elements = {',
            '  summary = { type = "overview" }',
            '  pages = { type = "table" database_field_name = "page" number_of_rows = 10 }',
            '  codes = { type = "table" database_field_name = "server_response" number_of_rows = 10 }',
            '} }',
            'e2e_days = { label = "E2E days" report_elements = { days = { type = "calendar" } } }',
            'e2e_log = { label = "E2E log" report_elements = { log = { type = "log_detail" number_of_rows = 20 } } }',
        ]
        found = re.search(r"(\n[ \t]*statistics = \{[^\n]*\n(?:[^\n]*\n)*?[ \t]*reports = \{[^\n]*\n)", text)
        self.assertIsNotNone(found, "no statistics.reports in the profile file")
        text = text[:found.end()] + eol.join(reports) + eol + text[found.end():]
        with open(path, "w", newline="") as out:
            out.write(text)

    @step("progress")
    def test_05b_cross_site_requests(self):
        """A page of another site (another origin: a second loopback port) sends the
        administrator's browser to an action that would empty the database, by a link and by
        a form it posts itself; the server refuses both, since neither carries the session's
        form token, and the database keeps its rows."""
        target = self.server.url + "?" + urllib.parse.urlencode(
            [("a", "remove_database_data"), ("p", PROFILE), ("date_filter", "1999")])
        pages = {
            "link.html": '<script>location.replace(%s)</script>' % json.dumps(target),
            "form.html": ('<form method="post" action="%s"><input type="hidden" name="date_filter" value="1999">'
                          '<input type="hidden" name="cgionly_csrf_token" value="0123456789abcdef0123456789abcdef">'
                          '</form><script>document.forms[0].submit()</script>' % html.escape(target)),
        }
        with OtherSite(pages) as site:
            self.refused_urls.append(target)
            for page in pages:
                self.driver.get(site.url + page)
                self.until(lambda d: d.current_url.startswith(self.server.url)
                           and d.execute_script("return document.readyState") == "complete",
                           PAGE_LOAD, "%s did not lead to this interface" % page)
                self.assertIn("form of this interface", self.text("#alert-message"), page)
                self.assertEqual(site.requests, [])
        self.report("e2e_main")
        self.assertEqual(self.overview_hits(), self.counts["hits"], "the other site's requests removed rows")

    @step("progress")
    def test_06_overview_and_top_pages(self):
        self.report("e2e_main")
        self.assertEqual(self.overview_hits(), self.counts["hits"])
        rows = self.table_rows("pages")
        top_page, top_hits = self.counts["pages"].most_common(1)[0]
        self.assertEqual((rows[0][0], rows[0][1]), (top_page, top_hits))
        for item, hits, _ in rows:
            self.assertEqual(hits, self.counts["pages"][item], item)
        self.assertEqual([r[0] for r in self.table_rows("codes")],
                         [c for c, _ in self.counts["codes"].most_common(10)])

    @step("progress")
    def test_07_chart(self):
        """The chart under a table is a PNG image the browser draws (on the page the
        step before left)."""
        self.report("e2e_main", reuse=True)
        self.element("img.report-chart")
        width, source = self.until(lambda d: d.execute_script(
            "return arguments[0].complete && [arguments[0].naturalWidth, arguments[0].src]",
            d.find_element(By.CSS_SELECTOR, "img.report-chart")), message="the chart did not finish loading")
        if width == 0:
            # What the chart's address answers instead of a picture.
            self.driver.get(source)
            self.require_shipped()
            if "Unknown command line options: 'element'" in self.text("body"):
                raise Pending("expected-pending: the page report_chart and its option element are not shipped yet")
            self.fail("the chart did not load as an image")

    @step("progress")
    def test_08_date_filter(self):
        """One day's hits after a date filter."""
        self.report("e2e_main", reuse=True)
        day = "2015-05-18"
        field = self.element("#date-filter")
        field.clear()
        field.send_keys(day)
        self.follow("#date-filter-apply")
        self.assertIn("date_filter=", self.driver.current_url)
        self.assertEqual(self.overview_hits(), self.counts["days"][day])
        for item, hits, _ in self.table_rows("pages"):
            self.assertEqual(hits, self.counts["day_pages"][day][item], item)

    @step("progress")
    def test_09_drill_down(self):
        """A status code's row, drilled into, gives the report of those hits only."""
        self.report("e2e_main")
        code, hits = self.counts["codes"].most_common()[1]
        row = [r for r in self.table_rows("codes") if r[0] == code][0][2]
        self.follow(row.find_element(By.CSS_SELECTOR, "a"))
        self.assertIn("filters=", self.driver.current_url)
        self.assertEqual(self.overview_hits(), hits)
        expected = collections.Counter()
        with open(self.log, encoding="utf-8", errors="replace") as log:
            for line in log:
                found = LINE.match(line)
                if found and found.group(6) == code:
                    page = found.group(5)
                    expected[page + "{default}" if page.endswith("/") else page] += 1
        for item, shown, _ in self.table_rows("pages"):
            self.assertEqual(shown, expected[item], item)

    @step("progress")
    def test_10_calendar(self):
        self.report("e2e_days")
        days = self.read(lambda d: {cell.get_attribute("data-date"): cell.text
                                    for cell in d.find_elements(By.CSS_SELECTOR, ".calendar .calendar-day")})
        for date, hits in self.counts["days"].items():
            self.assertIn(date, days)
            self.assertIn(str(hits), days[date].replace(",", "").replace(" ", ""), date)
        self.follow('.calendar .calendar-day[data-date="2015-05-19"] a')
        self.assertIn("date_filter=", self.driver.current_url)

    @step("progress")
    def test_11_log_detail_and_markup(self):
        """Log detail pages; the hit whose URL holds a <script> shows it as text."""
        self.report("e2e_log")
        self.element("table.log-detail")
        first = self.texts(".log-row")
        self.assertTrue(0 < len(first) < self.counts["hits"], "the log detail shows %d rows" % len(first))
        self.follow("#log-next")
        self.assert_no_alert()
        second = self.texts(".log-row")
        self.assertTrue(second)
        self.assertNotEqual(first, second)
        self.follow("#log-previous")
        self.assertEqual(self.texts(".log-row"), first)
        # The markup hit, through the pages table and in the log detail.
        self.report("e2e_log", filters='page within "%s"' % SCRIPT_PAGE)
        self.assert_no_alert()
        self.assertIn(SCRIPT_PAGE, self.text("table.log-detail"))
        self.assertNotIn("<script>alert", self.driver.page_source)
        self.assertEqual(self.driver.execute_script("return document.querySelectorAll('main script').length"), 0)

    @step("progress")
    def test_12_sessions(self):
        """A profile that follows its visitors' sessions (made and built on the command
        line) shows its sessions report."""
        # The first lines of the log are enough to show sessions, and keep the session
        # queries of the page quick on a small machine.
        short_log = os.path.join(os.path.dirname(self.log), "sessions_sample.log")
        with open(self.log, encoding="utf-8", errors="replace") as source, \
                open(short_log, "w", encoding="utf-8") as out:
            for number, line in enumerate(source):
                if number >= 1000:
                    break
                out.write(line)
        self.server.run("-a", "create_profile", "-log", short_log, "-name", OTHER_PROFILE, "-sessions", "true")
        self.server.run("-p", OTHER_PROFILE, "-a", "build_database")
        self.open("report", p=OTHER_PROFILE, rn="sessions")
        css = 'section.report-element[data-type="sessions_overview"]'
        self.element(css)
        self.assertTrue(self.elements(css + " table"), "the sessions overview shows no table")
        self.assertTrue(self.text(css).strip())

    @step("progress")
    def test_13_viewer_sees_only_granted_profile(self):
        """An administrator creates a user granted one profile; that user sees no other."""
        if not os.path.exists(os.path.join(self.server.data, "profiles", OTHER_PROFILE + ".cfg")):
            self.server.run("-a", "create_profile", "-log", self.log, "-name", OTHER_PROFILE)
        self.open("admin.users")
        self.element("#new-username").send_keys(VIEWER)
        self.element("#new-password").send_keys(self.viewer_password)
        self.element("#new-password-again").send_keys(self.viewer_password)
        self.element("#new-profiles").send_keys(PROFILE)
        self.follow("#create-user-button")
        self.assertEqual(self.texts("#users-error"), [])
        self.assertIn(VIEWER, self.text("#user-list"))
        self.log_out()
        self.log_in(VIEWER, self.viewer_password)
        self.assertEqual(self.elements("#nav-admin"), [])
        links = [text.strip() for text in self.texts("#profile-list .profile-link")]
        self.assertEqual(len(links), 1, links)
        self.assertNotIn(OTHER_PROFILE, self.text("#profile-list"))
        self.assertEqual(self.elements(".build-button, .update-button, #create-profile-link"), [])

    @step("viewer_sees_only_granted_profile")
    def test_14_viewer_reports(self):
        """The granted profile's reports open to the user; another profile's are refused."""
        self.report("e2e_main")
        self.assertEqual(self.overview_hits(), self.counts["hits"])
        # The refusals answer with an error status, which the console reports.
        self.refused_urls.append(self.server.page("report", p=OTHER_PROFILE))
        self.driver.get(self.refused_urls[-1])
        self.assertEqual(self.elements("table.report-table, #overview-hits, .report-menu-link"), [])
        self.assertTrue(self.text("#report-error, #alert-message").strip())
        # Nor does the chart of another profile's table answer.
        self.refused_urls.append(self.server.page("report_chart", p=OTHER_PROFILE, rn="e2e_main", element="pages"))
        self.driver.get(self.refused_urls[-1])
        self.assertEqual(self.elements("img"), [])

    @step("login")
    def test_15_logout(self):
        self.open("index")
        if self.elements("#login-form"):
            self.log_in(self.admin, self.admin_password)
        self.log_out()
        self.open("index")
        self.element("#login-form")


if __name__ == "__main__":
    if SELENIUM_MISSING:
        print("SKIPPED: " + SELENIUM_MISSING)
        sys.exit(SKIP_STATUS)
    if not (shutil.which("chromium") or shutil.which("chromium-browser")) or not (
            shutil.which("chromedriver") or os.path.exists("/usr/bin/chromedriver")):
        print("SKIPPED: Chromium or chromium-driver is missing")
        sys.exit(SKIP_STATUS)
    started = time.monotonic()
    result = unittest.main(exit=False, verbosity=2).result
    print("whole browser test: %.0f s" % (time.monotonic() - started))
    sys.exit(0 if result.wasSuccessful() else 1)
