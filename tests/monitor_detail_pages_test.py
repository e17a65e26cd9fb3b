#!/usr/bin/env python3
"""The monitor's pages of a task and of a computer in headless chromium
(as monitor_page_test.py). Run by zrparproc_monitor_test against a monitor
it started and a store it filled:

  monitor_detail_pages_test.py --url BASE --task ID --task-name TEXT
      --parent ID --child ID --drained NAME --drain-reason TEXT
      --runner NAME --running ID
      --task-screenshot PNG --computer-screenshot PNG

Follows the links from the main page to the task ID (two attempts on the
drained computer NAME, a parent and a child), from there to its parent and
to that computer, and from the main page to the computer that runs the task
--running; checks what each page shows, that a reload shows the same task,
that names with markup show as text, and saves the screenshots.
Exit 0 when all holds, 1 with the reason otherwise."""

import argparse
import sys
import urllib.parse

from monitor_page_test import start_browser, wait_for


def text_of(driver, selector):
    return driver.execute_script(
        "const node = document.querySelector(arguments[0]); return node ? node.innerText : null;", selector)


def href_of(driver, selector):
    return driver.execute_script(
        "const node = document.querySelector(arguments[0]); return node ? node.href : null;", selector)


def field(driver, label):
    """The text of the field `label` of a page's <dl>."""
    return driver.execute_script(
        "for (const dt of document.querySelectorAll('dt'))"
        "  if (dt.textContent === arguments[0]) return dt.nextElementSibling.innerText;"
        "return null;", label)


def expect(what, actual, wanted):
    if actual != wanted:
        raise AssertionError("%s: %r, wanted %r" % (what, actual, wanted))


def expect_in(what, part, whole):
    if whole is None or part not in whole:
        raise AssertionError("%s: %r is not in %r" % (what, part, whole))


def no_markup_became_elements(driver, where):
    injected = driver.execute_script(
        "return document.querySelectorAll('#zr-injected, b, i, script:not([src])').length;")
    if injected:
        raise AssertionError("on the %s markup from the data became %d element(s)" % (where, injected))


def follow(driver, selector, wanted_url):
    """Clicks the link `selector`, which must lead to `wanted_url`."""
    expect("the link " + selector, href_of(driver, selector), wanted_url)
    driver.execute_script("document.querySelector(arguments[0]).click();", selector)
    wait_for(wanted_url, lambda: driver.current_url == wanted_url)


def check_task_page(driver, args, task_url, computer_url):
    wait_for("the task's attempts", lambda: driver.execute_script(
        "return document.querySelectorAll('#attempts tr[data-attempt]').length === 2;"))
    expect("the task's ID", text_of(driver, "#task-id"), args.task)
    expect("the task's name", text_of(driver, "#task-name"), args.task_name)
    # The newest attempt first: its computer, outcome and how it ended.
    for attempt, ending in (("2", "signal 9"), ("1", "3")):
        row = "#attempts tr[data-attempt='%s']" % attempt
        expect("attempt %s's outcome" % attempt, text_of(driver, row + " td.outcome"), "failed")
        expect("attempt %s's exit" % attempt, text_of(driver, row + " td:nth-child(7)"), ending)
        expect("attempt %s's computer" % attempt, text_of(driver, row + " td:nth-child(2)"), args.drained)
        expect("attempt %s's computer link" % attempt, href_of(driver, row + " td:nth-child(2) a"), computer_url)
    expect("the first attempt in the table", driver.execute_script(
        "return document.querySelector('#attempts tbody tr').dataset.attempt;"), "2")
    for table, relative, state in (("parents", args.parent, "finished"), ("children", args.child, "cancelled")):
        row = "#%s tr[data-task-id='%s']" % (table, relative)
        expect("the %s' link" % table, href_of(driver, row + " a"), args.url + "/tasks/" + relative)
        expect("the %s' state" % table, text_of(driver, row + " td:nth-child(3)"), state)
    expect_in("the owner", "tester", field(driver, "Owner"))
    expect_in("the note on output", "zrparproc log", text_of(driver, ".aside"))
    no_markup_became_elements(driver, "task's page")
    if driver.current_url != task_url:
        raise AssertionError("the task's page is at %r, not %r" % (driver.current_url, task_url))


