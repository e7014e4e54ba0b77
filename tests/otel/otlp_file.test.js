// The trace file reader itself: a line in the OTLP file exporter's form decodes, and each way of
// straying from that form is refused, so that the session's test cannot pass on a lax reader.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { decodeTraceLine, spansOf } from './otlp_file.js';

const kGoodLine = JSON.stringify({
  resourceSpans: [{
    resource: { attributes: [{ key: 'service.name', value: { stringValue: 'halvoren_mcp_shim' } }] },
    scopeSpans: [{
      scope: { name: 'halvoren_mcp_shim', version: '1.0.0' },
      spans: [{
        traceId: '5b8efff798038103d269b633813fc60c',
        spanId: 'eee19b7ec3c1b174',
        parentSpanId: '',
        name: 'tools/call echo',
        kind: 2,
        startTimeUnixNano: '1766037016000000001',
        endTimeUnixNano: '1766037016004000001',
        attributes: [
          { key: 'mcp.method.name', value: { stringValue: 'tools/call' } },
          { key: 'jsonrpc.request.id', value: { stringValue: '3' } },
          { key: 'halvoren.request.size', value: { intValue: '123' } },
          { key: 'halvoren.flag', value: { boolValue: false } },
        ],
        droppedAttributesCount: 0,
        status: { code: 2 },
      }],
    }],
  }],
});

// The good line with one thing changed, and what the refusal must say.
function changed(edit) {
  const data = JSON.parse(kGoodLine);
  edit(data.resourceSpans[0].scopeSpans[0].spans[0]);
  return JSON.stringify(data);
}
const kBadLines = [
  ['a base64 trace id', changed((span) => { span.traceId = 'W47/95gDgQPSabYzgT/GDA=='; }),
   /traceId .* not 32 lowercase hex digits/],
  ['an uppercase span id', changed((span) => { span.spanId = 'EEE19B7EC3C1B174'; }),
   /spanId .* not 16 lowercase hex digits/],
  ['a short parent id', changed((span) => { span.parentSpanId = 'eee19b7e'; }),
   /parentSpanId .* not 16/],
  ['an all-zero span id', changed((span) => { span.spanId = '0000000000000000'; }), /all zeros/],
  ['a time as a JSON number', changed((span) => { span.startTimeUnixNano = 1766037016000000001; }),
   /startTimeUnixNano .* decimal string/],
  ['a kind by its name', changed((span) => { span.kind = 'SPAN_KIND_SERVER'; }),
   /kind .* not an enum's number/],
  ['a status code by its name', changed((span) => { span.status.code = 'STATUS_CODE_ERROR'; }),
   /code .* not an enum's number/],
  ['an int attribute that is no number',
   changed((span) => { span.attributes[2].value.intValue = '12x'; }), /intValue .* decimal string/],
  ['a field TracesData does not have', changed((span) => { span.durationNanos = '4000000'; }),
   /holds what TracesData has no place for/],
  ['a name that is a number', changed((span) => { span.name = 5; }),
   /holds what TracesData has no place for/],
  ['two lines in one', `${kGoodLine}\n${kGoodLine}`, /not JSON/],
  ['a list', `[${kGoodLine}]`, /not a JSON object/],
];

describe('reading a trace file line as OpenTelemetry\'s TracesData', () => {
  it('a line in the file exporter\'s form decodes to the same spans', () => {
    const [span] = spansOf([decodeTraceLine(kGoodLine)]);
    assert.equal(span.traceId, '5b8efff798038103d269b633813fc60c');
    assert.equal(span.startTimeUnixNano, '1766037016000000001');
    assert.equal(span.status.code, 2);
    assert.deepEqual([...span.attributes], [['mcp.method.name', 'tools/call'],
                                            ['jsonrpc.request.id', '3'],
                                            ['halvoren.request.size', 123],
                                            ['halvoren.flag', false]]);
    assert.deepEqual([...span.resource], [['service.name', 'halvoren_mcp_shim']]);
  });

  for (const [what, line, refusal] of kBadLines) {
    it(`is refused with ${what}`, () => {
      assert.throws(() => decodeTraceLine(line), refusal);
    });
  }
});
