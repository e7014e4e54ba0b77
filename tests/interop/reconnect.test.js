// The official clients of both MCP eras through the shim with --halvoren-reconnect, while the
// stand-in browser crashes and comes back, comes late, or comes back speaking another version.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, it } from 'node:test';

import { Client as StatelessClient } from '@modelcontextprotocol/client';
import { StdioClientTransport as StatelessTransport } from '@modelcontextprotocol/client/stdio';

import { newControlDir, shimSession, startStandIn, waitUntil } from './support.js';

const kReconnect = '--halvoren-reconnect';
const kLostLine =
    'halvoren_mcp_shim: The Halvoren browser closed the channel; reconnecting when it is back.\n';
const kBackLine = 'halvoren_mcp_shim: The Halvoren browser is back; the session goes on.\n';
const kVersionLine = 'halvoren_mcp_shim: The Halvoren browser came back speaking another MCP ' +
                     'protocol version; the session cannot go on.\n';
const kReconnectsSuffix = ' The shim reconnects when the browser is back.';
const kRetrySuffix = ' Retry the call in a moment.';
const kListChanged = 'notifications/tools/list_changed';
// Longer than any of these tests may run: a call this long only ends when the shim answers it.
const kEndlessSleepMs = 600_000;

// The SDKs of the two eras, each as a client of that era meets the shim.
const kEras = [
  {
    era: 'stateful',
    openSession: (controlDir) => shimSession(controlDir, { args: [kReconnect] }),
    notices: 1,
  },
  {
    era: 'stateless',
    openSession: (controlDir) => shimSession(controlDir, {
      args: [kReconnect],
      client: new StatelessClient({ name: 'halvoren-interop-test', version: '1.0.0' },
                                  { versionNegotiation: { mode: { pin: '2026-07-28' } } }),
      Transport: StatelessTransport,
    }),
    // Nothing is replayed to a client without a session, so it has nothing to be told.
    notices: 0,
  },
];

// Everything the client's transport carries, both ways, and what the client complains of.
function recordTraffic(session) {
  const traffic = { sent: [], received: [], errors: [] };
  const { transport } = session;
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    traffic.sent.push(message);
    return send(message, options);
  };
  // The client chains its own handler behind one already set.
  transport.onmessage = (message) => traffic.received.push(message);
  session.client.onerror = (error) => traffic.errors.push(error);
  return traffic;
}

// Each request the client sent is answered once, and nothing else is answered: no reply under
// the shim's own id, none twice, none for a request the client never made.
// A listen request stays open for as long as its stream: the client's cancellation ends it
// without an answer.
function assertEachRequestAnsweredOnce(traffic) {
  const ids = (messages) => messages.map((message) => JSON.stringify(message.id)).sort();
  assert.deepEqual(ids(traffic.received.filter((message) => !('method' in message))),
                   ids(traffic.sent.filter((message) => 'method' in message && 'id' in message &&
                                                      message.method !== 'subscriptions/listen')));
}

function noticesOf(traffic) {
  return traffic.received.filter((message) => message.method === kListChanged).length;
}

// The 2025 SDK puts "MCP error CODE: " before the server's message; the 2026 one does not.
function assertShimError(error, { code, message }) {
  assert.equal(error.code, -31000, String(error));
  assert.deepEqual(error.data, { code });
  assert.equal(error.message.replace(/^MCP error -31000: /, ''), message);
  return true;
}

const kChannelClosed = {
  code: 'CHANNEL_UNREACHABLE',
  message: 'The Halvoren browser closed the channel before answering.' + kReconnectsSuffix,
};

// A crashed browser leaves its files behind, and the shim tries again at once: depending on how
// far the killed stand-in's end has gone when it looks, it finds the listening socket still
// there but closing (the hello cut short), a socket nobody listens on, or a dead pid.
const kCrashed = [
  { code: 'HELLO_FAILED', message: 'Could not send hello.' },
  { code: 'HELLO_FAILED', message: 'The browser closed the connection during hello.' },
  { code: 'CHANNEL_UNREACHABLE', message: 'Could not connect to the browser channel.' },
  { code: 'BROWSER_NOT_RUNNING', message: 'The Halvoren browser is not running.' },
].map(({ code, message }) => ({ code, message: message + kReconnectsSuffix }));

