// A session through the shim with --halvoren-trace, its trace file decoded with OpenTelemetry's
// own OTLP types and its attribute names taken from OpenTelemetry's semantic conventions
// package: tool calls, a refused call, a tool's own error, a cancelled call, the browser's
// requests to the client (one answered, one refused), and markers planted in every kind of
// content, none of which may reach the file.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import {
  CreateMessageRequestSchema,
  ListRootsRequestSchema,
  LoggingMessageNotificationSchema,
  McpError,
} from '@modelcontextprotocol/sdk/types.js';
import * as conventions from '@opentelemetry/semantic-conventions/incubating';
import {
  ATTR_ERROR_TYPE,
  ATTR_GEN_AI_OPERATION_NAME,
  ATTR_GEN_AI_TOOL_NAME,
  ATTR_JSONRPC_REQUEST_ID,
  ATTR_MCP_METHOD_NAME,
  ATTR_MCP_PROTOCOL_VERSION,
  ATTR_MCP_RESOURCE_URI,
  ATTR_MCP_SESSION_ID,
  ATTR_NETWORK_TRANSPORT,
  ATTR_RPC_RESPONSE_STATUS_CODE,
  GEN_AI_OPERATION_NAME_VALUE_EXECUTE_TOOL,
  NETWORK_TRANSPORT_VALUE_PIPE,
} from '@opentelemetry/semantic-conventions/incubating';

import { kClientRefusalCode, kMarkers, kMetaKey, kRefusalCode, kTools } from './markers.js';
import { decodeTraceLine, SpanKind, spansOf, StatusCode } from './otlp_file.js';
import {
  nowNanos, removeScratch, scratchDir, startShim, startStandIn, waitUntil,
} from './session.js';

// Our own attributes (the sizes, the progress count) live under this prefix; every other name
// must be one of the conventions'.
const kOwnPrefix = 'halvoren.';
const kRequestSize = 'halvoren.request.size';
const kResponseSize = 'halvoren.response.size';
const kProgressCount = 'halvoren.progress.count';
// A caller's trace context, in the form the MCP 2026-07-28 release reserves in params._meta.
const kCallerTraceId = '4bf92f3577b34da6a3ce929d0e0e4736';
const kCallerSpanId = '00f067aa0ba902b7';

// Every attribute name the conventions define, stable and incubating: the values of the
// package's ATTR_ constants (those that take a key are templates, not names).
const kConventionNames = new Set(Object.entries(conventions)
    .filter(([name, value]) => name.startsWith('ATTR_') && typeof value === 'string')
    .map(([, value]) => value));
// And the methods it lists for mcp.method.name.
const kConventionMethods = new Set(Object.entries(conventions)
    .filter(([name]) => name.startsWith('MCP_METHOD_NAME_VALUE_'))
    .map(([, value]) => value));

// The session, as the client drives it; what it saw comes back for the checks.
async function runSession(client, logs) {
  const seen = {};
  await client.listTools();
  await client.ping();
  seen.resource = await client.readResource({ uri: kMarkers.resourceUri });
  seen.echo = await client.callTool({
    name: kTools.echo,
    arguments: { text: kMarkers.argument },
    _meta: { traceparent: `00-${kCallerTraceId}-${kCallerSpanId}-01`, [kMetaKey]: kMarkers.meta },
  });
  seen.refusal = await client.callTool({ name: kTools.refuse, arguments: {} }).then(
      () => assert.fail('the refusing tool answered'), (error) => error);
  seen.toolError = await client.callTool({ name: kTools.toolError, arguments: {} });
  seen.askClient = await client.callTool({ name: kTools.askClient, arguments: {} });
  // Cancelled once the browser side has said it started (its progress notification), so the
  // cancellation is sure to find the call under way.
  const cancel = new AbortController();
  seen.progress = [];
  seen.cancelled = await client.callTool({ name: kTools.waitForCancel, arguments: {} }, undefined, {
    signal: cancel.signal,
    onprogress: (progress) => {
      seen.progress.push(progress);
      cancel.abort(kMarkers.cancelReason);
    },
  }).then(() => assert.fail('the cancelled call answered'), (error) => error);
  // The browser side's log message tells the reason it got, so the cancellation has crossed.
  await waitUntil(() => logs.some((log) => String(log.data).includes(kMarkers.cancelReason)),
                  () => `no log message told the cancellation's reason: ${JSON.stringify(logs)}`);
  return seen;
}

