// The waits of the npm-based tests, which only a hang runs to the end of, and the quoting of
// a shell word. A plain module without packages of its own, so that each test package imports
// it by its relative path.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

export function shellQuote(text) {
  return `'${text.replaceAll("'", `'\\''`)}'`;
}

// Every wait ends on an event long before `hangMs` in a good run.
export function hangBound(hangMs) {
  return {
    async withinHangBound(promise, what) {
      let timer;
      const hang = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`still waiting for ${what}`)), hangMs);
      });
      try {
        return await Promise.race([promise, hang]);
      } finally {
        clearTimeout(timer);
      }
    },
    async waitUntil(condition, describeFailure) {
      const deadline = Date.now() + hangMs;
      while (!condition()) {
        if (Date.now() > deadline) assert.fail(describeFailure());
        await sleep(10);
      }
    },
  };
}
