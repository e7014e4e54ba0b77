// The processes of a traced session: the stand-in browser serving browser_server.js on a control
// directory of its own, and the shim started with the trace on, spoken to by an official MCP
// client over the shim's own stdin and stdout. Every message that passes either way is kept,
// with the time it was sent or received, to be set beside the trace.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';

import { hangBound, shellQuote } from '../hang_bound.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.HALVOREN_BUILD_DIR;
if (!buildDir) throw new Error('HALVOREN_BUILD_DIR must name the build directory (run.sh sets it)');
const shimPath = join(buildDir, 'halvoren_mcp_shim');
const standInPath = join(buildDir, 'stand_in', 'halvoren_stand_in_browser');

// Only a hang gets this far: every wait below ends on an event long before it in a good run.
export const { withinHangBound, waitUntil } = hangBound(30_000);

// The wall clock in nanoseconds, as the trace's times count, to a microsecond or so.
export function nowNanos() {
  return BigInt(Math.round((performance.timeOrigin + performance.now()) * 1e3)) * 1000n;
}

// A scratch directory directly under /tmp, so that the stand-in's socket path stays far below
// the 103 bytes a Unix socket address holds.
export function scratchDir() {
  return mkdtempSync(join(tmpdir(), 'halvoren-otel-'));
}

export async function startStandIn(scratch) {
  const controlDir = join(scratch, 'control');
  const serve = `exec ${shellQuote(process.execPath)} ${shellQuote(join(here, 'browser_server.js'))}`;
  const child = spawn(standInPath, [`--control-dir=${controlDir}`, `--serve-command=${serve}`],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (text) => {
    stderr += text;
  });
  const ended = new Promise((resolve) => child.once('close', resolve));
  const ready = await withinHangBound(new Promise((resolve) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('error', () => resolve(null));
    ended.then(() => resolve(null));
  }), 'the stand-in to be ready');
  assert.equal(ready, `ready ${controlDir}`, `the stand-in did not start: ${stderr}`);
  return {
    controlDir,
    token: () => readFileSync(join(controlDir, 'control.token'), 'utf8').trim(),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await withinHangBound(ended, 'the stand-in to stop');
    },
  };
}

// The SDK's transport for a process it starts itself kills that process two seconds after
// closing its input; this one only closes the input, and the test waits for the shim to end
// on its own, as it does once the client has gone.
class ShimTransport {
  constructor(child, messages) {
    this.child = child;
    this.messages = messages;
    this.readBuffer = new ReadBuffer();
  }

  async start() {
    this.child.stdout.on('data', (chunk) => {
      this.readBuffer.append(chunk);
      for (;;) {
        let message;
        try {
          message = this.readBuffer.readMessage();
        } catch (error) {
          this.onerror?.(error);
          continue;
        }
        if (message === null) break;
        this.messages.push({ direction: 'from shim', at: nowNanos(), message });
        this.onmessage?.(message);
      }
    });
    this.child.once('close', () => this.onclose?.());
  }

  async send(message) {
    this.messages.push({ direction: 'to shim', at: nowNanos(), message });
    this.child.stdin.write(serializeMessage(message));
  }

  async close() {
    this.child.stdin.end();
  }
}

// Starts the shim with `args` after the control directory's; `messages` receives what passes.
export function startShim(controlDir, args, messages) {
  const child = spawn(shimPath, [`--halvoren-control-dir=${controlDir}`, ...args],
                      { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (text) => {
    stderr += text;
  });
  const ended = new Promise((resolve) => {
    child.once('close', (status, signal) => resolve({ status, signal, stderr }));
  });
  return {
    transport: new ShimTransport(child, messages),
    // Once the client has closed its end: how the shim ended and what it said.
    outcome: () => withinHangBound(ended, 'the shim to end after the client closed'),
    kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
}

export function removeScratch(scratch) {
  rmSync(scratch, { recursive: true, force: true });
}