function assertAwayError(error) {
  const row = kCrashed.find(({ message }) => error.message.endsWith(message));
  assert.ok(row, `not a crashed browser's answer: ${error.message}`);
  return assertShimError(error, row);
}

// A tool call the browser could not answer comes back as a failed call whose text the model
// reads, not as an error that clients may keep from it: the reason, and that it may try again.
function assertShimToolResult(result, reasons) {
  const messages = reasons.map((reason) => reason + kRetrySuffix);
  assert.equal(result.isError, true, JSON.stringify(result));
  assert.equal(result.content.length, 1, JSON.stringify(result));
  const [item] = result.content;
  assert.equal(item.type, 'text');
  assert.ok(messages.includes(item.text), `not one of the shim's reasons: ${item.text}`);
}

function listenIdOf(traffic) {
  return traffic.sent.find((message) => message.method === 'subscriptions/listen')?.id;
}

// Whether a thread of the stand-in sleeps, as the one serving a connection does once it has read
// a call to sleep: the shim has passed the call on by then. The connection itself gives no sign,
// as the stand-in answers nothing else on it meanwhile.
function isSleeping(pid) {
  return readdirSync(`/proc/${pid}/task`).some((thread) => {
    try {
      return readFileSync(`/proc/${pid}/task/${thread}/wchan`, 'utf8').includes('nanosleep');
    } catch {
      return false;  // the thread ended while we looked
    }
  });
}

// Whether the process sleeps in poll(): a shim whose first look found no browser does so only
// in its late wait, between tries, with the client's first request unread.
function isPolling(pid) {
  return readFileSync(`/proc/${pid}/wchan`, 'utf8').includes('poll');
}

async function echo(client, text) {
  const result = await client.callTool({ name: 'echo', arguments: { text } });
  assert.deepEqual(result.content, [{ type: 'text', text }]);
}

