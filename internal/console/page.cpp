/*
 * Holds the console's single web page as three raw string literals compiled into the binary, each
 * handed out as a view of static data, so the views stay valid for the whole program and nothing
 * is read from disk. The HTML loads the other two by URL (/app.css and /app.js), and the script
 * finds the page's containers by element id, so the ids and class names must agree across all
 * three strings. Neither script nor style is inline in the HTML, which is what lets the server's
 * Content-Security-Policy allow only same-origin scripts and styles.
 */
#include "internal/console/page.hpp"

namespace vesk::console {
namespace {

// The page skeleton: the agents panel, the runs list and both selects start empty, and the script
// fills them by id. The script is loaded with defer and also waits for DOMContentLoaded before
// touching any element. The link badge reads as connecting until the socket opens. Submitting the
// form goes through the script, which cancels the browser's own submission and sends a WebSocket
// message instead. The target field is limited to 1024 characters by its maxlength.
constexpr std::string_view kHtml = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VESK console</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header class="top">
  <h1>VESK console</h1>
  <span id="link" class="link connecting">Connecting…</span>
</header>
<main>
  <section class="agents-panel">
    <h2>Agents</h2>
    <p id="no-agents" class="empty">No agent has connected yet. Start one whose configuration
      names this console as its server.</p>
    <div id="agents"></div>
  </section>
  <section class="work-panel">
    <h2>Run a command</h2>
    <form id="run-form" autocomplete="off">
      <label>Agent <select id="agent" required></select></label>
      <label>Command <select id="command" required></select></label>
      <p id="command-description" class="hint"></p>
      <label>Target <input id="target" maxlength="1024" spellcheck="false"
        placeholder="host name, address, or host:port"></label>
      <label>IP version <select id="ip-version">
        <option value="auto">auto</option>
        <option value="ipv4">IPv4</option>
        <option value="ipv6">IPv6</option>
      </select></label>
      <button id="run" type="submit">Run</button>
    </form>
    <p id="notice" class="notice" role="alert" hidden></p>
    <h2>Runs</h2>
    <p id="no-runs" class="empty">No runs yet.</p>
    <div id="runs"></div>
  </section>
</main>
</body>
</html>
)page";

// The script's link to the console opens a WebSocket on the page's own host at /ws/ui, using wss
// when the page came over https. On close, only the socket still held in state.socket retries, two
// seconds later, so a stale socket's late close cannot start a second retry chain. Text that is
// not JSON is dropped. A snapshot clears both maps and both lists before rebuilding, so a
// reconnect never duplicates cards, and agent and run messages replace an entry by id or add one.
// send shows a notice rather than queuing while the socket is not open.
constexpr std::string_view kScript = R"page('use strict';
// Everything an agent or the console sends is shown through textContent and attribute
// values, never parsed as markup.

const state = {
  agents: new Map(),  // id -> {info, node}
  runs: new Map(),    // id -> {info, node}
  socket: null,
};

const byId = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// The page's own link to the console; it comes back by itself when the console restarts.
function connect() {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  const socket = new WebSocket(scheme + location.host + '/ws/ui');
  state.socket = socket;
  setLink('connecting', 'Connecting…');
  socket.onopen = () => setLink('up', 'Connected');
  socket.onmessage = (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch (e) {
      return;
    }
    handle(message);
  };
  socket.onclose = () => {
    if (state.socket !== socket) return;
    state.socket = null;
    setLink('down', 'Disconnected from the console, retrying…');
    setTimeout(connect, 2000);
  };
}

function setLink(kind, text) {
  const link = byId('link');
  link.className = 'link ' + kind;
  link.textContent = text;
}

function send(message) {
  if (!state.socket || state.socket.readyState !== WebSocket.OPEN) {
    showNotice('Not connected to the console');
    return;
  }
  state.socket.send(JSON.stringify(message));
}

function handle(message) {
  switch (message.type) {
    case 'snapshot':
      state.agents.clear();
      state.runs.clear();
      byId('agents').replaceChildren();
      byId('runs').replaceChildren();
      for (const agent of message.agents) upsertAgent(agent);
      for (const run of message.runs) upsertRun(run);
      break;
    case 'agent':
      upsertAgent(message.agent);
      break;
    case 'agent_removed':
      removeAgent(message.id);
      break;
    case 'run':
      upsertRun(message.run);
      break;
    case 'output':
      applyOutput(message);
      return;
    case 'notice':
      showNotice(message.message);
      return;
    default:
      return;
  }
  // Only agent changes touch the form: rebuilding its lists on every output message would
  // close a list the user has open.
  refreshForm();
  byId('no-agents').hidden = state.agents.size > 0;
  byId('no-runs').hidden = state.runs.size > 0;
}

function showNotice(text) {
  const notice = byId('notice');
  notice.textContent = text;
  notice.hidden = false;
}

// ---- agents ----

function upsertAgent(info) {
  const node = renderAgent(info);
  const known = state.agents.get(info.id);
  if (known) {
    known.node.replaceWith(node);
  } else {
    byId('agents').append(node);
  }
  state.agents.set(info.id, {info, node});
}

function removeAgent(id) {
  const known = state.agents.get(id);
  if (!known) return;
  known.node.remove();
  state.agents.delete(id);
}

function renderAgent(info) {
  const card = el('article', 'agent ' + (info.online ? 'online' : 'offline'));
  card.dataset.agentId = String(info.id);
  const head = el('header');
  head.append(el('h3', 'name', info.name || '(unnamed)'));
  if (info.group) head.append(el('span', 'group', info.group));
  head.append(el('span', 'state', info.online ? 'online' : 'offline'));
  card.append(head);

  const details = el('dl', 'details');
  const rows = [
    ['Location', info.details.location],
    ['Datacenter', info.details.datacenter],
    ['Test IP', info.details.test_ip],
    ['Description', info.details.description],
    ['Connected from', info.address],
  ];
  for (const [label, value] of rows) {
    if (!value) continue;
    details.append(el('dt', '', label), el('dd', '', value));
  }
  card.append(details);

  const list = el('ul', 'commands');
  for (const command of info.commands) {
    const item = el('li');
    const pick = el('button', 'command-name', command.name);
    pick.type = 'button';
    pick.disabled = !info.online;
    pick.title = 'Choose this command';
    pick.addEventListener('click', () => chooseCommand(info.id, command.name));
    item.append(pick);
    const kind = command.use_plugin ? 'plugin ' + command.use_plugin : command.template;
    if (kind) item.append(el('code', 'kind', kind));
    if (command.description) item.append(el('span', 'description', command.description));
    list.append(item);
  }
  if (info.commands.length === 0) list.append(el('li', 'empty', 'No commands allowed'));
  card.append(list);
  return card;
}

// ---- the form ----

function onlineAgents() {
  return [...state.agents.values()].map((a) => a.info).filter((a) => a.online);
}

function selectedAgent() {
  const known = state.agents.get(Number(byId('agent').value));
  return known && known.info.online ? known.info : null;
}

function selectedCommand() {
  const agent = selectedAgent();
  if (!agent) return null;
  return agent.commands.find((c) => c.name === byId('command').value) || null;
}

function fillSelect(select, entries) {
  const previous = select.value;
  select.replaceChildren();
  for (const [value, label] of entries) {
    const option = el('option', '', label);
    option.value = value;
    select.append(option);
  }
  if (entries.some(([value]) => value === previous)) select.value = previous;
}

function refreshForm() {
  const agents = onlineAgents();
  fillSelect(byId('agent'), agents.map((a) => [String(a.id), a.group ? a.name + ' (' + a.group + ')' : a.name]));
  const agent = selectedAgent();
  fillSelect(byId('command'), agent ? agent.commands.map((c) => [c.name, c.name]) : []);
  const command = selectedCommand();
  byId('command-description').textContent = command ? command.description : '';
  const target = byId('target');
  target.disabled = !!(command && command.ignore_target);
  target.placeholder = target.disabled ? 'this command takes no target'
                                       : 'host name, address, or host:port';
  byId('run').disabled = !command;
}

function chooseCommand(agentId, name) {
  byId('agent').value = String(agentId);
  refreshForm();
  byId('command').value = name;
  refreshForm();
  byId('target').focus();
}

function submitRun(event) {
  event.preventDefault();
  const agent = selectedAgent();
  const command = selectedCommand();
  if (!agent || !command) {
    showNotice('Choose a connected agent and one of its commands');
    return;
  }
  byId('notice').hidden = true;
  send({
    type: 'execute',
    agent_id: agent.id,
    command: command.name,
    target: byId('target').value.trim(),
    ip_version: byId('ip-version').value,
  });
}

// ---- runs ----

function upsertRun(info) {
  const known = state.runs.get(info.id);
  if (known) {
    known.info = info;
    renderRun(known);
    return;
  }
  // The run's elements are made once and then updated in place, so that a Stop button is
  // never swapped for another under the pointer while output streams in.
  const entry = {info, node: el('article', 'run')};
  entry.node.dataset.runId = info.id;
  const head = el('header');
  head.append(el('span', 'agent-name', info.agent));
  head.append(el('span', 'command', info.command));
  if (info.target) head.append(el('span', 'target', info.target));
  if (info.ip_version && info.ip_version !== 'auto') head.append(el('span', 'ip', info.ip_version));
  entry.status = el('span', 'status');
  entry.stop = el('button', 'stop', 'Stop');
  entry.stop.type = 'button';
  entry.stop.addEventListener('click', () => {
    entry.stop.disabled = true;
    send({type: 'stop', run_id: info.id});
  });
  head.append(entry.status, entry.stop);
  entry.output = el('pre', 'output');
  entry.node.append(head, entry.output);
  state.runs.set(info.id, entry);
  byId('runs').prepend(entry.node);
  renderRun(entry);
}

// "replace": the text is all output so far; "append": it follows what we hold. Appended
// text of a message that reports an error is shown as an error.
function applyOutput(message) {
  const entry = state.runs.get(message.run_id);
  if (!entry) return;
  const info = entry.info;
  if (message.mode === 'replace') {
    info.segments = [{text: message.output, error: false}];
  } else if (message.output) {
    info.segments.push({text: message.output, error: message.is_error});
  }
  info.failed = info.failed || message.is_error;
  info.complete = message.is_complete;
  renderRun(entry);
}

function runStatus(info) {
  // A stopped command usually ends with an error (its signal); it was asked for, though.
  if (info.complete && info.stopping) return ['stopped', 'Stopped'];
  if (info.complete) return info.failed ? ['failed', 'Failed'] : ['completed', 'Completed'];
  return info.stopping ? ['running', 'Stopping…'] : ['running', 'Running'];
}

function renderRun(entry) {
  const {info, node, output} = entry;
  const [kind, label] = runStatus(info);
  node.className = 'run ' + kind;
  entry.status.textContent = label;
  entry.stop.hidden = info.complete;
  if (info.stopping) entry.stop.disabled = true;
  // Follow the output as it grows, unless the reader scrolled up.
  const atEnd = output.scrollTop + output.clientHeight >= output.scrollHeight - 4;
  output.replaceChildren(
      ...info.segments.map((segment) => el('span', segment.error ? 'error' : 'text', segment.text)));
  if (atEnd) output.scrollTop = output.scrollHeight;
}

document.addEventListener('DOMContentLoaded', () => {
  byId('run-form').addEventListener('submit', submitRun);
  byId('agent').addEventListener('change', refreshForm);
  byId('command').addEventListener('change', refreshForm);
  refreshForm();
  connect();
});
)page";

