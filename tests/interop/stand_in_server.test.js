// An official MCP client using the stand-in browser's own MCP server through the shim.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { ErrorCode } from '@modelcontextprotocol/sdk/types.js';

import { assertCleanEnd, shimSession, startStandIn } from './support.js';

const kWorkingTools = ['echo', 'add', 'generate_text', 'sleep'];
const kPattern = 'abcdefghijklmnopqrstuvwxyz0123456789';

function generatedText(size) {
  return kPattern.repeat(Math.ceil(size / kPattern.length)).slice(0, size);
}

async function textOf(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1, `${name} answered ${JSON.stringify(result)}`);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// A plain comparison would try to print a diff of megabytes.
function assertSameLongText(actual, expected) {
  if (actual === expected) return;
  let at = 0;
  while (at < actual.length && actual[at] === expected[at]) at++;
  assert.fail(`${actual.length} characters instead of ${expected.length}, first difference at ` +
              `${at}: ${JSON.stringify(actual.slice(at, at + 40))}`);
}

// One of several calls, with the text it must come back with.
function call(i) {
  switch (i % 3) {
    case 0: return { name: 'echo', args: { text: `call ${i}` }, text: `call ${i}` };
    case 1: return { name: 'add', args: { a: i, b: 0.25 }, text: String(i + 0.25) };
    default: return { name: 'generate_text', args: { size: i * 37 }, text: generatedText(i * 37) };
  }
}

describe('the stand-in\'s own MCP server through the shim', { timeout: 120_000 }, () => {
  let standIn;
  let session;
  let tools;

  before(async () => {
    standIn = await startStandIn();
    session = shimSession(standIn.controlDir);
    await session.connect();
    ({ tools } = await session.client.listTools());
  });

  after(async () => {
    await session?.dispose();
    await standIn?.dispose();
  });

  it('initialize reaches the stand-in\'s server', () => {
    assert.deepEqual(session.client.getServerVersion(),
                     { name: 'halvoren-stand-in', version: '1.0.0' });
    assert.ok(session.client.getServerCapabilities().tools);
  });

  it('tools/list gives the 23 tools, the working ones first', () => {
    const names = tools.map((tool) => tool.name);
    assert.equal(names.length, 23);
    assert.equal(new Set(names).size, 23, `repeated names in ${names}`);
    assert.deepEqual(names.slice(0, 4), kWorkingTools);
    for (const tool of tools) assert.equal(tool.inputSchema.type, 'object', tool.name);
  });

  it('every kind of tool answers', async () => {
    const awkward = 'quote " backslash \\ line\nfeed tab\t é ✓ 🦀 \u0001';
    const cases = [
      ['echo', { text: awkward }, awkward],
      ['echo', { text: '' }, ''],
      ['add', { a: 2, b: 3 }, '5'],
      ['add', { a: 0.1, b: 0.2 }, String(0.1 + 0.2)],
      ['generate_text', { size: 100 }, generatedText(100)],
      ['sleep', { ms: 20 }, 'slept 20 ms'],
      ...tools.slice(4).map((tool) => [tool.name, {}, `${tool.name}: done`]),
    ];
    for (const [name, args, text] of cases) {
      assert.equal(await textOf(session.client, name, args), text, `${name} ${JSON.stringify(args)}`);
    }
  });

  it('a refused call comes back as the server\'s error', async () => {
    for (const [name, args] of [['no_such_tool', {}], ['echo', {}], ['generate_text', { size: -1 }]]) {
      await assert.rejects(session.client.callTool({ name, arguments: args }),
                           { code: ErrorCode.InvalidParams }, name);
    }
  });

  it('a result of more than 8 MiB arrives exactly', async () => {
    const size = 8 * 1024 * 1024 + 4099;
    assertSameLongText(await textOf(session.client, 'generate_text', { size }), generatedText(size));
  });

  it('200 sequential calls are each answered correctly', async () => {
    for (let i = 0; i < 200; i++) {
      const { name, args, text } = call(i);
      assert.equal(await textOf(session.client, name, args), text, `call ${i}`);
    }
  });

  it('50 concurrent calls are each answered correctly', async () => {
    const calls = Array.from({ length: 50 }, (_, i) => call(i + 1000));
    const texts = await Promise.all(calls.map(({ name, args }) => textOf(session.client, name, args)));
    texts.forEach((text, i) => assert.equal(text, calls[i].text, `call ${i + 1000}`));
  });

  it('ping is answered', async () => {
    assert.deepEqual(await session.client.ping(), {});
  });

  it('closing the client ends the shim cleanly', async () => {
    await session.client.close();
    await assertCleanEnd(session, standIn);
  });
});
