// The monitor's page. Everything it shows comes from /api/ and is put on the
// page as text (textContent, text nodes): task names, reasons, computer names
// and the like are user input and never become markup. The view (filters,
// pages, the task and group shown) lives in the URL.
"use strict";

const MIN_INTERVAL_MS = 1000; // never more than one refresh a second
const GRAPH_MAX_TASKS = 40;   // a drawn graph only for a small group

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

function svg(tag, attributes) {
  const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, String(value));
  return node;
}

function shown(value) {
  return value === null || value === undefined || value === "" ? "\u2013" : String(value);
}

// ---- the view, kept in the URL ----

const view = new URLSearchParams(location.search);

function setView(changes) {
  for (const [key, value] of Object.entries(changes)) {
    if (value === null || value === undefined || value === "") view.delete(key);
    else view.set(key, String(value));
  }
  const query = view.toString();
  history.replaceState(null, "", query ? "?" + query : location.pathname);
  refreshSoon();
}

function pageOf(key) {
  const n = parseInt(view.get(key) || "1", 10);
  return Number.isFinite(n) && n > 0 ? n : 1;
}

// ---- polling ----

let lastStart = 0;
let timer = null;
let running = false;
let statesFilled = false;

function refreshSoon() {
  if (running) return; // the running refresh schedules the next one
  clearTimeout(timer);
  timer = setTimeout(refresh, Math.max(0, lastStart + MIN_INTERVAL_MS - Date.now()));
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

function query(params) {
  const q = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) if (value !== null && value !== "") q.set(key, value);
  return q.toString();
}

