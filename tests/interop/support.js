// What the interoperability tests share: the built programs, a stand-in browser on a control
// directory of its own, MCP client sessions through the shim or straight to a server, and a
// look at the processes that are left once a session is over.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { hangBound, shellQuote } from '../hang_bound.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.HALVOREN_BUILD_DIR;
if (!buildDir) throw new Error('HALVOREN_BUILD_DIR must name the build directory (run.sh sets it)');
const shimPath = join(buildDir, 'halvoren_mcp_shim');
const standInPath = join(buildDir, 'stand_in', 'halvoren_stand_in_browser');
const launcherPath = join(here, 'shim_launcher.sh');

export const everythingServer = {
  command: process.execPath,
  args: [join(here, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js'), 'stdio'],
};

// Only a hang gets this far: every wait below ends on an event long before it in a good run.
const { withinHangBound, waitUntil } = hangBound(20_000);
export { waitUntil };

export function shellCommand({ command, args }) {
  return `exec ${[command, ...args].map(shellQuote).join(' ')}`;
}

export function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code !== 'ESRCH';
  }
}

// Everything started below `pid`, zombies included: a child not yet reaped is still left behind.
export function descendantsOf(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // it ended while we looked
    }
    // The command name in parentheses may hold spaces; the parent pid is the second field
    // after it.
    parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
  }
  const found = [];
  for (const [candidate, parent] of parents) {
    for (let above = parent; above > 1; above = parents.get(above) ?? 0) {
      if (above === pid) {
        found.push(candidate);
        break;
      }
    }
  }
  return found;
}

function newClient() {
  return new Client({ name: 'halvoren-interop-test', version: '1.0.0' });
}

export function newControlDir() {
  return mkdtempSync(join(tmpdir(), 'halvoren-interop-'));
}

// Starts the stand-in browser, on a fresh control directory unless given one, and returns once
// it accepts.
export async function startStandIn(args = [], controlDir = newControlDir()) {
  const child = spawn(standInPath, [`--control-dir=${controlDir}`, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (text) => {
    stderr += text;
  });
  const ended = new Promise((resolve) => child.once('close', resolve));
  const ready = await withinHangBound(
    new Promise((resolve) => {
      createInterface({ input: child.stdout }).once('line', resolve);
      child.once('error', () => resolve(null));
      ended.then(() => resolve(null));
    }),
    'the stand-in to be ready');
  assert.equal(ready, `ready ${controlDir}`, `the stand-in did not start: ${stderr}`);
  return {
    controlDir,
    pid: child.pid,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await withinHangBound(ended, 'the stand-in to stop');
    },
    // As a browser crashes: its files stay behind.
    async kill() {
      child.kill('SIGKILL');
      await withinHangBound(ended, 'the killed stand-in to end');
    },
    async dispose() {
      await this.stop();
      rmSync(controlDir, { recursive: true, force: true });
    },
  };
}

// An MCP client whose server is the shim, started as a client's configuration would start it.
// `closed` turns true when the client sees the server process go. The client and its stdio
// transport are the stateful era's SDK unless another SDK's are given.
export function shimSession(
    controlDir, { args = [], client = newClient(), Transport = StdioClientTransport } = {}) {
  const recordDir = mkdtempSync(join(tmpdir(), 'halvoren-interop-shim-'));
  const transport = new Transport({
    command: launcherPath,
    args: [recordDir, shimPath, `--halvoren-control-dir=${controlDir}`, ...args],
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.setEncoding('utf8').on('data', (text) => {
    stderr += text;
  });
  const stderrEnded = new Promise((resolve) => transport.stderr.once('end', resolve));
  const session = { client, transport, closed: false, stderr: () => stderr };
  client.onclose = () => {
    session.closed = true;
  };
  session.connect = () => client.connect(transport);
  session.shimPid = () => Number(readFileSync(join(recordDir, 'pid'), 'utf8'));
  // Once the session is over: the shim's exit status (null when it was killed or never
  // ended), all it wrote to stderr, and its pid.
  session.outcome = async () => {
    await withinHangBound(stderrEnded, 'the end of the shim\'s stderr (it may still run)');
    let status = null;
    try {
      status = Number(readFileSync(join(recordDir, 'status'), 'utf8'));
    } catch {
      // the launcher was killed before it could record the status
    }
    return { status, stderr, pid: session.shimPid() };
  };
  session.dispose = async () => {
    await client.close();
    try {
      const pid = session.shimPid();
      if (isAlive(pid)) process.kill(pid, 'SIGKILL');
    } catch {
      // the shim never started
    }
    rmSync(recordDir, { recursive: true, force: true });
  };
  return session;
}

// After the client has closed: the shim ended with status 0 without a word on stderr, and
// neither it nor anything the stand-in started for it still runs.
export async function assertCleanEnd(session, standIn) {
  assert.ok(session.closed, 'the client did not see the shim end');
  const { status, stderr, pid } = await session.outcome();
  assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
  assert.equal(isAlive(pid), false, `the shim (pid ${pid}) still runs`);
  await waitUntil(() => descendantsOf(standIn.pid).length === 0,
                  () => `the stand-in still has children: ${descendantsOf(standIn.pid).join(' ')}`);
  assert.ok(isAlive(standIn.pid), 'the stand-in itself ended');
}

// An MCP client connected straight to a stdio server, with no shim in between.
export async function directClient(server) {
  const client = newClient();
  await client.connect(new StdioClientTransport({ ...server, stderr: 'ignore' }));
  return client;
}
