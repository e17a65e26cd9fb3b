// A computer's page (after common.js): its record, why it takes no starts
// (disabled by an operator, drained for its faults), the tasks on it and how
// its latest runs ended. The name is the last part of the path
// (/computers/NAME, percent-encoded), so a reload or a link shows the same
// computer.
"use strict";

const RECENT_ENDS = 50; // as many as the API gives

const computerName = (() => {
  const match = location.pathname.match(/^\/computers\/(.+)$/);
  try {
    return match ? decodeURIComponent(match[1]) : "";
  } catch (e) {
    return ""; // not a percent-encoding: no computer's name
  }
})();

function connectionText(c) {
  const state = c.connected ? "connected" : c.lost ? "lost" : "stopped";
  return state + " (last heartbeat " + formatTime(c.heartbeat) + ")";
}

function drainText(c) {
  if (!c.drained) return "no";
  return "yes, " + shown(c.drain_kind) + " since " + formatTime(c.drained_at) + ": " + oneLine(c.drained);
}

function renderFields(c) {
  document.title = "Computer " + oneLine(c.name) + " - processing system monitor";
  const fields = [
    ["Type", c.type],
    ["Cores", shown(c.cores)],
    ["Most tasks at once", shown(c.max_tasks)],
    ["Version", shown(c.version)],
    ["Connection", connectionText(c)],
    ["Enabled", c.active ? "yes" : "no: disabled by an operator"],
    ["Drained", drainText(c)],
    ["Server leader", c.leads_until ? "yes, lease until " + formatTime(c.leads_until) : "no"],
  ];
  fillList("computer-fields", fields);
}

function renderRunning(c) {
  const rows = c.running.map((t) => el("tr", { "data-task-id": t.id },
    el("td", {}, taskLink(t.id)), el("td", { class: "name", text: t.name }), stateCell(t.state),
    progressCell(t.progress), el("td", { class: "num", text: t.attempt }), el("td", { class: "time", text: formatTime(t.started_at) })));
  fillTable(document.getElementById("running"), rows, 6, "none");
  document.getElementById("running-more").textContent = moreText(c.running.length, c.running_total);
}

function renderRecent(c) {
  const rows = c.recent_ends.map((a) => el("tr", { "data-task-id": a.task, "data-attempt": a.attempt },
    el("td", { class: "time", text: formatTime(a.ended_at) }), el("td", {}, taskLink(a.task)),
    el("td", { class: "name", text: shown(a.name) }), el("td", { class: "num", text: a.attempt }),
    el("td", { class: "outcome", text: a.outcome }), el("td", { text: exitText(a.exit_status, a.exit_signal) }),
    el("td", { class: "reason", text: shown(a.reason) })));
  fillTable(document.getElementById("recent"), rows, 7, "none");
}

async function refresh() {
  const answer = computerName ? await getJson("/api/computers/" + encodeURIComponent(computerName))
                              : { status: 404, body: null };
  showStatus([answer]);
  const missing = document.getElementById("missing");
  missing.hidden = answer.status !== 404;
  missing.textContent = missing.hidden ? "" : "There is no computer of that name in the processing system.";
  if (!missing.hidden) document.getElementById("computer").hidden = true;
  if (answer.status !== 200) return;
  const c = answer.body.computer;
  renderFields(c);
  renderRunning(c);
  renderRecent(c);
  document.getElementById("computer").hidden = false;
}

document.getElementById("computer-name").textContent = oneLine(computerName);
document.getElementById("recent-bound").textContent = RECENT_ENDS;
pollEvery(refresh);
