// A task's page (after common.js): its public columns, its attempts, the
// tasks it depends on and those that need it. The task's ID is the last
// part of the path (/tasks/ID), so a reload or a link shows the same task.
"use strict";

const taskId = (location.pathname.match(/^\/tasks\/(\d+)$/) || [])[1] || "";

function retriesText(t) {
  return t.retries_used + " of " + t.retries + " used";
}

function renderFields(t) {
  document.title = "Task " + t.id + " - processing system monitor";
  document.getElementById("task-name").textContent = t.name;
  fillList("task-fields", [
    ["State", el("span", { class: "state state-" + t.state, text: t.state }),
     t.state === "running" || t.state === "starting" ? " " + percent(t.progress) : ""],
    ["Computer", t.computer ? computerLink(t.computer) : "\u2013"],
    ["Attempt", String(t.attempt)],
    ["Retries", retriesText(t)],
    ["Exit status", shown(t.exit_status)],
    ["Reason", shown(t.reason)],
    ["Stop request", shown(t.stop_request)],
    ["Owner", shown(t.owner)],
    ["Group", el("a", { class: "link", href: "/?dgroup=" + t.group, text: String(t.group) })],
    ["Priority", String(t.priority)],
    ["Held", t.held ? "yes" : "no"],
    ["Unfinished parents", String(t.unfinished_parents)],
  ]);
  fillList("task-times", [
    ["Created", formatTime(t.created_at)],
    ["Ready", formatTime(t.ready_at)],
    ["Ordered", formatTime(t.ordered_at)],
    ["Started", formatTime(t.started_at)],
    ["Ended", formatTime(t.ended_at)],
    ["Retry due", formatTime(t.retry_at)],
    ["Run-time limit", t.run_time_limit === null ? "system default" : t.run_time_limit + " ms"],
  ]);
}

function renderAttempts(t) {
  const rows = t.attempts.map((a) => el("tr", { "data-attempt": a.attempt },
    el("td", { class: "num", text: a.attempt }),
    el("td", {}, a.computer ? computerLink(a.computer) : "\u2013"),
    el("td", { class: "time", text: formatTime(a.ordered_at) }), el("td", { class: "time", text: formatTime(a.started_at) }),
    el("td", { class: "time", text: formatTime(a.ended_at) }), el("td", { class: "outcome", text: a.outcome }),
    el("td", { text: exitText(a.exit_status, a.exit_signal) }),
    el("td", { class: "reason", text: shown(a.reason) })));
  fillTable(document.getElementById("attempts"), rows, 8, "none yet");
  document.getElementById("attempts-more").textContent = moreText(t.attempts.length, t.attempts_total);
}

function renderRelatives(id, list, total, empty) {
  const rows = list.map((r) => el("tr", { "data-task-id": r.id },
    el("td", {}, taskLink(r.id)), el("td", { class: "name", text: r.name }), stateCell(r.state)));
  fillTable(document.getElementById(id), rows, 3, empty);
  document.getElementById(id + "-more").textContent = moreText(list.length, total);
}

async function refresh() {
  const answer = taskId ? await getJson("/api/tasks/" + taskId) : { status: 404, body: null };
  showStatus([answer]);
  const missing = document.getElementById("missing");
  missing.hidden = answer.status !== 404 && answer.status !== 400;
  missing.textContent = missing.hidden ? "" : "There is no task " + (taskId || "of that ID") + " in the task store.";
  if (!missing.hidden) document.getElementById("task").hidden = true;
  if (answer.status !== 200) return;
  const t = answer.body.task;
  renderFields(t);
  renderAttempts(t);
  renderRelatives("parents", t.parents, t.parents_total, "nothing");
  renderRelatives("children", t.children, t.children_total, "nothing");
  document.getElementById("task").hidden = false;
}

document.getElementById("task-id").textContent = taskId;
pollEvery(refresh);
