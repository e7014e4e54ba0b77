// Strings planted in every kind of content a session carries, each where the trace must never
// put it. Each is unlike anything the shim writes of its own (hex ids, names, numbers), so one
// found in the trace file can only have been copied from the traffic.
export const kMarkers = {
  argument: 'MARKER-ARGUMENT-7c1f',
  result: 'MARKER-RESULT-2b9e',
  errorMessage: 'MARKER-ERROR-MESSAGE-5d03',
  errorData: 'MARKER-ERROR-DATA-91aa',
  toolError: 'MARKER-TOOL-ERROR-e47c',
  resourceUri: 'marker://MARKER-RESOURCE-URI-3f60',
  resourceText: 'MARKER-RESOURCE-TEXT-08d2',
  meta: 'MARKER-META-VALUE-6a5b',
  progressMessage: 'MARKER-PROGRESS-c3d9',
  cancelReason: 'MARKER-CANCEL-REASON-41e8',
  rootUri: 'file:///MARKER-ROOT-URI-b7f2',
  rootName: 'MARKER-ROOT-NAME-0e6c',
  samplingPrompt: 'MARKER-SAMPLING-PROMPT-d815',
  clientErrorMessage: 'MARKER-CLIENT-ERROR-a2c4',
};

// The _meta key a marker rides under; the trace may name none of _meta's content.
export const kMetaKey = 'halvoren.test/note';

// The tools of the browser side (browser_server.js), by what they do.
export const kTools = {
  echo: 'echo_marker',
  refuse: 'refuse',
  toolError: 'fail_as_tool',
  askClient: 'ask_client',
  waitForCancel: 'wait_for_cancel',
};

// The JSON-RPC codes the errors carry: the browser side's refusal of a call, and the client's
// refusal of the browser's sampling request (the code MCP gives a user's refusal).
export const kRefusalCode = -32602;
export const kClientRefusalCode = -1;