def main():
    parser = argparse.ArgumentParser()
    for name in ("url", "task", "task-name", "parent", "child", "drained", "drain-reason", "runner", "running",
                 "task-screenshot", "computer-screenshot"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    task_url = args.url + "/tasks/" + args.task
    computer_url = args.url + "/computers/" + urllib.parse.quote(args.drained, safe="")
    runner_url = args.url + "/computers/" + urllib.parse.quote(args.runner, safe="")

    driver, profile = start_browser("1280,1000")
    try:
        # From the main page's list of tasks to the task's page; a reload
        # shows the same task.
        driver.get(args.url + "/")
        wait_for("the task in the main list", lambda: href_of(driver, "#tasks tr[data-task-id='%s'] a" % args.task))
        follow(driver, "#tasks tr[data-task-id='%s'] a" % args.task, task_url)
        check_task_page(driver, args, task_url, computer_url)
        driver.execute_script("window.zrStillThisPage = true;")
        driver.refresh()
        if driver.execute_script("return window.zrStillThisPage === true;"):
            raise AssertionError("the page was not reloaded")
        check_task_page(driver, args, task_url, computer_url)
        if not driver.save_screenshot(args.task_screenshot):
            raise AssertionError("no screenshot of the task's page")

        # To the parent and back: the parent lists the task among its children.
        follow(driver, "#parents tr[data-task-id='%s'] a" % args.parent, args.url + "/tasks/" + args.parent)
        wait_for("the parent's children", lambda: text_of(driver, "#children tr[data-task-id='%s']" % args.task))
        driver.back()
        wait_for("the task again", lambda: text_of(driver, "#task-name") == args.task_name)

        # To the drained computer of its attempts: why it takes no starts,
        # and its ends linked to the task.
        follow(driver, "#attempts tr[data-attempt='2'] td:nth-child(2) a", computer_url)
        wait_for("the computer's recent ends", lambda: driver.execute_script(
            "return document.querySelectorAll('#recent tr[data-task-id=\"%s\"]').length === 2;" % args.task))
        expect("the computer's name", text_of(driver, "#computer-name"), args.drained)
        expect("enabled", field(driver, "Enabled"), "no: disabled by an operator")
        drained = field(driver, "Drained")
        expect_in("the drain's kind", "black hole", drained)
        expect_in("the drain's reason", args.drain_reason, drained)
        expect("the running tasks", text_of(driver, "#running tbody"), "none")
        expect("a recent end's link", href_of(driver, "#recent tr[data-task-id='%s'] a" % args.task), task_url)
        no_markup_became_elements(driver, "computer's page")
        if not driver.save_screenshot(args.computer_screenshot):
            raise AssertionError("no screenshot of the computer's page")

        # From the main page's computers to the one running a task, and on
        # to that task.
        driver.get(args.url + "/")
        wait_for("the computers", lambda: href_of(driver, "#computers a[href='%s']" % runner_url[len(args.url):]))
        follow(driver, "#computers a[href='%s']" % runner_url[len(args.url):], runner_url)
        running = "#running tr[data-task-id='%s']" % args.running
        wait_for("the running task", lambda: text_of(driver, running))
        expect_in("the running task's state", "running", text_of(driver, running))
        follow(driver, running + " a", args.url + "/tasks/" + args.running)
        wait_for("the running task's page", lambda: text_of(driver, "#task-fields"))
        expect("its computer", field(driver, "Computer"), args.runner)

        # A task that is not there says so.
        driver.get(args.url + "/tasks/999999")
        wait_for("the notice", lambda: driver.execute_script(
            "return !document.getElementById('missing').hidden && document.getElementById('task').hidden;"))
    finally:
        driver.quit()
        profile.cleanup()
    print("page checks passed; screenshots in %s and %s" % (args.task_screenshot, args.computer_screenshot))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print("page test failed: %s" % e)
        sys.exit(1)