describe('sessions through a browser restart', { timeout: 60_000 }, () => {
  let standIns = [];
  let session;

  afterEach(async () => {
    await session?.dispose();
    for (const standIn of standIns) await standIn.dispose();
    standIns = [];
    session = undefined;
  });

  async function start(args, controlDir) {
    const standIn = await startStandIn(args, controlDir);
    standIns.push(standIn);
    return standIn;
  }

  for (const { era, openSession, notices } of kEras) {
    it(`${era}: calls fail at once while the browser is away and work again once it is back`,
       async () => {
         const first = await start(['--tools=5']);
         session = openSession(first.controlDir);
         const traffic = recordTraffic(session);
         const { client } = session;
         await session.connect();
         assert.equal((await client.listTools()).tools.length, 5);

         const inFlight = client.callTool({ name: 'sleep', arguments: { ms: kEndlessSleepMs } });
         await waitUntil(() => isSleeping(first.pid), () => 'the stand-in never got the call');
         await first.kill();
         assertShimToolResult(await inFlight, [kChannelClosed.message]);

         assertShimToolResult(
             await client.callTool({ name: 'echo', arguments: { text: 'while away' } }),
             kCrashed.map(({ message }) => message));
         await assert.rejects(client.listTools(), assertAwayError);

         await start(['--tools=7'], first.controlDir);
         await waitUntil(() => session.stderr() === kLostLine + kBackLine,
                         () => `the shim did not say the browser is back: ${session.stderr()}`);
         await waitUntil(() => noticesOf(traffic) === notices,
                         () => `${noticesOf(traffic)} tool-list notices instead of ${notices}`);
         assert.equal((await client.listTools()).tools.length, 7);
         await echo(client, 'back again');

         await client.close();
         const { status, stderr } = await session.outcome();
         assert.deepEqual({ status, stderr }, { status: 0, stderr: kLostLine + kBackLine });
         assert.equal(noticesOf(traffic), notices);
         assertEachRequestAnsweredOnce(traffic);
         assert.deepEqual(traffic.errors, []);
       });

    it(`${era}: a browser that starts after the client is there in time`, async () => {
      const controlDir = newControlDir();
      // The browser is started first with its record out of sight, so that its coming is one
      // rename: however long a loaded machine takes to start it, it comes within the late wait.
      await start([], controlDir);
      const record = join(controlDir, 'control.json');
      const hidden = `${record}.later`;
      renameSync(record, hidden);
      session = openSession(controlDir);
      const traffic = recordTraffic(session);
      const connected = session.connect();
      await waitUntil(() => {
        try {
          return isPolling(session.shimPid());
        } catch {
          return false;  // not started yet, or nothing to read in /proc
        }
      }, () => 'the shim never waited for the browser');
      renameSync(hidden, record);
      await connected;
      assert.equal((await session.client.listTools()).tools.length, 23);
      await echo(session.client, 'late but there');

      await session.client.close();
      const { status, stderr } = await session.outcome();
      assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
      assertEachRequestAnsweredOnce(traffic);
      assert.deepEqual(traffic.errors, []);
    });
  }

  // The stateless counterpart of the replay: the shim opens the client's listen stream again on
  // the new channel and tells it there that the tools may have changed.
  it('stateless: a listen stream open through a restart hears of the new tools', async () => {
    const first = await start(['--tools=5']);
    session = kEras[1].openSession(first.controlDir);
    const traffic = recordTraffic(session);
    const { client } = session;
    await session.connect();
    const subscription = await client.listen({ toolsListChanged: true });
    assert.deepEqual(subscription.honoredFilter, { toolsListChanged: true });
    let ended = false;
    subscription.closed.then(() => { ended = true; });
    assert.equal((await client.listTools()).tools.length, 5);

    await first.kill();
    await start(['--tools=7'], first.controlDir);
    await waitUntil(() => noticesOf(traffic) === 1,
                    () => `${noticesOf(traffic)} tool-list notices instead of 1`);
    const notice = traffic.received.find((message) => message.method === kListChanged);
    assert.deepEqual(notice.params, {
      _meta: { 'io.modelcontextprotocol/subscriptionId': listenIdOf(traffic) },
    });
    assert.equal((await client.listTools()).tools.length, 7);
    assert.equal(ended, false, 'the listen stream ended');

    await subscription.close();
    await client.close();
    const { status, stderr } = await session.outcome();
    assert.deepEqual({ status, stderr }, { status: 0, stderr: kLostLine + kBackLine });
    // The new browser's acknowledgement is the shim's to take: the client had its own.
    assert.equal(traffic.received.filter(
        (message) => message.method === 'notifications/subscriptions/acknowledged').length, 1);
    assertEachRequestAnsweredOnce(traffic);
    assert.deepEqual(traffic.errors, []);
  });

  // The browser's own notice on the stream passes as it is, with the switch too.
  it('stateless: a change of tools the browser announces reaches the listen stream', async () => {
    const standIn = await start(['--tools=5', '--tools-on-signal=7']);
    session = kEras[1].openSession(standIn.controlDir);
    const traffic = recordTraffic(session);
    const { client } = session;
    await session.connect();
    await client.listen({ toolsListChanged: true });
    assert.equal((await client.listTools()).tools.length, 5);
    process.kill(standIn.pid, 'SIGUSR1');
    await waitUntil(() => noticesOf(traffic) === 1,
                    () => `${noticesOf(traffic)} tool-list notices instead of 1`);
    assert.equal((await client.listTools()).tools.length, 7);
    await client.close();
    const { status, stderr } = await session.outcome();
    assert.deepEqual({ status, stderr }, { status: 0, stderr: '' });
    assertEachRequestAnsweredOnce(traffic);
    assert.deepEqual(traffic.errors, []);
  });

  it('stateful: a browser back with another protocol version ends the session', async () => {
    const first = await start([]);
    session = kEras[0].openSession(first.controlDir);
    const traffic = recordTraffic(session);
    await session.connect();
    await echo(session.client, 'before');

    await first.kill();
    await waitUntil(() => session.stderr() === kLostLine,
                    () => `the shim did not say the browser is gone: ${session.stderr()}`);
    await start(['--initialize-protocol-version=2025-03-26'], first.controlDir);
    await waitUntil(() => session.closed, () => 'the client still sees the shim running');

    const { status, stderr } = await session.outcome();
    // Not back: the session could not be opened again.
    assert.deepEqual({ status, stderr }, { status: 1, stderr: kLostLine + kVersionLine });
    assert.equal(noticesOf(traffic), 0);
    assertEachRequestAnsweredOnce(traffic);
  });
});