async function refresh() {
  running = true;
  lastStart = Date.now();
  const task = view.get("task");
  const dgroup = view.get("dgroup");
  const requests = [
    getJson("/api/computers"),
    getJson("/api/tasks?" + query({ group: view.get("group") || "", state: view.get("state") || "",
                                     page: pageOf("page") })),
    getJson("/api/groups?" + query({ page: pageOf("gpage"), per_page: 10 })),
    task ? getJson("/api/tasks/" + encodeURIComponent(task)) : null,
    dgroup ? getJson("/api/groups/" + encodeURIComponent(dgroup) + "?" + query({ page: pageOf("dpage") })) : null,
  ];
  const [computers, tasks, groups, detail, group] = await Promise.all(requests);
  try {
    showStatus([computers, tasks, groups, detail, group]);
    if (computers.status === 200) renderComputers(computers.body);
    if (tasks.status === 200) renderTasks(tasks.body);
    if (groups.status === 200) renderGroups(groups.body);
    renderTaskDetail(detail);
    renderGroupDetail(group);
  } finally {
    running = false;
    clearTimeout(timer);
    timer = setTimeout(refresh, Math.max(0, lastStart + MIN_INTERVAL_MS - Date.now()));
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

// ---- computers ----

// A text from the store on one line: line breaks, tabs and other control
// characters shown as escapes.
function oneLine(text) {
  return String(text).replace(/[\u0000-\u001f\u007f-\u009f\\]/g, (ch) => {
    const named = { "\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\" }[ch];
    return named || "\\x" + ch.charCodeAt(0).toString(16).padStart(2, "0");
  });
}

function activity(c) {
  const parts = [];
  if (!c.active) parts.push("disabled");
  if (c.drained) parts.push("drained: " + oneLine(c.drained));
  return parts.length ? "no (" + parts.join("; ") + ")" : "yes";
}

function renderComputers(data) {
  const rows = data.computers.map((c) => {
    const connection = c.connected ? "connected" : c.lost ? "lost" : "stopped";
    return el("tr", { "data-computer": c.name },
      el("td", { text: c.name }), el("td", { text: shown(c.ip) }), el("td", { text: c.type }),
      el("td", { class: "num", text: shown(c.tasks) }), el("td", { class: "num", text: shown(c.cores) }),
      el("td", { class: "num", text: shown(c.max_tasks) }), el("td", { text: shown(c.version) }),
      el("td", { text: formatTime(c.heartbeat) }), el("td", { text: connection }),
      el("td", { text: activity(c) }));
  });
  document.querySelector("#computers tbody").replaceChildren(...rows);
  document.getElementById("leader").textContent = data.leader
    ? data.leader.name + " (lease until " + formatTime(data.leader.lease_until) + ")" : "none";
}

// ---- tasks ----

function stateCell(state) {
  return el("td", {}, el("span", { class: "state state-" + state, text: state }));
}

function progressCell(progress) {
  const bar = el("progress", { max: 1, value: progress });
  return el("td", {}, bar, " " + Math.round(progress * 1000) / 10 + "%");
}

function linkButton(text, onClick) {
  return el("button", { type: "button", class: "link", text, onclick: onClick });
}

function renderCounts(counts) {
  const selected = view.get("state") || "";
  const items = Object.entries(counts).map(([state, n]) => {
    const button = el("button", { type: "button", class: state === selected ? "selected" : "",
                                  "data-state": state, text: state + ": " + n });
    button.onclick = () => setView({ state: state === selected ? "" : state, page: "" });
    return el("li", {}, button);
  });
  document.getElementById("counts").replaceChildren(...items);
  if (!statesFilled) {
    const select = document.getElementById("filter-state");
    for (const state of Object.keys(counts)) select.append(el("option", { value: state, text: state }));
    select.value = selected;
    statesFilled = true;
  }
}

function renderPager(id, page, key) {
  const pager = document.getElementById(id);
  pager.querySelector(".page-text").textContent =
    "page " + page.number + " of " + page.pages + " (" + page.total + " in all)";
  for (const button of pager.querySelectorAll("button")) {
    const target = page.number + Number(button.dataset.step);
    button.disabled = target < 1 || target > page.pages;
    button.onclick = () => setView({ [key]: target });
  }
}

function renderTasks(data) {
  renderCounts(data.counts);
  const rows = data.tasks.map((t) => el("tr", { "data-task-id": t.id },
    el("td", {}, linkButton(String(t.id), () => setView({ task: t.id }))),
    el("td", { class: "name", text: t.name }), stateCell(t.state), progressCell(t.progress),
    el("td", { class: "computer", text: shown(t.computer) }), el("td", { class: "num", text: t.attempt }),
    el("td", {}, linkButton(String(t.group), () => setView({ dgroup: t.group, dpage: "" }))),
    el("td", { text: formatTime(t.created_at) }), el("td", { text: formatTime(t.started_at) }),
    el("td", { text: formatTime(t.ended_at) }), el("td", { class: "reason", text: shown(t.reason) })));
  document.querySelector("#tasks tbody").replaceChildren(...rows);
  renderPager("tasks-pager", data.page, "page");
}

function relativesList(list, total) {
  const items = list.map((r) => el("span", {}, linkButton("#" + r.id, () => setView({ task: r.id })),
                                   " " + r.name + " (" + r.state + ")  "));
  if (total > list.length) items.push(el("span", { text: "and " + (total - list.length) + " more" }));
  return items.length ? items : ["none"];
}

function renderTaskDetail(answer) {
  const section = document.getElementById("task-detail");
  section.hidden = !answer;
  if (!answer) return;
  const fields = document.getElementById("task-detail-fields");
  document.getElementById("task-detail-id").textContent = view.get("task");
  if (answer.status !== 200) {
    if (answer.status === 404 || answer.status === 400)
      fields.replaceChildren(el("dt", { text: "Not found" }), el("dd", { text: answer.body.message }));
    return;
  }
  const t = answer.body.task;
  const rows = [
    ["Name", t.name], ["State", t.state], ["Progress", Math.round(t.progress * 1000) / 10 + "%"],
    ["Computer", shown(t.computer)], ["Attempt", t.attempt], ["Priority", t.priority], ["Group", String(t.group)],
    ["Owner", shown(t.owner)], ["Created", formatTime(t.created_at)], ["Ready", formatTime(t.ready_at)], ["Started", formatTime(t.started_at)],
    ["Ended", formatTime(t.ended_at)], ["Exit status", shown(t.exit_status)], ["Reason", shown(t.reason)],
    ["Stop request", shown(t.stop_request)],
    ["Run-time limit", t.run_time_limit === null ? "system default" : t.run_time_limit + " ms"],
  ];
  const nodes = [];
  for (const [label, value] of rows) nodes.push(el("dt", { text: label }), el("dd", { text: String(value) }));
  nodes.push(el("dt", { text: "Depends on" }), el("dd", {}, ...relativesList(t.parents, t.parents_total)));
  nodes.push(el("dt", { text: "Needed by" }), el("dd", {}, ...relativesList(t.children, t.children_total)));
  fields.replaceChildren(...nodes);
}

// ---- groups ----

function countsText(counts) {
  return Object.entries(counts).filter(([, n]) => n > 0).map(([s, n]) => s + " " + n).join(", ");
}

function renderGroups(data) {
  const rows = data.groups.map((g) => el("tr", { "data-group": String(g.group) },
    el("td", {}, linkButton(String(g.group), () => setView({ dgroup: g.group, dpage: "" }))),
    el("td", { class: "num", text: g.tasks }), el("td", { text: countsText(g.counts) }),
    el("td", { text: formatTime(g.created_at) }), el("td", { text: formatTime(g.last_ended_at) })));
  document.querySelector("#groups tbody").replaceChildren(...rows);
  renderPager("groups-pager", data.page, "gpage");
}

function renderGroupDetail(answer) {
  const section = document.getElementById("group-detail");
  section.hidden = !answer || answer.status !== 200;
  if (section.hidden) return;
  const data = answer.body;
  document.getElementById("group-detail-id").textContent = String(data.group);
  const rows = data.tasks.map((t) => {
    const parents = t.parents.map((p) => el("span", { class: "state-" + p.state },
      "#" + p.id + " (" + p.state + (p.in_group ? "" : ", other group") + ")  "));
    if (t.parents_total > t.parents.length) parents.push("and " + (t.parents_total - t.parents.length) + " more");
    return el("tr", { "data-task-id": t.id },
      el("td", {}, linkButton(String(t.id), () => setView({ task: t.id }))), el("td", { text: t.name }),
      stateCell(t.state), el("td", {}, ...(parents.length ? parents : ["nothing"])));
  });
  document.querySelector("#group-tasks tbody").replaceChildren(...rows);
  renderPager("group-pager", data.page, "dpage");
  const small = data.page.total <= GRAPH_MAX_TASKS && data.tasks.length === data.page.total;
  document.getElementById("group-graph").replaceChildren(...(small ? [drawGraph(data.tasks)] : []));
}

// Columns by depth (the longest chain of parents within the group), an
// arrow from each parent to its child.
function drawGraph(tasks) {
  const byId = new Map(tasks.map((t) => [t.id, t]));
  const depth = new Map();
  const depthOf = (t, seen) => {
    if (depth.has(t.id)) return depth.get(t.id);
    if (seen.has(t.id)) return 0;
    seen.add(t.id);
    let d = 0;
    for (const p of t.parents) if (byId.has(p.id)) d = Math.max(d, depthOf(byId.get(p.id), seen) + 1);
    depth.set(t.id, d);
    return d;
  };
  const columns = [];
  for (const t of tasks) {
    const d = depthOf(t, new Set());
    (columns[d] = columns[d] || []).push(t);
  }
  const place = new Map();
  columns.forEach((column, x) => column.forEach((t, y) => place.set(t.id, { x: 20 + x * 130, y: 20 + y * 34 })));
  const height = 40 + 34 * Math.max(...columns.map((c) => c.length));
  const root = svg("svg", { width: 40 + columns.length * 130, height, role: "img" });
  for (const t of tasks)
    for (const p of t.parents) {
      if (!place.has(p.id)) continue;
      const from = place.get(p.id);
      const to = place.get(t.id);
      root.append(svg("line", { x1: from.x + 100, y1: from.y + 12, x2: to.x, y2: to.y + 12, stroke: "#8a93a3" }));
    }
  const colors = { waiting: "#e6e7ea", ready: "#dbe8f7", starting: "#ebdff7", running: "#d6f0dc",
                   finished: "#cfe3cf", failed: "#f6d3d3", cancelled: "#f4e5c6" };
  for (const t of tasks) {
    const { x, y } = place.get(t.id);
    const label = svg("text", { x: x + 6, y: y + 16 });
    label.textContent = "#" + t.id + " " + t.state;
    const title = svg("title");
    title.textContent = t.name;
    const box = svg("g", { "data-task-id": t.id });
    box.append(svg("rect", { x, y, width: 100, height: 24, rx: 4, fill: colors[t.state] || "#eee",
                              stroke: "#6b7280" }), label, title);
    root.append(box);
  }
  return root;
}

// ---- start ----

function bindFilters() {
  const group = document.getElementById("filter-group");
  group.value = view.get("group") || "";
  group.onchange = () => setView({ group: group.value.trim(), page: "" });
  const state = document.getElementById("filter-state");
  state.onchange = () => setView({ state: state.value, page: "" });
  document.getElementById("filter-clear").onclick = () => {
    group.value = "";
    state.value = "";
    setView({ group: "", state: "", page: "" });
  };
  document.getElementById("task-detail-close").onclick = () => setView({ task: "" });
}

bindFilters();
refresh();
