// The browser's side of the traced session: an MCP server (the official SDK's) that the stand-in
// browser joins each admitted connection to (--serve-command). Its tools answer with the
// planted markers, refuse, fail as a tool, ask the client for its roots and a sampling, and wait
// to be cancelled; each tool that receives a marker gives it back, so the client's side can tell
// that the marker crossed the shim.
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import {
  CallToolRequestSchema,
  CreateMessageResultSchema,
  ListResourcesRequestSchema,
  ListRootsResultSchema,
  ListToolsRequestSchema,
  McpError,
  ReadResourceRequestSchema,
} from '@modelcontextprotocol/sdk/types.js';

import { kMarkers, kMetaKey, kRefusalCode, kTools } from './markers.js';

const server = new Server({ name: 'halvoren-otel-test-browser', version: '1.0.0' },
                          { capabilities: { tools: {}, resources: {}, logging: {} } });

const text = (value) => ({ content: [{ type: 'text', text: value }] });

server.setRequestHandler(ListToolsRequestSchema, () => ({
  tools: Object.values(kTools).map((name) => ({ name, inputSchema: { type: 'object' } })),
}));

server.setRequestHandler(ListResourcesRequestSchema, () => ({
  resources: [{ uri: kMarkers.resourceUri, name: 'marked' }],
}));

server.setRequestHandler(ReadResourceRequestSchema, ({ params }) => ({
  contents: [{ uri: params.uri, mimeType: 'text/plain', text: kMarkers.resourceText }],
}));

async function askClient(extra) {
  const { roots } = await extra.sendRequest({ method: 'roots/list' }, ListRootsResultSchema);
  let refusal = 'the sampling was not refused';
  try {
    await extra.sendRequest({
      method: 'sampling/createMessage',
      params: {
        messages: [{ role: 'user', content: { type: 'text', text: kMarkers.samplingPrompt } }],
        maxTokens: 16,
      },
    }, CreateMessageResultSchema);
  } catch (error) {
    refusal = `${error.code} ${error.message}`;
  }
  return text(`${roots.map((root) => `${root.uri} ${root.name}`).join(' ')} | ${refusal}`);
}

// Says it has started (a progress notification, which the client takes as the moment to
// cancel), then waits for the cancellation and tells its reason back in a log message.
async function waitForCancel(extra) {
  const progressToken = extra._meta?.progressToken;
  const cancelled = new Promise((resolve) => {
    extra.signal.addEventListener('abort', resolve, { once: true });
  });
  await extra.sendNotification({
    method: 'notifications/progress',
    params: { progressToken, progress: 1, total: 2, message: kMarkers.progressMessage },
  });
  await cancelled;
  await server.sendLoggingMessage({ level: 'info', data: `cancelled: ${extra.signal.reason}` });
  return text('too late');
}

server.setRequestHandler(CallToolRequestSchema, async ({ params }, extra) => {
  switch (params.name) {
    case kTools.echo:
      return text(`${params.arguments?.text} ${params._meta?.[kMetaKey]} ${kMarkers.result}`);
    case kTools.refuse:
      throw new McpError(kRefusalCode, kMarkers.errorMessage, { detail: kMarkers.errorData });
    case kTools.toolError:
      return { ...text(kMarkers.toolError), isError: true };
    case kTools.askClient:
      return askClient(extra);
    case kTools.waitForCancel:
      return waitForCancel(extra);
    default:
      throw new McpError(kRefusalCode, `no tool ${params.name}`);
  }
});

await server.connect(new StdioServerTransport());
