// The console's page in headless chromium against the real console and agent binaries:
// agents listed with their commands, a tcping run whose output arrives while it runs, an
// error shown as an error, two runs at once, a stop, and an agent that goes and comes back.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const consoleBinary = process.env.VESK_CONSOLE;
const agentBinary = process.env.VESK_AGENT;
const chromiumPath = process.env.VESK_CHROMIUM || '/usr/bin/chromium';

function skip(reason) {
  console.log(`SKIPPED: ${reason}; scripts/install-browser-test-deps.sh installs what it needs`);
  process.exit(77);
}
if (!fs.existsSync(chromiumPath)) skip(`${chromiumPath} is missing`);
if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
  skip('tests/browser/node_modules has no playwright-core');
}
assert.ok(consoleBinary && agentBinary, 'VESK_CONSOLE and VESK_AGENT name the binaries');
const {chromium} = await import('playwright-core');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-browser-test-'));
const children = new Set();

function start(program, args) {
  const child = spawn(program, args, {stdio: ['ignore', 'pipe', 'pipe']});
  child.output = '';
  const collect = (chunk) => {
    child.output += chunk;
    child.emit('output');
  };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  children.add(child);
  return child;
}

// Resolves with the match once the child's output matches, or fails after the timeout.
function waitForOutput(child, pattern, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      const match = child.output.match(pattern);
      if (match) {
        clearTimeout(timer);
        child.off('output', check);
        resolve(match);
      }
    };
    const timer = setTimeout(() => {
      child.off('output', check);
      reject(new Error(`no ${pattern} in output:\n${child.output}`));
    }, timeoutMs);
    child.on('output', check);
    check();
  });
}

async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  await child.exited;
  children.delete(child);
}

test('the console page runs, streams and stops commands on a real agent', {timeout: 120000},
     async () => {
  const password = `browser-${process.pid}-${Date.now()}`;
  const consoleProcess = start(consoleBinary, ['--port', '0', '--password', password]);
  const [, port] = await waitForOutput(consoleProcess, /Console page at http:\/\/127\.0\.0\.1:(\d+)\//);

  const configPath = path.join(scratch, 'agent.yaml');
  fs.writeFileSync(configPath, `
server: {host: 127.0.0.1, port: ${port}, password: "${password}", tls: false}
agent:
  name: browser-agent
  group: lab
  details: {location: Test bench, datacenter: Loopback, test_ip: 127.0.0.1,
            description: "<img src=x onerror=alert(1)>"}
commands:
  tcping: {use_plugin: tcping, description: "TCP connect time to host:port"}
  nap: {template: sleep 60, ignore_target: true, description: Sleeps a minute}
`);
  let agent = start(agentBinary, ['-c', configPath]);
  await waitForOutput(consoleProcess, /Agent browser-agent connected/);

  // Something to tcping that answers on loopback.
  const listener = net.createServer((socket) => socket.destroy());
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  const tcpPort = listener.address().port;

  const userDataDir = fs.mkdtempSync(path.join(scratch, 'chromium-'));
  const browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 30000,
  });
  try {
    const page = browser.pages()[0] || await browser.newPage();
    page.setDefaultTimeout(15000);
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(error));
    page.on('dialog', (dialog) => {
      pageErrors.push(new Error(`unexpected dialog: ${dialog.message()}`));
      dialog.dismiss();
    });
    await page.goto(`http://127.0.0.1:${port}/`);

    // The agent with its group, details and commands; its text stays text.
    const card = page.locator('.agent.online', {hasText: 'browser-agent'});
    await card.waitFor();
    await assert.doesNotReject(card.locator('.group', {hasText: 'lab'}).waitFor());
    assert.match(await card.locator('.details').innerText(), /Test bench/);
    assert.match(await card.locator('.details').innerText(), /<img src=x onerror=alert\(1\)>/);
    assert.equal(await card.locator('.details img').count(), 0);
    assert.match(await card.locator('.commands').innerText(),
                 /tcping[\s\S]*TCP connect time to host:port[\s\S]*nap[\s\S]*Sleeps a minute/);

    // A tcping run: its lines arrive while it runs, then it completes.
    await page.selectOption('#command', 'tcping');
    await page.fill('#target', `127.0.0.1:${tcpPort}`);
    await page.click('#run');
    const tcping = page.locator('.run', {hasText: `127.0.0.1:${tcpPort}`});
    await tcping.locator('.output', {hasText: 'seq=0'}).waitFor();
    assert.equal(await tcping.locator('.status').innerText(), 'Running');
    await tcping.locator('.status', {hasText: 'Completed'}).waitFor();
    const output = await tcping.locator('.output').innerText();
    assert.match(output, /^TCPing 127\.0\.0\.1/);
    assert.equal(output.match(/Response from 127\.0\.0\.1/g).length, 4);
    assert.match(output, /TCP ping statistics/);
    assert.ok(await tcping.locator('.stop').isHidden());

    // A target the agent refuses: the run fails and its message is shown as an error.
    await page.fill('#target', 'no such target!');
    await page.click('#run');
    const refused = page.locator('.run.failed', {hasText: 'no such target!'});
    await refused.locator('.status', {hasText: 'Failed'}).waitFor();
    assert.ok((await refused.locator('.output .error').innerText()).length > 0);

    // Two runs at once: a long one and a tcping beside it; then the long one is stopped.
    await page.selectOption('#command', 'nap');
    assert.ok(await page.isDisabled('#target'));
    await page.click('#run');
    const nap = page.locator('.run', {has: page.locator('.command', {hasText: 'nap'})});
    await nap.locator('.status', {hasText: 'Running'}).waitFor();
    await page.selectOption('#command', 'tcping');
    await page.fill('#target', `127.0.0.1:${tcpPort}`);
    await page.click('#run');
    const second = page.locator('.run', {hasText: `127.0.0.1:${tcpPort}`}).first();
    await second.locator('.output', {hasText: 'seq=1'}).waitFor();
    assert.equal(await nap.locator('.status').innerText(), 'Running');
    await nap.locator('.stop').click();
    await nap.locator('.status', {hasText: 'Stopped'}).waitFor({timeout: 10000});
    assert.ok(await nap.locator('.stop').isHidden());
    await second.locator('.status', {hasText: 'Completed'}).waitFor();

    // The agent goes away and comes back: offline, then listed once, online again.
    await stop(agent);
    await page.locator('.agent.offline', {hasText: 'browser-agent'}).waitFor();
    agent = start(agentBinary, ['-c', configPath]);
    await page.locator('.agent.online', {hasText: 'browser-agent'}).waitFor();
    assert.equal(await page.locator('.agent').count(), 1);

    assert.deepEqual(pageErrors, []);
  } finally {
    await browser.close();
    listener.close();
  }
});

test.after(async () => {
  await Promise.all([...children].map(stop));
  fs.rmSync(scratch, {recursive: true, force: true});
});