// Class names here mirror the script's state: the link badge takes up, connecting or down; agent
// cards take online or offline; run cards take running, completed, failed or stopped as picked by
// runStatus. Renaming a class on either side drops its styling. :empty hides a blank command hint
// and a run with no output yet. The output block has a capped height and scrolls, which is what
// renderRun's follow-the-end check measures. Below 900 pixels wide, the two panels stack into one
// column.
constexpr std::string_view kStyle = R"page(:root {
  --ink: #1d2329;
  --muted: #66707a;
  --line: #d9dee3;
  --panel: #ffffff;
  --back: #f3f5f7;
  --accent: #0b63c5;
  --good: #1f7a3a;
  --bad: #b3261e;
  font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif;
  color: var(--ink);
  background: var(--back);
}
body { margin: 0; }
.top {
  display: flex; align-items: baseline; gap: 1rem;
  padding: 0.8rem 1.5rem; background: #1d2329; color: #fff;
}
.top h1 { margin: 0; font-size: 1.2rem; }
.link { font-size: 0.85rem; }
.link.up { color: #8fdc9f; }
.link.connecting { color: #f5d36b; }
.link.down { color: #ff9a92; }
main {
  display: grid; grid-template-columns: minmax(280px, 1fr) minmax(0, 2fr);
  gap: 1.5rem; padding: 1.5rem; align-items: start;
}
@media (max-width: 900px) { main { grid-template-columns: 1fr; } }
h2 { font-size: 1rem; margin: 0 0 0.6rem; color: var(--muted); text-transform: uppercase;
     letter-spacing: 0.04em; }
section > h2:not(:first-child) { margin-top: 1.5rem; }
.empty { color: var(--muted); }
.agent, .run, form {
  background: var(--panel); border: 1px solid var(--line); border-radius: 6px;
  padding: 0.8rem 1rem; margin-bottom: 0.8rem;
}
.agent header, .run header { display: flex; flex-wrap: wrap; align-items: center; gap: 0.5rem; }
.agent h3 { margin: 0; font-size: 1.05rem; }
.group { background: #e6eef8; color: var(--accent); border-radius: 4px; padding: 0 0.4rem;
         font-size: 0.85rem; }
.state { margin-left: auto; font-size: 0.85rem; }
.agent.online .state { color: var(--good); }
.agent.offline { opacity: 0.6; }
.agent.offline .state { color: var(--bad); }
.details { display: grid; grid-template-columns: max-content 1fr; gap: 0.1rem 0.8rem;
           margin: 0.6rem 0; font-size: 0.9rem; }
.details dt { color: var(--muted); }
.details dd { margin: 0; overflow-wrap: anywhere; }
.commands { list-style: none; padding: 0; margin: 0; border-top: 1px solid var(--line); }
.commands li { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0.4rem;
               padding: 0.35rem 0; border-bottom: 1px solid var(--line); }
.commands li:last-child { border-bottom: none; }
.command-name { font-weight: 600; }
.kind { font-size: 0.8rem; color: var(--muted); }
.description { flex-basis: 100%; font-size: 0.9rem; }
form { display: grid; grid-template-columns: repeat(auto-fit, minmax(170px, 1fr)); gap: 0.6rem;
       align-items: end; }
label { display: flex; flex-direction: column; gap: 0.2rem; font-size: 0.85rem;
        color: var(--muted); }
input, select, button { font: inherit; padding: 0.35rem 0.5rem; border: 1px solid var(--line);
                        border-radius: 4px; background: #fff; color: var(--ink); }
input:disabled { background: var(--back); }
button { cursor: pointer; }
button:disabled { cursor: default; opacity: 0.5; }
#run { background: var(--accent); color: #fff; border-color: var(--accent); }
.hint { grid-column: 1 / -1; margin: 0; font-size: 0.9rem; color: var(--muted); }
.hint:empty { display: none; }
.notice { background: #fdecea; color: var(--bad); border: 1px solid #f5c2bd; border-radius: 4px;
          padding: 0.5rem 0.8rem; }
.run .agent-name { font-weight: 600; }
.run .command { font-family: ui-monospace, monospace; }
.run .target, .run .ip { color: var(--muted); font-family: ui-monospace, monospace; }
.run .status { margin-left: auto; font-size: 0.85rem; font-weight: 600; }
.run.running .status { color: var(--accent); }
.run.completed .status { color: var(--good); }
.run.failed .status { color: var(--bad); }
.run.stopped .status { color: var(--muted); }
.run.failed { border-color: #f5c2bd; }
.stop { color: var(--bad); border-color: #f5c2bd; }
.output { margin: 0.6rem 0 0; padding: 0.6rem; background: #14181c; color: #e8eaed;
          border-radius: 4px; max-height: 28rem; overflow: auto; white-space: pre-wrap;
          overflow-wrap: anywhere; font: 0.85rem/1.4 ui-monospace, monospace; }
.output:empty { display: none; }
.output .error { color: #ff9a92; font-weight: 600; }
)page";

}  // namespace

// The form's fields feed the execute message the script sends. The agent select's value is the
// agent id as text, turned back into a number with Number for the map lookup. The command select
// holds command names, the target is trimmed, and ip-version sends auto, ipv4 or ipv6. Only online
// agents are listed. fillSelect keeps the earlier choice only while it is still offered; otherwise
// the first option shows. chooseCommand refreshes twice: first to fill the chosen agent's commands
// so the name can be selected, then to update the description, target field and Run button for
// that command.
std::string_view PageHtml() {
    return kHtml;
}

// In run cards, "replace" output resets the segments to one non-error segment, while "append" adds
// one flagged with is_error. failed stays true once set, and complete follows is_complete.
// Example: appending "a", then appending "b" with is_error, then a message with is_complete gives
// two segments and the status Failed, or Stopped if the run info says stopping. Stop disables
// itself on click, sends a stop message with the run id, and is hidden once the run completes.
// Output keeps following its end only if it was within 4 pixels of the bottom before the redraw.
// New runs go on top.
std::string_view PageScript() {
    return kScript;
}

// Served as /app.css under text/css with nosniff. Since the page has no inline style attribute or
// block, the server's style-src 'self' policy leaves all of the page's styling in force.
std::string_view PageStyle() {
    return kStyle;
}

}  // namespace vesk::console