function textOf(result) {
  return result.content.map((item) => item.text).join('');
}

// Every request of the session, either way, in the order the client's side saw them: who asked,
// the message, its answer (none for the cancelled call) and the times the client's side sent
// and received them.
function requestsOf(messages) {
  const requests = [];
  for (const { direction, at, message } of messages) {
    if (!('method' in message) || !('id' in message)) continue;
    const from = direction === 'to shim' ? 'client' : 'browser';
    const answerDirection = from === 'client' ? 'from shim' : 'to shim';
    const answer = messages.find(({ direction: d, message: m }) =>
      d === answerDirection && m.id === message.id && !('method' in m));
    requests.push({ from, at, message, answer, label: `${from}'s ${message.method} ${message.id}` });
  }
  return requests;
}

// The one span of a request: its method and id, and the kind for the side that asked (the shim
// is the client's MCP server, and the browser's way of asking the client).
function spanOf(spans, { from, message, label }) {
  const kind = from === 'client' ? SpanKind.SPAN_KIND_SERVER : SpanKind.SPAN_KIND_CLIENT;
  const matching = spans.filter((span) =>
    span.attributes.get(ATTR_MCP_METHOD_NAME) === message.method &&
    span.attributes.get(ATTR_JSONRPC_REQUEST_ID) === String(message.id) && span.kind === kind);
  assert.equal(matching.length, 1, `${label}: ${matching.length} spans of kind ${kind}`);
  return matching[0];
}

const isCall = (request, tool) => request.from === 'client' &&
                                  request.message.method === 'tools/call' &&
                                  request.message.params.name === tool;

// The trace follows the plain relay's bytes, and the session keeper's with --halvoren-reconnect.
const kVariants = [['the plain relay', []], ['--halvoren-reconnect', ['--halvoren-reconnect']]];

