// What the monitor's pages share. Everything they show comes from /api/ and
// is put on the page as text (textContent, text nodes): task names, reasons,
// computer names and the like are user input and never become markup.
"use strict";

const MIN_INTERVAL_MS = 1000; // never more than one refresh a second

const timeFormat = new Intl.DateTimeFormat(undefined, {
  year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit",
  hour12: false, timeZoneName: "short",
});

function formatTime(iso) {
  return iso ? timeFormat.format(new Date(iso)) : "\u2013";
}

// An element with its properties and children; strings become text nodes.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "text") node.textContent = value;
    else if (key === "class") node.className = value;
    else if (key.startsWith("data-")) node.setAttribute(key, value);
    else node[key] = value;
  }
  for (const child of children) node.append(child);
  return node;
}

function shown(value) {
  return value === null || value === undefined || value === "" ? "\u2013" : String(value);
}

// A text from the store on one line: line breaks, tabs and other control
// characters shown as escapes.
function oneLine(text) {
  return String(text).replace(/[\u0000-\u001f\u007f-\u009f\\]/g, (ch) => {
    const named = { "\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\" }[ch];
    return named || "\\x" + ch.charCodeAt(0).toString(16).padStart(2, "0");
  });
}

function percent(progress) {
  return Math.round(progress * 1000) / 10 + "%";
}

// Group numbers use all 64 bits, beyond what a JavaScript number holds
// exactly: they are taken as the strings of their digits. (Inside a JSON
// string the quotes around "group" would be escaped, so only members match.)
function exactGroups(text) {
  return text.replace(/"group":(\d+)/g, '"group":"$1"');
}

async function getJson(path) {
  try {
    const response = await fetch(path, { credentials: "same-origin", cache: "no-store" });
    let body = null;
    try { body = JSON.parse(exactGroups(await response.text())); } catch (e) { body = null; }
    return { status: response.status, body };
  } catch (e) {
    return { status: 0, body: null };
  }
}

// The "last updated" mark and the plain notice while something is wrong.
function showStatus(answers) {
  const notice = document.getElementById("notice");
  let problem = "";
  for (const a of answers) {
    if (!a || a.status === 200 || a.status === 404 || a.status === 400) continue;
    if (a.status === 0) problem = "The monitor cannot be reached.";
    else if (a.body && a.body.error === "database_unavailable")
      problem = "The processing database cannot be reached.";
    else if (a.status === 401) problem = "This monitor needs its access token: open the login URL it printed.";
    else problem = (a.body && a.body.message) || "The monitor answered " + a.status + ".";
    break;
  }
  const updated = document.getElementById("updated");
  if (!problem && answers[0].body) updated.textContent = "Last updated " + formatTime(answers[0].body.updated_at);
  notice.hidden = !problem;
  notice.textContent = problem ? problem + " What is shown is from before; the page keeps trying." : "";
  document.body.classList.toggle("stale", Boolean(problem));
}

function stateCell(state) {
  return el("td", {}, el("span", { class: "state state-" + state, text: state }));
}

function progressCell(progress) {
  const bar = el("progress", { max: 1, value: progress });
  return el("td", {}, bar, " " + percent(progress));
}

// Links to the pages of a task and of a computer. A name is one segment of
// the path whatever it holds ("/" and "%" too).
function taskLink(id, text) {
  return el("a", { href: "/tasks/" + encodeURIComponent(id), class: "link", text: text || String(id) });
}

function computerLink(name) {
  return el("a", { href: "/computers/" + encodeURIComponent(name), class: "link", text: oneLine(name) });
}

// How a run ended: its exit status, or the signal that ended it.
function exitText(status, signal) {
  if (signal !== null && signal !== undefined) return "signal " + signal;
  return shown(status);
}

// A table's rows, or one row that says there are none.
function fillTable(table, rows, columns, empty) {
  const body = table.querySelector("tbody");
  if (rows.length) body.replaceChildren(...rows);
  else body.replaceChildren(el("tr", {}, el("td", { colSpan: columns, class: "none", text: empty })));
}

// The <dl> `id` filled with [label, value...] pairs; a value is a text or
// an element.
function fillList(id, fields) {
  const nodes = [];
  for (const [label, ...value] of fields) nodes.push(el("dt", { text: label }), el("dd", {}, ...value));
  document.getElementById(id).replaceChildren(...nodes);
}

// Under a list cut at its bound, how much of it is shown; empty when it is
// whole.
function moreText(shownCount, total) {
  return total > shownCount ? "Showing " + shownCount + " of " + total + "." : "";
}

// Runs `refresh` now and then at most once a second, each run after the
// last has ended.
function pollEvery(refresh) {
  const run = async () => {
    const start = Date.now();
    try {
      await refresh();
    } finally {
      setTimeout(run, Math.max(0, start + MIN_INTERVAL_MS - Date.now()));
    }
  };
  run();
}
