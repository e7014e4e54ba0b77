// What an official MCP client meets when the shim cannot reach the browser: the server
// process goes, and the shim's one stderr line and exit status say why.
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
    await assert.rejects(session.connect());
    assert.ok(session.closed, 'the client did not see the server process end');
    const { status, stderr, pid } = await session.outcome();
    assert.deepEqual({ status, stderr }, expected);
    assert.equal(isAlive(pid), false, `the shim (pid ${pid}) still runs`);
  }

  it('no browser running: the browser has been closed', async () => {
    standIn = await startStandIn();
    await standIn.stop();
    session = shimSession(standIn.controlDir);
    await assertShimFailed({
      status: 2,
      stderr: 'halvoren_mcp_shim: The Halvoren browser is not running (no control.json).\n',
    });
  });

  it('a wrong token: control.token no longer holds the browser\'s', async () => {
    standIn = await startStandIn();
    writeFileSync(join(standIn.controlDir, 'control.token'), 'not-the-browser-token\n');
    session = shimSession(standIn.controlDir);
    await assertShimFailed({ status: 1, stderr: 'halvoren_mcp_shim: hello failed: bad token\n' });
  });
});
