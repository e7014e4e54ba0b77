// What an official MCP client meets when the shim cannot reach the browser: its first request
// is answered with an error that says why, the shim's one stderr line says the same, and once
// the client gives up the shim ends with the failure's status.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, it } from 'node:test';

import { isAlive, shimSession, startStandIn } from './support.js';

describe('failures as a client meets them', { timeout: 60_000 }, () => {
  let standIn;
  let session;

  afterEach(async () => {
    await session?.dispose();
    await standIn?.dispose();
    session = standIn = undefined;
  });

  async function assertShimFailed(expected) {
    await assert.rejects(session.connect(), (error) => {
      assert.equal(error.code, -31000);
      assert.equal(error.message, `MCP error -31000: ${expected.message}`);
      assert.deepEqual(error.data, { code: expected.code });
      return true;
    });
    // The client gives up, as a real one does after such an answer: its input to the shim ends.
    await session.client.close();
    const { status, stderr, pid } = await session.outcome();
    assert.deepEqual({ status, stderr },
                     { status: expected.status, stderr: `halvoren_mcp_shim: ${expected.message}\n` });
    assert.equal(isAlive(pid), false, `the shim (pid ${pid}) still runs`);
  }

  it('no browser running: the browser has been closed', async () => {
    standIn = await startStandIn();
    await standIn.stop();
    session = shimSession(standIn.controlDir);
    await assertShimFailed({
      status: 2,
      code: 'BROWSER_NOT_RUNNING',
      message: 'The Halvoren browser is not running (no control.json).',
    });
  });

  it('a wrong token: control.token no longer holds the browser\'s', async () => {
    standIn = await startStandIn();
    writeFileSync(join(standIn.controlDir, 'control.token'), 'not-the-browser-token\n');
    session = shimSession(standIn.controlDir);
    await assertShimFailed({ status: 1, code: 'HELLO_FAILED', message: 'hello failed: bad token' });
  });
});
