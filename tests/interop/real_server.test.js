// A real MCP server behind the stand-in browser, used by an official MCP client through the
// shim and, for comparison, straight: every answer must be the same both ways.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  assertCleanEnd, directClient, everythingServer, shellCommand, shimSession, startStandIn,
} from './support.js';

describe('a real MCP server behind the stand-in, through the shim', { timeout: 120_000 }, () => {
  let standIn;
  let session;
  let direct;

  before(async () => {
    standIn = await startStandIn([`--serve-command=${shellCommand(everythingServer)}`]);
    session = shimSession(standIn.controlDir);
    await session.connect();
    direct = await directClient(everythingServer);
  });

  after(async () => {
    await direct?.close();
    await session?.dispose();
    await standIn?.dispose();
  });

  // Asks both clients the same and requires the same answer.
  async function assertSameAnswer(ask) {
    const [throughShim, straight] = await Promise.all([ask(session.client), ask(direct)]);
    assert.deepEqual(throughShim, straight);
    return throughShim;
  }

  it('initialize', async () => {
    const { name } = await assertSameAnswer((client) => ({
      ...client.getServerVersion(),
      capabilities: client.getServerCapabilities(),
      instructions: client.getInstructions(),
    }));
    assert.equal(name, 'mcp-servers/everything');
  });

  it('tools/list', async () => {
    const { tools } = await assertSameAnswer((client) => client.listTools());
    assert.ok(tools.some((tool) => tool.name === 'get-sum'));
  });

  it('tools/call with arguments', async () => {
    const calls = [
      { name: 'get-sum', arguments: { a: 2.5, b: -40 } },
      { name: 'echo', arguments: { message: 'quote " backslash \\ line\nfeed é ✓ 🦀' } },
    ];
    const results = await assertSameAnswer((client) => Promise.all(calls.map((c) => client.callTool(c))));
    assert.equal(results[0].content[0].text, 'The sum of 2.5 and -40 is -37.5.');
  });

  it('resources/read', async () => {
    const { resources } = await assertSameAnswer((client) => client.listResources());
    const { uri } = resources.find((resource) => resource.mimeType === 'text/markdown');
    const { contents } = await assertSameAnswer((client) => client.readResource({ uri }));
    assert.ok(contents[0].text.length > 0);
  });

  it('prompts/get', async () => {
    await assertSameAnswer((client) => client.listPrompts());
    const { messages } = await assertSameAnswer(
      (client) => client.getPrompt({ name: 'args-prompt', arguments: { city: 'Bergen', state: 'Vestland' } }));
    assert.equal(messages[0].content.text, 'What\'s weather in Bergen, Vestland?');
  });

  it('closing the client ends the shim and the server cleanly', async () => {
    await session.client.close();
    await assertCleanEnd(session, standIn);
  });
});
