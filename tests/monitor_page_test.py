#!/usr/bin/env python3
"""The monitor's page in headless chromium (Debian's chromium and
chromium-driver through python3-selenium). Run by zrparproc_monitor_test
against a monitor it started:

  monitor_page_test.py --url URL --running ID --screenshot PNG --text T...

Checks that the progress of the running task ID changes on the page without
a reload, that every text T (markup in names, reasons, computer names) shows
as text and never became an element, and saves a screenshot to PNG.
Exit 0 when all holds, 1 with the reason otherwise."""

import argparse
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

STEP_SECONDS = 20


def wait_for(what, check):
    end = time.monotonic() + STEP_SECONDS
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def start_browser(window_size):
    """Headless chromium with a profile of its own: the driver and the
    profile's directory, to clean up after driver.quit()."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    profile = tempfile.TemporaryDirectory(prefix="zr-monitor-page-")
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=" + window_size, "--user-data-dir=" + profile.name):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(executable_path="/usr/bin/chromedriver"), options=options)
    return driver, profile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--running", required=True)
    parser.add_argument("--screenshot", required=True)
    parser.add_argument("--text", action="append", default=[])
    args = parser.parse_args()

    driver, profile = start_browser("1500,1700")
    try:
        driver.set_page_load_timeout(STEP_SECONDS)
        driver.get(args.url)
        progress_js = ("const bar = document.querySelector('#tasks tr[data-task-id=\"%s\"] progress');"
                       "return bar ? bar.value : null;" % args.running)
        first = wait_for("the running task's progress", lambda: driver.execute_script(progress_js))
        # A reload would drop this mark.
        driver.execute_script("window.zrStillThisPage = true;")
        wait_for("the progress to change from %s" % first,
                 lambda: (driver.execute_script(progress_js) or first) != first)
        if not driver.execute_script("return window.zrStillThisPage === true;"):
            raise AssertionError("the page was reloaded")

        wait_for("the group's dependencies", lambda: driver.execute_script(
            "return !document.getElementById('group-detail').hidden && "
            "document.querySelector('#group-graph svg') !== null;"))
        page_text = driver.execute_script("return document.body.innerText;")
        for text in args.text:
            if text not in page_text:
                raise AssertionError("%r is not on the page as text" % text)
        injected = driver.execute_script("return document.querySelectorAll('#zr-injected, b, i').length;")
        if injected:
            raise AssertionError("markup from the data became %d element(s)" % injected)
        if not driver.save_screenshot(args.screenshot):
            raise AssertionError("no screenshot")
    finally:
        driver.quit()
        profile.cleanup()
    print("page checks passed; screenshot in " + args.screenshot)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print("page test failed: %s" % e)
        sys.exit(1)