for (const [variant, variantArgs] of kVariants) describe(
    `a traced session (${variant}) read with OpenTelemetry's own definitions`,
    { timeout: 120_000 }, () => {
  let scratch;
  let standIn;
  let shim;
  let token;
  let seen;
  let outcome;
  let traceBytes;
  let lines;
  let spans;
  let requests;
  const messages = [];
  const logs = [];

  before(async () => {
    scratch = scratchDir();
    standIn = await startStandIn(scratch);
    token = standIn.token();
    shim = startShim(standIn.controlDir,
                     [...variantArgs, `--halvoren-trace=${join(scratch, 'trace.jsonl')}`], messages);
    const client = new Client({ name: 'halvoren-otel-test', version: '1.0.0' },
                              { capabilities: { roots: {}, sampling: {} } });
    client.setRequestHandler(ListRootsRequestSchema, () => ({
      roots: [{ uri: kMarkers.rootUri, name: kMarkers.rootName }],
    }));
    client.setRequestHandler(CreateMessageRequestSchema, () => {
      throw new McpError(kClientRefusalCode, kMarkers.clientErrorMessage);
    });
    client.setNotificationHandler(LoggingMessageNotificationSchema, ({ params }) => {
      logs.push(params);
    });
    await client.connect(shim.transport);
    seen = await runSession(client, logs);
    await client.close();
    outcome = await shim.outcome();
    traceBytes = readFileSync(join(scratch, 'trace.jsonl'));
    lines = traceBytes.toString('utf8').split('\n');
    assert.equal(lines.pop(), '', 'the trace file does not end with a whole line');
    spans = spansOf(lines.map((line, i) => decodeTraceLine(line, `trace line ${i + 1}`)));
    requests = requestsOf(messages);
  });

  after(async () => {
    shim?.kill();
    await standIn?.stop();
    if (scratch) removeScratch(scratch);
  });

  it('the session went as planned, through the shim, which ended cleanly', () => {
    assert.deepEqual(outcome, { status: 0, signal: null, stderr: '' });
    assert.deepEqual(seen.resource.contents, [{ uri: kMarkers.resourceUri, mimeType: 'text/plain',
                                                text: kMarkers.resourceText }]);
    assert.equal(textOf(seen.echo), `${kMarkers.argument} ${kMarkers.meta} ${kMarkers.result}`);
    assert.equal(seen.refusal.code, kRefusalCode);
    assert.match(seen.refusal.message, new RegExp(kMarkers.errorMessage));
    assert.deepEqual(seen.refusal.data, { detail: kMarkers.errorData });
    assert.deepEqual(seen.toolError, { content: [{ type: 'text', text: kMarkers.toolError }],
                                       isError: true });
    // The SDK puts "MCP error -1: " before the message on each side it crosses.
    const refusal = `(MCP error ${kClientRefusalCode}: )+${kMarkers.clientErrorMessage}`;
    assert.match(textOf(seen.askClient), new RegExp(
        `^${kMarkers.rootUri} ${kMarkers.rootName} \\| ${kClientRefusalCode} ${refusal}$`));
    assert.equal(seen.progress.length, 1);
    assert.equal(seen.progress[0].message, kMarkers.progressMessage);
    assert.match(String(seen.cancelled), new RegExp(kMarkers.cancelReason));
  });

  it('every line of the file decodes as TracesData', () => {
    assert.ok(lines.length > 0, 'the trace file is empty');
    assert.ok(spans.length > 0, 'the trace file holds no span');
  });

  it('every attribute is named by the MCP conventions or in our own name space', () => {
    for (const span of spans) {
      for (const name of [...span.attributes.keys(), ...span.resource.keys()]) {
        assert.ok(kConventionNames.has(name) || name.startsWith(kOwnPrefix),
                  `span "${span.name}" has the attribute ${name}, which the conventions do not name`);
      }
      // Naming a resource is what the convention's attribute for it would do; the trace names none.
      assert.ok(!span.attributes.has(ATTR_MCP_RESOURCE_URI), `span "${span.name}" names a URI`);
    }
  });

  it('each request, either way, has one span, with the method, id, kind, sizes and transport', () => {
    assert.equal(requests.length, 11, requests.map((request) => request.label).join(', '));
    assert.equal(spans.length, requests.length, `spans: ${spans.map((span) => span.name).join(', ')}`);
    const protocolVersion = requests[0].answer.message.result.protocolVersion;
    const sessionIds = new Set(spans.map((span) => span.attributes.get(ATTR_MCP_SESSION_ID)));
    assert.equal(sessionIds.size, 1, `session ids: ${[...sessionIds].join(', ')}`);
    assert.match([...sessionIds][0], /\S/);
    for (const request of requests) {
      const { message, answer, label } = request;
      const span = spanOf(spans, request);
      assert.ok(kConventionMethods.has(message.method),
                `${message.method} is no method of the conventions`);
      assert.equal(span.attributes.get(ATTR_NETWORK_TRANSPORT), NETWORK_TRANSPORT_VALUE_PIPE, label);
      if (message.method !== 'initialize') {
        assert.equal(span.attributes.get(ATTR_MCP_PROTOCOL_VERSION), protocolVersion, label);
      }
      if (message.method === 'tools/call') {
        assert.equal(span.name, `tools/call ${message.params.name}`, label);
        assert.equal(span.attributes.get(ATTR_GEN_AI_TOOL_NAME), message.params.name, label);
        assert.equal(span.attributes.get(ATTR_GEN_AI_OPERATION_NAME),
                     GEN_AI_OPERATION_NAME_VALUE_EXECUTE_TOOL, label);
      } else {
        assert.equal(span.name, message.method, label);
        assert.ok(!span.attributes.has(ATTR_GEN_AI_TOOL_NAME), label);
      }
      // Each message's bytes, with or without the line feed before it.
      for (const [attribute, sent] of [[kRequestSize, message], [kResponseSize, answer?.message]]) {
        const size = sent && Buffer.byteLength(JSON.stringify(sent));
        assert.ok(sent === undefined ? !span.attributes.has(attribute)
                                     : [size, size + 1].includes(span.attributes.get(attribute)),
                  `${label}: ${attribute} ${span.attributes.get(attribute)}, the message's ${size}`);
      }
    }
  });

  it('a span lasts from the request\'s passing to its answer\'s, in the order of the session', () => {
    // The client makes one request at a time. Each span begins once the client has sent its
    // request (two milliseconds allowed for the two processes' readings of the wall clock), and
    // the shim has ended it before it reads the next one, which the client sends only once it has
    // the answer. The time the client sees the answer is no bound: the shim may be paused between
    // writing the answer and reading its clock.
    const calls = requests.filter(({ from }) => from === 'client');
    calls.forEach((request, i) => {
      const span = spanOf(spans, request);
      const start = BigInt(span.startTimeUnixNano);
      const end = BigInt(span.endTimeUnixNano);
      const next = calls[i + 1] && BigInt(spanOf(spans, calls[i + 1]).startTimeUnixNano);
      assert.ok(request.at - 2_000_000n <= start && start <= end && (!next || end <= next),
                `${request.label}: sent at ${request.at}, span ${start}..${end}, the next span ` +
                `from ${next}`);
    });
    // The browser's requests were made, and answered, while the call that asked for them ran.
    const asking = spanOf(spans, requests.find((request) => isCall(request, kTools.askClient)));
    for (const request of requests.filter(({ from }) => from === 'browser')) {
      const inner = spanOf(spans, request);
      assert.ok(BigInt(asking.startTimeUnixNano) <= BigInt(inner.startTimeUnixNano) &&
                BigInt(inner.endTimeUnixNano) <= BigInt(asking.endTimeUnixNano), request.label);
    }
  });

  it('error.type and status ERROR mark the refusals, the tool\'s error and the cancellation', () => {
    // Which requests failed: error.type, and the JSON-RPC code where there is one.
    const failures = [
      [(request) => isCall(request, kTools.refuse), String(kRefusalCode), String(kRefusalCode)],
      [(request) => isCall(request, kTools.toolError), 'tool_error', undefined],
      [(request) => isCall(request, kTools.waitForCancel), 'cancelled', undefined],
      [(request) => request.message.method === 'sampling/createMessage',
       String(kClientRefusalCode), String(kClientRefusalCode)],
    ];
    for (const request of requests) {
      const [, errorType, code] = failures.find(([matches]) => matches(request)) ?? [];
      const span = spanOf(spans, request);
      assert.equal(span.attributes.get(ATTR_ERROR_TYPE), errorType, request.label);
      assert.equal(span.attributes.get(ATTR_RPC_RESPONSE_STATUS_CODE), code, request.label);
      assert.equal(span.status?.code === StatusCode.STATUS_CODE_ERROR, errorType !== undefined,
                   request.label);
    }
  });

  it('a call with a traceparent in _meta is its caller\'s child, the others are roots', () => {
    for (const request of requests) {
      const span = spanOf(spans, request);
      if (isCall(request, kTools.echo)) {
        assert.deepEqual([span.traceId, span.parentSpanId], [kCallerTraceId, kCallerSpanId]);
      } else {
        assert.notEqual(span.traceId, kCallerTraceId, request.label);
        assert.equal(span.parentSpanId ?? '', '', request.label);
      }
    }
    assert.equal(new Set(spans.map((span) => span.spanId)).size, spans.length, 'a span id repeats');
  });

  it('the cancelled call\'s span ends, with its progress notification counted', () => {
    for (const request of requests) {
      const span = spanOf(spans, request);
      const cancelled = isCall(request, kTools.waitForCancel);
      assert.equal(span.attributes.get(kProgressCount), cancelled ? 1 : undefined, request.label);
      if (cancelled) {
        assert.equal(request.answer, undefined);
        assert.ok(BigInt(span.endTimeUnixNano) >= BigInt(span.startTimeUnixNano));
      }
    }
  });

  it('no planted marker, and no part of the token, is in the file\'s bytes', () => {
    const planted = [...Object.entries(kMarkers), ['the token', token]];
    for (const [where, marker] of planted) {
      assert.ok(!traceBytes.includes(marker), `${where} (${marker}) is in the trace file`);
    }
    // Every 12 bytes of the token: 8 could meet the file's random hex ids by chance about once
    // in 10^5 runs, 12 about once in 10^10.
    assert.match(token, /^[0-9a-f]{24,}$/);
    for (let at = 0; at + 12 <= token.length; at++) {
      const part = token.slice(at, at + 12);
      assert.ok(!traceBytes.includes(part), `the token's bytes ${at}..${at + 12} are in the file`);
    }
  });
});
