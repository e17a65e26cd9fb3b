// The monitor's main page (after common.js). The view (filters, pages, the
// group shown) lives in the URL; a task and a computer have pages of their
// own (task.js, computer.js).
"use strict";

const GRAPH_MAX_TASKS = 40; // a drawn graph only for a small group

function svg(tag, attributes) {
  const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [key, value] of Object.entries(attributes || {})) node.setAttribute(key, String(value));
  return node;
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

function query(params) {
  const q = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) if (value !== null && value !== "") q.set(key, value);
  return q.toString();
}

async function refresh() {
  running = true;
  lastStart = Date.now();
  const dgroup = view.get("dgroup");
  const requests = [
    getJson("/api/computers"),
    getJson("/api/tasks?" + query({ group: view.get("group") || "", state: view.get("state") || "",
                                     page: pageOf("page") })),
    getJson("/api/groups?" + query({ page: pageOf("gpage"), per_page: 10 })),
    dgroup ? getJson("/api/groups/" + encodeURIComponent(dgroup) + "?" + query({ page: pageOf("dpage") })) : null,
  ];
  const [computers, tasks, groups, group] = await Promise.all(requests);
  try {
    showStatus([computers, tasks, groups, group]);
    if (computers.status === 200) renderComputers(computers.body);
    if (tasks.status === 200) renderTasks(tasks.body);
    if (groups.status === 200) renderGroups(groups.body);
    renderGroupDetail(group);
  } finally {
    running = false;
    clearTimeout(timer);
    timer = setTimeout(refresh, Math.max(0, lastStart + MIN_INTERVAL_MS - Date.now()));
  }
}

// ---- computers ----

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
      el("td", {}, computerLink(c.name)), el("td", { text: shown(c.ip) }), el("td", { text: c.type }),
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
    el("td", {}, taskLink(t.id)),
    el("td", { class: "name", text: t.name }), stateCell(t.state), progressCell(t.progress),
    el("td", { class: "computer" }, t.computer ? computerLink(t.computer) : "\u2013"), el("td", { class: "num", text: t.attempt }),
    el("td", {}, linkButton(String(t.group), () => setView({ dgroup: t.group, dpage: "" }))),
    el("td", { text: formatTime(t.created_at) }), el("td", { text: formatTime(t.started_at) }),
    el("td", { text: formatTime(t.ended_at) }), el("td", { class: "reason", text: shown(t.reason) })));
  document.querySelector("#tasks tbody").replaceChildren(...rows);
  renderPager("tasks-pager", data.page, "page");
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
      el("td", {}, taskLink(t.id)), el("td", { text: t.name }),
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
}

// A task opened on this page once is on its own page now.
if (/^\d+$/.test(view.get("task") || "")) {
  location.replace("/tasks/" + view.get("task"));
} else {
  bindFilters();
  refresh();
}
